// Our integrated loudness against libebur128's on the same samples: layouts, rates, gating,
// silence and audio too short for one block, fed in pieces that straddle the blocks.

#include "gated_loudness.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace chime::test {
namespace {

// A parameterized test that measures the same interleaved float samples with libebur128 in
// integrated mode and with GatedLoudness, then compares the two readings. Cases() lists each
// layout, rate and duration together with a function that gives every sample from its frame,
// channel and rate. The test fills one buffer from that function and hands all of it to the
// reference in a single call. It feeds GatedLoudness the same buffer in pieces that keep growing.
struct Case {
    const char* name;
    int rate;
    int channels;
    double seconds;
    // The sample of a channel at a frame.
    std::function<float(int64_t frame, int channel, int rate)> sample;
};

float Tone(double hz, int64_t frame, int rate) {
    return static_cast<float>(std::sin(2 * std::numbers::pi * hz * frame / rate));
}

// Noise from a fixed sequence, the same on every run.
float Noise(int64_t frame, int channel) {
    // The same frame and channel always give the same value, so every run sees identical noise.
    uint32_t x = static_cast<uint32_t>(frame * 7 + channel) * 2654435761u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    // The remainder runs from 0 to 20000, so the result lies in -1 to 1 in steps of 0.0001.
    return static_cast<float>(x % 20001) / 10000.0f - 1.0f;
}

std::vector<Case> Cases() {
    return {
        {"stereo_with_a_loud_middle", 44100, 2, 12,
         [](int64_t i, int c, int rate) {
             // Frames strictly between 4 and 8 seconds are loud and the rest stay at 0.02, so the
             // relative gate has quiet blocks to drop.
             const float level = i > 4 * rate && i < 8 * rate ? 0.6f : 0.02f;
             return level * Tone(c == 0 ? 997 : 311, i, rate);
         }},
        {"stereo_noise", 44100, 2, 5.05, [](int64_t i, int c, int) { return 0.3f * Noise(i, c); }},
        {"mono", 44100, 1, 3, [](int64_t i, int, int rate) { return 0.5f * Tone(1000, i, rate); }},
        {"surround_with_a_loud_lfe", 48000, 6, 3,
         [](int64_t i, int c, int rate) {
             // Channel 3 is the loudest but is mapped EBUR128_UNUSED below, so it must not count
             // toward the loudness.
             return (c == 3 ? 0.9f : 0.1f * (c + 1)) * Tone(200 + 150 * c, i, rate);
         }},
        {"low_rate", 11025, 2, 4,
         [](int64_t i, int c, int rate) { return 0.4f * Tone(c == 0 ? 50 : 3000, i, rate); }},
        {"high_rate", 96000, 2, 2.5, [](int64_t i, int c, int) { return 0.25f * Noise(i, c); }},
        {"quiet_under_the_absolute_gate", 44100, 2, 2,
         [](int64_t i, int, int rate) { return 0.0001f * Tone(1000, i, rate); }},
        {"silence", 44100, 2, 2, [](int64_t, int, int) { return 0.0f; }},
        {"shorter_than_a_block", 44100, 2, 0.39,
         [](int64_t i, int, int rate) { return 0.5f * Tone(1000, i, rate); }},
    };
}

class Gated : public ::testing::TestWithParam<Case> {};

TEST_P(Gated, ReadsWhatLibebur128Reads) {
    const Case& c = GetParam();
    // The frame count truncates toward zero, so 5.05 s at 44100 Hz gives 222705 frames.
    const auto frames = static_cast<int64_t>(c.seconds * c.rate);
    std::vector<float> samples(static_cast<size_t>(frames * c.channels));
    for (int64_t i = 0; i < frames; ++i)
        for (int ch = 0; ch < c.channels; ++ch)
            samples[i * c.channels + ch] = c.sample(i, ch, c.rate);

    ebur128_state* reference = ebur128_init(static_cast<unsigned>(c.channels),
                                            static_cast<unsigned long>(c.rate), EBUR128_MODE_I);
    ASSERT_NE(reference, nullptr);
    // Only six channels get an explicit map; the other layouts keep libebur128's default channel
    // order.
    if (c.channels == 6) {
        const int map[6] = {EBUR128_LEFT,   EBUR128_RIGHT,         EBUR128_CENTER,
                            EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
        for (unsigned ch = 0; ch < 6; ++ch)
            ebur128_set_channel(reference, ch, map[ch]);
    }
    ebur128_add_frames_float(reference, samples.data(), static_cast<size_t>(frames));
    double expected = 0;
    ASSERT_EQ(ebur128_loudness_global(reference, &expected), EBUR128_SUCCESS);
    ebur128_destroy(&reference);

    GatedLoudness ours(c.rate, c.channels);
    // Pieces run 1, 10, 37, 118, 361 and so on (each is three times the last plus 7), and min
    // trims the final piece to the frames left.
    for (int64_t done = 0, piece = 1; done < frames; done += piece, piece = piece * 3 + 7)
        ours.AddInterleaved(samples.data() + done * c.channels, std::min(piece, frames - done));
    // Silence, audio under the absolute gate and audio too short for one block read as negative
    // infinity, which EXPECT_NEAR cannot compare, so these cases need exact equality.
    if (std::isinf(expected)) {
        EXPECT_EQ(ours.Lufs(), expected);
    } else {
        EXPECT_NEAR(ours.Lufs(), expected, 1e-6);
    }
}

// Each instance is named after its case, so names must stay valid test identifiers.
INSTANTIATE_TEST_SUITE_P(Loudness, Gated, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chime::test
