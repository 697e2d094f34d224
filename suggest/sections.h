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

struct SongSections {
    double segmentSeconds = 0.0;
    bool silent = true;
    std::vector<Segment> segments;
    std::vector<Section> sections;  // in order, silent stretches left out
    std::vector<SectionLabel> labels;
    std::vector<int> labelOrder;  // most often heard first, then the loudest
    // The sections of a label, those at least minSegments long first, each group loudest first.
    std::vector<Section> OccurrencesByStrength(int label, double minSegments) const;
};

SongSections FindSections(const SongFeatures& song);

}  // namespace chime
