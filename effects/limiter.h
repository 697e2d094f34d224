#pragma once
// A true-peak limiter with look-ahead: it applies a gain to a block of interleaved samples and
// turns the level down, smoothly and ahead of time, wherever the result would pass the ceiling
// between the samples as well as on them. Where the gained signal stays below the ceiling it is
// passed exactly as the plain gain makes it. The look-ahead delays the output by Latency()
// frames. Allocates nothing; one instance serves one routine and is touched by one thread at a
// time.

#include <cstdint>

namespace chime {

// The level the limiter keeps to, in decibels of full scale measured between the samples (4x
// oversampled), with a margin under -1 dBTP for what an encoder's own filtering adds.
constexpr double kLimiterCeilingDbtp = -1.5;

class TruePeakLimiter {
  public:
    static constexpr int kChannels = 8;       // further channels get the plain gain, clipped
    static constexpr int kRingFrames = 2048;  // holds the look-ahead at every rate up to 384 kHz
    static constexpr int kHalfTaps = 4;       // the interpolator reads 4 frames on each side

    TruePeakLimiter();
    // Empties the limiter for a stream of this rate and channel count.
    void Reset(int rate, int channels);
    int Rate() const { return rate_; }
    int Channels() const { return channels_; }
    // Frames of delay between a frame's arrival and its output.
    int Latency() const { return lookahead_ + kHalfTaps - 1; }
    // Multiplies each sample of the block by gain and limits the result, writing the output
    // delayed by Latency() frames; the block's sample size is bits (8, 16 or 32). Returns how
    // many output frames were turned down. A trailing partial frame is left as it is.
    int64_t Process(uint8_t* block, int64_t length, int bits, double gain);

  private:
    template <typename S>
    int64_t Run(uint8_t* block, int64_t frames, double gain, double fullScale);
    double PeakAround(int64_t m, double scale) const;
    void PushNeed(int64_t m, double need);

    int rate_ = 0;
    int channels_ = 0;
    int lookahead_ = 1;
    double releaseCoef_ = 0;
    double ceiling_ = 1;  // as a share of full scale
    double phases_[3][2 * kHalfTaps] = {};
    double boundL1_ = 1;  // the largest sum of |tap| of a phase

    int64_t in_ = 0;                             // frames taken in
    double ring_[kRingFrames * kChannels] = {};  // the samples as they came, frame by frame
    double framePeak_[kRingFrames] = {};         // the largest |sample| of each frame
    double intervalNeed_ = 1;                    // the gain the last interval asked for
    // The running minimum of the asked-for gains over the look-ahead (indices and values).
    int64_t minIndex_[kRingFrames] = {};
    double minValue_[kRingFrames] = {};
    int minHead_ = 0, minTail_ = 0;
    // The moving average of those minimums over the look-ahead, as the sum of their shortfalls
    // below 1 and the count of those below 1.
    double shortfall_[kRingFrames] = {};
    double shortfallSum_ = 0;
    int shortCount_ = 0;
    double gain_ = 1;  // the gain applied last, after its release
};

}  // namespace chime
