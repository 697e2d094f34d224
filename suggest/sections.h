#pragma once
// The song cut into sections where its sound changes (a novelty curve over its similarity to
// itself), and the sections that sound alike given one label.

#include <array>
#include <vector>

#include "song_features.h"

namespace chime {

// A few feature frames together: the unit the similarity is measured in.
struct Segment {
    std::array<float, kChromaBins> chroma{};
    std::array<float, kTimbreCoefficients> timbre{};  // standardised over the song
    double power = 0.0;                               // mean power, linear
    bool active = false;                              // loud enough to take part
};

struct Section {
    size_t first = 0;  // segments [first, last)
    size_t last = 0;
    int label = 0;
    double loudnessDb = -120.0;
};

struct SectionLabel {
    int count = 0;
    double loudnessDb = -120.0;  // of all its sections together
};

// A place where a stretch of the song is heard again.
struct RepeatMatch {
    size_t first = 0;         // its first segment
    double likeness = 0.0;    // mean similarity to the stretch, 0..1
    double prominence = 0.0;  // how much more alike than the places around it
};

struct SongSections {
    double segmentSeconds = 0.0;
    bool silent = true;
    std::vector<Segment> segments;
    std::vector<Section> sections;  // in order, silent stretches left out
    std::vector<SectionLabel> labels;
    std::vector<int> labelOrder;  // most often heard first, then the loudest
    // The sections of a label, those at least minSegments long first, each group loudest first.
    std::vector<Section> OccurrencesByStrength(int label, double minSegments) const;
    // The places alike to segments [first, first + length), its own included, in order: the
    // peaks of its likeness along the song, nine tenths of a length apart at least.
    std::vector<RepeatMatch> Repeats(size_t first, size_t length) const;
};

SongSections FindSections(const SongFeatures& song);

}  // namespace chime
