// Runs the built faac program as the export does, fed through a pipe, and reads its output
// back with libavformat and libavcodec: the encoding, its exact length and its tags.

#include <gtest/gtest.h>

#include "faac_runner.h"

namespace chime::faac {
namespace {

struct EncodeCase {
    const char* name;
    WaveParams params;
    int64_t frames;
    int expectedRate;
    int expectedChannels;
    int64_t expectedLength;   // of the output, in samples
    int64_t expectedDecoded;  // what libavcodec decodes
    bool compareWaveform;     // the output keeps the input's rate and is long enough to measure
};

class Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, GivesAacLcInM4aOfExactLength) {
    const EncodeCase& c = GetParam();
    TempFolder folder;
    const std::string output = folder / "ring tone.m4r";
    const std::vector<float> input = test::Sines(c.frames, c.params.channels, c.params.rate);

    const RunResult run =
        RunFaac({"-w", "--mpeg-vers", "4", "-o", output, "-"}, test::MakeWave(c.params, input));
    ASSERT_EQ(run.exitCode, 0) << run.messages;
    EXPECT_EQ(run.messages, "");
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"ring tone.m4r"});

    const Decoded decoded = Decode(output);
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.codec, "aac");
    EXPECT_EQ(decoded.profile, "LC");
    EXPECT_EQ(decoded.tags.count("major_brand") ? decoded.tags.at("major_brand") : "", "M4A ");
    EXPECT_EQ(decoded.rate, c.expectedRate);
    ASSERT_EQ(decoded.channels, c.expectedChannels);
    EXPECT_EQ(decoded.frames(), c.expectedDecoded);
    // The muxer writes the edit list in milliseconds.
    EXPECT_NEAR(decoded.length, c.expectedLength, c.expectedRate / 1000 + 1);
    if (c.compareWaveform && decoded.frames() == c.frames) {
        for (int ch = 0; ch < decoded.channels; ++ch) {
            // Pure tones come out of this encoder at 22 to 53 dB here; a shift of a few
            // samples or a swapped channel falls well below 15.
            EXPECT_GT(SignalToNoise(input, c.params.channels, ch, decoded.planes[ch]), 15.0)
                << "channel " << ch;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faac, Encode,
    testing::Values(
        // What the export feeds: 16-bit stereo at 44.1 kHz, a length that is no whole number
        // of AAC frames.
        EncodeCase{"cd_stereo", Params(kS16, 44100, 2), 2 * 44100 + 77, 44100, 2, 2 * 44100 + 77,
                   2 * 44100 + 77, true},
        EncodeCase{"size_left_open", Params(kS16, 44100, 2, DataSize::kOpen), 30011, 44100, 2,
                   30011, 30011, true},
        EncodeCase{"size_zero", Params(kS16, 44100, 2, DataSize::kZero), 30011, 44100, 2, 30011,
                   30011, true},
        EncodeCase{"rf64", Params(kS16, 44100, 2, DataSize::kRf64), 30011, 44100, 2, 30011, 30011,
                   true},
        EncodeCase{"pcm8_mono", Params(SampleFormat::kU8, 22050, 1), 22050 + 5, 22050, 1, 22050 + 5,
                   22050 + 5, true},
        EncodeCase{"float_stereo_48k", Params(SampleFormat::kF32, 48000, 2), 48000 + 1, 48000, 2,
                   48000 + 1, 48000 + 1, true},
        EncodeCase{"extensible_after_other_chunks",
                   Params(kS16, 44100, 2, DataSize::kOpen, true, true), 20000, 44100, 2, 20000,
                   20000, true},
        EncodeCase{"six_channels", Params(kS16, 48000, 6), 20000, 48000, 6, 20000, 20000, false},
        // Channel counts the encoder refuses are mixed down to stereo.
        EncodeCase{"nine_channels_to_stereo", Params(kS16, 44100, 9), 5000, 44100, 2, 5000, 5000,
                   false},
        EncodeCase{"whole_frames", Params(kS16, 44100, 2), 43 * 1024, 44100, 2, 43 * 1024,
                   43 * 1024, true},
        EncodeCase{"one_frame_and_a_sample", Params(kS16, 44100, 2), 1025, 44100, 2, 1025, 1025,
                   false},
        EncodeCase{"under_one_frame", Params(kS16, 44100, 2), 600, 44100, 2, 600, 600, false},
        // A rate the encoder does not take is resampled to the next one it takes, the length
        // scaled with it.
        EncodeCase{"rate_resampled", Params(kS16, 12345, 1), 12345, 16000, 1, 16000, 16000, false},
        // Shorter than one AAC frame: 1 ms, 10 ms and 12 ms of 44.1 kHz, and less.
        EncodeCase{"one_millisecond", Params(kS16, 44100, 2), 44, 44100, 2, 44, 44, false},
        EncodeCase{"ten_milliseconds", Params(kS16, 44100, 2), 441, 44100, 2, 441, 441, true},
        // Its one frame is all onset, which the coder's search leaves at about 10 dB.
        EncodeCase{"twelve_milliseconds", Params(kS16, 44100, 2), 529, 44100, 2, 529, 529, false},
        EncodeCase{"tiny_input", Params(kS16, 44100, 2), 100, 44100, 2, 100, 100, false},
        // Shorter than a millisecond: the edit list still has a length.
        EncodeCase{"one_frame", Params(kS16, 44100, 2), 1, 44100, 2, 1, 1, false},
        EncodeCase{"two_frames", Params(kS16, 44100, 1), 2, 44100, 1, 2, 2, false},
        EncodeCase{"short_resampled", Params(kS16, 12345, 1), 100, 16000, 1, 130, 130, false},
        EncodeCase{"lowest_rate", Params(kS16, 1000, 1), 1000, 7350, 1, 7350, 7350, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The ffmpeg program, a reader of the edit list of its own, decodes exactly the samples that
// went in, also where they make less than one AAC frame (1 ms, 10 ms, 12 ms).
TEST(Faac, FfmpegDecodesTheExactLength) {
    for (const int64_t frames :
         {int64_t{44}, int64_t{441}, int64_t{529}, int64_t{3 * 44100 + 1234}}) {
        SCOPED_TRACE(frames);
        TempFolder folder;
        const std::string output = folder / "x.m4r";
        const Bytes input =
            test::MakeWave(Params(kS16, 44100, 2, DataSize::kExact), test::Sines(frames, 2, 44100));
        ASSERT_EQ(RunFaac({"-o", output, "-"}, input).exitCode, 0);

        const std::string command = "ffmpeg -nostdin -v error -i '" + output + "' -f s16le - 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        int64_t bytes = 0;
        char buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            bytes += n;
        ASSERT_EQ(::pclose(pipe), 0) << "ffmpeg failed";
        EXPECT_EQ(bytes, frames * 4);
    }
}

TEST(Faac, WritesTagsAndReplacesAnExistingFile) {
    TempFolder folder;
    const std::string output = folder / "my \"ring\" tone.m4r";
    WriteText(output, "an older file");
    const std::vector<std::string> args{"-w",
                                        "--mpeg-vers",
                                        "4",
                                        "--title",
                                        "My \"Song\" - it's here",
                                        "--artist",
                                        "A  B",
                                        "--album",
                                        "-w --title x",
                                        "--genre",
                                        "Caf\xC3\xA9 \xE2\x99\xAA",
                                        "--year",
                                        "2024",
                                        "-o",
                                        output,
                                        "-"};
    const RunResult run =
        RunFaac(args, test::MakeWave(Params(kS16, 44100, 2), test::Sines(44100, 2, 44100)));
    ASSERT_EQ(run.exitCode, 0) << run.messages;

    const Decoded decoded = Decode(output);
    ASSERT_EQ(decoded.error, "");
    const std::map<std::string, std::string> expected{{"title", "My \"Song\" - it's here"},
                                                      {"artist", "A  B"},
                                                      {"album", "-w --title x"},
                                                      {"genre", "Caf\xC3\xA9 \xE2\x99\xAA"},
                                                      {"date", "2024"}};
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(decoded.tags.count(key) ? decoded.tags.at(key) : "(missing)", value) << key;
    }
    EXPECT_EQ(decoded.frames(), 44100);
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"my \"ring\" tone.m4r"});

    // The temporary file it was written to was private; the result is an ordinary file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(output.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(Faac, TagsThatAreNotUtf8AreWrittenAsUtf8) {
    TempFolder folder;
    const std::string output = folder / "x.m4a";
    const RunResult run =
        RunFaac({"--title", "Caf\xE9 \xC3\xA9", "-o", output},
                test::MakeWave(Params(kS16, 44100, 2), test::Sines(5000, 2, 44100)));
    ASSERT_EQ(run.exitCode, 0) << run.messages;
    const Decoded decoded = Decode(output);
    EXPECT_EQ(decoded.tags.count("title") ? decoded.tags.at("title") : "", "Caf\xC3\xA9 \xC3\xA9");
}

TEST(Faac, EmptyTagsAreLeftOut) {
    TempFolder folder;
    const std::string output = folder / "x.m4a";
    const RunResult run =
        RunFaac({"--title", "", "--artist", "Someone", "--year", "", "-o", output},
                test::MakeWave(Params(kS16, 44100, 2), test::Sines(5000, 2, 44100)));
    ASSERT_EQ(run.exitCode, 0) << run.messages;
    const Decoded decoded = Decode(output);
    EXPECT_EQ(decoded.tags.count("title"), 0u);
    EXPECT_EQ(decoded.tags.count("date"), 0u);
    EXPECT_EQ(decoded.tags.count("artist") ? decoded.tags.at("artist") : "", "Someone");
}

}  // namespace
}  // namespace chime::faac
