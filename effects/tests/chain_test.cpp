// Effect chains on real streams: the fade set-ups, the routines' state from block to block and
// after moves, one ramp at a time, the gain's ramp when it moves, and the routines' own restraint
// (no allocation). The export's chain is in export_chain_test.cpp, the preview with the
// selection's syncs in preview_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "chain_testing.h"

// Counts the allocations of the thread that asks for it.
namespace {
thread_local bool gCounting = false;
thread_local long gAllocations = 0;
}  // namespace

// malloc and free pair here on purpose, behind new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    if (gCounting) ++gAllocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace chime::test {
namespace {

// The gain routine is the gain and the limiter in one pass, one limiter per routine; a new gain
// is reached over kGainRampSeconds from the gain before.
void Gain(std::vector<uint8_t>& b, GainRamp& gain, TruePeakLimiter& limiter) {
    limiter.Process(b.data(), static_cast<int64_t>(b.size()), 16, gain);
}

int64_t RampFrames(int rate) {
    return std::lround(kGainRampSeconds * rate);
}

struct SetUpCase {
    const char* name;
    bool fadeIn, ticked, withChannel;
    double seconds;
    int rate, channels;
    bool attaches;
    double gain, step;
};

void PrintTo(const SetUpCase& c, std::ostream* os) {
    *os << c.name;
}

class FadeSetUps : public ::testing::TestWithParam<SetUpCase> {};

TEST_P(FadeSetUps, StartOneStepIntoTheRamp) {
    const SetUpCase& c = GetParam();
    const std::string path = Tone(44100, 2, 1, 0.5);
    const HSTREAM h = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
    ASSERT_NE(h, 0u);
    EffectChain chain;
    chain.SetFormat({16, c.rate, c.channels});
    EffectSettings s;
    s.fadeInOn = c.fadeIn && c.ticked;
    s.fadeOutOn = !c.fadeIn && c.ticked;
    s.fadeInSeconds = s.fadeOutSeconds = c.seconds;
    chain.SetSettings(s);
    AttachPreviewFade(chain, c.withChannel ? h : 0, c.fadeIn);
    const FadeRamp r = chain.Ramp();
    if (c.attaches) {
        EXPECT_NE(chain.Routine(EffectKind::Fade), 0u);
        EXPECT_EQ(r.phase, FadeRamp::Phase::Running);
    } else {
        EXPECT_EQ(chain.Routine(EffectKind::Fade), 0u);
        EXPECT_EQ(r.phase, FadeRamp::Phase::Over);
    }
    EXPECT_DOUBLE_EQ(r.gain, c.gain);
    EXPECT_DOUBLE_EQ(r.step, c.step);
    BASS_StreamFree(h);
}

const SetUpCase kSetUps[] = {
    {"FadeIn5s", true, true, true, 5, 44100, 2, true, 1.0 / 441000, 1.0 / 441000},
    {"FadeOut5s", false, true, true, 5, 44100, 2, true, 1 - 1.0 / 441000, -1.0 / 441000},
    {"FadeIn3sMono22k", true, true, true, 3, 22050, 1, true, 1.0 / 66150, 1.0 / 66150},
    {"FadeOutHalfSecond", false, true, true, 0.5, 48000, 2, true, 1 - 1.0 / 48000, -1.0 / 48000},
    {"FadeInUnticked", true, false, true, 5, 44100, 2, false, 0, 0},
    {"FadeOutUnticked", false, false, true, 5, 44100, 2, false, 0, 0},
    {"NoChannel", true, true, false, 5, 44100, 2, false, 0, 0},
    {"NoFormatYet", true, true, true, 5, 0, 0, false, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, FadeSetUps, ::testing::ValuesIn(kSetUps),
                         [](const auto& info) { return std::string(info.param.name); });

// Gain and both filters on a stream pulled in blocks of odd sizes give what the kernels give in
// one run over the whole data; a new setting reaches the running routines at the next block
// without restarting them (the gain by its ramp).
TEST(Routines, CarryTheirStateFromBlockToBlockAndTakeNewSettingsAsTheyGo) {
    const std::string path = Tone(44100, 2, 2, 0.8);
    const std::vector<uint8_t> linear = Linear(path);

    const HSTREAM h = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
    ASSERT_NE(h, 0u);
    EffectChain chain;
    chain.SetFormat({16, 44100, 2});
    EffectSettings s = Quiet();
    s.lowPassOn = s.highPassOn = s.gainOn = true;
    s.lowCutHz = 1500;
    s.highCutHz = 200;
    s.gainDb = 4;
    chain.SetSettings(s);
    chain.SetEffect(h, EffectKind::LowPass, true);
    chain.SetEffect(h, EffectKind::HighPass, true);
    chain.SetEffect(h, EffectKind::Gain, true);
    const HDSP low = chain.Routine(EffectKind::LowPass);
    ASSERT_NE(low, 0u);
    const int64_t half = static_cast<int64_t>(linear.size() / 2 / 4 * 4);
    std::vector<uint8_t> got = PullOdd(h, half, 4);
    // A slider's move: new settings, the same routines.
    s.lowCutHz = 3000;
    s.gainDb = -3;
    chain.SetSettings(s);
    chain.SetEffect(h, EffectKind::LowPass, true);
    EXPECT_EQ(chain.Routine(EffectKind::LowPass), low);
    const std::vector<uint8_t> rest = PullOdd(h, static_cast<int64_t>(linear.size()) - half, 4);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), linear.size());

    std::vector<uint8_t> first(linear.begin(), linear.begin() + half);
    std::vector<uint8_t> second(linear.begin() + half, linear.end());
    FilterState lowState, highState;
    Filter(first, EffectKind::LowPass, 1500, lowState);
    Filter(second, EffectKind::LowPass, 3000, lowState);
    Filter(first, EffectKind::HighPass, 200, highState);
    Filter(second, EffectKind::HighPass, 200, highState);
    TruePeakLimiter limiter;
    limiter.Reset(44100, 2);
    GainRamp gain;
    gain.Jump(GainFactorOf(4));
    Gain(first, gain, limiter);
    gain.MoveTo(GainFactorOf(-3), RampFrames(44100));
    Gain(second, gain, limiter);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(As16(got), As16(first));
    BASS_StreamFree(h);
}

// A filter starts from zero when attached and after every move of its stream; removed, it
// leaves the data alone.
TEST(Routines, FiltersStartAgainAtAttachAndAfterAMove) {
    const std::string path = Tone(44100, 2, 2, 0.8);
    const std::vector<uint8_t> linear = Linear(path);
    const HSTREAM h = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
    EffectChain chain;
    chain.SetFormat({16, 44100, 2});
    EffectSettings s = Quiet();
    s.highPassOn = true;
    s.highCutHz = 400;
    chain.SetSettings(s);
    chain.SetEffect(h, EffectKind::HighPass, true);

    const int64_t n = 40000;
    const std::vector<uint8_t> firstPass = PullOdd(h, n, 4);
    ASSERT_TRUE(BASS_ChannelSetPosition(h, 0, BASS_POS_BYTE));
    EXPECT_EQ(PullOdd(h, n, 4), firstPass) << "the move must restart the filter";

    // Off: the data passes as it is.
    chain.SetEffect(h, EffectKind::HighPass, false);
    EXPECT_EQ(chain.Routine(EffectKind::HighPass), 0u);
    const std::vector<uint8_t> off = PullOdd(h, n, 4);
    EXPECT_EQ(off, std::vector<uint8_t>(linear.begin() + n, linear.begin() + 2 * n));
    // On again mid-stream: from zero, from where it was attached.
    chain.SetEffect(h, EffectKind::HighPass, true);
    const std::vector<uint8_t> again = PullOdd(h, n, 4);
    std::vector<uint8_t> expected(linear.begin() + 2 * n, linear.begin() + 3 * n);
    FilterState fresh;
    Filter(expected, EffectKind::HighPass, 400, fresh);
    EXPECT_EQ(again, expected);
    BASS_StreamFree(h);
}

// A fade-out set up while a fade-in runs replaces its routine, and the two ramps meet: each
// sample takes the smaller of them, so the level goes on rising until the falling ramp comes
// down to it, without a step. Table: where the fade-out begins, as a share of the fade-in.
class MeetingFades : public ::testing::TestWithParam<double> {};

TEST_P(MeetingFades, EachSampleTakesTheSmallerRamp) {
    const std::string path = Tone(44100, 2, 4, 0.8);
    const std::vector<uint8_t> linear = Linear(path);
    const HSTREAM h = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
    EffectChain chain;
    chain.SetFormat({16, 44100, 2});
    EffectSettings s;
    s.fadeInOn = s.fadeOutOn = true;
    s.fadeInSeconds = 1;
    s.fadeOutSeconds = 3;  // ends after what is pulled
    chain.SetSettings(s);
    AttachPreviewFade(chain, h, true);
    const HDSP fadeIn = chain.Routine(EffectKind::Fade);
    const int64_t third = static_cast<int64_t>(44100 * 4 * GetParam()) / 4 * 4;
    std::vector<uint8_t> got = PullOdd(h, third, 4);
    AttachPreviewFade(chain, h, false);
    EXPECT_NE(chain.Routine(EffectKind::Fade), fadeIn);
    EXPECT_FALSE(BASS_ChannelRemoveDSP(h, fadeIn)) << "the earlier fade was removed";
    const std::vector<uint8_t> rest = PullOdd(h, 2 * third, 4);
    got.insert(got.end(), rest.begin(), rest.end());

    const std::vector<int16_t> in =
        As16(std::vector<uint8_t>(linear.begin(), linear.begin() + 3 * third));
    const std::vector<int16_t> out = As16(got);
    ASSERT_EQ(out.size(), in.size());
    const int64_t turnedAt = third / 2;  // the sample value where the fade-out was set up
    for (size_t i = 0; i < in.size(); ++i) {
        const double rising = std::min(1.0, static_cast<double>(i + 1) / 88200);
        const double falling = static_cast<int64_t>(i) < turnedAt
                                   ? 1.0
                                   : 1.0 - static_cast<double>(i - turnedAt + 1) / 264600;
        const double expected = in[i] * std::max(0.0, std::min(rising, falling));
        ASSERT_NEAR(out[i], expected, 1.0) << "sample " << i;
    }
    BASS_StreamFree(h);
}

// Before the fade-in is a third of the way up, near its top, at its start, and after it ended.
INSTANTIATE_TEST_SUITE_P(Shares, MeetingFades, ::testing::Values(1.0 / 3, 0.9, 0.05, 1.2));

// A move of the gain while the sound plays (a slider, or normalize's new measure) is a ramp:
// the level goes from the old gain to the new one in a straight line over kGainRampSeconds,
// never in a step, and a second move during the ramp goes on from where the first has come to.
// On the preview's 16-bit stream and on an export's float mixer, a steady level in, each pulled
// in blocks of 128 frames.
class GainMoves : public ::testing::TestWithParam<bool> {};

TEST_P(GainMoves, RampToTheNewGainWithoutAStep) {
    const bool exportMixer = GetParam();
    const std::string path =
        Made("fx-steady-44100.wav", "-f lavfi -i \"aevalsrc=0.2|0.2:s=44100:d=2\" -c:a pcm_s16le");
    const double in = As16(Linear(path))[0] / 32768.0;
    ASSERT_NEAR(in, 0.2, 0.001);
    EffectChain chain;
    EffectSettings s = Quiet();
    s.gainOn = true;
    s.gainDb = -12;
    chain.SetSettings(s);
    HSTREAM out = 0;
    if (exportMixer) {
        const HSTREAM song = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0,
                                                   BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        out = BASS_Mixer_StreamCreate(44100, 2,
                                      BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_MIXER_END);
        ASSERT_TRUE(
            BASS_Mixer_StreamAddChannel(out, song, BASS_MIXER_DOWNMIX | BASS_STREAM_AUTOFREE));
        ASSERT_GT(AttachExportEffects(chain, out, song, BASS_ChannelGetLength(song, BASS_POS_BYTE)),
                  0);
    } else {
        out = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
        chain.SetFormat({16, 44100, 2});
        chain.SetEffect(out, EffectKind::Gain, true);
    }
    ASSERT_NE(chain.Routine(EffectKind::Gain), 0u);
    const size_t latency = static_cast<size_t>(chain.Latency());
    const int sampleBytes = exportMixer ? 4 : 2;
    std::vector<double> level;  // the left side, as a share of full scale
    auto pull = [&](int blocks) {
        std::vector<uint8_t> block(128 * 2 * static_cast<size_t>(sampleBytes));
        for (int i = 0; i < blocks; ++i) {
            if (BASS_ChannelGetData(out, block.data(), static_cast<DWORD>(block.size())) !=
                block.size()) {
                return;
            }
            for (size_t at = 0; at < block.size(); at += 2 * static_cast<size_t>(sampleBytes)) {
                float f;
                int16_t v;
                std::memcpy(exportMixer ? static_cast<void*>(&f) : &v, &block[at],
                            static_cast<size_t>(sampleBytes));
                level.push_back(exportMixer ? f : v / 32768.0);
            }
        }
    };
    pull(172);  // half a second
    const size_t first = level.size();
    s.gainDb = 6;
    chain.SetSettings(s);
    pull(1);  // within the ramp
    const size_t second = level.size();
    s.gainDb = -6;
    chain.SetSettings(s);
    pull(100);
    BASS_StreamFree(out);
    ASSERT_EQ(level.size(), second + 128 * 100);

    const double g0 = GainFactorOf(-12), g1 = GainFactorOf(6), g2 = GainFactorOf(-6);
    const size_t ramp = static_cast<size_t>(RampFrames(44100));
    const double lsb = 1.0 / 32768;
    // The old gain up to the move (the limiter's look-ahead delays it all), the new one from the
    // ramp's end on.
    for (size_t k = latency; k < first + latency; ++k)
        ASSERT_NEAR(level[k], in * g0, lsb) << "frame " << k;
    for (size_t k = second + latency + ramp; k < level.size(); ++k)
        ASSERT_NEAR(level[k], in * g2, lsb) << "frame " << k;
    // Between them, no step steeper than the ramp's: the largest move over the ramp's frames.
    const double steepest = in * std::max(std::fabs(g1 - g0), std::fabs(g2 - g1)) / ramp;
    for (size_t k = latency + 1; k < level.size(); ++k)
        ASSERT_LE(std::fabs(level[k] - level[k - 1]), steepest + lsb) << "frame " << k;
    // The first ramp ran: up to where the second move turned it back.
    const double top = *std::max_element(level.begin() + static_cast<long>(first + latency),
                                         level.begin() + static_cast<long>(second + latency + 1));
    EXPECT_NEAR(top, in * (g0 + (g1 - g0) * 128 / ramp), 2 * lsb);
}

INSTANTIATE_TEST_SUITE_P(Paths, GainMoves, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "ExportMixer" : "Preview");
});

// A move of the stream resets the gain routine: the limiter lets go of the sound from before the
// move (its look-ahead starts out silent), and a gain set just before the move is taken at once,
// with no ramp from the old one, since the sound jumps there anyway.
TEST(Routines, AMoveTakesTheGainAtOnceAndForgetsTheSoundBeforeIt) {
    const std::string path =
        Made("fx-steady-44100.wav", "-f lavfi -i \"aevalsrc=0.2|0.2:s=44100:d=2\" -c:a pcm_s16le");
    const double in = As16(Linear(path))[0] / 32768.0;
    const HSTREAM h = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
    ASSERT_NE(h, 0u);
    EffectChain chain;
    chain.SetFormat({16, 44100, 2});
    EffectSettings s = Quiet();
    s.gainOn = true;
    s.gainDb = -12;
    chain.SetSettings(s);
    chain.SetEffect(h, EffectKind::Gain, true);
    const size_t latency = static_cast<size_t>(chain.Latency());
    ASSERT_GT(latency, 0u);
    std::vector<int16_t> block(2 * 4410);
    const DWORD bytes = static_cast<DWORD>(block.size() * 2);
    ASSERT_EQ(BASS_ChannelGetData(h, block.data(), bytes), bytes);
    s.gainDb = 6;
    chain.SetSettings(s);
    ASSERT_TRUE(BASS_ChannelSetPosition(h, BASS_ChannelSeconds2Bytes(h, 1), BASS_POS_BYTE));
    ASSERT_EQ(BASS_ChannelGetData(h, block.data(), bytes), bytes);
    BASS_StreamFree(h);
    const double lsb = 1.0 / 32768;
    for (size_t k = 0; k < block.size() / 2; ++k) {
        const double expected = k < latency ? 0.0 : in * GainFactorOf(6);
        ASSERT_NEAR(block[2 * k] / 32768.0, expected, lsb) << "frame " << k;
    }
}

// Called directly on a block, as the engine calls them: no routine allocates.
TEST(Routines, AllocateNothing) {
    const std::string path = Tone(44100, 2, 1, 0.5);
    const HSTREAM h = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
    EffectChain chain;
    chain.SetFormat({16, 44100, 2});
    EffectSettings s = Everything();
    s.fadeInSeconds = 10;
    chain.SetSettings(s);
    AttachPreviewFade(chain, h, true);
    std::vector<uint8_t> block(8820 * 4, 0x35);
    DSPPROC* routines[] = {LowPassDspProc, HighPassDspProc, GainDspProc, PreviewFadeDspProc,
                           ExportFadeDspProc};
    gCounting = true;
    gAllocations = 0;
    for (int round = 0; round < 3; ++round) {
        for (DSPPROC* proc : routines)
            proc(0, h, block.data(), static_cast<DWORD>(block.size()), &chain);
        s.lowCutHz += 100;  // new coefficients on the way
        gCounting = false;
        chain.SetSettings(s);
        gCounting = true;
    }
    gCounting = false;
    EXPECT_EQ(gAllocations, 0);
    EXPECT_LT(chain.Ramp().gain, 1.0);
    EXPECT_GT(chain.Ramp().gain, 0.0) << "the fade ran";
    BASS_StreamFree(h);
}

}  // namespace
}  // namespace chime::test
