#pragma once
// Repeated passages found as sequences: the song's pitch classes compared with themselves unit
// by unit under each of the twelve key shifts, smoothed along the diagonal, and read in the
// time-lag plane, where a passage heard again shows as a line at the lag between its hearings.
// A line survives a repeat a little faster or slower (it may wander by a unit of lag), at
// another level or with fewer instruments (the pitch classes ignore both), a key higher (the
// shift), and a crossfade (only its ends fade).

#include <atomic>
#include <cstddef>
#include <vector>

#include "units.h"

namespace chime {

// Units [first, last) are heard again from units [first - lag, last - lag) on: the earlier
// hearing is the same passage lag units before.
struct RepeatLine {
    size_t first = 0;
    size_t last = 0;
    size_t lag = 0;
    int shift = 0;          // key shift in semitones (0..11) of the later hearing
    float strength = 0.0f;  // mean smoothed likeness along the line, 0..1
    size_t EarlierFirst() const { return first - lag; }
    size_t EarlierLast() const { return last - lag; }
};

struct LineSettings {
    double unitSeconds = 0.5;
    double minLagSeconds = 6.0;   // nearer repeats are the same passage going on
    double minLineSeconds = 8.0;  // shorter likenesses are a phrase, not a passage
    double smoothSeconds = 4.0;   // the diagonal smoothing
    double gapSeconds = 2.5;      // a line may falter this long (a fill, a crossfade)
    // A unit pair is on a line when its likeness stands this many spreads above what the two
    // units have with the song in general, and is at least minLikeness.
    double contrast = 1.3;
    double minLikeness = 0.55;
    double shiftPenalty = 0.06;  // a key shift must match better than this to be taken
};

// Any thread. The lines of the song whose units have these pitch classes (all 0 where silent),
// strongest first; stop, when set, ends the work early (with none).
std::vector<RepeatLine> FindRepeatLines(const std::vector<Chroma>& chroma,
                                        const LineSettings& settings,
                                        const std::atomic<bool>* stop = nullptr);

}  // namespace chime
