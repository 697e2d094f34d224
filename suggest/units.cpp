#include "units.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace chime {

namespace {

// A unit is a beat, or as many beats as last this long at a quick tempo; where the tracker
// found no steady beat, a fixed length.
constexpr double kShortestUnitSeconds = 0.8;
constexpr double kLongestBeatSeconds = 1.5;
constexpr double kFixedUnitSeconds = 1.0;
// At most this many units: the similarity of an hour's song then stays within a few MiB.
constexpr size_t kMaxUnits = 1500;
// Quieter than the song's loudest by more than this, a unit is an intro's or a pause's.
constexpr double kActiveRangeDb = 30.0;
constexpr double kSilenceDb = -65.0;
// The change points: the past and the next few seconds compared, and changes this far apart.
constexpr double kKernelSeconds = 6.0;
constexpr double kMinSectionSeconds = 8.0;

double Db(double power) {
    return 10.0 * std::log10(power + 1e-12);
}

// The unit boundaries: a grid at the song's usual beat (or a few beats, at a quick tempo),
// each line of it moved onto a tracked beat where one lies near. A tracker that wanders off
// to another tempo for a while (a thinner passage, a fill) then leaves the grid at the usual
// one, so that a passage heard again spans as many units; where no beat was tracked the grid
// is a fixed length.
std::vector<int64_t> Boundaries(const SongFeatures& song, const std::vector<int64_t>& beats) {
    const int64_t total = song.totalFrames;
    const double rate = song.rate;
    double period = kFixedUnitSeconds * rate;
    double anchor = 0.0;
    std::vector<int64_t> marks;
    if (beats.size() >= 16) {
        std::vector<int64_t> gaps;
        for (size_t i = 1; i < beats.size(); ++i)
            gaps.push_back(beats[i] - beats[i - 1]);
        std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
        const double median = static_cast<double>(gaps[gaps.size() / 2]);
        if (median >= 0.2 * rate && median <= kLongestBeatSeconds * rate) {
            const double every = std::ceil(kShortestUnitSeconds * rate / median - 0.01);
            period = median * every;
            marks = beats;
            anchor = static_cast<double>(beats.front());
        }
    }
    while (anchor - period > 0.0)
        anchor -= period;
    std::vector<int64_t> bounds{0};
    size_t next = 0;  // the first mark not yet passed
    for (double at = anchor; at < total - 0.5 * period;) {
        if (at > 0.5 * period) bounds.push_back(static_cast<int64_t>(at));
        double step = at + period;
        // The nearest tracked beat to the next grid line, within a quarter of a unit.
        while (next < marks.size() && marks[next] < step - 0.25 * period)
            ++next;
        if (next < marks.size() && std::abs(marks[next] - step) <= 0.25 * period)
            step = static_cast<double>(marks[next]);
        at = step;
    }
    bounds.push_back(total);
    // An hour's song: several beats a unit.
    const size_t units = bounds.size() - 1;
    if (units > kMaxUnits) {
        const size_t every = (units + kMaxUnits - 1) / kMaxUnits;
        std::vector<int64_t> fewer;
        for (size_t i = 0; i < units; i += every)
            fewer.push_back(bounds[i]);
        fewer.push_back(total);
        bounds = std::move(fewer);
    }
    return bounds;
}

// Half harmony, the rest timbre and loudness, in about 0..1.
double Likeness(const Unit& a, const Unit& b) {
    if (!a.active || !b.active) return a.active == b.active ? 0.5 : 0.0;
    double chroma = 0.0, dot = 0.0, na = 0.0, nb = 0.0;
    for (int c = 0; c < kChromaBins; ++c)
        chroma += double(a.chroma[c]) * b.chroma[c];
    for (int c = 0; c < kTimbreCoefficients; ++c) {
        dot += double(a.timbre[c]) * b.timbre[c];
        na += double(a.timbre[c]) * a.timbre[c];
        nb += double(b.timbre[c]) * b.timbre[c];
    }
    const double timbre = na > 0.0 && nb > 0.0 ? 0.5 + 0.5 * dot / std::sqrt(na * nb) : 0.5;
    const double level = 1.0 - std::min(1.0, std::abs(a.loudnessDb - b.loudnessDb) / 10.0);
    return 0.5 * chroma + 0.3 * timbre + 0.2 * level;
}

}  // namespace

Chroma CompressChroma(const Chroma& sum) {
    Chroma out{};
    const float total = std::accumulate(sum.begin(), sum.end(), 0.0f);
    if (!(total > 0.0f)) return out;
    // Shares, softened by a square root, less their mean: what the harmony stresses, with the
    // broad floor that every mix lays under all twelve classes taken away.
    float mean = 0.0f;
    for (int c = 0; c < kChromaBins; ++c) {
        out[c] = std::sqrt(sum[c] / total);
        mean += out[c] / kChromaBins;
    }
    float norm = 0.0f;
    for (float& v : out) {
        v -= mean;
        norm += v * v;
    }
    if (!(norm > 1e-12f)) return Chroma{};
    for (float& v : out)
        v /= std::sqrt(norm);
    return out;
}

double SongUnits::LoudnessDb(size_t first, size_t last) const {
    last = std::min(last, units.size());
    double power = 0.0;
    int64_t frames = 0;
    for (size_t u = first; u < last; ++u) {
        const int64_t n = units[u].end - units[u].start;
        power += std::pow(10.0, units[u].loudnessDb / 10.0) * n;
        frames += n;
    }
    return frames > 0 ? Db(power / frames) : -120.0;
}

double SongUnits::Flux(size_t first, size_t last) const {
    last = std::min(last, units.size());
    double sum = 0.0;
    for (size_t u = first; u < last; ++u)
        sum += units[u].flux;
    return last > first ? sum / (last - first) : 0.0;
}

size_t SongUnits::UnitAt(int64_t frame) const {
    const auto it = std::upper_bound(units.begin(), units.end(), frame,
                                     [](int64_t f, const Unit& u) { return f < u.end; });
    return it == units.end() ? units.size() - 1 : static_cast<size_t>(it - units.begin());
}

SongUnits MakeUnits(const SongFeatures& song, const std::vector<int64_t>& beats) {
    SongUnits result;
    if (song.frames.empty() || song.totalFrames <= 0 || song.rate <= 0) return result;
    const std::vector<int64_t> bounds = Boundaries(song, beats);
    const double hop = song.frameSeconds * song.rate;  // frame f holds [f * hop, (f + 1) * hop)
    const size_t frames = song.frames.size();
    for (size_t u = 0; u + 1 < bounds.size(); ++u) {
        Unit unit;
        unit.start = bounds[u];
        unit.end = bounds[u + 1];
        // The frames whose middles lie in the unit, at least the one nearest it.
        size_t first = static_cast<size_t>(std::max(0.0, std::ceil(unit.start / hop - 0.5)));
        size_t last = static_cast<size_t>(std::max(0.0, std::ceil(unit.end / hop - 0.5)));
        first = std::min(first, frames - 1);
        last = std::clamp(last, first + 1, frames);
        Chroma sum{};
        double power = 0.0, flux = 0.0;
        for (size_t f = first; f < last; ++f) {
            const FeatureFrame& frame = song.frames[f];
            for (int c = 0; c < kChromaBins; ++c)
                sum[c] += frame.chroma[c];
            for (int c = 0; c < kTimbreCoefficients; ++c)
                unit.timbre[c] += frame.timbre[c] / (last - first);
            power += std::pow(10.0, frame.loudnessDb / 10.0);
            flux += frame.flux;
        }
        unit.chroma = CompressChroma(sum);
        unit.loudnessDb = static_cast<float>(Db(power / (last - first)));
        unit.flux = static_cast<float>(flux / (last - first));
        result.units.push_back(unit);
    }
    result.unitSeconds = static_cast<double>(song.totalFrames) / song.rate / result.units.size();
    float loudest = -120.0f;
    for (const Unit& u : result.units)
        loudest = std::max(loudest, u.loudnessDb);
    result.silent = loudest < kSilenceDb;
    if (result.silent) return result;
    const double floor = std::max(kSilenceDb, loudest - kActiveRangeDb);
    double power = 0.0, flux = 0.0;
    int64_t activeFrames = 0;
    size_t active = 0;
    for (Unit& u : result.units) {
        u.active = u.loudnessDb >= floor;
        if (!u.active) {
            u.chroma.fill(0.0f);
            continue;
        }
        power += std::pow(10.0, u.loudnessDb / 10.0) * (u.end - u.start);
        activeFrames += u.end - u.start;
        flux += u.flux;
        ++active;
    }
    result.songDb = Db(power / std::max<int64_t>(1, activeFrames));
    result.songFlux = flux / std::max<size_t>(1, active);
    // Timbre standardised over the song's active units, so that its coefficients weigh alike.
    std::array<double, kTimbreCoefficients> mean{}, square{};
    for (const Unit& u : result.units)
        for (int c = 0; c < kTimbreCoefficients && u.active; ++c) {
            mean[c] += u.timbre[c];
            square[c] += double(u.timbre[c]) * u.timbre[c];
        }
    for (int c = 0; c < kTimbreCoefficients; ++c) {
        mean[c] /= std::max<size_t>(1, active);
        const double sd =
            std::sqrt(std::max(1e-9, square[c] / std::max<size_t>(1, active) - mean[c] * mean[c]));
        for (Unit& u : result.units)
            u.timbre[c] = static_cast<float>((u.timbre[c] - mean[c]) / sd);
    }
    return result;
}

std::vector<size_t> ChangePoints(const SongUnits& song) {
    const long n = static_cast<long>(song.units.size());
    std::vector<size_t> points;
    if (n < 4 || song.unitSeconds <= 0.0) return points;
    const int half = std::max(2, static_cast<int>(std::lround(kKernelSeconds / song.unitSeconds)));
    // A checkerboard kernel along the diagonal of the song's likeness to itself: alike within
    // the past and within the next few seconds, unlike across.
    std::vector<double> novelty(n, 0.0);
    for (long t = 1; t < n; ++t) {
        double sum = 0.0, weight = 0.0;
        for (int a = -half; a < half; ++a) {
            for (int b = a + 1; b < half; ++b) {
                const long i = t + a, j = t + b;
                if (i < 0 || j >= n) continue;
                const double taper =
                    std::exp(-0.5 * (double(a + 0.5) * (a + 0.5) + double(b + 0.5) * (b + 0.5)) /
                             (0.25 * half * half));
                const bool across = (a < 0) != (b < 0);
                sum += (across ? -taper : taper) * Likeness(song.units[i], song.units[j]);
                weight += taper;
            }
        }
        novelty[t] = weight > 0.0 ? sum / weight : 0.0;
    }
    double mean = 0.0, square = 0.0;
    for (double v : novelty) {
        mean += v / n;
        square += v * v / n;
    }
    const double floor = mean + 0.5 * std::sqrt(std::max(0.0, square - mean * mean));
    const long gap = std::max(2L, std::lround(kMinSectionSeconds / song.unitSeconds));
    for (long t = 1; t < n; ++t) {
        if (novelty[t] < floor && song.units[t].active == song.units[t - 1].active) continue;
        bool peak = true;
        for (long u = std::max(1L, t - gap); u < std::min(n, t + gap + 1) && peak; ++u)
            peak = novelty[u] < novelty[t] || (novelty[u] == novelty[t] && u >= t);
        if (peak || song.units[t].active != song.units[t - 1].active)
            points.push_back(static_cast<size_t>(t));
    }
    return points;
}

}  // namespace chime
