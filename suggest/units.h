#pragma once
// The song in beats: the feature frames gathered into one unit a beat (or two, at a quick
// tempo), so that a passage played again a little faster or slower still spans as many units;
// per unit its pitch classes with level and arrangement set aside, its timbre, its loudness
// and how busy it is. Where the beat tracker found nothing steady the units are a fixed half
// second.

#include <array>
#include <cstdint>
#include <vector>

#include "song_features.h"

namespace chime {

using Chroma = std::array<float, kChromaBins>;

struct Unit {
    int64_t start = 0;  // song frames [start, end)
    int64_t end = 0;
    Chroma chroma{};  // compressed and unit length; all 0 in silence
    std::array<float, kTimbreCoefficients> timbre{};
    float loudnessDb = -120.0f;  // mean power, dB full scale
    float flux = 0.0f;           // mean rise of spectral energy: onsets, a busy arrangement
    bool active = false;         // loud enough to be music rather than a pause
};

struct SongUnits {
    std::vector<Unit> units;
    double unitSeconds = 0.0;  // their mean length
    bool silent = true;
    double songDb = -120.0;  // mean power of the active units, dB
    double songFlux = 0.0;   // mean flux of the active units
    // The mean power and flux of units [first, last).
    double LoudnessDb(size_t first, size_t last) const;
    double Flux(size_t first, size_t last) const;
    // The unit that holds song frame frame (the last for frames past the end).
    size_t UnitAt(int64_t frame) const;
};

// Any thread. The units of the song, cut at beats (song frames, in order; may be empty).
SongUnits MakeUnits(const SongFeatures& song, const std::vector<int64_t>& beats);

// Any thread. Where the song's sound changes most (harmony, timbre, loudness), judged over a
// few seconds each side: units where a section may start, in order.
std::vector<size_t> ChangePoints(const SongUnits& song);

// The pitch classes of a frame group made independent of level and arrangement: shares of
// the whole, compressed (a quiet line counts nearly as much as a loud one), unit length.
Chroma CompressChroma(const Chroma& sum);

}  // namespace chime
