#include "structure.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "sections.h"

namespace chime {

namespace {

// Beats grouped into bars of four, with the bar's first beat where the sound changes most.
struct BeatGrid {
    std::vector<int64_t> beats;
    int downbeatPhase = 0;
    double beatFrames = 0.0;  // median distance of two beats

    bool IsDownbeat(size_t i) const { return static_cast<int>(i % 4) == downbeatPhase; }
};

BeatGrid MakeGrid(const SongFeatures& song) {
    BeatGrid grid;
    grid.beats = song.beats;
    if (grid.beats.size() < 8) return grid;
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < grid.beats.size(); ++i)
        gaps.push_back(grid.beats[i] - grid.beats[i - 1]);
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    grid.beatFrames = static_cast<double>(gaps[gaps.size() / 2]);
    // A new bar tends to bring a new chord and the strongest attack.
    double best = -1.0;
    const double hop = song.frameSeconds * song.rate;
    for (int phase = 0; phase < 4; ++phase) {
        double change = 0.0;
        for (size_t i = phase; i < grid.beats.size(); i += 4) {
            const size_t f = static_cast<size_t>(grid.beats[i] / hop) + 1;
            if (f < 1 || f >= song.frames.size()) continue;
            const FeatureFrame& now = song.frames[f];
            const FeatureFrame& before = song.frames[f - 1];
            double d = 0.0;
            for (int c = 0; c < kChromaBins; ++c)
                d += std::abs(now.chroma[c] - before.chroma[c]);
            change += d + now.flux * 0.1;
        }
        if (change > best) {
            best = change;
            grid.downbeatPhase = phase;
        }
    }
    return grid;
}

// The beat nearest target: a downbeat when one is within half a bar, else any beat within one.
// Returns the index of the beat, or -1 when there is none near.
long NearestBeat(const BeatGrid& grid, int64_t target, bool downbeatsFirst) {
    if (grid.beats.empty() || grid.beatFrames <= 0.0) return -1;
    long bestDown = -1, bestAny = -1;
    for (size_t i = 0; i < grid.beats.size(); ++i) {
        const int64_t d = std::llabs(grid.beats[i] - target);
        if (bestAny < 0 || d < std::llabs(grid.beats[bestAny] - target))
            bestAny = static_cast<long>(i);
        if (grid.IsDownbeat(i) && (bestDown < 0 || d < std::llabs(grid.beats[bestDown] - target)))
            bestDown = static_cast<long>(i);
    }
    if (downbeatsFirst && bestDown >= 0 &&
        std::llabs(grid.beats[bestDown] - target) <= 2.0 * grid.beatFrames)
        return bestDown;
    if (std::llabs(grid.beats[bestAny] - target) <= 4.0 * grid.beatFrames) return bestAny;
    return -1;
}

// A span of length frames from near target: its start on a beat (a bar's first when one is
// near), its end on the last bar line that keeps it no longer than asked, inside the song.
SpanSuggestion PlaceSpan(const SongFeatures& song, const BeatGrid& grid, int64_t target,
                         int64_t length) {
    SpanSuggestion span;
    target = std::clamp<int64_t>(target, 0, song.totalFrames - length);
    int64_t start = target;
    const long b = NearestBeat(grid, target, true);
    if (b >= 0) {
        long chosen = b;
        // A beat too late for the span to fit steps back a bar at a time.
        while (chosen >= 0 && grid.beats[chosen] > song.totalFrames - length)
            chosen -= 4;
        if (chosen >= 0) {
            start = grid.beats[chosen];
            span.onDownbeat = grid.IsDownbeat(static_cast<size_t>(chosen));
        }
    }
    int64_t end = start + length;
    if (b >= 0 && grid.beatFrames > 0.0) {
        const double bar = 4.0 * grid.beatFrames;
        for (size_t i = grid.beats.size(); i-- > 0;) {
            if (grid.beats[i] > end) continue;
            if (grid.beats[i] < end - bar) break;
            if (grid.IsDownbeat(i) && grid.beats[i] > start) {
                end = grid.beats[i];
                break;
            }
        }
    }
    span.startFrame = start;
    span.endFrame = std::min(end, song.totalFrames);
    return span;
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

std::string Because(const SpanSuggestion& span, bool loudest) {
    std::string reason = "comes back " + std::to_string(span.occurrences) + " times";
    if (loudest) reason += "; loudest part";
    reason += span.onDownbeat ? "; starts on a downbeat" : "; starts on a beat";
    return reason;
}

}  // namespace

std::vector<SpanSuggestion> SuggestSpans(const SongFeatures& song, double lengthSeconds) {
    if (song.rate <= 0 || song.totalFrames <= 0) return {};
    if (!(lengthSeconds > 0.0)) lengthSeconds = kDefaultSuggestSeconds;
    const int64_t asked = static_cast<int64_t>(std::llround(lengthSeconds * song.rate));
    if (song.totalFrames <= asked) {
        SpanSuggestion whole;
        whole.endFrame = song.totalFrames;
        whole.reason = "the song is shorter than " + Seconds(lengthSeconds) + ": all of it";
        return {whole};
    }
    const BeatGrid grid = MakeGrid(song);
    const SongSections found = FindSections(song);
    const double segFrames = found.segmentSeconds * song.rate;
    if (found.silent) {
        SpanSuggestion span = PlaceSpan(song, grid, 0, asked);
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
            SpanSuggestion span =
                PlaceSpan(song, grid, static_cast<int64_t>(s.first * segFrames), asked);
            bool near = false;
            for (const SpanSuggestion& other : spans)
                near = near || std::llabs(other.startFrame - span.startFrame) < asked / 2;
            if (near) continue;
            span.occurrences = found.labels[label].count;
            span.reason = Because(span, s.loudnessDb >= loudestDb - 0.5);
            spans.push_back(span);
            if (spans.size() == 3) return spans;
        }
    }
    if (spans.empty()) {
        SpanSuggestion span =
            PlaceSpan(song, grid, LoudestStretch(found.segments, segFrames, asked), asked);
        span.reason = "no part comes back: the loudest stretch";
        spans.push_back(span);
    }
    return spans;
}

}  // namespace chime
