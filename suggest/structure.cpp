#include "structure.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>

#include "beats.h"
#include "sections.h"

namespace chime {

namespace {

// The beats are tracked from this long before a span's start to this long after its end: the
// tracker settles first, and the bar lines at the end are known.
constexpr double kLeadSeconds = 20.0;
constexpr double kTailSeconds = 15.0;
// Every length asked is covered by one tracked stretch when it reaches this far.
constexpr double kLongestCovered = 40.0;
// The beats are judged from this long before a span's start to its end, and its bars over
// this long at each end.
constexpr double kJudgeBeforeSeconds = 6.0;
constexpr double kBarsSeconds = 12.0;
// A place as alike to a span as this, and this much more alike than the places around it, is
// the span heard again.
constexpr double kRepeatLikeness = 0.8;
constexpr double kRepeatProminence = 0.1;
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

// The stretch of length frames with the most energy.
int64_t LoudestStretch(const std::vector<Segment>& segments, double segFrames, int64_t length) {
    const size_t width = std::max<size_t>(1, static_cast<size_t>(length / segFrames));
    double sum = 0.0, best = -1.0;
    size_t bestAt = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        sum += segments[i].power;
        if (i >= width) sum -= segments[i - width].power;
        if (i + 1 >= width && sum > best) {
            best = sum;
            bestAt = i + 1 - width;
        }
    }
    return static_cast<int64_t>(bestAt * segFrames);
}

// How often the span is heard in the song: the places as alike to it as a repeat is, and
// clearly more alike than the music around them.
int TimesHeard(const SongSections& found, int64_t start, int64_t end, double segFrames) {
    const size_t first = static_cast<size_t>(std::llround(start / segFrames));
    const size_t length = static_cast<size_t>(std::llround((end - start) / segFrames));
    int times = 0;
    for (const RepeatMatch& m : found.Repeats(first, length))
        times += m.likeness >= kRepeatLikeness && m.prominence >= kRepeatProminence;
    return times;
}

std::string BeatWords(const SpanSuggestion& span) {
    if (span.onDownbeat) return "starts on a downbeat";
    if (span.onBeat) return "starts on a beat";
    return "";
}

std::string Because(const SpanSuggestion& span, bool loudest) {
    std::string reason = "comes back " + std::to_string(span.occurrences) + " times";
    if (loudest) reason += "; loudest part";
    const std::string beat = BeatWords(span);
    if (!beat.empty()) reason += "; " + beat;
    return reason;
}

// The spans of one song for any length: the sections are found once, and the beats of each
// stretch tracked once for every length that needs them.
class Suggester {
  public:
    explicit Suggester(const SongFeatures& song) : song_(song) {}

    std::vector<SpanSuggestion> Spans(double lengthSeconds, const std::atomic<bool>* stop);

  private:
    const SongSections& Sections() {
        if (!haveSections_) {
            sections_ = FindSections(song_);
            haveSections_ = true;
        }
        return sections_;
    }
    const BeatRun& BeatsAround(int64_t start, int64_t length);
    // A span of length frames from near target: with steady beats its start on a beat (a
    // bar's first when one is near) and, when barEnd, its end on the last bar line that keeps
    // it no longer than asked; without them exactly length frames from target. Its ends on
    // rising zero crossings near them. Inside the song.
    SpanSuggestion Place(int64_t target, int64_t length, bool barEnd);

    const SongFeatures& song_;
    SongSections sections_;
    bool haveSections_ = false;
    struct TrackedBeats {
        int64_t start;    // the span's start they were tracked for
        int64_t covered;  // and the length after it
        BeatRun run;
    };
    std::deque<TrackedBeats> runs_;  // a deque: what BeatsAround returned stays in place
};

const BeatRun& Suggester::BeatsAround(int64_t start, int64_t length) {
    const int64_t rate = song_.rate;
    const int64_t covered = std::max(length, static_cast<int64_t>(kLongestCovered * rate));
    // The same stretch for every length up to the longest covered, tracked once: the spans of
    // one length are the same whether the others are worked out as well or not.
    for (const TrackedBeats& tracked : runs_)
        if (tracked.start == start && tracked.covered == covered) return tracked.run;
    runs_.push_back({start, covered,
                     TrackBeats(song_, start - static_cast<int64_t>(kLeadSeconds * rate),
                                start + covered + static_cast<int64_t>(kTailSeconds * rate))});
    return runs_.back().run;
}

SpanSuggestion Suggester::Place(int64_t target, int64_t length, bool barEnd) {
    SpanSuggestion span;
    const int64_t rate = song_.rate;
    const int64_t latest = song_.totalFrames - length;
    target = std::clamp<int64_t>(target, 0, latest);
    const BeatRun& run = BeatsAround(target, length);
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
        const BeatGrid grid = JudgeBeats(song_, run, end - bars, end + before / 4);
        const double bar = 4.0 * grid.beatFrames;
        for (size_t i = run.beats.size(); i-- > 0;) {
            if (run.beats[i] > end) continue;
            if (run.beats[i] < end - bar) break;
            if (grid.IsDownbeat(i) && run.beats[i] > start) {
                const int64_t crossing = NearestRisingCrossing(song_, run.beats[i], radius);
                end = crossing <= start + length ? crossing : run.beats[i];
                break;
            }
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
    const SongSections& found = Sections();
    const double segFrames = found.segmentSeconds * song_.rate;
    if (found.silent) {
        SpanSuggestion span;
        span.endFrame = asked;
        span.reason = "the song is silent: from its start";
        return {span};
    }
    std::vector<SpanSuggestion> spans;
    double loudestDb = -1e9;
    for (const Section& s : found.sections)
        if (found.labels[s.label].count >= 2) loudestDb = std::max(loudestDb, s.loudnessDb);
    for (const int label : found.labelOrder) {
        if (found.labels[label].count < 2) break;
        for (const Section& s : found.OccurrencesByStrength(label, asked / segFrames)) {
            if (stop != nullptr && stop->load()) return spans;
            const int64_t target = static_cast<int64_t>(s.first * segFrames);
            bool near = false;
            for (const SpanSuggestion& other : spans)
                near = near || std::llabs(other.startFrame - target) < asked / 2;
            // Heard once, or no more alike to its returns than to what surrounds them (a
            // steady sound, noise): not a part that comes back. Judged before its beats are
            // tracked, then again as it is cut.
            const int64_t latest = song_.totalFrames - asked;
            const int64_t from = std::min(target, latest);
            if (near || TimesHeard(found, from, from + asked, segFrames) < 2) continue;
            SpanSuggestion span = Place(target, asked, true);
            for (const SpanSuggestion& other : spans)
                near = near || std::llabs(other.startFrame - span.startFrame) < asked / 2;
            if (near) continue;
            span.occurrences = TimesHeard(found, span.startFrame, span.endFrame, segFrames);
            if (span.occurrences < 2) continue;
            span.reason = Because(span, s.loudnessDb >= loudestDb - 0.5);
            spans.push_back(span);
            if (spans.size() == 3) return spans;
        }
    }
    if (spans.empty()) {
        // No bar line at the end: the span takes the length asked.
        SpanSuggestion span = Place(LoudestStretch(found.segments, segFrames, asked), asked, false);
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
