#include "chorus.h"

#include <algorithm>
#include <cmath>

namespace chime {

namespace {

// A hearing may overlap the seed or another hearing by this share of its length at most.
constexpr double kMaxOverlap = 0.3;
// A line this many units of lag from the distance of two hearings still joins them.
constexpr size_t kLagSlack = 2;
// Within this of the loudest hearing, a hearing is at full strength.
constexpr double kFullStrengthDb = 1.5;
// Moving a family's hearings later: a dB louder is worth this much more likeness (0..1), and
// each unit moved costs this much, so that among places alike and as loud the nearest stays.
constexpr double kAlignPerDb = 0.1;
constexpr double kAlignPerUnit = 0.001;

size_t Overlap(size_t a0, size_t a1, size_t b0, size_t b1) {
    const size_t from = std::max(a0, b0), to = std::min(a1, b1);
    return to > from ? to - from : 0;
}

// True when a line joins the passages of length units from a and from b (either first).
bool Joined(const std::vector<RepeatLine>& lines, size_t a, size_t b, size_t length,
            double minCoverage) {
    const size_t earlier = std::min(a, b), later = std::max(a, b);
    for (const RepeatLine& line : lines) {
        const size_t apart = later - earlier;
        if (line.lag + kLagSlack < apart || apart + kLagSlack < line.lag) continue;
        if (Overlap(later, later + length, line.first, line.last) >= minCoverage * length)
            return true;
    }
    return false;
}

// The hearings joined to units [first, last) by a line, best covered first.
std::vector<Hearing> Partners(const std::vector<RepeatLine>& lines, size_t n, size_t first,
                              size_t last, double minCoverage) {
    const size_t length = last - first;
    std::vector<Hearing> partners;
    auto add = [&](long at, double coverage, int shift) {
        if (at < 0 || static_cast<size_t>(at) + length > n) return;
        const size_t from = static_cast<size_t>(at);
        partners.push_back({from, from + length, -120.0, coverage, shift});
    };
    for (const RepeatLine& line : lines) {
        // The seed as the later hearing: the partner is the earlier, a shift lower.
        const double later = double(Overlap(first, last, line.first, line.last)) / length;
        if (later >= minCoverage)
            add(static_cast<long>(first) - static_cast<long>(line.lag), later,
                (kChromaBins - line.shift) % kChromaBins);
        const double earlier =
            double(Overlap(first, last, line.EarlierFirst(), line.EarlierLast())) / length;
        if (earlier >= minCoverage) add(static_cast<long>(first + line.lag), earlier, line.shift);
    }
    std::stable_sort(partners.begin(), partners.end(),
                     [](const Hearing& a, const Hearing& b) { return a.coverage > b.coverage; });
    std::vector<Hearing> kept;
    auto clashes = [length](const Hearing& a, size_t b0, size_t b1) {
        return Overlap(a.first, a.last, b0, b1) > kMaxOverlap * length;
    };
    for (const Hearing& p : partners) {
        if (clashes(p, first, last)) continue;
        bool clash = false;
        for (const Hearing& k : kept)
            clash = clash || clashes(p, k.first, k.last);
        if (!clash) kept.push_back(p);
    }
    // The hearings of one passage are alike among themselves too: one joined to the seed by a
    // line but to fewer than half of the others is a likeness of the seed alone (a verse
    // sharing a chorus's chords), and leaves the family, the least joined first.
    while (kept.size() >= 3) {
        size_t worst = 0, worstLinks = kept.size();
        for (size_t i = 0; i < kept.size(); ++i) {
            size_t links = 0;
            for (size_t j = 0; j < kept.size(); ++j)
                links += j != i && Joined(lines, kept[i].first, kept[j].first, length, minCoverage);
            if (links < worstLinks) {
                worst = i;
                worstLinks = links;
            }
        }
        if (2 * worstLinks >= kept.size() - 1) break;
        kept.erase(kept.begin() + static_cast<long>(worst));
    }
    return kept;
}

// How alike units [a, a + length) are to [b, b + length) heard shift semitones up, unit by
// unit, each allowed a unit of drift either way.
double Likeness(const SongUnits& song, size_t a, size_t b, size_t length, int shift) {
    const size_t n = song.units.size();
    double sum = 0.0;
    for (size_t u = 0; u < length && a + u < n; ++u) {
        const Chroma& x = song.units[a + u].chroma;
        float best = -1.0f;
        for (long d = -1; d <= 1; ++d) {
            const long v = static_cast<long>(b + u) + d;
            if (v < 0 || static_cast<size_t>(v) >= n) continue;
            const Chroma& y = song.units[v].chroma;
            float dot = 0.0f;
            for (int p = 0; p < kChromaBins; ++p)
                dot += x[p] * y[(p + shift) % kChromaBins];
            best = std::max(best, dot);
        }
        sum += best;
    }
    return sum / std::max<size_t>(1, length);
}

}  // namespace

void AlignStart(const SongUnits& song, Family& family) {
    if (family.hearings.size() < 2) return;
    const size_t n = song.units.size();
    const size_t length = family.hearings.front().last - family.hearings.front().first;
    // A length at most, and every hearing still inside the song.
    long highest = static_cast<long>(length);
    for (const Hearing& h : family.hearings)
        highest = std::min(highest, static_cast<long>(n - h.last));
    const Hearing& seed = family.hearings[family.seed];
    auto alike = [&](long move, size_t units) {
        double sum = 0.0;
        for (size_t i = 0; i < family.hearings.size(); ++i) {
            if (i == family.seed) continue;
            const Hearing& h = family.hearings[i];
            sum += Likeness(song, seed.first + move, h.first + move, units, h.shift);
        }
        return sum / (family.hearings.size() - 1);
    };
    // The loudness of all the hearings' units [first + move, first + move + units) together.
    auto loudness = [&](long move, size_t units) {
        double power = 0.0;
        for (const Hearing& h : family.hearings)
            power += std::pow(10.0, song.LoudnessDb(h.first + move, h.first + move + units) / 10.0);
        return 10.0 * std::log10(power / family.hearings.size() + 1e-12);
    };
    // Later, to where the hearings are most alike and loudest: a seed that began in what led
    // into the passage (a verse's end before one chorus, a bridge's before another).
    long chosen = 0;
    double best = -1e9;
    for (long move = 0; move <= highest; ++move) {
        const double value =
            alike(move, length) + kAlignPerDb * loudness(move, length) - kAlignPerUnit * move;
        if (value > best) {
            best = value;
            chosen = move;
        }
    }
    for (Hearing& h : family.hearings) {
        h.first += chosen;
        h.last += chosen;
        h.loudnessDb = song.LoudnessDb(h.first, h.last);
    }
}

const Hearing& Family::FirstFull() const {
    double loudest = -1e9;
    for (const Hearing& h : hearings)
        loudest = std::max(loudest, h.loudnessDb);
    for (const Hearing& h : hearings)
        if (h.loudnessDb >= loudest - kFullStrengthDb) return h;
    return hearings.front();
}

std::vector<Family> RankFamilies(const SongUnits& song, const std::vector<RepeatLine>& lines,
                                 const std::vector<size_t>& starts, size_t length,
                                 const ChorusWeights& w) {
    const size_t n = song.units.size();
    std::vector<Family> families;
    if (n == 0 || length == 0) return families;
    length = std::min(length, n);
    // The song's body: between the intro's and the outro's share of its sounding part.
    size_t firstActive = 0, lastActive = n;
    while (firstActive < n && !song.units[firstActive].active)
        ++firstActive;
    while (lastActive > firstActive && !song.units[lastActive - 1].active)
        --lastActive;
    const double sounding = static_cast<double>(lastActive - firstActive);
    const double bodyFrom = firstActive + w.edgeShare * sounding;
    const double bodyTo = lastActive - w.edgeShare * sounding;

    std::vector<size_t> seeds = starts;
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    for (const size_t start : seeds) {
        if (start + length > n) continue;
        size_t active = 0;
        for (size_t u = start; u < start + length; ++u)
            active += song.units[u].active;
        if (2 * active < length) continue;
        std::vector<Hearing> hearings = Partners(lines, n, start, start + length, w.minCoverage);
        if (hearings.empty()) continue;  // heard once: no part that comes back
        hearings.push_back({start, start + length, -120.0, 1.0, 0});
        std::sort(hearings.begin(), hearings.end(),
                  [](const Hearing& a, const Hearing& b) { return a.first < b.first; });
        Family f;
        std::vector<double> levels;
        for (Hearing& h : hearings) {
            h.loudnessDb = song.LoudnessDb(h.first, h.last);
            levels.push_back(h.loudnessDb);
        }
        // The passage as loud and as busy as it is at full strength: a thinner first hearing
        // does not make a chorus quiet.
        const double loudest = *std::max_element(levels.begin(), levels.end());
        double power = 0.0, flux = 0.0, coverage = 0.0, body = 0.0, full = 0.0;
        for (size_t i = 0; i < hearings.size(); ++i) {
            Hearing& h = hearings[i];
            if (h.first == start) f.seed = i;
            if (h.loudnessDb >= loudest - 2.0 * kFullStrengthDb) {
                power += std::pow(10.0, h.loudnessDb / 10.0);
                flux += song.Flux(h.first, h.last);
                ++full;
            }
            coverage += h.coverage;
            const double middle = 0.5 * (h.first + h.last);
            body += middle >= bodyFrom && middle <= bodyTo;
        }
        const double count = static_cast<double>(hearings.size());
        f.hearings = std::move(hearings);
        f.loudnessDb = 10.0 * std::log10(power / full + 1e-12);
        f.relativeDb = f.loudnessDb - song.songDb;
        f.relativeFlux = song.songFlux > 0.0 ? flux / full / song.songFlux - 1.0 : 0.0;
        f.bodyShare = body / count;
        f.score = w.twice + w.perDoubling * std::log2(std::min(count, 8.0) / 2.0) +
                  w.perDb * std::clamp(f.relativeDb, -6.0, 6.0) +
                  w.perFlux * std::clamp(f.relativeFlux, -1.0, 1.0) -
                  w.edgePenalty * std::max(0.0, 1.0 - 2.0 * f.bodyShare) +
                  w.perCoverage * coverage / count;
        families.push_back(std::move(f));
    }
    std::stable_sort(families.begin(), families.end(),
                     [](const Family& a, const Family& b) { return a.score > b.score; });
    // A seed inside a hearing of a better family is that family found again.
    std::vector<Family> distinct;
    for (Family& f : families) {
        const Hearing& seed = f.hearings[f.seed];
        bool again = false;
        for (const Family& better : distinct)
            for (const Hearing& h : better.hearings)
                again = again || 2 * Overlap(seed.first, seed.last, h.first, h.last) > length;
        if (!again) distinct.push_back(std::move(f));
    }
    return distinct;
}

}  // namespace chime
