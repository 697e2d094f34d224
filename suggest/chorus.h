#pragma once
// The chorus, chosen as a listener would: of the passages that come back, the one heard at
// least twice that is loud and full against the rest of the song, lies in its body rather than
// its intro or outro, and runs the length of a ringtone.

#include <cstddef>
#include <vector>

#include "repeats.h"
#include "units.h"

namespace chime {

// One hearing of a passage: units [first, last).
struct Hearing {
    size_t first = 0;
    size_t last = 0;
    double loudnessDb = -120.0;
    double coverage = 0.0;  // the share of it that its line to the family's seed covers
    int shift = 0;          // its key against the seed's, in semitones up
};

// A passage and its hearings elsewhere: each joined to the passage by a line of its own, so a
// family never grows by a chain of likenesses.
struct Family {
    std::vector<Hearing> hearings;  // in order; the seed's own among them
    size_t seed = 0;                // which one the family was found from
    double loudnessDb = -120.0;     // of all its hearings, against the song's
    double relativeDb = 0.0;
    double relativeFlux = 0.0;  // how much busier than the song, as a share of its usual
    double bodyShare = 0.0;     // the share of its hearings in the song's body
    double score = 0.0;
    int Count() const { return static_cast<int>(hearings.size()); }
    // The first hearing at full strength: within a dB and a half of the loudest.
    const Hearing& FirstFull() const;
};

// The weights of the choice; what each is for is said in the README.
struct ChorusWeights {
    double twice = 1.0;        // heard twice: enough to be a chorus
    double perDoubling = 0.3;  // each doubling of the hearings beyond two, up to eight
    double perDb = 0.3;        // each dB above the song's level (within +-6)
    double perFlux = 0.5;      // busier than the song by its own usual flux
    double edgePenalty = 2.5;  // all hearings in the intro or the outro (none for half)
    double perCoverage = 1.0;  // the share of the passage the lines cover
    double edgeShare = 0.1;    // the intro and the outro: this share of each end
    double minCoverage = 0.9;  // of a hearing by a line, to count
};

// Any thread. The families of the passages of length units that start at the given units,
// best first; those heard once are left out, and so is a family whose seed overlaps a better
// one's hearing.
std::vector<Family> RankFamilies(const SongUnits& song, const std::vector<RepeatLine>& lines,
                                 const std::vector<size_t>& starts, size_t length,
                                 const ChorusWeights& weights = {});

// Any thread. Moves all the hearings of family together, later by up to their length, to
// where they are most alike and loudest: a passage found from a seed early (the end of the
// verse before one chorus, of a bridge before another) then starts where the chorus starts in
// every hearing.
void AlignStart(const SongUnits& song, Family& family);

}  // namespace chime
