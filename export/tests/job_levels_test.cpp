// The level work in the file as made: the limiter holds the true peak under the limit, normalize
// reaches its target loudness, both as libebur128 reads the decoded file; fades that meet follow
// the smaller ramp without a step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <ebur128.h>

#include "export_fixtures.h"
#include "fixtures.h"
#include "job.h"
#include "loudness.h"

namespace chime::test {
namespace {

// Integrated loudness and true peak of interleaved stereo at 44.1 kHz, by libebur128 itself.
struct Measured {
    double lufs = NAN, truePeakDbtp = NAN;
};
Measured Ebur128(const std::vector<float>& stereo) {
    Measured m;
    ebur128_state* st = ebur128_init(2, 44100, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    if (st == nullptr) return m;
    ebur128_add_frames_float(st, stereo.data(), stereo.size() / 2);
    ebur128_loudness_global(st, &m.lufs);
    double peak = 0;
    for (unsigned c = 0; c < 2; ++c) {
        double p = 0;
        ebur128_true_peak(st, c, &p);
        peak = std::max(peak, p);
    }
    m.truePeakDbtp = 20 * std::log10(peak);
    ebur128_destroy(&st);
    return m;
}

std::string Sine(double amplitude, double hz) {
    return std::to_string(amplitude) + "*sin(2*PI*" + std::to_string(hz) + "*t)";
}
// A square at full scale: 100 samples a period at 44.1 kHz, +1 for 50 and -1 for 50.
const std::string kSquare = "if(lt(mod(n\\,100)\\,50)\\,1\\,-1)";

// A song of float samples, one ffmpeg expression a channel, in the layout named.
std::string LevelSong(const std::string& name, const std::vector<std::string>& channels,
                      const std::string& layout, int seconds) {
    std::string graph;
    for (const std::string& c : channels)
        graph += (graph.empty() ? "" : "|") + c;
    return Made("levels-" + name + ".wav", "-f lavfi -i \"aevalsrc=" + graph +
                                               ":s=44100:d=" + std::to_string(seconds) +
                                               ":channel_layout=" + layout + "\" -c:a pcm_f32le");
}

// The level work, read back from the decoded file with libebur128 itself: the limiter holds the
// true peak under -1 dBTP (also where the encoder lifts it, by encoding again under a lowered
// ceiling, and where a fold of 5.1 passes full scale with no gain at all, without clipping it),
// and normalize brings the ringtone as written to the target loudness whatever the song's
// channels, fades and filters. The line of facts says what libebur128 says.
struct LevelCase {
    const char* name;
    std::vector<std::string> channels;
    const char* layout;
    double start, end;
    void (*effects)(EffectSettings&);
    bool limits;  // the limiter must act
};
void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << c.name;
}
class Levels : public Engine, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(Levels, TruePeakUnderTheCeilingAndLoudnessAtTheTarget) {
    const LevelCase& c = GetParam();
    const int seconds = static_cast<int>(std::ceil(c.end)) + 1;
    const std::string song = LevelSong(c.name, c.channels, c.layout, seconds);
    const fs::path folder = Folder();
    ExportRequest r = Request(song, folder / "ring.m4r", c.start, c.end);
    c.effects(r.effects);
    ExportJob job(r);
    RunToEnd(job);
    ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    EXPECT_EQ(job.LimitedFrames() > 0, c.limits) << job.LimitedFrames();
    const std::vector<float> heard = DecodeStereo((folder / "ring.m4r").string());
    const Measured m = Ebur128(heard);
    EXPECT_LE(m.truePeakDbtp, -1.0);
    // The line of facts says so (its loudness by libebur128's quicker histogram of the blocks).
    EXPECT_NEAR(job.Facts().truePeakDbtp, m.truePeakDbtp, 0.05);
    EXPECT_NEAR(job.Facts().loudnessLufs, m.lufs, 0.1);
    if (r.effects.normalizeOn) {
        EXPECT_NEAR(m.lufs, r.effects.normalizeTargetLufs, 0.5);
    }
    if (std::string(c.name) == "fullScaleSquare12dB") {
        // The encoder lifts a square's peaks by 2 to 4 dB: encoded again, lower.
        EXPECT_LT(job.CeilingDbtp(), kLimiterCeilingDbtp);
    }
    if (std::string(c.name) == "fiveOneFoldPastFullScale") {
        // Held, not clipped: a tone cut flat at full scale (1.93 times over) would carry its odd
        // harmonics 10 to 20 dB below it; held, they stay 40 dB down. (The encoder's fast
        // search makes a pure tone this loud wobble in level by a few dB, around the tone.)
        const size_t from = 4 * 44100, frames = 44100;
        const double tone = Amplitude(heard, 0, from, frames, 441);
        for (const double harmonic : {3 * 441.0, 5 * 441.0}) {
            EXPECT_LT(20 * std::log10(Amplitude(heard, 0, from, frames, harmonic) / tone), -40)
                << harmonic << " Hz";
        }
        EXPECT_GT(20 * std::log10(tone), -6.0) << "held near the ceiling, not far below it";
    }
}

void Gain12(EffectSettings& e) {
    e.gainOn = true;
    e.gainDb = 12;
}
void Normalize(EffectSettings& e) {
    e.normalizeOn = true;
}
void NormalizeFadesHighPass(EffectSettings& e) {
    e.normalizeOn = e.fadeInOn = e.fadeOutOn = e.highPassOn = true;
    e.fadeInSeconds = e.fadeOutSeconds = 5;
    e.highCutHz = 100;
}
void NormalizeFadeIn(EffectSettings& e) {
    e.normalizeOn = e.fadeInOn = true;
    e.fadeInSeconds = 5;
}
void Nothing(EffectSettings&) {}

const std::string kTone = Sine(0.3, 997) + "+" + Sine(0.2, 311);

INSTANTIATE_TEST_SUITE_P(
    Export, Levels,
    ::testing::Values(
        LevelCase{"loudTone12dB", {Sine(0.9, 997), Sine(0.9, 997)}, "stereo", 1, 7, Gain12, true},
        LevelCase{"fullScaleSquare12dB", {kSquare, kSquare}, "stereo", 1, 31, Gain12, true},
        LevelCase{
            "quietTone", {Sine(0.02, 997), Sine(0.02, 997)}, "stereo", 1, 7, Normalize, false},
        LevelCase{"loudTone", {Sine(0.9, 997), Sine(0.9, 997)}, "stereo", 1, 7, Normalize, false},
        // Played on both sides at its own level: 3 dB louder than its one channel measures.
        LevelCase{"monoSong", {kTone}, "mono", 1, 11, Normalize, false},
        LevelCase{"fiveOneSong",
                  {kTone, Sine(0.3, 523), Sine(0.2, 659), Sine(0.3, 60), Sine(0.15, 784),
                   Sine(0.15, 880)},
                  "5.1",
                  1,
                  11,
                  Normalize,
                  false},
        // The fades and the filter change the loudness: the measure is of the ringtone as made.
        LevelCase{"fadesAndHighPass",
                  {Sine(0.4, 60) + "+" + Sine(0.05, 1000), Sine(0.4, 60) + "+" + Sine(0.05, 1000)},
                  "stereo",
                  1,
                  21,
                  NormalizeFadesHighPass,
                  false},
        LevelCase{"fadeIn", {kTone, kTone}, "stereo", 1, 11, NormalizeFadeIn, false},
        // No gain, yet the fold of front, centre and surround passes full scale.
        LevelCase{
            "fiveOneFoldPastFullScale",
            {Sine(0.8, 441), Sine(0.8, 441), Sine(0.8, 441), "0", Sine(0.8, 441), Sine(0.8, 441)},
            "5.1",
            1,
            9,
            Nothing,
            true}),
    [](const auto& info) { return std::string(info.param.name); });

// Loud noise as dense as a mastered song over a heavy bass at 30 Hz, whose peaks take the room
// and add little loudness: normalize to -8 LUFS cannot get there under -1 dBTP (the limiter holds
// every peak, and the encoder lifts them again), and the export says by how much; a gain of 12
// dB leaves it no quieter than it is without the gain. Both measured on the decoded file with
// libebur128. (Pink noise alone, pressed into the limiter, now reaches -8.2 LUFS: the encoder at
// 256 kb/s lifts its peaks less than it did at 160 kb/s.)
TEST_F(Engine, LoudSpanNormalizedTooLoudSaysItFellShortAndAGainNeverQuietens) {
    const std::string song =
        Made("levels-loud-noise-bass.wav",
             "-f lavfi -i \"anoisesrc=c=pink:a=0.35:s=44100:d=6:r=44100\" -f lavfi -i "
             "\"sine=f=30:r=44100:d=6\" -filter_complex \"[1]volume=4.4[b];[0][b]amix=inputs=2:"
             "normalize=0,alimiter=limit=0.95:level=0\" -ac 2 -c:a pcm_s16le");
    const fs::path folder = Folder();
    ExportRequest plain = Request(song, folder / "plain.m4r", 1, 5);
    ExportJob plainJob(plain);
    RunToEnd(plainJob);
    ASSERT_EQ(plainJob.GetState(), ExportJob::State::Done) << plainJob.Message();
    const Measured without = Ebur128(DecodeStereo((folder / "plain.m4r").string()));

    ExportRequest loud = Request(song, folder / "loud.m4r", 1, 5);
    loud.effects.normalizeOn = true;
    loud.effects.normalizeTargetLufs = -8;
    ExportJob loudJob(loud);
    RunToEnd(loudJob);
    ASSERT_EQ(loudJob.GetState(), ExportJob::State::Done) << loudJob.Message();
    const Measured m = Ebur128(DecodeStereo((folder / "loud.m4r").string()));
    EXPECT_LE(m.truePeakDbtp, -1.0);
    ASSERT_LT(m.lufs, -8.5) << "the ceiling allowed the target after all";
    EXPECT_NEAR(loudJob.LoudnessShortfallLu(), -8 - m.lufs, 0.1);
    EXPECT_NE(loudJob.LoudnessNote().find("LU short of the target of -8.0 LUFS"), std::string::npos)
        << loudJob.LoudnessNote();

    ExportRequest gained = Request(song, folder / "gained.m4r", 1, 5);
    gained.effects.gainOn = true;
    gained.effects.gainDb = 12;
    ExportJob gainedJob(gained);
    RunToEnd(gainedJob);
    ASSERT_EQ(gainedJob.GetState(), ExportJob::State::Done) << gainedJob.Message();
    const Measured g = Ebur128(DecodeStereo((folder / "gained.m4r").string()));
    EXPECT_LE(g.truePeakDbtp, -1.0);
    EXPECT_GE(g.lufs, without.lufs - 0.05) << "the gain made it quieter";
    EXPECT_EQ(gainedJob.LoudnessNote(), "");
}

// Float samples that are no number, or infinite, are silence from the decoder on: no effect's
// state (a filter's, the limiter's, normalize's measure) ever takes one in. A 1 kHz tone at 0.25
// with half a second of NaN and half a second of alternating infinities in it comes out silent
// there and at its true level (the gain's, or as normalize makes it) both before and after,
// with no offset left behind, under -1 dBTP.
struct BadSampleCase {
    const char* name;
    void (*effects)(EffectSettings&);
    double level;  // the tone's amplitude in the ringtone; 0 where normalize decides it
};
void PrintTo(const BadSampleCase& c, std::ostream* os) {
    *os << c.name;
}
class BadSamples : public Engine, public ::testing::WithParamInterface<BadSampleCase> {};

TEST_P(BadSamples, AreSilenceAndLeaveEveryEffectAsItWas) {
    const BadSampleCase& c = GetParam();
    // Over the export's 1 to 5 s: NaN from 2 to 2.5 s, then +inf and -inf in turn to 3 s.
    const std::string song =
        Made("levels-not-a-number.wav",
             "-f lavfi -i \"aevalsrc=if(between(t\\,2\\,2.5)\\,0/0\\,"
             "if(between(t\\,2.5\\,3)\\,(1-2*mod(n\\,2))/0\\,0.25*sin(2*PI*1000*t))):"
             "s=44100:d=6:channel_layout=stereo\" -c:a pcm_f32le");
    const fs::path folder = Folder();
    ExportRequest r = Request(song, folder / "ring.m4r", 1, 5);
    c.effects(r.effects);
    ExportJob job(r);
    RunToEnd(job);
    ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    const std::vector<float> heard = DecodeStereo((folder / "ring.m4r").string());
    ASSERT_GE(heard.size(), 4u * 44100 * 2);
    const auto at = [](double seconds) { return static_cast<size_t>(seconds * 44100); };
    // What they were: silent but for the coder's spread at its edges.
    float bad = 0;
    for (size_t i = at(1.05) * 2; i < at(1.95) * 2; ++i)
        bad = std::max(bad, std::fabs(heard[i]));
    EXPECT_LT(bad, 0.01f);
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        const double before = Amplitude(heard, ch, at(0.6), at(0.35), 1000);
        const double after = Amplitude(heard, ch, at(2.1), at(1.3), 1000);
        if (c.level > 0) {
            EXPECT_NEAR(20 * std::log10(before / c.level), 0, 0.5);
        }
        EXPECT_NEAR(20 * std::log10(after / before), 0, 0.5);
        // Nothing carried over: no offset, and no peak beyond the tone's own.
        double sum = 0;
        float peak = 0;
        for (size_t i = at(2.1); i < at(3.4); ++i) {
            sum += heard[i * 2 + ch];
            peak = std::max(peak, std::fabs(heard[i * 2 + ch]));
        }
        EXPECT_LT(std::fabs(sum / static_cast<double>(at(1.3))), 0.002);
        EXPECT_LT(peak, 1.2 * after);
    }
    const Measured m = Ebur128(heard);
    EXPECT_LE(m.truePeakDbtp, -1.0);
    if (r.effects.normalizeOn) {
        EXPECT_NEAR(m.lufs, r.effects.normalizeTargetLufs, 0.5);
    }
}

void Gain6(EffectSettings& e) {
    e.gainOn = true;
    e.gainDb = 6;
}
void HighPass200(EffectSettings& e) {
    e.highPassOn = true;
    e.highCutHz = 200;
}
void LowPass4k(EffectSettings& e) {
    e.lowPassOn = true;
    e.lowCutHz = 4000;
}
void EveryEffect(EffectSettings& e) {
    e.normalizeOn = e.fadeInOn = e.fadeOutOn = e.highPassOn = e.lowPassOn = true;
    e.fadeInSeconds = e.fadeOutSeconds = 0.5;
    e.highCutHz = 200;
    e.lowCutHz = 4000;
}

INSTANTIATE_TEST_SUITE_P(Export, BadSamples,
                         ::testing::Values(BadSampleCase{"noEffect", Nothing, 0.25},
                                           BadSampleCase{"gain6dB", Gain6, 0.5},
                                           BadSampleCase{"highPass", HighPass200, 0.25},
                                           BadSampleCase{"lowPass", LowPass4k, 0.25},
                                           BadSampleCase{"normalize", Normalize, 0},
                                           BadSampleCase{"everyEffect", EveryEffect, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Fades that meet in the file itself: a steady tone faded in and out over more than the span
// rises and falls along the smaller of the two ramps, with no step where the fade-out begins
// (the sync that set the fade-out up partway through a block once left a stretch there at full
// level).
struct MeetingCase {
    double span, fadeIn, fadeOut;
};
class FadesThatMeet : public Engine, public ::testing::WithParamInterface<MeetingCase> {};

TEST_P(FadesThatMeet, TheEnvelopeFollowsTheSmallerRampWithoutAStep) {
    const MeetingCase c = GetParam();
    const std::string song =
        LevelSong("steady-441", {Sine(0.5, 441), Sine(0.5, 441)}, "stereo", 40);
    const fs::path folder = Folder();
    ExportRequest r = Request(song, folder / "ring.m4r", 5, 5 + c.span);
    r.effects.fadeInOn = r.effects.fadeOutOn = true;
    r.effects.fadeInSeconds = c.fadeIn;
    r.effects.fadeOutSeconds = c.fadeOut;
    ExportJob job(r);
    RunToEnd(job);
    ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    const std::vector<float> heard = DecodeStereo((folder / "ring.m4r").string());
    const size_t frames = heard.size() / 2;
    ASSERT_EQ(frames, static_cast<size_t>(std::llround(c.span * 44100)));
    // The level of each period of the tone (100 frames) against the ramps at its middle.
    const double outFrom = (c.span - c.fadeOut) * 44100;
    double last = 0;
    for (size_t p = 0; p + 100 <= frames; p += 100) {
        float peak = 0;
        for (size_t i = p; i < p + 100; ++i)
            peak = std::max(peak, std::fabs(heard[i * 2]));
        const double level = peak / 0.5;
        const double mid = static_cast<double>(p) + 50;
        const double rising = std::min(1.0, mid / (c.fadeIn * 44100));
        const double falling =
            mid < outFrom ? 1.0 : std::max(0.0, 1 - (mid - outFrom) / (c.fadeOut * 44100));
        // Within the coder's own noise on a steady tone (its two-loop search holds a tone's
        // level within about 3% from frame to frame); a fade out of place is off by far more.
        ASSERT_NEAR(level, std::min(rising, falling), 0.03) << "at " << mid / 44100 << " s";
        if (p > 0) {
            ASSERT_LT(std::fabs(level - last), 0.03) << "a step at " << mid / 44100 << " s";
        }
        last = level;
    }
}

INSTANTIATE_TEST_SUITE_P(Export, FadesThatMeet,
                         ::testing::Values(MeetingCase{25, 20, 20}, MeetingCase{12, 10, 10},
                                           MeetingCase{10, 3, 9}),
                         [](const auto& info) {
                             return std::to_string(static_cast<int>(info.param.span)) + "sWith" +
                                    std::to_string(static_cast<int>(info.param.fadeIn)) + "sAnd" +
                                    std::to_string(static_cast<int>(info.param.fadeOut)) + "s";
                         });

}  // namespace
}  // namespace chime::test
