// The file-type tables: dialog filter, drop list and the two create tables.

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"
#include "formats.h"

namespace chime::test {
namespace {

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

TEST(Formats, EveryExtensionIsTakenAndOpenedAsTabled) {
    struct Row {
        const char* ext;
        bool inFilter;
        bool dropped;
        CreateFn* preview;
        CreateFn* exported;
    };
    CreateFn* const generic = BASS_StreamCreateFile;
    const Row rows[] = {
        {".mp3", true, true, generic, generic},
        {".mp2", true, true, generic, generic},
        {".mp1", true, true, generic, generic},
        {".ogg", true, true, generic, generic},
        {".wav", true, true, generic, generic},
        {".aif", true, true, generic, generic},
        {".mo3", true, true, generic, generic},
        {".aiff", true, true, generic, generic},
        {".it", true, true, generic, generic},
        {".xm", true, true, generic, generic},
        {".s3m", true, true, generic, generic},
        {".mtm", true, true, generic, generic},
        {".mod", true, true, generic, generic},
        {".umx", true, true, generic, generic},
        {".ac3", true, true, generic, BASS_AC3_StreamCreateFile},
        {".wma", true, true, BASS_WMA_StreamCreateFile, BASS_WMA_StreamCreateFile},
        {".ape", true, true, BASS_APE_StreamCreateFile, BASS_APE_StreamCreateFile},
        {".aac", true, true, BASS_AAC_StreamCreateFile, BASS_AAC_StreamCreateFile},
        {".mp4", true, true, BASS_MP4_StreamCreateFile, BASS_MP4_StreamCreateFile},
        {".m4a", true, true, BASS_MP4_StreamCreateFile, BASS_MP4_StreamCreateFile},
        {".m4b", true, true, BASS_MP4_StreamCreateFile, BASS_MP4_StreamCreateFile},
        {".alac", true, true, BASS_ALAC_StreamCreateFile, BASS_ALAC_StreamCreateFile},
        {".mpc", true, true, BASS_MPC_StreamCreateFile, BASS_MPC_StreamCreateFile},
        {".mpp", true, true, BASS_MPC_StreamCreateFile, BASS_MPC_StreamCreateFile},
        {".mp+", true, true, BASS_MPC_StreamCreateFile, BASS_MPC_StreamCreateFile},
        {".flac", true, true, BASS_FLAC_StreamCreateFile, BASS_FLAC_StreamCreateFile},
        {".fla", true, true, BASS_FLAC_StreamCreateFile, BASS_FLAC_StreamCreateFile},
        {".m4r", true, true, generic, generic},
        {".opus", true, true, generic, generic},
        {".wv", true, true, generic, generic},
        {".webm", true, true, generic, generic},
        {".mid", false, false, generic, generic},
        {".txt", false, false, generic, generic},
        {"", false, false, generic, generic},
    };
    const std::string filter = kOpenDialogFilter;
    ASSERT_EQ(filter.rfind("All Support Files|", 0), 0u);
    int patterns = 0;
    for (const Row& r : rows) {
        const std::string pattern = std::string("*") + r.ext;
        const bool listed =
            !std::string(r.ext).empty() && (filter.find("|" + pattern + ";") != std::string::npos ||
                                            filter.find(";" + pattern + ";") != std::string::npos ||
                                            filter.ends_with(";" + pattern));
        patterns += listed;
        EXPECT_EQ(listed, r.inFilter) << r.ext;
        EXPECT_EQ(AcceptedByDrop(r.ext), r.dropped) << r.ext;
        EXPECT_EQ(PreviewCreateFor(r.ext), r.preview) << r.ext;
        EXPECT_EQ(ExportCreateFor(r.ext), r.exported) << r.ext;
    }
    EXPECT_EQ(patterns, 31);
    // A drop takes exactly what the dialog lists.
    std::string listed;
    for (const std::string& extension : DropList())
        listed += (listed.empty() ? "" : ";") + std::string("*") + extension;
    EXPECT_EQ("All Support Files|" + listed, filter);
}

// The kinds the dialog lists beyond those the decoding tests make, each made by ffmpeg and
// opened by the create call that the preview and the export pick for its name: a second of
// sound, as long as ffmpeg says.
TEST(Formats, TheFurtherKindsTheDialogListsOpen) {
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
    const std::string filter = kOpenDialogFilter;
    for (const auto& [extension, codec] : kinds) {
        SCOPED_TRACE(extension);
        EXPECT_TRUE(AcceptedByDrop(extension));
        EXPECT_NE(filter.find(std::string("*") + extension), std::string::npos);
        const std::string path = Made(std::string("formats-tone") + extension,
                                      std::string("-f lavfi -i \"sine=f=440:d=1\" -ac 2 ") + codec);
        ASSERT_FALSE(path.empty());
        for (CreateFn* create : {PreviewCreateFor(extension), ExportCreateFor(extension)}) {
            const HSTREAM h = create(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
            ASSERT_NE(h, 0u) << BASS_ErrorGetCode();
            const double seconds =
                BASS_ChannelBytes2Seconds(h, BASS_ChannelGetLength(h, BASS_POS_BYTE));
            // Lossy encoders may pad to their frame: within 0.1 s.
            EXPECT_NEAR(seconds, 1.0, 0.1);
            BASS_StreamFree(h);
        }
    }
}

}  // namespace
}  // namespace chime::test
