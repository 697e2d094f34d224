// The suggestion on songs made here, whose sections and beats are known: the chorus found and
// the span started on a beat across a varied set, and the fallbacks of songs without a chorus.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "song_features.h"
#include "structure.h"
#include "synth.h"

using namespace chime;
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

double NearestBeat(const MadeSong& song, double at) {
    double best = 1e9;
    for (double b : song.beats)
        best = std::min(best, std::abs(b - at));
    return best;
}

SectionStyle Style(int key, std::vector<int> progression, int harmonics, double gain, bool busy,
                   double bpm, double seconds) {
    const int bars = static_cast<int>(std::ceil(seconds / (240.0 / bpm)));
    return {key, std::move(progression), harmonics, gain, busy, bars};
}

// Verse, chorus and bridge of different keys, progressions, instruments and beats.
SongPlan Plan(double bpm, const std::string& order, int variant, double silence, double intro) {
    SongPlan plan{bpm, silence, intro, order, {}};
    const int keys[] = {60, 62, 57, 64, 55};
    const int verseKey = keys[variant % 5], chorusKey = keys[(variant + 2) % 5];
    plan.styles.push_back(
        {'V', Style(verseKey, {0, 5, 3, 4}, 1 + variant % 2, 0.45, false, bpm, 22.0)});
    plan.styles.push_back(
        {'C', Style(chorusKey, {3, 4, 0, 0}, 4 + variant % 3, 0.8, true, bpm, 33.0)});
    plan.styles.push_back({'B', Style(keys[(variant + 4) % 5], {1, 4}, 2, 0.5, false, bpm, 14.0)});
    return plan;
}

}  // namespace

TEST(SuggestSet, TheChorusOnABeatInNineSongsOfTen) {
    struct Case {
        double bpm;
        const char* order;
        double silence, intro;
    };
    const Case cases[] = {
        {70, "VCVCC", 0, 0},     {84, "VCVCBCC", 2, 0},  {96, "VVCVCBC", 0, 6},
        {105, "VCVCBCC", 0, 0},  {118, "CVCVBCC", 1, 4}, {124, "VCBVCC", 0, 0},
        {132, "VCVCBCC", 3, 0},  {140, "VVCVCC", 0, 8},  {150, "VCVCBCC", 0, 0},
        {160, "VCVCBCVC", 1, 0},
    };
    int inChorus = 0, onBeat = 0, n = 0;
    for (const Case& c : cases) {
        const MadeSong song =
            test::MakeSong(Plan(c.bpm, c.order, n, c.silence, c.intro), n + 1, 16000);
        const std::vector<SpanSuggestion> spans = SuggestSpans(Analyse(song), 30.0);
        ASSERT_FALSE(spans.empty());
        const double start = spans[0].startFrame / double(song.rate);
        const double end = spans[0].endFrame / double(song.rate);
        const double share = ShareInside(song, 'C', start, end);
        const double off = NearestBeat(song, start);
        inChorus += share >= 0.8;
        onBeat += off <= 0.05;
        std::printf(
            "%3.0f BPM %-9s %7.2f..%7.2f s  %3.0f%% in a chorus, %3.0f ms from a beat: %s\n", c.bpm,
            c.order, start, end, share * 100, off * 1000, spans[0].reason.c_str());
        EXPECT_LE(end - start, 30.0 + 1e-9);
        EXPECT_GT(end - start, 25.0);
        ++n;
    }
    std::printf("in a chorus: %d of %d; on a beat: %d of %d\n", inChorus, n, onBeat, n);
    EXPECT_GE(inChorus * 10, 9 * n);
    EXPECT_GE(onBeat * 10, 9 * n);
}

TEST(SuggestFallback, SongsWithoutAChorusGetASensibleSpan) {
    const double bpm = 120;
    struct Case {
        const char* name;
        SongPlan plan;
        double length;
        const char* reason;  // part of the reason expected
        char expectIn;       // the section the span must lie in, 0 for any
    };
    SongPlan distinct{bpm, 0, 0, "ABDE", {}};
    distinct.styles = {{'A', Style(60, {0, 3}, 1, 0.3, false, bpm, 20)},
                       {'B', Style(66, {1, 5}, 5, 0.4, true, bpm, 20)},
                       {'D', Style(63, {0, 4}, 3, 0.9, true, bpm, 34)},
                       {'E', Style(57, {2, 6}, 2, 0.35, false, bpm, 20)}};
    SongPlan silent{bpm, 50, 0, "", {}};
    SongPlan shortSong = Plan(bpm, "VC", 1, 0, 0);
    const Case cases[] = {
        {"no section comes back", distinct, 30, "loudest stretch", 'D'},
        {"silent", silent, 30, "silent", 0},
        {"shorter than asked", shortSong, 80, "shorter than 80 s", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MadeSong song = test::MakeSong(c.plan, 7);
        const std::vector<SpanSuggestion> spans = SuggestSpans(Analyse(song), c.length);
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_NE(spans[0].reason.find(c.reason), std::string::npos) << spans[0].reason;
        const double start = spans[0].startFrame / double(song.rate);
        const double end = spans[0].endFrame / double(song.rate);
        EXPECT_LE(end - start, std::min(c.length, song.Seconds()) + 1e-9);
        EXPECT_LE(end, song.Seconds() + 1e-9);
        EXPECT_GE(start, 0.0);
        if (c.expectIn) {
            EXPECT_GE(ShareInside(song, c.expectIn, start, end), 0.8);
            EXPECT_LE(NearestBeat(song, start), 0.05);
        }
    }
    const MadeSong whole = test::MakeSong(shortSong, 7);
    const std::vector<SpanSuggestion> all = SuggestSpans(Analyse(whole), 80);
    EXPECT_EQ(all[0].startFrame, 0);
    EXPECT_EQ(all[0].endFrame, static_cast<int64_t>(whole.samples.size() / 2));
}
