#include "beats.h"

#include <aubio/aubio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

namespace chime {

namespace {

// The tracker's window and step in samples of the reduced copy (about 46 ms and 12 ms). A
// larger step makes it lock on half the tempo of quick songs.
constexpr int kTrackerWindow = 128;
constexpr int kTrackerStep = 32;
// The tracker judges the tempo over about 6 s: the beats before it has heard that much are
// left out.
constexpr double kSettleSeconds = 6.0;
// Below this confidence aubio has found no steady tempo (noise, a drone, free time).
constexpr double kTrustedConfidence = 0.25;
// The share of beat-to-beat gaps within a tenth of the usual gap for the beats to be steady.
constexpr double kSteadyShare = 0.8;

struct TempoDeleter {
    void operator()(aubio_tempo_t* t) const { del_aubio_tempo(t); }
    void operator()(fvec_t* v) const { del_fvec(v); }
};

// The mean pitch classes of the feature frames that lie wholly within song frames [from, to).
std::array<float, kChromaBins> MeanChroma(const SongFeatures& song, int64_t from, int64_t to) {
    std::array<float, kChromaBins> mean{};
    const double hop = song.frameSeconds * song.rate;
    // Frame f holds the song's frames [f * hop, (f + 1) * hop).
    const size_t first = static_cast<size_t>(std::ceil(from / hop));
    const size_t last = std::min(song.frames.size(), static_cast<size_t>(to / hop));
    for (size_t f = first; f < last; ++f)
        for (int c = 0; c < kChromaBins; ++c)
            mean[c] += song.frames[f].chroma[c];
    float norm = 0.0f;
    for (float v : mean)
        norm += v * v;
    if (norm > 0.0f)
        for (float& v : mean)
            v /= std::sqrt(norm);
    return mean;
}

// A new bar tends to bring a new chord and the strongest attack: the phase of four whose beats
// change the harmony most from the beat before to the beat after, and rise most in energy.
int DownbeatPhase(const SongFeatures& song, const std::vector<int64_t>& beats,
                  const std::vector<int64_t>& number, size_t first, size_t last) {
    const double hop = song.frameSeconds * song.rate;
    std::array<double, 4> change{};
    for (size_t i = std::max<size_t>(first, 1); i + 1 < last; ++i) {
        const auto before = MeanChroma(song, beats[i - 1], beats[i]);
        const auto after = MeanChroma(song, beats[i], beats[i + 1]);
        double d = 0.0;
        for (int c = 0; c < kChromaBins; ++c)
            d += std::abs(after[c] - before[c]);
        const size_t f = static_cast<size_t>(beats[i] / hop);
        const double flux = f + 1 < song.frames.size()
                                ? std::max(song.frames[f].flux, song.frames[f + 1].flux)
                                : 0.0;
        change[number[i] % 4] += d + 0.05 * flux;
    }
    return static_cast<int>(std::max_element(change.begin(), change.end()) - change.begin());
}

}  // namespace

BeatRun TrackBeats(const SongFeatures& song, int64_t from, int64_t to) {
    BeatRun run;
    const ReducedSong& reduced = song.reduced;
    const int64_t group = reduced.groupFrames;
    if (group <= 0 || reduced.rate <= 0) return run;
    const int64_t first = std::max<int64_t>(0, from / group);
    const int64_t last =
        std::min<int64_t>(static_cast<int64_t>(reduced.samples.size()), (to + group - 1) / group);
    run.from = first * group;
    run.to = last * group;
    if (last - first < kTrackerWindow) return run;

    std::unique_ptr<aubio_tempo_t, TempoDeleter> tempo(
        new_aubio_tempo("default", kTrackerWindow, kTrackerStep, reduced.rate));
    std::unique_ptr<fvec_t, TempoDeleter> in(new_fvec(kTrackerStep));
    std::unique_ptr<fvec_t, TempoDeleter> out(new_fvec(1));
    if (!tempo || !in || !out) return run;
    const int64_t settled = run.from + static_cast<int64_t>(kSettleSeconds * song.rate);
    for (int64_t at = first; at + kTrackerStep <= last; at += kTrackerStep) {
        for (int i = 0; i < kTrackerStep; ++i)
            in->data[i] = reduced.samples[at + i] * (1.0f / 32768.0f);
        aubio_tempo_do(tempo.get(), in.get(), out.get());
        if (out->data[0] == 0.0f) continue;
        const int64_t beat = (first + aubio_tempo_get_last(tempo.get())) * group;
        if (beat < settled || beat >= run.to) continue;
        if (!run.beats.empty() && beat <= run.beats.back()) continue;
        run.beats.push_back(beat);
        run.confidence.push_back(aubio_tempo_get_confidence(tempo.get()));
    }
    return run;
}

BeatGrid JudgeBeats(const SongFeatures& song, const BeatRun& run, int64_t from, int64_t to) {
    BeatGrid grid;
    const size_t first =
        std::lower_bound(run.beats.begin(), run.beats.end(), from) - run.beats.begin();
    const size_t last =
        std::lower_bound(run.beats.begin(), run.beats.end(), to) - run.beats.begin();
    if (last < first + 8) return grid;
    std::vector<int64_t> gaps;
    for (size_t i = first + 1; i < last; ++i)
        gaps.push_back(run.beats[i] - run.beats[i - 1]);
    std::vector<int64_t> sorted = gaps;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    grid.beatFrames = static_cast<double>(sorted[sorted.size() / 2]);
    size_t steady = 0;
    for (int64_t g : gaps)
        steady += std::abs(g - grid.beatFrames) <= 0.1 * grid.beatFrames;
    std::vector<float> sure(run.confidence.begin() + first, run.confidence.begin() + last);
    std::nth_element(sure.begin(), sure.begin() + sure.size() / 2, sure.end());
    const double confidence = sure[sure.size() / 2];
    grid.trusted = confidence >= kTrustedConfidence &&
                   static_cast<double>(steady) >= kSteadyShare * static_cast<double>(gaps.size());
    grid.number.assign(run.beats.size(), -1);
    grid.number[first] = 0;
    for (size_t i = first + 1; i < last; ++i) {
        const double beats = (run.beats[i] - run.beats[i - 1]) / grid.beatFrames;
        grid.number[i] = grid.number[i - 1] + std::max<int64_t>(1, std::llround(beats));
    }
    grid.downbeatPhase = DownbeatPhase(song, run.beats, grid.number, first, last);
    return grid;
}

int64_t NearestRisingCrossing(const SongFeatures& song, int64_t frame, int64_t radius) {
    const ReducedSong& reduced = song.reduced;
    const int64_t group = reduced.groupFrames;
    if (group <= 0) return frame;
    const int64_t groups = static_cast<int64_t>(reduced.rising.size());
    const int64_t firstGroup = std::max<int64_t>(0, (frame - radius) / group);
    const int64_t lastGroup = std::min(groups - 1, (frame + radius) / group);
    int64_t best = frame;
    int64_t bestDistance = radius + 1;
    for (int64_t g = firstGroup; g <= lastGroup; ++g) {
        if (reduced.rising[g] == ReducedSong::kNoCrossing) continue;
        const int64_t at = g * group + reduced.rising[g];
        const int64_t distance = std::abs(at - frame);
        if (distance < bestDistance) {
            best = at;
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace chime
