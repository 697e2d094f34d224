// The create tables: which engine call opens each kind, for the preview and for the export.

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"
#include "formats.h"

namespace chime::test {
namespace {

// Worked cases: in /music/a.b/song the dot lies in a directory, so there is no extension; a
// trailing dot gives "."; a leading dot counts; and in song.MÄ only the M is lowered.
TEST(Formats, ExtensionIsTheLastDotOfTheLastComponentLowerCasedInAsciiOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"/music/song.MP3", ".mp3"},
        {"/music/a.b/song", ""},
        {"/music/song.tar.FlAc", ".flac"},
        {"song.", "."},
        {"/music/.hidden", ".hidden"},
        {"/m/Ünïcode Söng.OGG", ".ogg"},
        {"/m/song.MÄ", ".mÄ"},
        {"", ""},
        {"/music/song.mp+", ".mp+"},
    };
    for (const auto& [path, ext] : cases)
        EXPECT_EQ(ExtensionOf(path), ext) << path;
}

// Which kinds the window offers and takes is tested with the window.
TEST(Formats, EveryExtensionOpensThroughItsTabledCall) {
    struct Row {
        const char* ext;
        CreateFn* preview;
        CreateFn* exported;
    };
    // BASS_StreamCreateFile converts to CreateFn*, so the plain call is the value the tables fall
    // back on.
    CreateFn* const generic = BASS_StreamCreateFile;
    // .ac3 is the one row whose tables differ: the preview opens it with the plain call and the
    // export with BASS_AC3_StreamCreateFile. Unknown or empty extensions, such as .txt and "",
    // fall back to the plain call.
    const Row rows[] = {
        {".mp3", generic, generic},
        {".mp2", generic, generic},
        {".mp1", generic, generic},
        {".ogg", generic, generic},
        {".wav", generic, generic},
        {".aif", generic, generic},
        {".mo3", generic, generic},
        {".aiff", generic, generic},
        {".it", generic, generic},
        {".xm", generic, generic},
        {".s3m", generic, generic},
        {".mtm", generic, generic},
        {".mod", generic, generic},
        {".umx", generic, generic},
        {".ac3", generic, BASS_AC3_StreamCreateFile},
        {".wma", BASS_WMA_StreamCreateFile, BASS_WMA_StreamCreateFile},
        {".ape", BASS_APE_StreamCreateFile, BASS_APE_StreamCreateFile},
        {".aac", BASS_AAC_StreamCreateFile, BASS_AAC_StreamCreateFile},
        {".mp4", BASS_MP4_StreamCreateFile, BASS_MP4_StreamCreateFile},
        {".m4a", BASS_MP4_StreamCreateFile, BASS_MP4_StreamCreateFile},
        {".m4b", BASS_MP4_StreamCreateFile, BASS_MP4_StreamCreateFile},
        {".alac", BASS_ALAC_StreamCreateFile, BASS_ALAC_StreamCreateFile},
        {".mpc", BASS_MPC_StreamCreateFile, BASS_MPC_StreamCreateFile},
        {".mpp", BASS_MPC_StreamCreateFile, BASS_MPC_StreamCreateFile},
        {".mp+", BASS_MPC_StreamCreateFile, BASS_MPC_StreamCreateFile},
        {".flac", BASS_FLAC_StreamCreateFile, BASS_FLAC_StreamCreateFile},
        {".fla", BASS_FLAC_StreamCreateFile, BASS_FLAC_StreamCreateFile},
        {".m4r", generic, generic},
        {".opus", generic, generic},
        {".wv", generic, generic},
        {".webm", generic, generic},
        {".mid", generic, generic},
        {".txt", generic, generic},
        {"", generic, generic},
    };
    for (const Row& r : rows) {
        // Function addresses are compared; a failing row prints its extension.
        EXPECT_EQ(PreviewCreateFor(r.ext), r.preview) << r.ext;
        EXPECT_EQ(ExportCreateFor(r.ext), r.exported) << r.ext;
    }
}

// The kinds beyond those the decoding tests make that the window offers, each made by ffmpeg
// and opened by the create call that the preview and the export pick for its name: a second of
// sound, as long as ffmpeg says.
TEST(Formats, TheFurtherKindsOpenThroughBothTables) {
    // ffmpeg arguments placed after the input: -f names the container outright for those rows, and
    // -strict -2 lets ffmpeg use an encoder it marks experimental.
    const std::pair<const char*, const char*> kinds[] = {
        {".aifc", "-c:a pcm_s16be -f aiff"},
        {".m4r", "-c:a aac -b:a 128k -f ipod"},
        {".oga", "-c:a libvorbis -f oga"},
        {".spx", "-ar 16000 -c:a libspeex -f spx"},
        {".wv", "-c:a wavpack"},
        {".caf", "-c:a pcm_s16le -f caf"},
        {".au", "-c:a pcm_s16be"},
        {".snd", "-c:a pcm_s16be -f au"},
        {".tta", "-c:a tta"},
        {".w64", "-c:a pcm_s16le"},
        {".dts", "-ar 48000 -c:a dca -strict -2 -f dts"},
        {".eac3", "-ar 48000 -c:a eac3 -f eac3"},
    };
    for (const auto& [extension, codec] : kinds) {
        SCOPED_TRACE(extension);
        // Cached as formats-tone plus the extension, made from one second of a 440 Hz sine copied
        // to two channels by -ac 2.
        const std::string path = Made(std::string("formats-tone") + extension,
                                      std::string("-f lavfi -i \"sine=f=440:d=1\" -ac 2 ") + codec);
        ASSERT_FALSE(path.empty());
        // Both tables' calls open the same file; where both give the plain call, the file is
        // simply opened twice.
        for (CreateFn* create : {PreviewCreateFor(extension), ExportCreateFor(extension)}) {
            // FALSE means a file path rather than memory; offset 0 and length 0 take the whole
            // file, and BASS_STREAM_DECODE needs no output device.
            const HSTREAM h = create(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
            ASSERT_NE(h, 0u) << BASS_ErrorGetCode();
            // The byte length is turned into seconds at the stream's own rate and format.
            const double seconds =
                BASS_ChannelBytes2Seconds(h, BASS_ChannelGetLength(h, BASS_POS_BYTE));
            // Lossy encoders may pad to their frame: within 0.1 s.
            EXPECT_NEAR(seconds, 1.0, 0.1);
            // Each handle is freed before the next call opens the file again.
            BASS_StreamFree(h);
        }
    }
}

}  // namespace
}  // namespace chime::test
