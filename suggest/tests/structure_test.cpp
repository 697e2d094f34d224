// The suggestion on songs made here, whose sections and beats are known: the chorus found and
// the span started on a beat across a varied set, and the fallbacks of songs without a chorus.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "song_features.h"
#include "structure.h"
#include "synth.h"

using namespace chime;
using chime::test::Drums;
using chime::test::MadeSong;
using chime::test::SectionStyle;
using chime::test::SongPlan;

namespace {

SongFeatures Analyse(const MadeSong& song) {
    FeatureSink sink;
    const int64_t frames = static_cast<int64_t>(song.samples.size() / 2);
    sink.Begin(song.rate, 2, frames);
    // Blocks of an odd size, as a decoder hands them over.
    constexpr int64_t kBlock = 3001;
    for (int64_t at = 0; at < frames; at += kBlock)
        sink.Consume(song.samples.data() + 2 * at, std::min(kBlock, frames - at));
    sink.End(true);
    EXPECT_TRUE(sink.Ready());
    return sink.Features();
}

// The share of the span inside the one occurrence of letter that holds most of it.
double ShareInside(const MadeSong& song, char letter, double start, double end) {
    double best = 0.0;
    for (const auto& [name, span] : song.sections) {
        if (name != letter) continue;
        const double overlap = std::min(end, span.second) - std::max(start, span.first);
        best = std::max(best, overlap / (end - start));
    }
    return best;
}

double Nearest(const std::vector<double>& times, double at) {
    double best = 1e9;
    for (double b : times)
        best = std::min(best, std::abs(b - at));
    return best;
}

// True when the mono mix of the song rises through zero at frame: below zero just before it,
// zero or above at it.
bool RisesAt(const MadeSong& song, int64_t frame) {
    if (frame <= 0 || 2 * frame + 1 >= static_cast<int64_t>(song.samples.size())) return false;
    auto mono = [&song](int64_t f) { return song.samples[2 * f] + song.samples[2 * f + 1]; };
    return mono(frame - 1) < 0 && mono(frame) >= 0;
}

SectionStyle Style(int key, std::vector<int> progression, int harmonics, double gain, Drums drums,
                   double bpm, double seconds) {
    const int bars = static_cast<int>(std::ceil(seconds / (240.0 / bpm)));
    return {key, std::move(progression), harmonics, gain, drums, bars};
}

// Verse, chorus and bridge of different keys, progressions, instruments and beats.
SongPlan Plan(double bpm, const std::string& order, int variant, double silence, double intro) {
    SongPlan plan{bpm, silence, intro, order, {}};
    const int keys[] = {60, 62, 57, 64, 55};
    const Drums verseDrums[] = {Drums::Kick, Drums::Stabs, Drums::Backbeat, Drums::Sparse};
    const Drums chorusDrums[] = {Drums::Busy, Drums::Backbeat, Drums::Busy};
    const int verseKey = keys[variant % 5], chorusKey = keys[(variant + 2) % 5];
    plan.styles.push_back({'V', Style(verseKey, {0, 5, 3, 4}, 1 + variant % 2, 0.45,
                                      verseDrums[variant % 4], bpm, 22.0)});
    plan.styles.push_back({'C', Style(chorusKey, {3, 4, 0, 0}, 4 + variant % 3, 0.8,
                                      chorusDrums[variant % 3], bpm, 33.0)});
    plan.styles.push_back({'B', Style(keys[(variant + 4) % 5], {1, 4}, 2, 0.5,
                                      variant % 2 ? Drums::Stabs : Drums::Sparse, bpm, 14.0)});
    return plan;
}

struct SetSong {
    double bpm;
    const char* order;
    double silence, intro;
};

// Ten songs of 70 to 160 beats a minute, some after silence or a quiet intro.
constexpr SetSong kSet[] = {
    {70, "VCVCC", 0, 0},    {84, "VCVCBCC", 2, 0},   {96, "VVCVCBC", 0, 6},  {105, "VCVCBCC", 0, 0},
    {118, "CVCVBCC", 1, 4}, {124, "VCBVCC", 0, 0},   {132, "VCVCBCC", 3, 0}, {140, "VVCVCC", 0, 8},
    {150, "VCVCBCC", 0, 0}, {160, "VCVCBCVC", 1, 0},
};

// What the suggestion made of one song of the set, as the program's own rate has it.
struct Verdict {
    bool inChorus, onBeat, endOnBar, onCrossing, countRight;
};

Verdict Judge(int n) {
    const SetSong& c = kSet[n];
    const MadeSong song = test::MakeSong(Plan(c.bpm, c.order, n, c.silence, c.intro), n + 1, 44100);
    const std::vector<SpanSuggestion> spans = SuggestSpans(Analyse(song), 30.0);
    EXPECT_FALSE(spans.empty());
    if (spans.empty()) return {};
    const double start = spans[0].startFrame / double(song.rate);
    const double end = spans[0].endFrame / double(song.rate);
    const double share = ShareInside(song, 'C', start, end);
    const double off = Nearest(song.beats, start);
    const double endOff = Nearest(song.bars, end);
    const bool crossing = RisesAt(song, spans[0].startFrame);
    const int choruses = static_cast<int>(std::count(c.order, c.order + std::strlen(c.order), 'C'));
    std::printf(
        "%3.0f BPM %-9s %7.2f..%7.2f s  %3.0f%% in a chorus, start %3.0f ms from a beat%s, "
        "end %3.0f ms from a bar line: %s\n",
        c.bpm, c.order, start, end, share * 100, off * 1000,
        crossing ? " on a rising crossing" : "", endOff * 1000, spans[0].reason.c_str());
    EXPECT_LE(end - start, 30.0 + 1e-9);
    EXPECT_GT(end - start, 25.0);
    return {share >= 0.8, off <= 0.05, endOff <= 0.05, crossing, spans[0].occurrences == choruses};
}

// The whole set takes a while to make and analyse without the optimiser: the builds under
// the sanitizers run two songs of it, which must each pass.
#ifdef CHIME_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

TEST(SuggestSet, TheChorusOnABeatInNineSongsOfTen) {
    if (kSanitized) GTEST_SKIP() << "the whole set runs in the plain build; SuggestSubset here";
    int inChorus = 0, onBeat = 0, endOnBar = 0, onCrossing = 0, countRight = 0;
    const int n = static_cast<int>(std::size(kSet));
    for (int i = 0; i < n; ++i) {
        const Verdict v = Judge(i);
        inChorus += v.inChorus;
        onBeat += v.onBeat;
        endOnBar += v.endOnBar;
        onCrossing += v.onCrossing;
        countRight += v.countRight;
    }
    std::printf(
        "in a chorus: %d of %d; start on a beat: %d of %d; end on a bar line: %d of %d; "
        "start on a rising zero crossing: %d of %d; the choruses counted: %d of %d\n",
        inChorus, n, onBeat, n, endOnBar, n, onCrossing, n, countRight, n);
    EXPECT_GE(inChorus * 10, 9 * n);
    EXPECT_GE(onBeat * 10, 9 * n);
    EXPECT_GE(endOnBar * 10, 9 * n);
    EXPECT_GE(onCrossing * 10, 9 * n);
    EXPECT_GE(countRight * 10, 9 * n);
}

TEST(SuggestSubset, TwoSongsOfTheSet) {
    for (const int i : {1, 6}) {
        SCOPED_TRACE(kSet[i].order);
        const Verdict v = Judge(i);
        EXPECT_TRUE(v.inChorus);
        EXPECT_TRUE(v.onBeat);
        EXPECT_TRUE(v.endOnBar);
        EXPECT_TRUE(v.onCrossing);
        EXPECT_TRUE(v.countRight);
    }
}

// Five choruses apart from each other in five minutes: each one is heard, and counted.
TEST(SuggestCount, FiveSeparateChoruses) {
    const double bpm = 120;
    SongPlan plan{bpm, 0, 0, "VCVCVCBCVC", {}};
    plan.styles = {{'V', Style(62, {0, 5, 3, 4}, 2, 0.45, Drums::Backbeat, bpm, 30)},
                   {'C', Style(57, {3, 4, 0, 0}, 5, 0.8, Drums::Busy, bpm, 32)},
                   {'B', Style(64, {1, 4}, 2, 0.5, Drums::Stabs, bpm, 16)}};
    const MadeSong song = test::MakeSong(plan, 5, 22050);
    ASSERT_GT(song.Seconds(), 290.0);
    const std::vector<SpanSuggestion> spans = SuggestSpans(Analyse(song), 30.0);
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans[0].occurrences, 5) << spans[0].reason;
    EXPECT_NE(spans[0].reason.find("comes back 5 times"), std::string::npos) << spans[0].reason;
}

// A steady tone over noise: nothing in it comes back more than anything else, and its beats
// are the tracker's guesses.
MadeSong ToneOverNoise(double seconds, int rate) {
    MadeSong song;
    song.rate = rate;
    const size_t frames = static_cast<size_t>(seconds * rate);
    song.samples.resize(2 * frames);
    std::mt19937 noise(11);
    std::uniform_real_distribution<double> white(-1.0, 1.0);
    for (size_t i = 0; i < frames; ++i) {
        const double v = 0.5 * std::sin(2 * M_PI * 220.0 * i / rate) + 0.05 * white(noise);
        song.samples[2 * i] = song.samples[2 * i + 1] = static_cast<int16_t>(v * 32000.0);
    }
    return song;
}

TEST(SuggestFallback, SongsWithoutAChorusGetASensibleSpan) {
    const double bpm = 120;
    struct Case {
        const char* name;
        MadeSong song;
        double length;
        const char* reason;  // part of the reason expected
        char expectIn;       // the section the span must lie in, 0 for any
    };
    SongPlan distinct{bpm, 0, 0, "ABDE", {}};
    distinct.styles = {{'A', Style(60, {0, 3}, 1, 0.3, Drums::Kick, bpm, 20)},
                       {'B', Style(66, {1, 5}, 5, 0.4, Drums::Busy, bpm, 20)},
                       {'D', Style(63, {0, 1, 4, 5}, 3, 0.9, Drums::Backbeat, bpm, 34)},
                       {'E', Style(57, {2, 6}, 2, 0.35, Drums::Stabs, bpm, 20)}};
    const SongPlan silent{bpm, 50, 0, "", {}};
    const SongPlan shortSong = Plan(bpm, "VC", 1, 0, 0);
    const Case cases[] = {
        {"no section comes back", test::MakeSong(distinct, 7), 30, "loudest stretch", 'D'},
        {"a tone over noise", ToneOverNoise(150, 44100), 30, "no part comes back", 0},
        {"silent", test::MakeSong(silent, 7), 30, "silent", 0},
        {"shorter than asked", test::MakeSong(shortSong, 7), 80, "shorter than 80 s", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MadeSong& song = c.song;
        const std::vector<SpanSuggestion> spans = SuggestSpans(Analyse(song), c.length);
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_NE(spans[0].reason.find(c.reason), std::string::npos) << spans[0].reason;
        // The length asked, or the whole of a shorter song: no bar line trims a fallback.
        const int64_t frames = static_cast<int64_t>(song.samples.size() / 2);
        const int64_t asked = static_cast<int64_t>(std::llround(c.length * song.rate));
        EXPECT_EQ(spans[0].endFrame - spans[0].startFrame, std::min(asked, frames));
        EXPECT_LE(spans[0].endFrame, frames);
        EXPECT_GE(spans[0].startFrame, 0);
        const double start = spans[0].startFrame / double(song.rate);
        const double end = spans[0].endFrame / double(song.rate);
        if (c.expectIn) {
            EXPECT_GE(ShareInside(song, c.expectIn, start, end), 0.8);
            EXPECT_LE(Nearest(song.beats, start), 0.05);
        } else {
            // Neither a repeat nor a beat is claimed where there is none.
            EXPECT_EQ(spans[0].reason.find("beat"), std::string::npos) << spans[0].reason;
        }
    }
}
