#pragma once
// The best part of a song: the chorus, found as the passage that comes back (its hearings
// joined by lines in the time-lag plane of the song's pitch classes), weighed by how often, how
// loud and full, where in the song and how much of it the lines cover, and cut from a bar's
// first beat to a bar's end. Songs without a part that comes back get their loudest stretch.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "song_features.h"

namespace chime {

inline constexpr double kDefaultSuggestSeconds = 30.0;

struct SpanSuggestion {
    int64_t startFrame = 0;  // sample frames of the song
    int64_t endFrame = 0;
    int occurrences = 0;  // how often its section is heard; 0 for a fallback
    bool onBeat = false;  // starts on a beat the tracker is sure of
    bool onDownbeat = false;
    std::string reason;  // a few words: why this span
};

// Any thread. Up to three spans of about lengthSeconds (never longer, nor longer than the
// song), best first; empty only for a song with no samples.
std::vector<SpanSuggestion> SuggestSpans(const SongFeatures& song, double lengthSeconds);

// Any thread. The same for several lengths at once, sharing the work that does not depend on
// the length: one list of spans per length, in the order given. stop, when it is set, ends
// the work early (the lists then are incomplete).
std::vector<std::vector<SpanSuggestion>> SuggestSpansForLengths(
    const SongFeatures& song, const std::vector<double>& lengthsSeconds,
    const std::atomic<bool>* stop = nullptr);

}  // namespace chime
