// The decoded ringtone's levels: the true peak as libebur128 reads it, the same figure however
// the audio arrives, and the loudness measured on the measuring thread as libebur128 measures it.

#include "decoded_levels.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace chime::test {
namespace {

constexpr int kRate = 44100;

// libebur128 itself on interleaved samples: the true peak over the channels, and the loudness
// by the histogram of the blocks.
Loudness Libebur128(const std::vector<float>& samples, int channels) {
    Loudness l;
    ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), kRate,
                                     EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    if (st == nullptr) return l;
    ebur128_add_frames_float(st, samples.data(), samples.size() / channels);
    ebur128_loudness_global(st, &l.lufs);
    double peak = 0;
    for (int c = 0; c < channels; ++c) {
        double p = 0;
        ebur128_true_peak(st, static_cast<unsigned>(c), &p);
        peak = std::max(peak, p);
    }
    l.truePeakDbtp = 20 * std::log10(peak);
    ebur128_destroy(&st);
    return l;
}

// Stereo made by a function of the frame's index and the channel.
std::vector<float> Stereo(int64_t frames, const std::function<float(int64_t, int)>& sample) {
    std::vector<float> out(static_cast<size_t>(2 * frames));
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c)
            out[2 * i + c] = sample(i, c);
    return out;
}

float Sine(double amplitude, double hz, int64_t i, double phase = 0) {
    return static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / kRate + phase));
}

struct PeakCase {
    const char* name;
    std::vector<float> stereo;
};
void PrintTo(const PeakCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<PeakCase> PeakCases() {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0, 0.25f);
    return {
        {"tone1k", Stereo(3 * kRate, [](int64_t i, int) { return Sine(0.5, 1000, i); })},
        // Near 15 kHz libebur128's filter reads above the tone; the figure is its, all the same.
        {"tone15k", Stereo(3 * kRate, [](int64_t i, int c) { return Sine(0.5, 15000, i, c); })},
        {"tone19k", Stereo(3 * kRate, [](int64_t i, int) { return Sine(0.7, 19000, i, 0.1); })},
        {"fullScaleSquare",
         Stereo(3 * kRate, [](int64_t i, int) { return i % 100 < 50 ? 1.0f : -1.0f; })},
        {"noise",
         Stereo(3 * kRate, [&](int64_t, int) { return std::clamp(noise(random), -1.0f, 1.0f); })},
        // Loud on the right side only, and only after a long quiet stretch, where a block cannot
        // pass the quiet peak's bound and the next one must still be measured whole.
        {"lateBurstOnTheRight", Stereo(2 * kRate,
                                       [](int64_t i, int c) {
                                           const bool burst = c == 1 && i >= 70001 && i < 70050;
                                           return burst ? Sine(0.9, 11025, i, 0.7)
                                                        : Sine(0.01, 440, i);
                                       })},
        // A lone sample between silence: its ringing is all the interpolated points.
        {"impulse", Stereo(5000, [](int64_t i, int) { return i == 2500 ? 0.8f : 0.0f; })},
        // Shorter than the filter: the points run into the silence before the first frame.
        {"fiveFrames", Stereo(5, [](int64_t i, int c) { return c == 0 ? 0.1f * i : -0.6f; })},
        {"silence", Stereo(kRate, [](int64_t, int) { return 0.0f; })},
    };
}

class ReferencePeak : public ::testing::TestWithParam<PeakCase> {};

TEST_P(ReferencePeak, ReadsWhatLibebur128ReadsHoweverTheAudioArrives) {
    const std::vector<float>& stereo = GetParam().stereo;
    const int64_t frames = static_cast<int64_t>(stereo.size() / 2);
    const double expected = Libebur128(stereo, 2).truePeakDbtp;
    // Whole, and in pieces of awkward sizes (shorter than the filter, across its blocks).
    for (const int64_t piece : {frames, int64_t{1}, int64_t{7}, int64_t{1023}, int64_t{4099}}) {
        ReferencePeakMeter meter(2);
        for (int64_t done = 0; done < frames; done += piece)
            meter.Add(stereo.data() + 2 * done, std::min(piece, frames - done));
        const double read = 20 * std::log10(meter.Peak());
        if (std::isinf(expected)) {
            EXPECT_EQ(read, expected) << "in pieces of " << piece;
        } else {
            EXPECT_NEAR(read, expected, 1e-4) << "in pieces of " << piece;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Check, ReferencePeak, ::testing::ValuesIn(PeakCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Fed planar or interleaved, in pieces that do not fill its blocks, the measure gives what
// libebur128 gives for the whole.
TEST(DecodedLevels, MeasuresAsLibebur128DoesWhileTheFileDecodes) {
    const std::vector<float> stereo = Stereo(12 * kRate, [](int64_t i, int c) {
        // Louder in the middle, so that the gating of the quiet blocks counts.
        const float level = i > 4 * kRate && i < 8 * kRate ? 0.6f : 0.05f;
        return level * Sine(1, c == 0 ? 997 : 311, i);
    });
    const int64_t frames = static_cast<int64_t>(stereo.size() / 2);
    const Loudness expected = Libebur128(stereo, 2);
    ASSERT_TRUE(std::isfinite(expected.lufs));

    for (const bool planar : {false, true}) {
        DecodedLevels levels(kRate, 2);
        std::vector<float> left, right;
        for (int64_t done = 0, piece = 1; done < frames; done += piece, piece = piece * 3 + 1) {
            const int64_t n = std::min(piece, frames - done);
            if (!planar) {
                levels.AddInterleaved(stereo.data() + 2 * done, n);
                continue;
            }
            left.resize(n);
            right.resize(n);
            for (int64_t i = 0; i < n; ++i) {
                left[i] = stereo[2 * (done + i)];
                right[i] = stereo[2 * (done + i) + 1];
            }
            const float* planes[2] = {left.data(), right.data()};
            levels.AddPlanar(planes, n);
        }
        const Loudness got = levels.Finish();
        EXPECT_NEAR(got.lufs, expected.lufs, 1e-6) << (planar ? "planar" : "interleaved");
        EXPECT_NEAR(got.truePeakDbtp, expected.truePeakDbtp, 1e-4)
            << (planar ? "planar" : "interleaved");
    }
}

}  // namespace
}  // namespace chime::test
