#include "sections.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace chime {

namespace {

// At most this many segments, so that the similarity of an hour's song stays within 9 MiB.
constexpr size_t kMaxSegments = 1500;
constexpr double kSegmentSeconds = 0.37;
constexpr double kKernelSeconds = 6.0;  // each side of a change in the novelty kernel
constexpr double kMinSectionSeconds = 10.0;
// Quieter than the song's loudest by more than this, a stretch is an intro's or a pause's.
constexpr double kActiveRangeDb = 30.0;
constexpr double kSilenceDb = -65.0;
constexpr double kSameSection = 0.86;

double Db(double power) {
    return 10.0 * std::log10(power + 1e-12);
}

std::vector<Segment> Segments(const SongFeatures& song, size_t group) {
    std::vector<Segment> segments;
    for (size_t at = 0; at < song.frames.size(); at += group) {
        const size_t end = std::min(at + group, song.frames.size());
        Segment s;
        for (size_t f = at; f < end; ++f) {
            const FeatureFrame& frame = song.frames[f];
            for (int c = 0; c < kChromaBins; ++c)
                s.chroma[c] += frame.chroma[c];
            for (int c = 0; c < kTimbreCoefficients; ++c)
                s.timbre[c] += frame.timbre[c] / (end - at);
            s.power += std::pow(10.0, frame.loudnessDb / 10.0) / (end - at);
        }
        segments.push_back(s);
    }
    return segments;
}

// Unit-length pitch classes, timbre standardised over the active segments.
void Normalise(std::vector<Segment>& segments) {
    std::array<double, kTimbreCoefficients> mean{}, square{};
    int n = 0;
    for (Segment& s : segments) {
        double norm = 0.0;
        for (float v : s.chroma)
            norm += double(v) * v;
        if (norm > 0.0)
            for (float& v : s.chroma)
                v = static_cast<float>(v / std::sqrt(norm));
        if (!s.active) continue;
        ++n;
        for (int c = 0; c < kTimbreCoefficients; ++c) {
            mean[c] += s.timbre[c];
            square[c] += double(s.timbre[c]) * s.timbre[c];
        }
    }
    for (int c = 0; c < kTimbreCoefficients && n > 0; ++c) {
        mean[c] /= n;
        const double sd = std::sqrt(std::max(1e-9, square[c] / n - mean[c] * mean[c]));
        for (Segment& s : segments)
            s.timbre[c] = static_cast<float>((s.timbre[c] - mean[c]) / sd);
    }
}

// Half harmony, half timbre, in 0..1; silence is like nothing.
float Similarity(const Segment& a, const Segment& b) {
    if (!a.active || !b.active) return 0.0f;
    double chroma = 0.0, dot = 0.0, na = 0.0, nb = 0.0;
    for (int c = 0; c < kChromaBins; ++c)
        chroma += double(a.chroma[c]) * b.chroma[c];
    for (int c = 0; c < kTimbreCoefficients; ++c) {
        dot += double(a.timbre[c]) * b.timbre[c];
        na += double(a.timbre[c]) * a.timbre[c];
        nb += double(b.timbre[c]) * b.timbre[c];
    }
    const double timbre = na > 0.0 && nb > 0.0 ? 0.5 + 0.5 * dot / std::sqrt(na * nb) : 0.5;
    return static_cast<float>(0.5 * chroma + 0.5 * timbre);
}

// How much the song changes at each segment: the past few seconds against the next few.
std::vector<double> Novelty(const std::vector<Segment>& segments, int half) {
    const long n = static_cast<long>(segments.size());
    std::vector<double> novelty(n, 0.0);
    for (long t = 0; t < n; ++t) {
        double sum = 0.0;
        for (int a = -half; a < half; ++a) {
            for (int b = -half; b < half; ++b) {
                const long i = t + a, j = t + b;
                if (i < 0 || j < 0 || i >= n || j >= n) continue;
                const double taper =
                    std::exp(-0.5 * (double(a + 0.5) * (a + 0.5) + double(b + 0.5) * (b + 0.5)) /
                             (0.25 * half * half));
                const bool sameSide = (a < 0) == (b < 0);
                sum += (sameSide ? taper : -taper) * Similarity(segments[i], segments[j]);
            }
        }
        novelty[t] = sum;
    }
    return novelty;
}

// Section starts: the strongest changes at least minGap apart, and every edge of silence.
std::vector<size_t> Boundaries(const std::vector<Segment>& segments, int half, size_t minGap) {
    const std::vector<double> novelty = Novelty(segments, half);
    const size_t n = segments.size();
    double mean = 0.0, square = 0.0;
    for (double v : novelty) {
        mean += v / n;
        square += v * v / n;
    }
    const double floor = mean + 1.0 * std::sqrt(std::max(0.0, square - mean * mean));
    std::vector<size_t> starts{0};
    for (size_t t = 1; t < n; ++t) {
        if (segments[t].active != segments[t - 1].active) {
            starts.push_back(t);
            continue;
        }
        if (novelty[t] < floor) continue;
        const size_t from = t > minGap ? t - minGap : 0, to = std::min(n, t + minGap + 1);
        bool peak = true;
        for (size_t u = from; u < to && peak; ++u)
            peak = novelty[u] < novelty[t] || (novelty[u] == novelty[t] && u >= t);
        if (peak) starts.push_back(t);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

Segment Mean(const std::vector<Segment>& segments, const Section& s) {
    Segment mean;
    mean.active = true;
    for (size_t i = s.first; i < s.last; ++i) {
        for (int c = 0; c < kChromaBins; ++c)
            mean.chroma[c] += segments[i].chroma[c];
        for (int c = 0; c < kTimbreCoefficients; ++c)
            mean.timbre[c] += segments[i].timbre[c];
    }
    double norm = 0.0;
    for (float v : mean.chroma)
        norm += double(v) * v;
    if (norm > 0.0)
        for (float& v : mean.chroma)
            v = static_cast<float>(v / std::sqrt(norm));
    return mean;
}

// Sections that sound alike, as a chain of likeness, share a label.
void Label(SongSections& song) {
    std::vector<Segment> means;
    for (const Section& s : song.sections)
        means.push_back(Mean(song.segments, s));
    std::vector<int> root(song.sections.size());
    std::iota(root.begin(), root.end(), 0);
    auto find = [&root](int i) {
        while (root[i] != i)
            i = root[i] = root[root[i]];
        return i;
    };
    for (size_t a = 0; a < means.size(); ++a)
        for (size_t b = a + 1; b < means.size(); ++b)
            if (Similarity(means[a], means[b]) >= kSameSection)
                root[find(static_cast<int>(b))] = find(static_cast<int>(a));
    // Neighbours alike are one section: a chorus sung twice in a row comes back once.
    std::vector<Section> merged;
    std::vector<int> roots;
    for (size_t i = 0; i < song.sections.size(); ++i) {
        const int r = find(static_cast<int>(i));
        const Section& s = song.sections[i];
        if (!merged.empty() && roots.back() == r && merged.back().last == s.first) {
            Section& m = merged.back();
            const double p = std::pow(10.0, m.loudnessDb / 10.0) * (m.last - m.first) +
                             std::pow(10.0, s.loudnessDb / 10.0) * (s.last - s.first);
            m.last = s.last;
            m.loudnessDb = Db(p / (m.last - m.first));
            continue;
        }
        merged.push_back(s);
        roots.push_back(r);
    }
    song.sections = merged;
    // Indexed by the roots, which count the sections as they were before merging.
    std::vector<int> labelOf(root.size(), -1);
    std::vector<double> power;
    for (size_t i = 0; i < song.sections.size(); ++i) {
        const int r = roots[i];
        if (labelOf[r] < 0) {
            labelOf[r] = static_cast<int>(song.labels.size());
            song.labels.push_back({});
            power.push_back(0.0);
        }
        Section& s = song.sections[i];
        s.label = labelOf[r];
        song.labels[s.label].count++;
        power[s.label] += std::pow(10.0, s.loudnessDb / 10.0) / 1.0;
    }
    for (size_t l = 0; l < song.labels.size(); ++l) {
        song.labels[l].loudnessDb = Db(power[l] / song.labels[l].count);
        song.labelOrder.push_back(static_cast<int>(l));
    }
    std::sort(song.labelOrder.begin(), song.labelOrder.end(), [&song](int a, int b) {
        const SectionLabel& x = song.labels[a];
        const SectionLabel& y = song.labels[b];
        return x.count != y.count ? x.count > y.count : x.loudnessDb > y.loudnessDb;
    });
}

}  // namespace

std::vector<RepeatMatch> SongSections::Repeats(size_t first, size_t length) const {
    const size_t n = segments.size();
    std::vector<RepeatMatch> found;
    length = std::max<size_t>(1, length);
    if (first + length > n) return found;
    // How alike the stretch is to the stretch of its length at each place of the song.
    const size_t places = n - length + 1;
    std::vector<double> profile(places, 0.0);
    for (size_t j = 0; j < places; ++j) {
        double sum = 0.0;
        for (size_t k = 0; k < length; ++k)
            sum += Similarity(segments[first + k], segments[j + k]);
        profile[j] = sum / length;
    }
    // Its peaks, each against the lowest point within a length either side of it (a side cut
    // short by the song's edge does not count, unless both are).
    std::vector<RepeatMatch> peaks;
    for (size_t j = 0; j < places; ++j) {
        if ((j > 0 && profile[j - 1] > profile[j]) ||
            (j + 1 < places && profile[j + 1] >= profile[j]))
            continue;
        const size_t from = j >= length ? j - length : 0, to = std::min(places, j + length + 1);
        const double left = *std::min_element(profile.begin() + from, profile.begin() + j + 1);
        const double right = *std::min_element(profile.begin() + j, profile.begin() + to);
        const bool leftCounts = j - from >= length / 2, rightCounts = to - j > length / 2;
        // Against the lower side: a return that runs on (a chorus sung twice, a long one) is
        // as alike as its neighbour on one side and stands out on the other.
        double base = std::min(left, right);
        if (leftCounts != rightCounts) base = leftCounts ? left : right;
        peaks.push_back({j, profile[j], profile[j] - base});
    }
    std::sort(peaks.begin(), peaks.end(),
              [](const RepeatMatch& a, const RepeatMatch& b) { return a.likeness > b.likeness; });
    // Hearings of the stretch overlap by a tenth of it at most: a peak nearer to a better one
    // is that one's shoulder.
    const size_t apart = std::max<size_t>(1, length * 9 / 10);
    for (const RepeatMatch& p : peaks) {
        bool near = false;
        for (const RepeatMatch& f : found)
            near = near || (p.first > f.first ? p.first - f.first : f.first - p.first) < apart;
        if (!near) found.push_back(p);
    }
    std::sort(found.begin(), found.end(),
              [](const RepeatMatch& a, const RepeatMatch& b) { return a.first < b.first; });
    return found;
}

std::vector<Section> SongSections::OccurrencesByStrength(int label, double minSegments) const {
    std::vector<Section> found;
    for (const Section& s : sections)
        if (s.label == label) found.push_back(s);
    std::stable_sort(found.begin(), found.end(), [minSegments](const Section& a, const Section& b) {
        const bool longA = (a.last - a.first) >= 0.8 * minSegments;
        const bool longB = (b.last - b.first) >= 0.8 * minSegments;
        return longA != longB ? longA : a.loudnessDb > b.loudnessDb;
    });
    return found;
}

SongSections FindSections(const SongFeatures& song) {
    SongSections result;
    if (song.frames.empty() || song.frameSeconds <= 0.0) return result;
    size_t group =
        std::max<size_t>(1, static_cast<size_t>(std::lround(kSegmentSeconds / song.frameSeconds)));
    group = std::max(group, (song.frames.size() + kMaxSegments - 1) / kMaxSegments);
    result.segmentSeconds = group * song.frameSeconds;
    result.segments = Segments(song, group);
    double loudest = 0.0;
    for (const Segment& s : result.segments)
        loudest = std::max(loudest, s.power);
    result.silent = Db(loudest) < kSilenceDb;
    if (result.silent) return result;
    for (Segment& s : result.segments)
        s.active = Db(s.power) >= std::max(kSilenceDb, Db(loudest) - kActiveRangeDb);
    Normalise(result.segments);

    const int half =
        std::max(2, static_cast<int>(std::lround(kKernelSeconds / result.segmentSeconds)));
    const size_t minGap =
        std::max<size_t>(2, std::lround(kMinSectionSeconds / result.segmentSeconds));
    std::vector<size_t> starts = Boundaries(result.segments, half, minGap);
    starts.push_back(result.segments.size());
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        Section s{starts[k], starts[k + 1], 0, -120.0};
        double power = 0.0;
        size_t active = 0;
        for (size_t i = s.first; i < s.last; ++i) {
            power += result.segments[i].power;
            active += result.segments[i].active ? 1 : 0;
        }
        if (active * 2 < s.last - s.first) continue;
        s.loudnessDb = Db(power / (s.last - s.first));
        result.sections.push_back(s);
    }
    Label(result);
    return result;
}

}  // namespace chime
