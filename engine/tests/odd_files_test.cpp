// Odd files: damaged, appended, chained, with misleading headers, or with lengths that their
// containers cannot say to the sample. What plays is their length, and seeks land where a
// linear pull is.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "decode_files.h"
#include "engine.h"
#include "fixtures.h"

namespace chime::test {
namespace {

struct OddFile {
    const char* name;
    std::function<std::string()> make;
    // The frames it must play, from something other than this file's own decode; -1 for "as
    // measured", when only the length and the seeks are checked.
    std::function<int64_t()> expectedFrames;
    int tolerance;  // largest difference after a seek, in 16-bit steps
};

void PrintTo(const OddFile& f, std::ostream* os) {
    *os << f.name;
}

const OddFile kOddFiles[] = {
    // A second FLAC stream appended to a 96 kHz one: both play, one after the other.
    {"appended_flac",
     [] {
         const std::string a = Made("hi-a.flac", Tone(2, 96000) + "-c:a flac");
         const std::string b = Made("hi-b.flac", Tone(3, 96000) + "-c:a flac");
         return Joined(a, b, "appended.flac");
     },
     [] { return FramesOf(Made("hi-a.flac", "")) + FramesOf(Made("hi-b.flac", "")); }, 0},
    // Zeros over a frame of FLAC: the frame lost keeps its time as silence.
    {"damaged_flac",
     [] { return Zeroed(Made("tone.flac", Tone(6) + "-c:a flac"), "damaged.flac", 0.5, 4096); },
     [] { return FramesOf(Made("tone.flac", "")); }, 0},
    // AC-3 with frames the decoder rejects.
    {"damaged_ac3",
     [] {
         return Zeroed(Made("tone.ac3", Tone(6) + "-c:a ac3 -b:a 192k"), "damaged.ac3", 0.5, 4096);
     },
     [] { return int64_t{-1}; }, 32},
    {"damaged_adts",
     [] {
         return Zeroed(Made("tone.aac", Tone(6) + "-c:a aac -b:a 160k -f adts"), "damaged.aac", 0.5,
                       4096);
     },
     [] { return int64_t{-1}; }, 32},
    // An MP3 whose start is gone, its encoder's header with it.
    {"mp3_start_zeroed",
     [] {
         return Zeroed(Made("tone.mp3", Tone(6) + "-c:a libmp3lame -b:a 192k"), "zeroed-start.mp3",
                       0.0, 65536);
     },
     [] { return int64_t{-1}; }, 16},
    // Damaged Musepack: what plays is everything its decoder gives, not up to the first error.
    {"damaged_musepack",
     [] { return Zeroed(MadeMusepack("tone.mpc", 6), "damaged.mpc", 0.3, 300); },
     [] { return FramesByFfmpeg(Scratch("damaged.mpc"), 2); }, 16},
    // Two Ogg Vorbis songs chained, as radio rips are: both play.
    {"chained_ogg",
     [] {
         const std::string a = Made("part-a.ogg", Tone(3, 48000) + "-c:a libvorbis -q:a 4");
         const std::string b =
             Made("part-b.ogg",
                  "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*1000*t)|0.2*sin(2*PI*300*t):s=48000:d=4\" "
                  "-c:a libvorbis -q:a 4");
         return Joined(a, b, "chained.ogg");
     },
     [] { return FramesByFfmpeg(Scratch("chained.ogg"), 2); }, 16},
    // A 16-bit mono WAV whose block size field says 3 bytes: the data is 16-bit mono all the same.
    {"wav_block_align_3",
     [] { return Wav("align3.wav", 1, 1, 8000, 16000, 3, 16, Sweep16(6610, 1)); },
     [] { return int64_t{6610}; }, 0},
    // Lengths that are no whole number of milliseconds, in containers that count time in them
    // (Matroska, WebM, an MP4's edit list): what ffmpeg decodes, less only what the file's own
    // headers say to drop, which for AAC in MP4 is the source's length.
    {"flac_in_matroska", [] { return Made("odd.mka", Tone(7.70621) + "-c:a flac"); },
     [] { return FramesByFfmpeg(Made("odd.mka", ""), 2); }, 0},
    {"opus_in_webm",
     [] { return Made("odd.webm", Tone(7.70621, 48000) + "-c:a libopus -b:a 128k"); },
     [] { return FramesByFfmpeg(Made("odd.webm", ""), 2); }, 16},
    {"vorbis_in_webm", [] { return Made("odd-vorbis.webm", Tone(7.70621) + "-c:a libvorbis"); },
     [] { return FramesByFfmpeg(Made("odd-vorbis.webm", ""), 2); }, 16},
    {"opus_in_ogg",
     [] { return Made("odd.opus", Tone(7.70621, 48000) + "-c:a libopus -b:a 128k"); },
     [] { return FramesByFfmpeg(Made("odd.opus", ""), 2); }, 16},
    {"aac_in_mp4", [] { return Made("odd.m4a", Tone(7.70621) + "-c:a aac -b:a 160k"); },
     [] { return FramesOf(Made("odd-source.wav", Tone(7.70621) + "-c:a pcm_s16le")); }, 16},
    // A WAV whose byte rate field is twice what its rate and sample format make.
    {"wav_wrong_byte_rate",
     [] { return Wav("byterate.wav", 1, 2, 44100, 44100 * 8, 4, 16, Sweep16(44100, 2)); },
     [] { return int64_t{44100}; }, 0},
    // AAC in MP4 of 40 s at 64 kb/s with 128 bits flipped: some damaged packets decode as noise
    // thousands of times over full scale, which no decode after a seek repeats (it hangs on the
    // decoder's state). What plays is the container's length, and the seeks around the damage
    // at 20 s land within the noise substitution of a bit rate this low.
    {"damaged_aac_in_m4b", [] { return Shared("damaged-seek.m4b"); },
     [] { return int64_t{40 * 44100}; }, 160},
};

class OddFiles : public ::testing::TestWithParam<OddFile> {};

// The length is what a pull delivers (and, where something else can tell, what the file holds);
// a seek anywhere inside it, the damaged stretch included, lands where that pull is.
// The largest difference between float samples, in 16-bit steps.
int MaxDifferenceFloat(const uint8_t* a, const uint8_t* b, size_t bytes) {
    double most = 0;
    for (size_t i = 0; i < bytes / 4; ++i) {
        float x, y;
        std::memcpy(&x, a + 4 * i, 4);
        std::memcpy(&y, b + 4 * i, 4);
        most = std::max(most, std::fabs(static_cast<double>(x) - y) * 32768);
    }
    return static_cast<int>(std::ceil(most));
}

// The length is what a pull delivers (and, where something else can tell, what the file holds);
// a seek anywhere inside it, the damaged stretch included, lands where that pull is, in 16-bit
// samples and in float.
TEST_P(OddFiles, LengthIsWhatPlaysAndSeeksLandWhereALinearPullIs) {
    const OddFile& f = GetParam();
    const std::string path = f.make();
    if (path.empty()) GTEST_SKIP() << "../shared/fixtures is absent";
    for (const DWORD sampleFlag : {DWORD{0}, DWORD{BASS_SAMPLE_FLOAT}}) {
        SCOPED_TRACE(sampleFlag != 0 ? "float" : "16-bit");
        const HSTREAM h = BASS_StreamCreateFile(
            FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN | sampleFlag);
        ASSERT_NE(h, 0u) << path << " error " << BASS_ErrorGetCode();
        BASS_CHANNELINFO info{};
        ASSERT_TRUE(BASS_ChannelGetInfo(h, &info));
        const QWORD frame = (sampleFlag != 0 ? 4 : 2) * info.chans;
        const QWORD length = BASS_ChannelGetLength(h, BASS_POS_BYTE);
        const std::vector<uint8_t> all = PullAll(h, 65536);
        ASSERT_EQ(static_cast<QWORD>(all.size()), length);
        const int64_t expected = f.expectedFrames();
        if (expected >= 0) {
            EXPECT_EQ(length, expected * static_cast<int64_t>(frame));
        }

        const QWORD window = std::min<QWORD>(length / 8, 2048 * frame) / frame * frame;
        for (const double at : {0.3, 0.49, 0.5, 0.51, 0.52, 0.85, 0.1}) {
            const QWORD pos = static_cast<QWORD>(at * static_cast<double>(length) / frame) * frame;
            ASSERT_TRUE(BASS_ChannelSetPosition(h, pos, BASS_POS_BYTE)) << "to " << pos;
            std::vector<uint8_t> got(window);
            ASSERT_EQ(BASS_ChannelGetData(h, got.data(), static_cast<DWORD>(window)), window)
                << "after a seek to " << pos;
            const int difference = sampleFlag != 0
                                       ? MaxDifferenceFloat(got.data(), all.data() + pos, window)
                                       : MaxDifference16(got.data(), all.data() + pos, window);
            EXPECT_LE(difference, f.tolerance) << "after a seek to " << pos << " of " << length;
        }
        EXPECT_TRUE(BASS_ChannelSetPosition(h, length, BASS_POS_BYTE));
        EXPECT_FALSE(BASS_ChannelSetPosition(h, length + frame, BASS_POS_BYTE));
        BASS_StreamFree(h);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, OddFiles, ::testing::ValuesIn(kOddFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OddFiles, AChainedPartInAnotherFormatIsConvertedToTheFirstPartsFormat) {
    // 48 kHz stereo, then 22.05 kHz mono: the stream stays 48 kHz stereo throughout, the mono
    // part on both channels at its own level, as long as it lasts.
    const std::string a = Made("part-a.ogg", Tone(3, 48000) + "-c:a libvorbis -q:a 4");
    const std::string b =
        Made("part-mono.ogg",
             "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*1000*t):s=22050:d=2\" -c:a libvorbis -q:a 4");
    const std::string chained = Joined(a, b, "chained-mixed.ogg");
    const HSTREAM h = BASS_StreamCreateFile(FALSE, chained.c_str(), 0, 0,
                                            BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    ASSERT_NE(h, 0u);
    BASS_CHANNELINFO info{};
    ASSERT_TRUE(BASS_ChannelGetInfo(h, &info));
    EXPECT_EQ(info.freq, 48000u);
    EXPECT_EQ(info.chans, 2u);
    const QWORD length = BASS_ChannelGetLength(h, BASS_POS_BYTE);
    const std::vector<uint8_t> all = PullAll(h, 65536);
    ASSERT_EQ(static_cast<QWORD>(all.size()), length);
    EXPECT_NEAR(static_cast<double>(length) / (48000 * 4), 5.0, 0.05);
    // The last second: the mono tone, the same on both sides, at half scale.
    const auto* samples = reinterpret_cast<const int16_t*>(all.data());
    const size_t frames = all.size() / 4;
    int peak = 0;
    int sideDifference = 0;
    for (size_t i = frames - 48000; i < frames - 4800; ++i) {
        peak = std::max(peak, std::abs(samples[2 * i]));
        sideDifference = std::max(sideDifference, std::abs(samples[2 * i] - samples[2 * i + 1]));
    }
    EXPECT_NEAR(peak, 16384, 1500);  // not 11585, as a mix of the mono part down by 3 dB gives
    EXPECT_EQ(sideDifference, 0);
    // A seek into the second part lands where the pull was there.
    const QWORD at = length * 4 / 5 / 4 * 4;
    ASSERT_TRUE(BASS_ChannelSetPosition(h, at, BASS_POS_BYTE));
    std::vector<uint8_t> got(8192);
    ASSERT_EQ(BASS_ChannelGetData(h, got.data(), 8192), 8192u);
    EXPECT_EQ(MaxDifference16(got.data(), all.data() + at, got.size()), 0);
    BASS_StreamFree(h);
}

}  // namespace
}  // namespace chime::test
