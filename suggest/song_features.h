#pragma once
// What the suggestion needs to know of a song, gathered block by block while the waveform's
// scan reads it: per frame of about 93 ms its pitch classes, its timbre and its loudness; and
// the song itself kept small (mono at about 2.8 kHz, with where the full mix rises through
// zero), for the beat tracker that runs after the scan, only where a span may go.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "scan_sink.h"

namespace chime {

inline constexpr int kChromaBins = 12;
inline constexpr int kTimbreCoefficients = 12;

// One analysis frame. Small on purpose: an hour of song holds about 39 000 of them.
struct FeatureFrame {
    std::array<float, kChromaBins> chroma{};          // unit length, or all 0 in silence
    std::array<float, kTimbreCoefficients> timbre{};  // cepstral shape, loudness left out
    float loudnessDb = -120.0f;                       // mean power of the frame, dB full scale
    float flux = 0.0f;                                // rise of spectral energy from the last frame
};

// The song as the beat tracker reads it: each sample the mean of the mono mix over a group of
// groupFrames frames of the song. About 2 bytes for the sample and 1 for the crossing per
// 0.36 ms: 29 MiB for an hour.
struct ReducedSong {
    static constexpr uint8_t kNoCrossing = 0xFF;
    int rate = 0;  // samples a second
    int groupFrames = 0;
    std::vector<int16_t> samples;
    // Per group: the offset of the first frame in it where the mono mix of the full song goes
    // from below zero to zero or above (a cut there starts without a click), or kNoCrossing.
    std::vector<uint8_t> rising;
};

struct SongFeatures {
    int rate = 0;
    int channels = 0;
    int64_t totalFrames = 0;    // frames of the song read (sample frames, not feature frames)
    double frameSeconds = 0.0;  // length of one feature frame
    std::vector<FeatureFrame> frames;
    ReducedSong reduced;
    double Seconds() const { return rate > 0 ? static_cast<double>(totalFrames) / rate : 0.0; }
};

// Gathers the features from the samples a scan hands it. Its calls come from the scan thread;
// once Ready() is true any thread may read Features(), which no longer changes.
class FeatureSink : public ScanSink {
  public:
    FeatureSink();
    ~FeatureSink() override;
    FeatureSink(const FeatureSink&) = delete;
    FeatureSink& operator=(const FeatureSink&) = delete;

    void Begin(int rate, int channels, int64_t totalFrames) override;
    void Consume(const int16_t* samples, int64_t frames) override;
    void End(bool complete) override;

    // Any thread: true once a scan has handed over the whole song (acquire: the features
    // written before it are seen).
    bool Ready() const { return ready_.load(std::memory_order_acquire); }
    // Any thread, once Ready().
    const SongFeatures& Features() const { return features_; }

  private:
    struct Work;
    void ReduceGroups(const int32_t* mono, int64_t groups);
    void FeedReduced(const float* reduced, int count);
    void FinishFrame();

    std::unique_ptr<Work> work_;
    SongFeatures features_;
    std::atomic<bool> ready_{false};
};

}  // namespace chime
