#include "repeats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace chime {

namespace {

size_t Units(double seconds, double unitSeconds) {
    return static_cast<size_t>(std::max(1L, std::lround(seconds / unitSeconds)));
}

// The likeness of each unit with the one lag later, smoothed along the diagonal and taken at
// the key shift that matches best: a row of the time-lag plane, indexed by the earlier unit.
class LagPlane {
  public:
    LagPlane(const std::vector<Chroma>& chroma, const LineSettings& s, size_t firstLag)
        : n_(chroma.size()), firstLag_(firstLag) {
        // The later hearing's pitch classes turned down by each shift, so that a passage a
        // semitone up matches itself at shift 1.
        for (int k = 0; k < kChromaBins; ++k) {
            turned_[k].resize(n_);
            for (size_t u = 0; u < n_; ++u)
                for (int p = 0; p < kChromaBins; ++p)
                    turned_[k][u][p] = chroma[u][(p + k) % kChromaBins];
        }
        half_ = Units(s.smoothSeconds / 2.0, s.unitSeconds);
        penalty_ = static_cast<float>(s.shiftPenalty);
        chroma_ = &chroma;
        rows_.resize(n_ > firstLag_ ? n_ - firstLag_ : 0);
        shifts_.resize(rows_.size());
    }

    // Works out the row of lag.
    void Fill(size_t lag) {
        const size_t m = n_ - lag;
        std::vector<float>& row = rows_[lag - firstLag_];
        std::vector<uint8_t>& shift = shifts_[lag - firstLag_];
        row.assign(m, -1.0f);
        shift.assign(m, 0);
        std::vector<double> sums(m + 1, 0.0);
        for (int k = 0; k < kChromaBins; ++k) {
            const std::vector<Chroma>& later = turned_[k];
            for (size_t j = 0; j < m; ++j) {
                const Chroma& a = (*chroma_)[j];
                const Chroma& b = later[j + lag];
                float dot = 0.0f;
                for (int p = 0; p < kChromaBins; ++p)
                    dot += a[p] * b[p];
                sums[j + 1] = sums[j] + dot;
            }
            const float penalty = k == 0 ? 0.0f : penalty_;
            for (size_t j = 0; j < m; ++j) {
                const size_t from = j >= half_ ? j - half_ : 0;
                const size_t to = std::min(m, j + half_ + 1);
                const float v = static_cast<float>((sums[to] - sums[from]) / (to - from)) - penalty;
                if (v > row[j]) {
                    row[j] = v;
                    shift[j] = static_cast<uint8_t>(k);
                }
            }
        }
    }

    size_t Size() const { return n_; }
    // The row of lag, or an empty one outside the plane.
    const std::vector<float>& Row(size_t lag) const {
        static const std::vector<float> none;
        return lag >= firstLag_ && lag < n_ ? rows_[lag - firstLag_] : none;
    }
    int Shift(size_t lag, size_t j) const { return shifts_[lag - firstLag_][j]; }

  private:
    size_t n_;
    size_t firstLag_;
    size_t half_ = 1;
    float penalty_ = 0.0f;
    const std::vector<Chroma>* chroma_ = nullptr;
    std::array<std::vector<Chroma>, kChromaBins> turned_;
    std::vector<std::vector<float>> rows_;
    std::vector<std::vector<uint8_t>> shifts_;
};

// What each unit has in common with the song in general, and how widely a pair's likeness
// spreads around that: a passage of one held chord is like much of its song, and only what
// stands out above that is a repeat.
struct Background {
    std::vector<float> usual;
    double spread = 1.0;

    Background(const LagPlane& plane, size_t minLag) {
        const size_t n = plane.Size();
        std::vector<double> sum(n, 0.0);
        std::vector<size_t> count(n, 0);
        for (size_t lag = minLag; lag < n; ++lag) {
            const std::vector<float>& row = plane.Row(lag);
            for (size_t j = 0; j < row.size(); ++j) {
                sum[j] += row[j];
                sum[j + lag] += row[j];
                ++count[j];
                ++count[j + lag];
            }
        }
        usual.assign(n, 0.0f);
        for (size_t u = 0; u < n; ++u)
            usual[u] = count[u] > 0 ? static_cast<float>(sum[u] / count[u]) : 0.0f;
        double square = 0.0;
        size_t cells = 0;
        for (size_t lag = minLag; lag < n; ++lag) {
            const std::vector<float>& row = plane.Row(lag);
            for (size_t j = 0; j < row.size(); ++j) {
                const double d = row[j] - 0.5 * (usual[j] + usual[j + lag]);
                square += d * d;
                ++cells;
            }
        }
        spread = std::sqrt(square / std::max<size_t>(1, cells)) + 1e-6;
    }
};

// The runs of one lag, allowed to wander by a unit of lag either way (a repeat a little slower
// or faster), with gaps of up to gap units closed, at least minLength long: added to found.
void Runs(const LagPlane& plane, const Background& background, const LineSettings& s, size_t lag,
          size_t minLength, size_t gap, std::vector<RepeatLine>& found) {
    auto on = [&](size_t l, long j) {
        const std::vector<float>& row = plane.Row(l);
        if (j < 0 || static_cast<size_t>(j) >= row.size()) return -1.0f;
        const float v = row[j];
        const double excess =
            (v - 0.5 * (background.usual[j] + background.usual[j + l])) / background.spread;
        return excess >= s.contrast && v >= s.minLikeness ? v : -1.0f;
    };
    const long m = static_cast<long>(plane.Size() - lag);
    long start = -1, lastOn = -1;
    double total = 0.0;
    auto close = [&]() {
        if (start >= 0 && static_cast<size_t>(lastOn - start + 1) >= minLength) {
            RepeatLine line;
            line.first = static_cast<size_t>(start) + lag;
            line.last = static_cast<size_t>(lastOn) + 1 + lag;
            line.lag = lag;
            line.shift = plane.Shift(lag, static_cast<size_t>((start + lastOn) / 2));
            line.strength = static_cast<float>(total / (lastOn - start + 1));
            found.push_back(line);
        }
        start = lastOn = -1;
        total = 0.0;
    };
    for (long j = 0; j < m; ++j) {
        const float v = std::max({on(lag, j), on(lag - 1, j + 1), on(lag + 1, j - 1)});
        if (v < 0.0f) {
            if (start >= 0 && j - lastOn > static_cast<long>(gap)) close();
            continue;
        }
        if (start < 0) start = j;
        // A gap closed counts at the likeness of its ends.
        total += v * (j - (lastOn < 0 ? j - 1 : lastOn));
        lastOn = j;
    }
    close();
}

// The same line found at neighbouring lags: the strongest stays.
std::vector<RepeatLine> KeepStrongest(std::vector<RepeatLine> found) {
    std::sort(found.begin(), found.end(), [](const RepeatLine& a, const RepeatLine& b) {
        return a.strength * (a.last - a.first) > b.strength * (b.last - b.first);
    });
    std::vector<RepeatLine> lines;
    for (const RepeatLine& line : found) {
        bool same = false;
        for (const RepeatLine& kept : lines) {
            const size_t lagApart = line.lag > kept.lag ? line.lag - kept.lag : kept.lag - line.lag;
            if (lagApart > 3) continue;
            const size_t from = std::max(line.first, kept.first);
            const size_t to = std::min(line.last, kept.last);
            const size_t shorter = std::min(line.last - line.first, kept.last - kept.first);
            if (to > from && 2 * (to - from) >= shorter) {
                same = true;
                break;
            }
        }
        if (!same) lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::vector<RepeatLine> FindRepeatLines(const std::vector<Chroma>& chroma, const LineSettings& s,
                                        const std::atomic<bool>* stop) {
    const size_t n = chroma.size();
    const size_t minLag = std::max<size_t>(2, Units(s.minLagSeconds, s.unitSeconds));
    const size_t minLength = Units(s.minLineSeconds, s.unitSeconds);
    const size_t gap = Units(s.gapSeconds, s.unitSeconds);
    if (n < minLag + minLength + 1) return {};
    LagPlane plane(chroma, s, minLag - 1);
    for (size_t lag = minLag - 1; lag < n; ++lag) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return {};
        plane.Fill(lag);
    }
    const Background background(plane, minLag);
    std::vector<RepeatLine> found;
    for (size_t lag = minLag; lag + minLength < n; ++lag)
        Runs(plane, background, s, lag, minLength, gap, found);
    return KeepStrongest(std::move(found));
}

}  // namespace chime
