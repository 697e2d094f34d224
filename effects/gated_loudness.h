#pragma once
// The integrated loudness of EBU R128 (ITU-R BS.1770): each channel K-weighted (the standard's
// high shelf, then its high-pass, both designed for the rate), mean squares over blocks of
// 400 ms every 100 ms, summed over the channels by their weights (1 for the front channels,
// 1.41 for the surrounds, none for the LFE), then gated: blocks under -70 LUFS are left out,
// and then those more than 10 LU under the mean of the rest. What libebur128 measures (in its
// exact mode, to a millionth of a unit), about three times as quickly on stereo: the two sides
// are filtered at once, in one pass over the interleaved samples, and each block is summed from
// its four quarters.

#include <cstdint>
#include <vector>

namespace chime {

// One thread at a time.
class GatedLoudness {
  public:
    // Channels in the usual order: left, right, centre, LFE, left and right surround; any past
    // the sixth are not counted.
    GatedLoudness(int rate, int channels);
    void AddInterleaved(const float* samples, int64_t frames);
    // In LUFS; -inf when no block passes the gates (silence, or less than 400 ms).
    double Lufs() const;

    // A biquad in transposed direct form II; its state is kept per channel.
    struct Biquad {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    };
    struct Filters {
        Biquad shelf;
        Biquad highPass;
    };

  private:
    void EndQuarter();

    int channels_;
    Filters filters_;
    std::vector<double> state_;    // per channel: the shelf's two values, the high-pass's two
    std::vector<double> weights_;  // per channel
    std::vector<double> squares_;  // per channel: the sum of squares of the current quarter
    int64_t quarterFrames_;        // 100 ms
    int64_t inQuarter_ = 0;
    double quarters_[4] = {};  // the weighted sums of the last four quarters, oldest first
    int64_t quartersSeen_ = 0;
    std::vector<double> blocks_;  // each 400 ms block's weighted mean square
};

}  // namespace chime
