// The filters' measured responses through the routines of a preview chain and of an export
// chain (both at the song's rate, the export's before its mixer turns the song into 44.1 kHz),
// the limiter, the true-peak meter, the slider scale and the loudness measure of a span.

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "effects.h"
#include "fixtures.h"
#include "loudness.h"
#include "true_peak.h"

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

// A mono file of float samples at rate: a tone at hz, 0.25 of full scale, half a second.
std::string ToneFile(int rate, double hz) {
    const std::string path =
        Scratch("response-" + std::to_string(rate) + "-" + std::to_string(hz) + ".wav");
    const uint32_t frames = static_cast<uint32_t>(rate / 2);
    std::vector<float> samples(frames);
    for (uint32_t i = 0; i < frames; ++i)
        samples[i] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * hz * i / rate));
    const uint32_t data = frames * 4, rate32 = static_cast<uint32_t>(rate), byteRate = rate32 * 4;
    const uint32_t riff = 36 + data, fmtSize = 16;
    const uint16_t format = 3, channels = 1, align = 4, bits = 32;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite("RIFF", 1, 4, f);
    std::fwrite(&riff, 4, 1, f);
    std::fwrite("WAVEfmt ", 1, 8, f);
    std::fwrite(&fmtSize, 4, 1, f);
    std::fwrite(&format, 2, 1, f);
    std::fwrite(&channels, 2, 1, f);
    std::fwrite(&rate32, 4, 1, f);
    std::fwrite(&byteRate, 4, 1, f);
    std::fwrite(&align, 2, 1, f);
    std::fwrite(&bits, 2, 1, f);
    std::fwrite("data", 1, 4, f);
    std::fwrite(&data, 4, 1, f);
    std::fwrite(samples.data(), 4, frames, f);
    std::fclose(f);
    return path;
}

// The level in decibels that a tone at hz keeps through an export's chain with the filter, from
// a song at songRate to the 44.1 kHz the export writes, settled.
double ExportToneGainDb(EffectKind kind, int songRate, double cutoffHz, double hz) {
    const std::string path = ToneFile(songRate, hz);
    const HSTREAM song =
        BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    const HSTREAM mixer =
        BASS_Mixer_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_MIXER_END);
    BASS_Mixer_StreamAddChannel(mixer, song, BASS_MIXER_DOWNMIX | BASS_STREAM_AUTOFREE);
    EffectChain chain;
    EffectSettings s = Plain();
    (kind == EffectKind::LowPass ? s.lowPassOn : s.highPassOn) = true;
    (kind == EffectKind::LowPass ? s.lowCutHz : s.highCutHz) = cutoffHz;
    chain.SetSettings(s);
    AttachExportEffects(chain, mixer, song, BASS_ChannelGetLength(song, BASS_POS_BYTE));
    std::vector<float> out(44100);  // half a second of stereo
    BASS_ChannelGetData(mixer, out.data(), static_cast<DWORD>(out.size() * 4));
    BASS_StreamFree(mixer);
    // The second half, settled, as ToneGainDb fits it.
    const double w = 2 * std::numbers::pi * hz / 44100;
    double sn = 0, cs = 0, ss = 0, cc = 0;
    for (int i = 44100 / 4; i < 44100 / 2 - 64; ++i) {
        sn += out[static_cast<size_t>(i) * 2] * std::sin(w * i);
        cs += out[static_cast<size_t>(i) * 2] * std::cos(w * i);
        ss += std::sin(w * i) * std::sin(w * i);
        cc += std::cos(w * i) * std::cos(w * i);
    }
    return 20 * std::log10(std::hypot(sn / ss, cs / cc) / 0.25);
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

// The stated cut-off is the -3 dB point within 5%, at the song's rate and at 44.1 kHz; nothing
// is lifted more than 0.5 dB anywhere; white noise comes out no louder; and the preview and the
// export give the same response, in the pass band, at the cut-off and in the stop band.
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
    // The same response on both paths: both filter at the song's rate (an 8 kHz low-pass on a
    // 22.05 kHz song once kept 10 kHz 13 dB louder in the export, which filtered at 44.1 kHz).
    // Within the song's band and below the band edge of the export's resampler.
    const double top = std::min(0.46 * songRate, 0.45 * 44100);
    for (const double hz : {low ? fc / 2 : fc * 2, fc, low ? fc * 1.25 : fc / 1.25}) {
        if (hz < 20 || hz > top) continue;
        EXPECT_NEAR(ToneGainDb(kind, songRate, fc, hz), ExportToneGainDb(kind, songRate, fc, hz),
                    0.2)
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

// The limiter gives the same output whatever the sizes of the blocks it is handed: its state
// (the planes, the look-ahead's runs, the moving sum, the release) goes on from block to block,
// through quiet stretches that pass untouched and loud ones that it holds.
TEST(Limiter, TheSameWhateverTheBlocks) {
    constexpr int kRate = 48000;
    std::vector<float> in;
    std::mt19937 random(9);
    for (int i = 0; i < kRate * 2; ++i) {
        // Bursts of loud noise in a quiet tone, a different length each time.
        const bool loud = (i / 3001) % 3 == 1;
        const float v =
            loud ? std::uniform_real_distribution<float>(-1, 1)(random)
                 : static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 300 * i / kRate));
        in.push_back(v);
        in.push_back(-v);
    }
    auto run = [&](int piece) {
        TruePeakLimiter limiter;
        limiter.Reset(kRate, 2);
        std::vector<float> out = in;
        auto* bytes = reinterpret_cast<uint8_t*>(out.data());
        const int64_t total = static_cast<int64_t>(out.size() * 4);
        for (int64_t at = 0; at < total; at += piece * 8)
            limiter.Process(bytes + at, std::min<int64_t>(piece * 8, total - at), 32, 2.0);
        return out;
    };
    const std::vector<float> whole = run(kRate * 2);
    for (const int piece : {1, 7, 255, 256, 257, 1000})
        EXPECT_EQ(run(piece), whole) << piece << " frames a block";
    LoudnessMeter meter(kRate, 2, LoudnessMeter::PeakBy::Libebur128);
    meter.AddInterleaved(whole.data(), static_cast<int64_t>(whole.size() / 2));
    EXPECT_LT(meter.Result().truePeakDbtp, kLimiterCeilingDbtp + 0.2);
}

// Music-like material: a chord of five partials with a slow swell and low noise (at 0 dB gain
// about -20 LUFS, peaks near -10 dBFS), and drum hits (30 ms of decaying noise peaking near
// -3 dBFS) where hits says. 44.1 kHz stereo, the channels a little apart.
std::vector<float> Song(double seconds, const std::function<bool(double)>& hitAt) {
    constexpr int kRate = 44100;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-1, 1);
    const double partials[] = {110, 220, 277.18, 329.63, 440};
    const int frames = static_cast<int>(seconds * kRate);
    const int beat = kRate / 4;
    std::vector<float> out;
    out.reserve(static_cast<size_t>(frames) * 2);
    float hit = 0;
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double chord = 0;
        for (const double hz : partials)
            chord += std::sin(2 * std::numbers::pi * hz * t + hz);
        const double swell = 0.75 + 0.25 * std::sin(2 * std::numbers::pi * 0.3 * t);
        if (i % beat == 0 && hitAt(t)) hit = 0.6f;
        const float drum = hit * noise(random);
        hit *= 0.9985f;  // down by 60 dB in about 0.1 s
        const float pad = static_cast<float>(0.045 * swell * chord) + 0.02f * noise(random);
        out.push_back(pad + drum);
        out.push_back(0.9f * pad + drum);
    }
    return out;
}

// The short-term loudness (3 s, every 0.1 s, libebur128's) of what the limiter let out, less that
// of the same sound at its plain gain, over the windows where the plain gain stays at or under
// the ceiling: the largest dip and how many windows there were.
struct Dip {
    double largestLu = -100;
    int windows = 0;
};
Dip ShortTermDip(const std::vector<float>& plain, const std::vector<float>& out, int latency,
                 double ceilingDbtp) {
    constexpr int kRate = 44100, kStep = kRate / 10, kWindow = 30;
    ebur128_state* a = ebur128_init(2, kRate, EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK);
    ebur128_state* b = ebur128_init(2, kRate, EBUR128_MODE_S);
    std::vector<double> peaks;
    Dip dip;
    const size_t frames = plain.size() / 2 - static_cast<size_t>(latency);
    for (size_t at = 0; at + kStep <= frames; at += kStep) {
        ebur128_add_frames_float(a, plain.data() + at * 2, kStep);
        ebur128_add_frames_float(b, out.data() + (at + static_cast<size_t>(latency)) * 2, kStep);
        double l = 0, r = 0;
        ebur128_prev_true_peak(a, 0, &l);
        ebur128_prev_true_peak(a, 1, &r);
        peaks.push_back(20 * std::log10(std::max({l, r, 1e-9})));
        if (peaks.size() < kWindow) continue;
        if (*std::max_element(peaks.end() - kWindow, peaks.end()) > ceilingDbtp) continue;
        double plainLufs = 0, outLufs = 0;
        ebur128_loudness_shortterm(a, &plainLufs);
        ebur128_loudness_shortterm(b, &outLufs);
        dip.largestLu = std::max(dip.largestLu, plainLufs - outLufs);
        ++dip.windows;
    }
    ebur128_destroy(&a);
    ebur128_destroy(&b);
    return dip;
}

// The limiter's gain comes back soon enough after a peak that the sound around it keeps its
// loudness: over every 3 s where the plain gain stays under the ceiling, the short-term loudness
// of the output is within 1 LU of the plain gain's (0.13 to 0.16 LU measured), however far the
// peaks before were turned down, and under a ceiling lowered as the export lowers it when the
// encoder lifted a peak. A stretch pressed into the limiter by 12 dB throughout is still louder
// than the same stretch with no gain.
struct Pressed {
    const char* name;
    double gainDb;
    double ceilingDbtp;
    bool dense;  // hits on every beat, rather than a few bars of them and one alone
};
class LimiterLoudness : public ::testing::TestWithParam<Pressed> {};

TEST_P(LimiterLoudness, KeepsTheLoudnessWhereThePlainGainStaysUnder) {
    const Pressed& p = GetParam();
    constexpr int kRate = 44100;
    const std::vector<float> in =
        Song(20, [&](double t) { return p.dense || (t >= 6 && t < 8) || (t >= 14 && t < 14.1); });
    const float gain = GainFactorOf(p.gainDb);
    std::vector<float> plain = in;
    for (float& v : plain)
        v *= gain;
    TruePeakLimiter limiter;
    limiter.Reset(kRate, 2);
    limiter.SetCeiling(p.ceilingDbtp);
    std::vector<float> out = in;
    const int64_t limited = limiter.Process(reinterpret_cast<uint8_t*>(out.data()),
                                            static_cast<int64_t>(out.size() * 4), 32, gain);
    EXPECT_GT(limited, 0);
    LoudnessMeter meter(kRate, 2, LoudnessMeter::PeakBy::Libebur128);
    meter.AddInterleaved(out.data(), static_cast<int64_t>(out.size() / 2));
    const Loudness heard = meter.Result();
    EXPECT_LT(heard.truePeakDbtp, p.ceilingDbtp + 0.2);
    if (p.dense) {
        LoudnessMeter none(kRate, 2);
        none.AddInterleaved(in.data(), static_cast<int64_t>(in.size() / 2));
        EXPECT_GT(heard.lufs, none.Result().lufs + 3);
        return;
    }
    const Dip dip = ShortTermDip(plain, out, limiter.Latency(), p.ceilingDbtp);
    // The stretches from 0 to 6 s, from 8 to 14 s and after 14.1 s give windows that hold no hit.
    EXPECT_GT(dip.windows, 40);
    EXPECT_LE(dip.largestLu, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LimiterLoudness,
    ::testing::Values(Pressed{"SparseHitsUp9dB", 9, kLimiterCeilingDbtp, false},
                      Pressed{"SparseHitsUnderALoweredCeiling", 9, -4.5, false},
                      Pressed{"HitsOnEveryBeatUp12dB", 12, kLimiterCeilingDbtp, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The true peak of a signal made of a few tones, whose largest value between the samples is
// known from the tones themselves: the meter finds it within 0.1 dB, where the samples alone
// miss it, whatever the blocks it is fed in; and it reads as libebur128 does within 0.1 dB.
TEST(TruePeakMeter, FindsThePeakBetweenTheSamples) {
    constexpr int kRate = 44100;
    const double tones[][3] = {{0.3, 11025, 0.25}, {0.3, 5000, 0.1}, {0.25, 1234, 2.0}};
    auto value = [&](double t) {
        double v = 0;
        for (const auto& [a, hz, phase] : tones)
            v += a * std::sin(2 * std::numbers::pi * hz * t + phase * std::numbers::pi);
        return v;
    };
    std::vector<float> stereo;
    double samplePeak = 0, truePeak = 0;
    for (int i = 0; i < kRate; ++i) {
        const float v = static_cast<float>(value(static_cast<double>(i) / kRate));
        stereo.push_back(v);
        stereo.push_back(v * 0.5f);
        samplePeak = std::max(samplePeak, std::fabs(static_cast<double>(v)));
        for (int k = 0; k < 64; ++k)
            truePeak = std::max(truePeak, std::fabs(value((i + k / 64.0) / kRate)));
    }
    ASSERT_GT(20 * std::log10(truePeak / samplePeak), 0.3) << "a peak the samples miss";
    for (const int64_t piece : {int64_t{kRate}, int64_t{1}, int64_t{1023}}) {
        TruePeakMeter meter(2);
        for (int64_t at = 0; at < kRate; at += piece)
            meter.Add(stereo.data() + at * 2, std::min<int64_t>(piece, kRate - at));
        EXPECT_NEAR(20 * std::log10(meter.Peak() / truePeak), 0, 0.1) << piece;
    }
    LoudnessMeter ours(kRate, 2), reference(kRate, 2, LoudnessMeter::PeakBy::Libebur128);
    ours.AddInterleaved(stereo.data(), kRate);
    reference.AddInterleaved(stereo.data(), kRate);
    EXPECT_NEAR(ours.Result().truePeakDbtp, reference.Result().truePeakDbtp, 0.1);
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
