// The filters' measured responses through the routines of a preview chain (at the song's rate)
// and of an export chain (at the mixer's 44.1 kHz), the limiter, the slider scale and the
// loudness measure of a span.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "effects.h"
#include "fixtures.h"
#include "loudness.h"

namespace chime::test {
namespace {

// No effect at all (a fade-in is ticked unless said).
EffectSettings Plain() {
    EffectSettings s;
    s.fadeInOn = false;
    return s;
}

// The routine of kind of a chain of this format, run on a mono 16-bit block in blocks of a
// playback thread's size, as the engine would run it.
std::vector<int16_t> ThroughChain(EffectKind kind, int rate, double cutoffHz,
                                  std::vector<int16_t> samples) {
    EffectChain chain;
    chain.SetFormat({16, rate, 1});
    EffectSettings s;
    s.fadeInOn = false;
    (kind == EffectKind::LowPass ? s.lowPassOn : s.highPassOn) = true;
    (kind == EffectKind::LowPass ? s.lowCutHz : s.highCutHz) = cutoffHz;
    chain.SetSettings(s);
    DSPPROC* proc = kind == EffectKind::LowPass ? LowPassDspProc : HighPassDspProc;
    const size_t block = static_cast<size_t>(rate / 20);
    for (size_t at = 0; at < samples.size(); at += block) {
        const size_t n = std::min(block, samples.size() - at);
        proc(0, 0, samples.data() + at, static_cast<DWORD>(n * 2), &chain);
    }
    return samples;
}

// The level in decibels that a tone at hz keeps through the routine, settled.
double ToneGainDb(EffectKind kind, int rate, double cutoffHz, double hz) {
    const int frames = rate / 2;
    constexpr double kAmplitude = 8000;
    const double w = 2 * std::numbers::pi * hz / rate;
    std::vector<int16_t> tone(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        tone[static_cast<size_t>(i)] =
            static_cast<int16_t>(std::lrint(kAmplitude * std::sin(w * i)));
    const std::vector<int16_t> out = ThroughChain(kind, rate, cutoffHz, tone);
    // The second half, settled (the slowest filter here, 20 Hz, settles within 0.1 s): a
    // least-squares fit of the tone's frequency.
    double s = 0, c = 0, ss = 0, cc = 0;
    for (int i = frames / 2; i < frames; ++i) {
        s += out[static_cast<size_t>(i)] * std::sin(w * i);
        c += out[static_cast<size_t>(i)] * std::cos(w * i);
        ss += std::sin(w * i) * std::sin(w * i);
        cc += std::cos(w * i) * std::cos(w * i);
    }
    return 20 * std::log10(std::hypot(s / ss, c / cc) / kAmplitude);
}

struct ResponseCase {
    EffectKind kind;
    double cutoff;
    int songRate;
};

void PrintTo(const ResponseCase& c, std::ostream* os) {
    *os << (c.kind == EffectKind::LowPass ? "low " : "high ") << c.cutoff << " Hz at "
        << c.songRate;
}

class Responses : public ::testing::TestWithParam<ResponseCase> {};

// The stated cut-off is the -3 dB point within 5%; nothing is lifted more than 0.5 dB anywhere;
// white noise comes out no louder; and the preview (the song's rate) and the export (44.1 kHz)
// give the same response.
TEST_P(Responses, CutOffAtMinusThreeNoBoostAndTheSameOnBothPaths) {
    const auto [kind, fc, songRate] = GetParam();
    const bool low = kind == EffectKind::LowPass;
    for (const int rate : {songRate, 44100}) {
        // Inside the 5% band on either side of the cut-off the level crosses -3 dB.
        const double below = ToneGainDb(kind, rate, fc, fc * 0.95);
        const double above = ToneGainDb(kind, rate, fc, fc * 1.05);
        EXPECT_GT(low ? below : above, -3.0103) << rate;
        EXPECT_LT(low ? above : below, -3.0103) << rate;
        // No boost: tones from 20 Hz to near the Nyquist frequency, and noise.
        for (double hz = 20; hz < 0.45 * rate; hz *= 1.35)
            EXPECT_LT(ToneGainDb(kind, rate, fc, hz), 0.5) << hz << " Hz at " << rate;
        std::mt19937 random(11);
        std::vector<int16_t> noise(static_cast<size_t>(rate / 2));
        for (int16_t& v : noise)
            v = static_cast<int16_t>(std::uniform_int_distribution<int>(-8000, 8000)(random));
        const std::vector<int16_t> out = ThroughChain(kind, rate, fc, noise);
        double in = 0, wet = 0;
        for (size_t i = 0; i < noise.size(); ++i) {
            in += static_cast<double>(noise[i]) * noise[i];
            wet += static_cast<double>(out[i]) * out[i];
        }
        EXPECT_LT(10 * std::log10(wet / in), 0.5) << "noise at " << rate;
    }
    // The same response on both paths in the pass band and at the cut-off. (An octave into the
    // stop band the transform's warping towards each rate's Nyquist frequency parts them.)
    const double top = 0.4 * std::min(songRate, 44100);
    for (const double hz : {low ? fc / 2 : fc * 2, fc}) {
        if (hz < 20 || hz > top) continue;
        EXPECT_NEAR(ToneGainDb(kind, songRate, fc, hz), ToneGainDb(kind, 44100, fc, hz), 0.5)
            << hz << " Hz";
    }
}

std::vector<ResponseCase> ResponseCases() {
    std::vector<ResponseCase> cases;
    for (const int rate : {22050, 44100, 96000}) {
        for (const double fc : {20.0, 100.0, 1000.0, 5000.0})
            cases.push_back({EffectKind::HighPass, fc, rate});
        for (const double fc : {200.0, 2000.0, 8000.0, 16000.0}) {
            if (fc < kTopCutoffShare * rate) cases.push_back({EffectKind::LowPass, fc, rate});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, Responses, ::testing::ValuesIn(ResponseCases()));

TEST(CutoffScale, LogarithmicInRealHertzAndBelowTheSongsNyquist) {
    EXPECT_DOUBLE_EQ(CutoffOfPosition(0), 20);
    EXPECT_DOUBLE_EQ(CutoffOfPosition(kCutoffSteps), 20000);
    EXPECT_NEAR(CutoffOfPosition(kCutoffSteps / 3), 200, 1e-9);  // a decade per third
    for (int p = 1; p <= kCutoffSteps; ++p) {
        ASSERT_GT(CutoffOfPosition(p), CutoffOfPosition(p - 1) * 1.02) << p;
        ASSERT_EQ(CutoffPositionOf(CutoffOfPosition(p)), p);
    }
    struct Top {
        int rate;
        double highestHz;  // the top position's cut-off lies at most one step under it
    };
    for (const Top t : {Top{8000, 3920}, Top{22050, 10804.5}, Top{32000, 15680}, Top{44100, 20000},
                        Top{96000, 20000}}) {
        const int top = TopCutoffPosition(t.rate);
        EXPECT_LE(CutoffOfPosition(top), t.highestHz + 1e-9) << t.rate;
        EXPECT_GT(CutoffOfPosition(top) * 1.03, t.highestHz) << t.rate;
    }
    struct Text {
        double hz;
        const char* text;
    };
    for (const Text t : {Text{20, "20 Hz"}, Text{120, "120 Hz"}, Text{999.4, "999 Hz"},
                         Text{999.6, "1.0 kHz"}, Text{7962, "8.0 kHz"}, Text{20000, "20.0 kHz"}})
        EXPECT_EQ(CutoffText(t.hz), t.text);
}

// The limiter on a square at full scale turned up 12 dB: between the samples (4x oversampled,
// as libebur128 measures) the output stays under -1 dBTP; where the gained signal stays under
// the ceiling the samples are exactly the plain gain's, a look-ahead later.
TEST(Limiter, HoldsTheTruePeakAndLeavesWhatStaysBelowAlone) {
    constexpr int kRate = 44100;
    TruePeakLimiter limiter;
    limiter.Reset(kRate, 2);
    const int latency = limiter.Latency();
    // Quiet tone (1.5 s), the loud square (1 s), quiet tone again (1.5 s).
    const int quiet = kRate * 3 / 2, loud = kRate;
    std::vector<float> in;
    for (int i = 0; i < 2 * quiet + loud; ++i) {
        const bool square = i >= quiet && i < quiet + loud;
        const float v =
            square ? ((i / 50) % 2 ? 1.0f : -1.0f)
                   : static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 440 * i / kRate));
        in.push_back(v);
        in.push_back(v);
    }
    std::vector<float> out = in;
    const float gain = GainFactorOf(12);
    const int64_t limited = limiter.Process(reinterpret_cast<uint8_t*>(out.data()),
                                            static_cast<int64_t>(out.size() * 4), 32, gain);
    EXPECT_GT(limited, loud);
    LoudnessMeter meter(kRate, 2, LoudnessMeter::PeakBy::Libebur128);
    meter.AddInterleaved(out.data(), static_cast<int64_t>(out.size() / 2));
    EXPECT_LT(meter.Result().truePeakDbtp, -1.0);
    // The quiet tone before the square, and again once the release is over, untouched.
    auto untouched = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            for (int c = 0; c < 2; ++c) {
                const size_t o = static_cast<size_t>((i + latency) * 2 + c);
                ASSERT_EQ(out[o], in[static_cast<size_t>(i * 2 + c)] * gain) << "frame " << i;
            }
        }
    };
    untouched(0, quiet - 2 * latency);
    untouched(quiet + loud + kRate, 2 * quiet + loud - latency);
}

// The loudness of a span of a song, measured from the song itself: a tone at -20 dBFS on both
// channels reads -20 LUFS, a tone 10 dB louder -10 LUFS, with their true peaks.
TEST(SpanLoudness, MeasuresOnlyTheSpan) {
    const std::string song =
        Made("levels-two-parts.wav",
             "-f lavfi -i \"aevalsrc=if(lt(t\\,3)\\,0.1\\,0.316)*sin(2*PI*997*t)|"
             "if(lt(t\\,3)\\,0.1\\,0.316)*sin(2*PI*997*t):s=44100:d=6\" "
             "-c:a pcm_s16le");
    struct Row {
        double from, to, lufs, peak;
    };
    for (const Row r : {Row{0.5, 2.5, -20, -20}, Row{3.5, 5.5, -10, -10}}) {
        Loudness l;
        std::string error;
        ASSERT_TRUE(MeasureSpan(song, r.from, r.to, Plain(), l, error)) << error;
        EXPECT_NEAR(l.lufs, r.lufs, 0.2) << r.from;
        EXPECT_NEAR(l.truePeakDbtp, r.peak, 0.2) << r.from;
    }
    Loudness l;
    std::string error;
    EXPECT_FALSE(MeasureSpan(song + ".missing", 0, 1, Plain(), l, error));
    EXPECT_FALSE(error.empty());
    std::atomic<bool> stop{true};
    EXPECT_FALSE(MeasureSpan(song, 0, 5, Plain(), l, error, &stop));
}

}  // namespace
}  // namespace chime::test
