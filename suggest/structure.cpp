#include "structure.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "beats.h"
#include "chorus.h"
#include "repeats.h"
#include "units.h"

namespace chime {

namespace {

// The beats are judged from this long before a span's start to its end, and its bars over
// this long at each end.
constexpr double kJudgeBeforeSeconds = 6.0;
constexpr double kBarsSeconds = 12.0;
// A cut moves from its beat to the rising zero crossing nearest it, no further than this.
constexpr double kCrossingSeconds = 0.005;

// The beat nearest target: a downbeat when one is within two beats, else any beat within four.
// Returns the index of the beat, or -1 when there is none near.
long NearestBeat(const BeatRun& run, const BeatGrid& grid, int64_t target) {
    if (run.beats.empty() || grid.beatFrames <= 0.0) return -1;
    long bestDown = -1, bestAny = -1;
    for (size_t i = 0; i < run.beats.size(); ++i) {
        const int64_t d = std::llabs(run.beats[i] - target);
        if (bestAny < 0 || d < std::llabs(run.beats[bestAny] - target))
            bestAny = static_cast<long>(i);
        if (grid.IsDownbeat(i) && (bestDown < 0 || d < std::llabs(run.beats[bestDown] - target)))
            bestDown = static_cast<long>(i);
    }
    if (bestDown >= 0 && std::llabs(run.beats[bestDown] - target) <= 2.0 * grid.beatFrames)
        return bestDown;
    if (std::llabs(run.beats[bestAny] - target) <= 4.0 * grid.beatFrames) return bestAny;
    return -1;
}

std::string Seconds(double lengthSeconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", lengthSeconds);
    return text;
}

// The first unit of the stretch of length frames with the most energy.
size_t LoudestStretch(const SongUnits& song, int64_t length) {
    const std::vector<Unit>& units = song.units;
    double sum = 0.0, best = -1.0;
    size_t bestAt = 0, from = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        sum += std::pow(10.0, units[i].loudnessDb / 10.0) * (units[i].end - units[i].start);
        while (units[i].end - units[from].start > length) {
            sum -= std::pow(10.0, units[from].loudnessDb / 10.0) *
                   (units[from].end - units[from].start);
            ++from;
        }
        if (units[i].end - units[from].start >= length - (units[i].end - units[i].start) &&
            sum > best) {
            best = sum;
            bestAt = from;
        }
    }
    return bestAt;
}

std::string BeatWords(const SpanSuggestion& span) {
    if (span.onDownbeat) return "starts on a downbeat";
    if (span.onBeat) return "starts on a beat";
    return "";
}

std::string Because(const SpanSuggestion& span, const std::string& what) {
    std::string reason = "comes back " + std::to_string(span.occurrences) + " times";
    if (!what.empty()) reason += "; " + what;
    const std::string beat = BeatWords(span);
    if (!beat.empty()) reason += "; " + beat;
    return reason;
}

// The spans of one song for any length: the beats, the units and the repeats are found once;
// the passages weighed for each length.
class Suggester {
  public:
    explicit Suggester(const SongFeatures& song) : song_(song) {}

    std::vector<SpanSuggestion> Spans(double lengthSeconds, const std::atomic<bool>* stop);

  private:
    // The beats, units, repeats and change points; false when stopped.
    bool Analyse(const std::atomic<bool>* stop);
    // A span of length frames from near target: with steady beats its start on a beat (a
    // bar's first when one is near) and, when barEnd, its end on the last bar line that keeps
    // it no longer than asked; without them exactly length frames from target. Its ends on
    // rising zero crossings near them. Inside the song.
    SpanSuggestion Place(int64_t target, int64_t length, bool barEnd);

    const SongFeatures& song_;
    bool analysed_ = false;
    BeatRun beats_;  // of the whole song: its units, and where spans are cut
    SongUnits units_;
    std::vector<RepeatLine> lines_;
    std::vector<size_t> starts_;  // units where a passage may begin
};

bool Suggester::Analyse(const std::atomic<bool>* stop) {
    if (analysed_) return true;
    beats_ = TrackBeats(song_, 0, song_.totalFrames);
    units_ = MakeUnits(song_, beats_.beats);
    if (stop != nullptr && stop->load()) return false;
    if (!units_.silent) {
        std::vector<Chroma> chroma;
        for (const Unit& u : units_.units)
            chroma.push_back(u.chroma);
        LineSettings settings;
        settings.unitSeconds = units_.unitSeconds;
        lines_ = FindRepeatLines(chroma, settings, stop);
        if (stop != nullptr && stop->load()) return false;
        // A passage starts where a repeat starts, or where the sound changes.
        starts_ = ChangePoints(units_);
        for (const RepeatLine& line : lines_) {
            starts_.push_back(line.first);
            starts_.push_back(line.EarlierFirst());
        }
    }
    analysed_ = true;
    return true;
}

SpanSuggestion Suggester::Place(int64_t target, int64_t length, bool barEnd) {
    SpanSuggestion span;
    const int64_t rate = song_.rate;
    const int64_t latest = song_.totalFrames - length;
    target = std::clamp<int64_t>(target, 0, latest);
    const BeatRun& run = beats_;
    const int64_t before = static_cast<int64_t>(kJudgeBeforeSeconds * rate);
    const int64_t bars = static_cast<int64_t>(kBarsSeconds * rate);
    // Sure of the beats over the whole span; its bars from a few around each end.
    const BeatGrid whole = JudgeBeats(song_, run, target - before, target + length);
    int64_t start = target;
    long chosen = -1;
    if (whole.trusted) {
        const BeatGrid grid = JudgeBeats(song_, run, target - before, target + bars);
        chosen = NearestBeat(run, grid, target);
        // A beat too late for the span to fit steps back a bar at a time.
        while (chosen >= 0 && run.beats[chosen] > latest) {
            const int64_t bar = grid.number[chosen] - 4;
            while (chosen >= 0 && grid.number[chosen] > bar)
                --chosen;
            if (chosen >= 0 && grid.number[chosen] != bar) chosen = -1;
        }
        if (chosen >= 0) {
            start = run.beats[chosen];
            span.onBeat = true;
            span.onDownbeat = grid.IsDownbeat(static_cast<size_t>(chosen));
        }
    }
    const int64_t radius = static_cast<int64_t>(kCrossingSeconds * rate);
    start = std::clamp<int64_t>(NearestRisingCrossing(song_, start, radius), 0, latest);
    int64_t end = start + length;
    if (barEnd && chosen >= 0) {
        // Whole bars from a start on a bar's first: the span, looped, keeps the bar. Else, or
        // where the beats over the span are not numbered, a bar's first judged near the end.
        long last = -1;
        for (size_t i = run.beats.size();
             span.onDownbeat && i-- > static_cast<size_t>(chosen) + 1;) {
            if (run.beats[i] > end) continue;
            if (run.beats[i] < end - 4.0 * whole.beatFrames) break;
            const int64_t beats = whole.number[i] - whole.number[chosen];
            if (whole.number[i] >= 0 && beats > 0 && beats % 4 == 0) {
                last = static_cast<long>(i);
                break;
            }
        }
        const BeatGrid grid = JudgeBeats(song_, run, end - bars, end + before / 4);
        for (size_t i = run.beats.size(); last < 0 && i-- > 0;) {
            if (run.beats[i] > end) continue;
            if (run.beats[i] < end - 4.0 * grid.beatFrames) break;
            if (grid.IsDownbeat(i) && run.beats[i] > start) last = static_cast<long>(i);
        }
        if (last >= 0) {
            const int64_t crossing = NearestRisingCrossing(song_, run.beats[last], radius);
            end = crossing <= start + length ? crossing : run.beats[last];
        }
    }
    span.startFrame = start;
    span.endFrame = std::min(end, song_.totalFrames);
    return span;
}

std::vector<SpanSuggestion> Suggester::Spans(double lengthSeconds, const std::atomic<bool>* stop) {
    if (song_.rate <= 0 || song_.totalFrames <= 0) return {};
    if (!(lengthSeconds > 0.0)) lengthSeconds = kDefaultSuggestSeconds;
    const int64_t asked = static_cast<int64_t>(std::llround(lengthSeconds * song_.rate));
    if (song_.totalFrames <= asked) {
        SpanSuggestion whole;
        whole.endFrame = song_.totalFrames;
        whole.reason = "the song is shorter than " + Seconds(lengthSeconds) + ": all of it";
        return {whole};
    }
    if (!Analyse(stop)) return {};
    if (units_.silent || units_.units.empty()) {
        SpanSuggestion span;
        span.endFrame = asked;
        span.reason = "the song is silent: from its start";
        return {span};
    }
    const size_t length =
        std::max<size_t>(1, static_cast<size_t>(std::lround(lengthSeconds / units_.unitSeconds)));
    std::vector<Family> families = RankFamilies(units_, lines_, starts_, length);
    for (Family& f : families)
        AlignStart(units_, f);
    std::vector<SpanSuggestion> spans;
    auto offer = [&](const Family& f, const Hearing& h, const std::string& what) {
        if (spans.size() == 3) return;
        SpanSuggestion span = Place(units_.units[h.first].start, asked, true);
        for (const SpanSuggestion& other : spans)
            if (std::llabs(other.startFrame - span.startFrame) < asked / 2) return;
        span.occurrences = f.Count();
        span.reason = Because(span, what);
        spans.push_back(span);
    };
    if (!families.empty()) {
        const Family& best = families.front();
        double loudest = -1e9;
        for (const Family& f : families)
            loudest = std::max(loudest, f.loudnessDb);
        const Hearing& first = best.FirstFull();
        offer(best, first,
              best.loudnessDb >= loudest - 0.5 ? "loudest part that does"
                                               : "in the body of the song");
        // Then another part that comes back, and another hearing of the best, in turn.
        std::vector<const Hearing*> others;
        for (const Hearing& h : best.hearings)
            if (&h != &first) others.push_back(&h);
        std::stable_sort(others.begin(), others.end(), [](const Hearing* a, const Hearing* b) {
            return a->loudnessDb > b->loudnessDb;
        });
        size_t nextFamily = 1, nextHearing = 0;
        while (spans.size() < 3 && (nextFamily < families.size() || nextHearing < others.size())) {
            if (stop != nullptr && stop->load()) return spans;
            if (nextFamily < families.size()) {
                const Family& f = families[nextFamily++];
                offer(f, f.FirstFull(), "another part");
            }
            if (nextHearing < others.size())
                offer(best, *others[nextHearing++], "another hearing of the first");
        }
    }
    if (spans.empty()) {
        // No bar line at the end: the span takes the length asked.
        SpanSuggestion span =
            Place(units_.units[LoudestStretch(units_, asked)].start, asked, false);
        span.reason = "no part comes back: the loudest stretch";
        const std::string beat = BeatWords(span);
        if (!beat.empty()) span.reason += "; " + beat;
        spans.push_back(span);
    }
    return spans;
}

}  // namespace

std::vector<SpanSuggestion> SuggestSpans(const SongFeatures& song, double lengthSeconds) {
    return Suggester(song).Spans(lengthSeconds, nullptr);
}

std::vector<std::vector<SpanSuggestion>> SuggestSpansForLengths(
    const SongFeatures& song, const std::vector<double>& lengthsSeconds,
    const std::atomic<bool>* stop) {
    Suggester suggester(song);
    std::vector<std::vector<SpanSuggestion>> all;
    for (const double length : lengthsSeconds) {
        if (stop != nullptr && stop->load()) break;
        all.push_back(suggester.Spans(length, stop));
    }
    return all;
}

}  // namespace chime
