#pragma once
// The true peak: the largest value of a signal between its samples as well as on them, found by
// 4x oversampling (the three points a quarter, a half and three quarters of the way from each
// frame to the next, interpolated by a short windowed-sinc filter). The limiter holds its output
// under a ceiling by it, and the loudness measure reports it. Free-threaded: an instance is used
// by one thread at a time.

#include <cstdint>
#include <vector>

namespace chime {

// The largest |x[i]| for i in [0, n), four at a time.
float LargestMagnitude(const float* x, int64_t n);

// The interpolator: a Lanczos-windowed sinc of kHalfTaps frames on each side, one phase per
// point between two frames, each phase scaled to pass DC as it is. Single precision, so that
// four intervals are worked out at once. Six frames on each side keep the level read within a
// few tenths of a decibel of the signal's own up to 0.8 of the Nyquist frequency (four read
// 1.5 dB low there).
class TruePeakTaps {
  public:
    static constexpr int kHalfTaps = 6;
    static constexpr int kTaps = 2 * kHalfTaps;
    static constexpr int kPhases = 3;

    TruePeakTaps();
    // No interpolated value is larger than this many times the largest |sample| of its taps.
    float Bound() const { return bound_; }
    // For each interval j in [0, count): the largest |value| at its three points, taken into
    // peak[j] (peak[j] = max(peak[j], ...)). x points at the first tap of interval 0: the
    // interval from x[j + kHalfTaps - 1] to x[j + kHalfTaps] reads x[j] .. x[j + kTaps - 1].
    void IntervalPeaks(const float* x, int64_t count, float* peak) const;

  private:
    // The middle phase is symmetric and the outer two mirror each other, so the intervals are
    // worked out from the sums and differences of mirrored taps' frames: the middle phase's
    // taps, and the even and odd parts of the first's.
    // Each four times over, as the four intervals worked out at once take them.
    alignas(16) float middle_[kHalfTaps][4] = {};
    alignas(16) float even_[kHalfTaps][4] = {};
    alignas(16) float odd_[kHalfTaps][4] = {};
    float bound_ = 1;
};

// The true peak of interleaved float samples fed in order, over all channels, as a share of full
// scale (1.0). The frames before the first and after the last count as silence. Blocks that
// cannot pass the peak found so far, by the interpolator's bound, are not interpolated at all.
class TruePeakMeter {
  public:
    explicit TruePeakMeter(int channels);
    void Add(const float* interleaved, int64_t frames);
    double Peak() const;

  private:
    static constexpr int kContext = TruePeakTaps::kTaps - 1;  // frames kept from the last block
    static constexpr int kBlock = 1024;
    // The peaks of the count samples of one channel's plane after its context, and of the
    // intervals up to them.
    void Measure(const float* plane, int64_t count);

    TruePeakTaps taps_;
    int channels_ = 0;
    std::vector<float> planes_;  // per channel: kContext frames of context, then a block
    float intervals_[kBlock];    // the peaks between the samples of one channel's block
    float peak_ = 0;
};

}  // namespace chime
