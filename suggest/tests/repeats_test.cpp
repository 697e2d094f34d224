// Each step of the chorus finder on songs made of known units: repeats found as lines in the
// time-lag plane (exact, drifting, transposed, softer), the chorus weighed among the families
// (a loud part heard once, a quieter part heard more often, an intro that comes back as the
// outro), and the span's start on the first full-strength hearing's downbeat.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "chorus.h"
#include "repeats.h"
#include "song_features.h"
#include "structure.h"
#include "synth.h"
#include "units.h"

using namespace chime;

namespace {

constexpr double kUnitSeconds = 0.5;

// Pitch classes of a chord-like unit: a few classes stressed over a floor.
Chroma RandomChroma(std::mt19937& random) {
    std::uniform_int_distribution<int> pitch(0, kChromaBins - 1);
    std::uniform_real_distribution<float> weight(0.5f, 1.0f);
    Chroma sum{};
    sum.fill(0.05f);
    for (int k = 0; k < 3; ++k)
        sum[pitch(random)] += weight(random);
    return CompressChroma(sum);
}

Chroma Turned(const Chroma& c, int semitones) {
    Chroma out{};
    for (int p = 0; p < kChromaBins; ++p)
        out[(p + semitones) % kChromaBins] = c[p];
    return out;
}

// A passage's pitch classes: units of its own.
std::vector<Chroma> Passage(size_t units, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Chroma> passage;
    for (size_t i = 0; i < units; ++i)
        passage.push_back(RandomChroma(random));
    return passage;
}

// The line that holds later units [from, to), if any.
const RepeatLine* LineOver(const std::vector<RepeatLine>& lines, size_t from, size_t to) {
    for (const RepeatLine& line : lines)
        if (line.first <= from + 4 && line.last + 4 >= to) return &line;
    return nullptr;
}

}  // namespace

// A passage of 60 units (30 s) at units 20 and again at 120, with other music between: one line
// at lag 100 over the second hearing, however the repeat is played.
TEST(RepeatLines, ARepeatIsALineAtItsLag) {
    struct Case {
        const char* name;
        int shift;     // the repeat this many semitones up
        bool drift;    // a unit dropped halfway through: 2 % quicker over the passage
        double noise;  // the repeat's pitch classes blurred (a thinner arrangement)
        int expectShift;
    };
    const Case cases[] = {
        {"exact", 0, false, 0.0, 0},
        {"a unit quicker halfway", 0, true, 0.0, 0},
        {"blurred", 0, false, 0.35, 0},
        {"a semitone up", 1, false, 0.0, 1},
        {"a semitone up, quicker and blurred", 1, true, 0.25, 1},
    };
    const std::vector<Chroma> chorus = Passage(60, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Chroma> song = Passage(20, 2);
        song.insert(song.end(), chorus.begin(), chorus.end());
        const std::vector<Chroma> between = Passage(40, 3);
        song.insert(song.end(), between.begin(), between.end());
        std::mt19937 random(4);
        std::normal_distribution<float> blur(0.0f, 1.0f);
        for (size_t i = 0; i < chorus.size(); ++i) {
            if (c.drift && i == chorus.size() / 2) continue;
            Chroma unit = Turned(chorus[i], c.shift);
            for (float& v : unit)
                v += static_cast<float>(c.noise) * 0.3f * blur(random);
            Chroma floor = unit;
            for (float& v : floor)
                v = std::max(0.0f, v + 0.3f);
            song.push_back(CompressChroma(floor));
        }
        const std::vector<Chroma> after = Passage(30, 5);
        song.insert(song.end(), after.begin(), after.end());

        LineSettings settings;
        settings.unitSeconds = kUnitSeconds;
        const std::vector<RepeatLine> lines = FindRepeatLines(song, settings);
        const RepeatLine* line = LineOver(lines, 120, 120 + chorus.size() - (c.drift ? 1 : 0));
        ASSERT_NE(line, nullptr) << lines.size() << " lines";
        EXPECT_NEAR(static_cast<double>(line->lag), 100.0, 2.0);
        EXPECT_EQ(line->shift, c.expectShift);
        // Nothing else in the song is heard twice.
        for (const RepeatLine& other : lines)
            EXPECT_TRUE(&other == line || other.last <= 120 || other.lag + 3 < 100 ||
                        other.lag > 103)
                << other.first << ".." << other.last << " lag " << other.lag;
    }
}

TEST(RepeatLines, MusicWithoutRepeatsHasNoLines) {
    LineSettings settings;
    settings.unitSeconds = kUnitSeconds;
    EXPECT_TRUE(FindRepeatLines(Passage(300, 9), settings).empty());
    // One chord held throughout is like itself everywhere, and no passage stands out.
    const std::vector<Chroma> drone(300, Passage(1, 10)[0]);
    EXPECT_TRUE(FindRepeatLines(drone, settings).empty());
}

namespace {

// A song of known units: each letter a passage of its own pitch classes and level; the same
// letter the same passage.
struct Part {
    char letter;
    size_t units;
    float loudnessDb;
};

SongUnits MakeSong(const std::vector<Part>& parts) {
    SongUnits song;
    std::vector<std::pair<char, std::vector<Chroma>>> passages;
    int64_t at = 0;
    const int64_t frames = static_cast<int64_t>(kUnitSeconds * 44100);
    for (const Part& part : parts) {
        auto found = std::find_if(passages.begin(), passages.end(),
                                  [&](const auto& p) { return p.first == part.letter; });
        if (found == passages.end()) {
            passages.push_back({part.letter, Passage(60, 100 + part.letter)});
            found = passages.end() - 1;
        }
        for (size_t i = 0; i < part.units; ++i) {
            Unit unit;
            unit.start = at;
            unit.end = at += frames;
            unit.chroma = found->second[i % found->second.size()];
            unit.loudnessDb = part.loudnessDb;
            unit.flux = 1.0f;
            unit.active = true;
            song.units.push_back(unit);
        }
    }
    song.unitSeconds = kUnitSeconds;
    song.silent = false;
    song.songDb = song.LoudnessDb(0, song.units.size());
    song.songFlux = 1.0;
    return song;
}

// The first units of the hearings of the best family, as the suggestion finds it.
std::vector<size_t> BestHearings(const SongUnits& song) {
    std::vector<Chroma> chroma;
    for (const Unit& u : song.units)
        chroma.push_back(u.chroma);
    LineSettings settings;
    settings.unitSeconds = kUnitSeconds;
    const std::vector<RepeatLine> lines = FindRepeatLines(chroma, settings);
    std::vector<size_t> starts = ChangePoints(song);
    for (const RepeatLine& line : lines) {
        starts.push_back(line.first);
        starts.push_back(line.EarlierFirst());
    }
    std::vector<Family> families = RankFamilies(song, lines, starts, 60);
    if (families.empty()) return {};
    AlignStart(song, families.front());
    std::vector<size_t> firsts;
    for (const Hearing& h : families.front().hearings)
        firsts.push_back(h.first);
    return firsts;
}

}  // namespace

// Which passage is the chorus: the units where each hearing of the chosen family starts.
TEST(ChorusChoice, TheChorusAsAListenerWouldChooseIt) {
    struct Case {
        const char* name;
        std::vector<Part> parts;
        std::vector<size_t> expect;
    };
    const Case cases[] = {
        // A part heard once, 5 dB louder than the chorus heard twice.
        {"a loud part heard once",
         {{'V', 50, -24}, {'C', 64, -20}, {'V', 50, -24}, {'L', 64, -15}, {'C', 64, -20}},
         {50, 228}},
        // A verse heard three times, 4 dB under the chorus heard twice.
        {"a quieter verse heard more often",
         {{'V', 64, -24},
          {'C', 64, -20},
          {'V', 64, -24},
          {'B', 40, -22},
          {'V', 64, -24},
          {'C', 64, -20}},
         {64, 296}},
        // The intro's passage comes back as the outro, and is the loudest of all.
        {"an intro that comes back as the outro",
         {{'I', 64, -18},
          {'V', 50, -24},
          {'C', 64, -20},
          {'V', 50, -24},
          {'C', 64, -20},
          {'B', 40, -23},
          {'I', 64, -18}},
         {114, 228}},
        // The chorus's first hearing is quieter; the family still starts where it starts.
        {"a thinner first chorus",
         {{'V', 50, -22},
          {'C', 64, -27},
          {'V', 50, -22},
          {'C', 64, -19},
          {'B', 40, -23},
          {'C', 64, -19}},
         {50, 164, 268}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<size_t> found = BestHearings(MakeSong(c.parts));
        ASSERT_EQ(found.size(), c.expect.size());
        for (size_t i = 0; i < found.size(); ++i)
            EXPECT_NEAR(static_cast<double>(found[i]), static_cast<double>(c.expect[i]), 2.0);
    }
}

namespace {

SongFeatures Analyse(const test::MadeSong& song) {
    FeatureSink sink;
    const int64_t frames = static_cast<int64_t>(song.samples.size() / 2);
    sink.Begin(song.rate, 2, frames);
    for (int64_t at = 0; at < frames; at += 4096)
        sink.Consume(song.samples.data() + 2 * at, std::min<int64_t>(4096, frames - at));
    sink.End(true);
    return sink.Features();
}

}  // namespace

// The first chorus played softly on a thin instrument: the span starts on the downbeat where
// the second, at full strength, begins.
TEST(ChorusStart, OnTheFirstFullStrengthHearingsDownbeat) {
    const double bpm = 112;
    const int bars = static_cast<int>(std::ceil(34.0 / (240.0 / bpm)));
    test::SongPlan plan{bpm, 0, 0, "VcVCBC", {}};
    plan.styles = {{'V', {62, {0, 5, 3, 4}, 2, 0.5, test::Drums::Backbeat, 12}},
                   {'c', {57, {3, 4, 0, 0}, 1, 0.3, test::Drums::Sparse, bars}},
                   {'C', {57, {3, 4, 0, 0}, 5, 0.8, test::Drums::Busy, bars}},
                   {'B', {64, {1, 4}, 2, 0.5, test::Drums::Stabs, 8}}};
    const test::MadeSong song = test::MakeSong(plan, 3, 22050);
    const std::vector<SpanSuggestion> spans = SuggestSpans(Analyse(song), 30.0);
    ASSERT_FALSE(spans.empty());
    double second = 0.0;
    int choruses = 0;
    for (const auto& [letter, span] : song.sections)
        if (letter == 'C' && choruses++ == 0) second = span.first;
    const double start = spans[0].startFrame / double(song.rate);
    EXPECT_NEAR(start, second, 0.05) << spans[0].reason;
    EXPECT_TRUE(spans[0].onDownbeat) << spans[0].reason;
    EXPECT_NE(spans[0].reason.find("comes back 3 times"), std::string::npos) << spans[0].reason;
}
