#include "song_features.h"

#include <aubio/aubio.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <deque>

namespace chime {

namespace {

// The features are taken from the song reduced to about 11 kHz: pitch and timbre need no
// more, and the transforms and the beat tracker then cost a quarter of what they would.
constexpr double kReducedRate = 11025.0;
constexpr int kWindow = 2048;  // about 186 ms at the reduced rate
constexpr int kHop = 1024;     // about 93 ms: one feature frame
constexpr int kBeatWindow = 512;
constexpr int kBeatHop = 128;  // about 12 ms: the beat tracker's resolution
constexpr int kMelBands = 24;
// Full-rate mono samples kept to find the zero crossing at a beat the tracker reports late.
constexpr int64_t kRingFrames = 1 << 16;
constexpr double kCrossingSeconds = 0.005;

}  // namespace

struct FeatureSink::Work {
    int decimation = 1;
    double reducedRate = kReducedRate;
    // Reduction: the sum of the mono frames of the current group.
    double groupSum = 0.0;
    int groupCount = 0;
    // The last kWindow reduced samples, oldest at windowAt, and how many arrived since the
    // last frame.
    std::vector<float> window = std::vector<float>(kWindow, 0.0f);
    int windowAt = 0;
    int sinceFrame = 0;
    std::vector<float> hann = std::vector<float>(kWindow);
    float* fftIn = nullptr;
    fftwf_complex* fftOut = nullptr;
    fftwf_plan plan = nullptr;
    std::vector<int> chromaBin;  // pitch class of each spectral bin, -1 when unused
    std::vector<std::vector<std::pair<int, float>>> melWeights;  // per band: bin and weight
    std::vector<float> lastBands = std::vector<float>(kMelBands, 0.0f);
    bool haveLastBands = false;
    // The beat tracker and its input block.
    aubio_tempo_t* tempo = nullptr;
    fvec_t* beatIn = nullptr;
    fvec_t* beatOut = nullptr;
    int beatFill = 0;
    // Full-rate mono for the zero crossings.
    std::vector<int32_t> ring = std::vector<int32_t>(kRingFrames, 0);
    int64_t consumed = 0;  // full-rate frames so far
    std::deque<int64_t> pendingBeats;

    ~Work() {
        if (plan) fftwf_destroy_plan(plan);
        if (fftIn) fftwf_free(fftIn);
        if (fftOut) fftwf_free(fftOut);
        if (tempo) del_aubio_tempo(tempo);
        if (beatIn) del_fvec(beatIn);
        if (beatOut) del_fvec(beatOut);
    }

    void Prepare(int rate) {
        decimation = std::max(1, static_cast<int>(std::lround(rate / kReducedRate)));
        reducedRate = static_cast<double>(rate) / decimation;
        for (int i = 0; i < kWindow; ++i)
            hann[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kWindow));
        fftIn = fftwf_alloc_real(kWindow);
        fftOut = fftwf_alloc_complex(kWindow / 2 + 1);
        plan = fftwf_plan_dft_r2c_1d(kWindow, fftIn, fftOut, FFTW_ESTIMATE);
        const int bins = kWindow / 2 + 1;
        const double binHz = reducedRate / kWindow;
        chromaBin.assign(bins, -1);
        for (int k = 1; k < bins; ++k) {
            const double hz = k * binHz;
            if (hz < 55.0 || hz > 2000.0) continue;
            const long note = std::lround(12.0 * std::log2(hz / 440.0)) + 9;  // 0 is C
            chromaBin[k] = static_cast<int>(((note % 12) + 12) % 12);
        }
        auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
        auto hzOf = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
        const double low = mel(60.0);
        const double high = mel(std::min(5000.0, reducedRate / 2.0));
        melWeights.assign(kMelBands, {});
        for (int b = 0; b < kMelBands; ++b) {
            const double f0 = hzOf(low + (high - low) * b / (kMelBands + 1));
            const double f1 = hzOf(low + (high - low) * (b + 1) / (kMelBands + 1));
            const double f2 = hzOf(low + (high - low) * (b + 2) / (kMelBands + 1));
            for (int k = 1; k < bins; ++k) {
                const double hz = k * binHz;
                double w = 0.0;
                if (hz > f0 && hz <= f1) w = (hz - f0) / (f1 - f0);
                if (hz > f1 && hz < f2) w = (f2 - hz) / (f2 - f1);
                if (w > 0.0) melWeights[b].push_back({k, static_cast<float>(w)});
            }
        }
        tempo = new_aubio_tempo("default", kBeatWindow, kBeatHop,
                                static_cast<uint_t>(std::lround(reducedRate)));
        beatIn = new_fvec(kBeatHop);
        beatOut = new_fvec(1);
    }
};

FeatureSink::FeatureSink() = default;
FeatureSink::~FeatureSink() = default;

void FeatureSink::Begin(int rate, int channels, int64_t totalFrames) {
    ready_.store(false, std::memory_order_release);
    features_ = SongFeatures{};
    features_.rate = rate;
    features_.channels = channels;
    work_ = std::make_unique<Work>();
    if (rate <= 0 || channels <= 0) return;
    work_->Prepare(rate);
    features_.frameSeconds = kHop / work_->reducedRate;
    // An hour at most is reserved ahead; a longer song grows the vector as it goes.
    const double seconds = totalFrames > 0 ? static_cast<double>(totalFrames) / rate : 0.0;
    features_.frames.reserve(
        static_cast<size_t>(std::min(seconds, 3600.0) / features_.frameSeconds) + 2);
}

void FeatureSink::Consume(const int16_t* samples, int64_t frames) {
    if (!work_ || !work_->tempo || frames <= 0) return;
    Work& w = *work_;
    const int channels = features_.channels;
    for (int64_t f = 0; f < frames; ++f) {
        int32_t sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += samples[f * channels + c];
        w.ring[w.consumed & (kRingFrames - 1)] = sum;
        ++w.consumed;
        w.groupSum += sum;
        if (++w.groupCount == w.decimation) {
            FeedReduced(static_cast<float>(w.groupSum / (w.decimation * channels * 32768.0)));
            w.groupSum = 0.0;
            w.groupCount = 0;
        }
    }
    SettleBeats(false);
}

void FeatureSink::FeedReduced(float sample) {
    Work& w = *work_;
    w.beatIn->data[w.beatFill++] = sample;
    if (w.beatFill == kBeatHop) {
        w.beatFill = 0;
        aubio_tempo_do(w.tempo, w.beatIn, w.beatOut);
        if (w.beatOut->data[0] != 0.0f)
            BeatFound(static_cast<int64_t>(aubio_tempo_get_last(w.tempo)) * w.decimation);
    }
    w.window[w.windowAt] = sample;
    w.windowAt = (w.windowAt + 1) % kWindow;
    if (++w.sinceFrame == kHop) {
        w.sinceFrame = 0;
        FinishFrame();
    }
}

void FeatureSink::FinishFrame() {
    Work& w = *work_;
    double power = 0.0;
    for (int i = 0; i < kWindow; ++i) {
        const float v = w.window[(w.windowAt + i) % kWindow];
        if (i >= kWindow - kHop) power += double(v) * v;
        w.fftIn[i] = v * w.hann[i];
    }
    fftwf_execute(w.plan);
    const int bins = kWindow / 2 + 1;
    std::vector<float> magnitude(bins);
    for (int k = 0; k < bins; ++k)
        magnitude[k] = std::hypot(w.fftOut[k][0], w.fftOut[k][1]);

    FeatureFrame frame;
    frame.loudnessDb = static_cast<float>(10.0 * std::log10(power / kHop + 1e-12));
    double norm = 0.0;
    for (int k = 0; k < bins; ++k)
        if (w.chromaBin[k] >= 0) frame.chroma[w.chromaBin[k]] += magnitude[k];
    for (float v : frame.chroma)
        norm += double(v) * v;
    // Below this the frame is silence, and its pitch classes are noise.
    if (norm > 1e-6 && frame.loudnessDb > -70.0f) {
        const float scale = static_cast<float>(1.0 / std::sqrt(norm));
        for (float& v : frame.chroma)
            v *= scale;
    } else {
        frame.chroma.fill(0.0f);
    }
    std::vector<float> bands(kMelBands);
    for (int b = 0; b < kMelBands; ++b) {
        double e = 0.0;
        for (const auto& [k, weight] : w.melWeights[b])
            e += weight * magnitude[k] * magnitude[k];
        bands[b] = static_cast<float>(std::log10(e + 1e-10));
    }
    for (int c = 0; c < kTimbreCoefficients; ++c) {
        double s = 0.0;
        for (int b = 0; b < kMelBands; ++b)
            s += bands[b] * std::cos(M_PI * (c + 1) * (b + 0.5) / kMelBands);
        frame.timbre[c] = static_cast<float>(s);
    }
    if (w.haveLastBands) {
        double rise = 0.0;
        for (int b = 0; b < kMelBands; ++b)
            rise += std::max(0.0f, bands[b] - w.lastBands[b]);
        frame.flux = static_cast<float>(rise);
    }
    w.lastBands = bands;
    w.haveLastBands = true;
    features_.frames.push_back(frame);
}

void FeatureSink::BeatFound(int64_t frame) {
    if (!features_.beats.empty() && frame <= features_.beats.back()) return;
    if (!work_->pendingBeats.empty() && frame <= work_->pendingBeats.back()) return;
    work_->pendingBeats.push_back(frame);
}

// Moves each beat whose surroundings have all arrived to the nearest point where the mono
// mix changes sign, so that a span cut there starts without a click.
void FeatureSink::SettleBeats(bool all) {
    Work& w = *work_;
    const int64_t radius = static_cast<int64_t>(kCrossingSeconds * features_.rate);
    while (!w.pendingBeats.empty()) {
        const int64_t beat = w.pendingBeats.front();
        if (!all && beat + radius >= w.consumed) break;
        w.pendingBeats.pop_front();
        const int64_t oldest = std::max<int64_t>(1, w.consumed - kRingFrames + 1);
        auto at = [&w](int64_t p) { return w.ring[p % kRingFrames]; };
        auto crossing = [&](int64_t p) {
            return p >= oldest && p < w.consumed && (at(p) == 0 || (at(p - 1) < 0) != (at(p) < 0));
        };
        int64_t found = beat;
        for (int64_t d = 0; d <= radius; ++d) {
            if (crossing(beat - d)) {
                found = beat - d;
                break;
            }
            if (crossing(beat + d)) {
                found = beat + d;
                break;
            }
        }
        if (found >= 0 && (features_.beats.empty() || found > features_.beats.back()))
            features_.beats.push_back(found);
    }
}

void FeatureSink::End(bool complete) {
    if (!work_) return;
    if (work_->tempo) SettleBeats(true);
    features_.totalFrames = work_->consumed;
    work_.reset();
    if (complete) ready_.store(true, std::memory_order_release);
}

}  // namespace chime
