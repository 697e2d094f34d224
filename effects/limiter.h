#pragma once
// A true-peak limiter with look-ahead: it applies a gain to a block of interleaved samples and
// turns the level down, smoothly and ahead of time, wherever the result would pass the ceiling
// between the samples as well as on them. Where the gained signal stays below the ceiling it is
// passed exactly as the plain gain makes it. The look-ahead delays the output by Latency()
// frames. Allocates nothing; one instance serves one routine and is touched by one thread at a
// time.

#include <cstdint>

#include "true_peak.h"

namespace chime {

// The level the limiter keeps to unless told otherwise, in decibels of full scale measured
// between the samples (4x oversampled), with a margin under -1 dBTP for what an encoder's own
// filtering adds.
constexpr double kLimiterCeilingDbtp = -1.5;
// The level a ringtone's decoded true peak is held to.
constexpr double kTruePeakLimitDbtp = -1.0;

// A gain that goes to each new value in a straight line over a given number of frames, so that a
// change is heard as a short ramp, never as a step; one value per frame. Touched by one thread at
// a time.
class GainRamp {
  public:
    // This gain from the next frame on, with no ramp.
    void Jump(float gain) {
        gain_ = gain;
        target_ = gain;
        left_ = 0;
    }
    // From the gain of the last frame to target, which the frames-th frame from here reaches (the
    // next one when frames < 1). A new target while a ramp runs starts from where that ramp is.
    void MoveTo(float target, int64_t frames);
    float Target() const { return target_; }
    bool Moving() const { return left_ > 0; }
    // The gains of the next n frames, into out.
    void Fill(float* out, int64_t n);

  private:
    double gain_ = 1;  // the last frame's
    double step_ = 0;
    int64_t left_ = 0;  // frames until the target
    float target_ = 1;
};

class TruePeakLimiter {
  public:
    static constexpr int kChannels = 8;  // further channels get the plain gain, clipped
    static constexpr int kHalfTaps = TruePeakTaps::kHalfTaps;
    // The look-ahead's longest, in frames: 1.5 ms at every rate up to 384 kHz.
    static constexpr int kMaxLookahead = 600;
    // Frames of the rings: more than two look-aheads, a power of two.
    static constexpr int kRing = 2048;

    TruePeakLimiter();
    // Empties the limiter for a stream of this rate and channel count.
    void Reset(int rate, int channels);
    // The ceiling from the next block on (kLimiterCeilingDbtp until set).
    void SetCeiling(double dbtp);
    int Rate() const { return rate_; }
    int Channels() const { return channels_; }
    // Frames of delay between a frame's arrival and its output.
    int Latency() const { return lookahead_ + kHalfTaps - 1; }
    // The same for a limiter reset for a stream of this rate.
    static int LatencyAt(int rate);
    // Multiplies each sample of the block by gain and limits the result, writing the output
    // delayed by Latency() frames; the block's sample size is bits (8, 16 or 32). Returns how
    // many output frames were turned down. A trailing partial frame is left as it is.
    int64_t Process(uint8_t* block, int64_t length, int bits, double gain);
    // The same with a gain of its own for each frame, from the ramp, which moves on as many
    // frames. The limit sees each frame at the gain it goes out with.
    int64_t Process(uint8_t* block, int64_t length, int bits, GainRamp& gain);

  private:
    static constexpr int kBlock = 256;  // frames worked out together
    static constexpr int kKeep = kMaxLookahead + 2 * kHalfTaps;
    static constexpr int kPlane = kKeep + kBlock;
    template <typename S>
    int64_t Run(uint8_t* block, int64_t frames, GainRamp& gain, float fullScale);
    // 16-bit stereo, the preview's commonest: the n frames of the block into the planes, each at
    // its gain.
    void TakeStereo16(const uint8_t* block, int64_t n);
    // The gains asked for by the n frames that follow the kept ones in the planes, into need_.
    void Needs(int64_t n, float scale);
    // The gain of each of the n frames that leave, from the needs of the frames after them,
    // into gains_; returns how many are below 1.
    int64_t Gains(int64_t n);
    // Gains' way through a stretch with nothing to hold: false, doing nothing, when it has some.
    bool PassQuietly(int64_t n);

    TruePeakTaps taps_;
    int rate_ = 0;
    int channels_ = 0;
    int lookahead_ = 1;
    int keep_ = 0;  // frames of each plane kept from block to block (Latency(), at least the taps)
    double releaseCoef_ = 0;
    float ceiling_ = 1;  // as a share of full scale

    int64_t in_ = 0;  // frames taken in
    // The samples at their plain gain, one plane per channel held: keep_ frames before the
    // block's.
    alignas(16) float planes_[kChannels][kPlane] = {};
    alignas(16) float framePeak_[kPlane] = {};  // the largest |sample| of each frame
    alignas(16) float frameGain_[kBlock] = {};  // the plain gain of each frame of the block
    alignas(16) float interval_[kBlock] = {};
    float need_[kBlock] = {};
    float gains_[kBlock] = {};
    float intervalNeed_ = 1;  // what the last interval asked for
    // The frames' needs by frame, and the minimums within runs of look-ahead frames: to each
    // complete run's end, and from the start of the run under way.
    float needs_[kRing] = {};
    float toEnd_[kRing] = {};
    int runAt_ = 0;               // the frames of the run under way
    float runMinimum_ = 1;        // the minimum from its start
    int64_t lastAsked_ = -kRing;  // the last frame whose need was below 1
    // The moving average of those minimums over the look-ahead, as the sum of their shortfalls
    // below 1 and the count of those below 1.
    float shortfall_[kRing] = {};
    double shortfallSum_ = 0;
    int shortCount_ = 0;
    double gain_ = 1;  // the gain applied last, after its release
};

}  // namespace chime
