#include "song_features.h"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace chime {

namespace {

// The features are taken from the song reduced to about 11 kHz: pitch and timbre need no
// more, and the transforms then cost a quarter of what they would.
constexpr double kReducedRate = 11025.0;
constexpr int kWindow = 2048;  // about 186 ms at the reduced rate
constexpr int kHop = 1024;     // about 93 ms: one feature frame
constexpr int kBins = kWindow / 2 + 1;
constexpr int kMelBands = 24;
// The beat tracker's copy: the reduced song reduced about four times more. Its onsets (the
// kick, the snare, a chord's attack) lie well below its 1.4 kHz.
constexpr double kTrackerRate = 2756.25;
// An hour and a half at most is reserved ahead; a longer song grows the storage as it goes.
constexpr double kReserveSeconds = 5400.0;

struct FftwDeleter {
    void operator()(fftwf_plan plan) const { fftwf_destroy_plan(plan); }
    void operator()(void* memory) const { fftwf_free(memory); }
};

}  // namespace

struct FeatureSink::Work {
    int channels = 1;
    int decimation = 1;      // song frames per reduced sample
    int copyDecimation = 1;  // reduced samples per tracker sample
    int group = 1;           // song frames per tracker sample: decimation * copyDecimation
    double reducedRate = kReducedRate;
    float reducedScale = 1.0f;  // a reduced sample's sum of channels and frames to 1.0 full scale

    // The mono mix of the frames that do not yet fill a group, waiting for the next block,
    // then this block's; and the last mono value of the groups done, for the crossings.
    std::vector<int32_t> mono;
    int pending = 0;
    int32_t lastMono = 0;
    std::vector<uint8_t> rises;  // per frame of the groups at hand: 1 where the mix rises
    std::vector<float> reduced;  // the reduced samples of the groups at hand

    // The analysis window: its first half the hop before, its second the hop being filled.
    std::array<float, kWindow> window{};
    int fill = kHop;
    std::array<float, kWindow> hann{};
    std::unique_ptr<float, FftwDeleter> fftIn;
    std::unique_ptr<fftwf_complex, FftwDeleter> fftOut;
    std::unique_ptr<std::remove_pointer_t<fftwf_plan>, FftwDeleter> plan;
    std::array<float, kBins> power{};
    std::array<float, kBins> magnitude{};
    // The bins that count for pitch, [chromaFirst, chromaLast), in runs of one pitch class
    // each (0 is C).
    int chromaFirst = 0, chromaLast = 0;
    struct PitchRun {
        int first, last;
        int pitch;
    };
    std::vector<PitchRun> pitchRuns;
    // The mel filters: band b weighs the bins from melFirst[b] by the weights
    // melWeights[melAt[b]] up to melWeights[melAt[b + 1]].
    std::array<int, kMelBands> melFirst{};
    std::array<int, kMelBands + 1> melAt{};
    std::vector<float> melWeights;
    std::array<std::array<float, kMelBands>, kTimbreCoefficients> cosine{};
    std::array<float, kMelBands> lastBands{};
    bool haveLastBands = false;

    void Prepare(int rate, int channelCount) {
        channels = channelCount;
        decimation = std::max(1, static_cast<int>(std::lround(rate / kReducedRate)));
        reducedRate = static_cast<double>(rate) / decimation;
        copyDecimation = std::max(1, static_cast<int>(std::lround(reducedRate / kTrackerRate)));
        group = decimation * copyDecimation;
        reducedScale = 1.0f / (static_cast<float>(decimation) * channels * 32768.0f);
        for (int i = 0; i < kWindow; ++i)
            hann[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kWindow));
        // FFTW's planner is not reentrant. The plan is made here and destroyed in End, both on
        // the scan thread, while aubio's tracker (which plans under a lock of its own) runs
        // only after End, on the thread that works out the spans.
        fftIn.reset(fftwf_alloc_real(kWindow));
        fftOut.reset(fftwf_alloc_complex(kBins));
        plan.reset(fftwf_plan_dft_r2c_1d(kWindow, fftIn.get(), fftOut.get(), FFTW_ESTIMATE));
        const double binHz = reducedRate / kWindow;
        chromaFirst = static_cast<int>(std::ceil(110.0 / binHz));
        chromaLast = std::min(kBins, static_cast<int>(std::floor(2000.0 / binHz)) + 1);
        for (int k = chromaFirst; k < chromaLast; ++k) {
            const long note = std::lround(12.0 * std::log2(k * binHz / 440.0)) + 9;  // 0 is C
            const int pitch = static_cast<int>(((note % 12) + 12) % 12);
            if (pitchRuns.empty() || pitchRuns.back().pitch != pitch)
                pitchRuns.push_back({k, k, pitch});
            pitchRuns.back().last = k + 1;
        }
        auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
        auto hzOf = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
        const double low = mel(60.0);
        const double high = mel(std::min(5000.0, reducedRate / 2.0));
        for (int b = 0; b < kMelBands; ++b) {
            const double f0 = hzOf(low + (high - low) * b / (kMelBands + 1));
            const double f1 = hzOf(low + (high - low) * (b + 1) / (kMelBands + 1));
            const double f2 = hzOf(low + (high - low) * (b + 2) / (kMelBands + 1));
            melAt[b] = static_cast<int>(melWeights.size());
            melFirst[b] = 0;
            for (int k = 1; k < kBins; ++k) {
                const double hz = k * binHz;
                double weight = 0.0;
                if (hz > f0 && hz <= f1) weight = (hz - f0) / (f1 - f0);
                if (hz > f1 && hz < f2) weight = (f2 - hz) / (f2 - f1);
                if (weight <= 0.0) continue;
                if (static_cast<int>(melWeights.size()) == melAt[b]) melFirst[b] = k;
                // The triangle's bins are contiguous: a gap in it is a bin of weight 0.
                while (melFirst[b] + static_cast<int>(melWeights.size()) - melAt[b] < k)
                    melWeights.push_back(0.0f);
                melWeights.push_back(static_cast<float>(weight));
            }
        }
        melAt[kMelBands] = static_cast<int>(melWeights.size());
        for (int c = 0; c < kTimbreCoefficients; ++c)
            for (int b = 0; b < kMelBands; ++b)
                cosine[c][b] = static_cast<float>(std::cos(M_PI * (c + 1) * (b + 0.5) / kMelBands));
    }
};

FeatureSink::FeatureSink() = default;
FeatureSink::~FeatureSink() = default;

void FeatureSink::Begin(int rate, int channels, int64_t totalFrames) {
    ready_.store(false, std::memory_order_release);
    features_ = SongFeatures{};
    features_.rate = rate;
    features_.channels = channels;
    work_.reset();
    if (rate <= 0 || channels <= 0) return;
    work_ = std::make_unique<Work>();
    work_->Prepare(rate, channels);
    features_.frameSeconds = kHop / work_->reducedRate;
    ReducedSong& reduced = features_.reduced;
    reduced.groupFrames = work_->group;
    reduced.rate = static_cast<int>(std::lround(static_cast<double>(rate) / work_->group));
    const double seconds =
        std::min(totalFrames > 0 ? static_cast<double>(totalFrames) / rate : 0.0, kReserveSeconds);
    features_.frames.reserve(static_cast<size_t>(seconds / features_.frameSeconds) + 2);
    const size_t groups = static_cast<size_t>(seconds * rate / work_->group) + 2;
    reduced.samples.reserve(groups);
    reduced.rising.reserve(groups);
}

void FeatureSink::Consume(const int16_t* samples, int64_t frames) {
    if (!work_ || frames <= 0) return;
    Work& w = *work_;
    // The mono mix after what the last block left over, in a shape the compiler vectorises.
    const size_t total = static_cast<size_t>(w.pending + frames);
    if (w.mono.size() < total) w.mono.resize(total);
    int32_t* mono = w.mono.data() + w.pending;
    if (w.channels == 2) {
        for (int64_t f = 0; f < frames; ++f)
            mono[f] = int32_t{samples[2 * f]} + samples[2 * f + 1];
    } else {
        for (int64_t f = 0; f < frames; ++f) {
            int32_t sum = 0;
            for (int c = 0; c < w.channels; ++c)
                sum += samples[f * w.channels + c];
            mono[f] = sum;
        }
    }
    const int64_t groups = static_cast<int64_t>(total) / w.group;
    ReduceGroups(w.mono.data(), groups);
    const int64_t used = groups * w.group;
    w.pending = static_cast<int>(total - used);
    std::memmove(w.mono.data(), w.mono.data() + used, sizeof(int32_t) * w.pending);
    features_.totalFrames += frames;
}

namespace {

// Sums of each `by` mono frames, scaled: the reduced samples. A constant `by` lets the
// compiler vectorise the common reductions.
template <int By>
void SumEach(const int32_t* mono, float* out, int64_t count, float scale) {
    for (int64_t r = 0; r < count; ++r) {
        int32_t sum = 0;
        for (int i = 0; i < By; ++i)
            sum += mono[r * By + i];
        out[r] = static_cast<float>(sum) * scale;
    }
}

void SumEach(const int32_t* mono, float* out, int64_t count, int by, float scale) {
    switch (by) {
        case 1:
            return SumEach<1>(mono, out, count, scale);
        case 2:
            return SumEach<2>(mono, out, count, scale);
        case 4:
            return SumEach<4>(mono, out, count, scale);
        default:
            for (int64_t r = 0; r < count; ++r) {
                int32_t sum = 0;
                for (int i = 0; i < by; ++i)
                    sum += mono[r * by + i];
                out[r] = static_cast<float>(sum) * scale;
            }
    }
}

// The offset of the first non-zero byte of n, or ReducedSong::kNoCrossing; eight at a time.
uint8_t FirstSet(const uint8_t* bytes, int n) {
    int i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            uint64_t word;
            std::memcpy(&word, bytes + i, sizeof word);
            if (word != 0) return static_cast<uint8_t>(i + std::countr_zero(word) / 8);
        }
    }
    for (; i < n; ++i)
        if (bytes[i] != 0) return static_cast<uint8_t>(i);
    return ReducedSong::kNoCrossing;
}

}  // namespace

// Whole groups of mono frames: their crossings, their tracker samples, their reduced samples.
void FeatureSink::ReduceGroups(const int32_t* mono, int64_t groups) {
    if (groups <= 0) return;
    Work& w = *work_;
    const int64_t frames = groups * w.group;
    if (static_cast<int64_t>(w.rises.size()) < frames) w.rises.resize(frames);
    uint8_t* rises = w.rises.data();
    rises[0] = w.lastMono < 0 && mono[0] >= 0;
    for (int64_t f = 1; f < frames; ++f)
        rises[f] = static_cast<uint8_t>((mono[f - 1] < 0) & (mono[f] >= 0));
    w.lastMono = mono[frames - 1];

    const int64_t reducedCount = groups * w.copyDecimation;
    if (static_cast<int64_t>(w.reduced.size()) < reducedCount) w.reduced.resize(reducedCount);
    float* reduced = w.reduced.data();
    SumEach(mono, reduced, reducedCount, w.decimation, w.reducedScale);

    // An offset past the byte's room (groups of over 254 frames, songs of 700 kHz and more) is
    // not kept: a crossing later in such a group is simply not offered.
    const int span = std::min(w.group, int{ReducedSong::kNoCrossing});
    ReducedSong& song = features_.reduced;
    const size_t at = song.samples.size();
    song.samples.resize(at + groups);
    song.rising.resize(at + groups);
    int16_t* samples = song.samples.data() + at;
    uint8_t* rising = song.rising.data() + at;
    const float copyScale = 32767.0f / w.copyDecimation;
    for (int64_t g = 0; g < groups; ++g) {
        rising[g] = FirstSet(rises + g * w.group, span);
        float sum = 0.0f;
        for (int i = 0; i < w.copyDecimation; ++i)
            sum += reduced[g * w.copyDecimation + i];
        samples[g] =
            static_cast<int16_t>(std::lrint(std::clamp(sum * copyScale, -32768.0f, 32767.0f)));
    }
    FeedReduced(reduced, static_cast<int>(reducedCount));
}

void FeatureSink::FeedReduced(const float* reduced, int count) {
    Work& w = *work_;
    while (count > 0) {
        const int n = std::min(count, kWindow - w.fill);
        std::memcpy(w.window.data() + w.fill, reduced, sizeof(float) * n);
        w.fill += n;
        reduced += n;
        count -= n;
        if (w.fill == kWindow) {
            FinishFrame();
            std::memcpy(w.window.data(), w.window.data() + kHop, sizeof(float) * kHop);
            w.fill = kHop;
        }
    }
}

void FeatureSink::FinishFrame() {
    Work& w = *work_;
    float power = 0.0f;
    for (int i = kHop; i < kWindow; ++i)
        power += w.window[i] * w.window[i];
    float* in = w.fftIn.get();
    for (int i = 0; i < kWindow; ++i)
        in[i] = w.window[i] * w.hann[i];
    fftwf_execute(w.plan.get());
    const fftwf_complex* out = w.fftOut.get();
    for (int k = 0; k < kBins; ++k)
        w.power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];

    FeatureFrame frame;
    frame.loudnessDb = 10.0f * std::log10(power / kHop + 1e-12f);
    for (int k = w.chromaFirst; k < w.chromaLast; ++k)
        w.magnitude[k] = std::sqrt(w.power[k]);
    for (const Work::PitchRun& run : w.pitchRuns) {
        float sum = 0.0f;
        for (int k = run.first; k < run.last; ++k)
            sum += w.magnitude[k];
        frame.chroma[run.pitch] += sum;
    }
    float norm = 0.0f;
    for (float v : frame.chroma)
        norm += v * v;
    // Below this the frame is silence, and its pitch classes are noise.
    if (norm > 1e-6f && frame.loudnessDb > -70.0f) {
        const float scale = 1.0f / std::sqrt(norm);
        for (float& v : frame.chroma)
            v *= scale;
    } else {
        frame.chroma.fill(0.0f);
    }
    std::array<float, kMelBands> bands{};
    for (int b = 0; b < kMelBands; ++b) {
        const float* weights = w.melWeights.data() + w.melAt[b];
        const float* bins = w.power.data() + w.melFirst[b];
        const int n = w.melAt[b + 1] - w.melAt[b];
        float e = 0.0f;
        for (int j = 0; j < n; ++j)
            e += weights[j] * bins[j];
        bands[b] = std::log10(e + 1e-10f);
    }
    for (int c = 0; c < kTimbreCoefficients; ++c) {
        float s = 0.0f;
        for (int b = 0; b < kMelBands; ++b)
            s += bands[b] * w.cosine[c][b];
        frame.timbre[c] = s;
    }
    if (w.haveLastBands) {
        float rise = 0.0f;
        for (int b = 0; b < kMelBands; ++b)
            rise += std::max(0.0f, bands[b] - w.lastBands[b]);
        frame.flux = rise;
    }
    w.lastBands = bands;
    w.haveLastBands = true;
    features_.frames.push_back(frame);
}

void FeatureSink::End(bool complete) {
    if (work_) {
        // The frames short of a whole group are too few to matter: under a millisecond.
        work_.reset();
    }
    if (complete) ready_.store(true, std::memory_order_release);
}

}  // namespace chime
