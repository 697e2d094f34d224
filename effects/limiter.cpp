#include "limiter.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

#include "sample_formats.h"

namespace chime {
namespace {

constexpr int64_t kMask = TruePeakLimiter::kRingFrames - 1;
static_assert((TruePeakLimiter::kRingFrames & kMask) == 0);

// The look-ahead: long enough for a gentle attack, short enough to be heard as no delay.
constexpr double kLookaheadSeconds = 0.0015;
// The time the gain takes to come most of the way back after a peak.
constexpr double kReleaseSeconds = 0.08;

double Sinc(double x) {
    if (x == 0) return 1;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

}  // namespace

TruePeakLimiter::TruePeakLimiter() {
    // The values a quarter, a half and three quarters of the way from frame m to m + 1, from
    // the frames m - 3 .. m + 4: a Lanczos-windowed sinc, each phase scaled to pass DC as is.
    boundL1_ = 0;
    for (int p = 0; p < 3; ++p) {
        const double t = 0.25 * (p + 1);
        double sum = 0;
        for (int k = 0; k < 2 * kHalfTaps; ++k) {
            const double x = t - (k - (kHalfTaps - 1));
            phases_[p][k] = Sinc(x) * Sinc(x / kHalfTaps);
            sum += phases_[p][k];
        }
        double l1 = 0;
        for (double& tap : phases_[p]) {
            tap /= sum;
            l1 += std::fabs(tap);
        }
        boundL1_ = std::max(boundL1_, l1);
    }
    ceiling_ = std::pow(10.0, kLimiterCeilingDbtp / 20);
}

void TruePeakLimiter::Reset(int rate, int channels) {
    rate_ = rate;
    channels_ = channels;
    lookahead_ = std::clamp(static_cast<int>(std::lround(kLookaheadSeconds * rate)), 1,
                            kRingFrames - 4 * kHalfTaps);
    releaseCoef_ = rate > 0 ? 1 - std::exp(-1.0 / (kReleaseSeconds * rate)) : 1;
    in_ = 0;
    std::fill(std::begin(ring_), std::end(ring_), 0.0);
    std::fill(std::begin(framePeak_), std::end(framePeak_), 0.0);
    intervalNeed_ = 1;
    minHead_ = minTail_ = 0;
    std::fill(std::begin(shortfall_), std::end(shortfall_), 0.0);
    shortfallSum_ = 0;
    shortCount_ = 0;
    gain_ = 1;
}

// The largest value between frames m and m + 1, on them or between them, over the channels,
// as a share of full scale once scaled (the ring holds the samples as they came).
double TruePeakLimiter::PeakAround(int64_t m, double scale) const {
    double near = 0;
    for (int k = 0; k < 2 * kHalfTaps; ++k)
        near = std::max(near, framePeak_[(m - (kHalfTaps - 1) + k) & kMask]);
    // No interpolated value can pass this bound: most blocks need no interpolation at all.
    if (near * scale * boundL1_ <= ceiling_) return near * scale;
    double peak = std::max(framePeak_[m & kMask], framePeak_[(m + 1) & kMask]);
    const int channels = std::min(channels_, kChannels);
    for (int c = 0; c < channels; ++c) {
        double taps[2 * kHalfTaps];
        for (int k = 0; k < 2 * kHalfTaps; ++k)
            taps[k] = ring_[((m - (kHalfTaps - 1) + k) & kMask) * kChannels + c];
        for (const auto& phase : phases_) {
            double v = 0;
            for (int k = 0; k < 2 * kHalfTaps; ++k)
                v += phase[k] * taps[k];
            peak = std::max(peak, std::fabs(v));
        }
    }
    return peak * scale;
}

// Takes the gain that frame m asks for into the running minimum over the look-ahead.
void TruePeakLimiter::PushNeed(int64_t m, double need) {
    while (minTail_ > minHead_ && minValue_[(minTail_ - 1) & kMask] >= need)
        --minTail_;
    minIndex_[minTail_ & kMask] = m;
    minValue_[minTail_ & kMask] = need;
    ++minTail_;
    while (minIndex_[minHead_ & kMask] <= m - lookahead_)
        ++minHead_;
}

template <typename S>
int64_t TruePeakLimiter::Run(uint8_t* block, int64_t frames, double gain, double fullScale) {
    const int channels = channels_;
    const int held = std::min(channels, kChannels);
    const int latency = Latency();
    const double scale = gain / fullScale;
    const float plainGain = static_cast<float>(gain);
    int64_t limited = 0;
    for (int64_t i = 0; i < frames; ++i) {
        uint8_t* frame = block + i * channels * S::kBytes;
        const int64_t n = in_++;
        double* slot = ring_ + (n & kMask) * kChannels;
        // The frame that comes out now, read before its slot could be overwritten.
        const int64_t out = n - latency;
        const double* delayed = ring_ + (out & kMask) * kChannels;  // not yet overwritten
        double leavingFrame[kChannels];
        for (int c = 0; c < held; ++c)
            leavingFrame[c] = delayed[c];
        double peak = 0;
        for (int c = 0; c < held; ++c) {
            const double v = S::Load(frame + c * S::kBytes);
            slot[c] = v;
            peak = std::max(peak, std::fabs(v));
        }
        framePeak_[n & kMask] = peak;
        // The interval from frame m to m + 1 now has all its taps.
        const int64_t m = n - kHalfTaps;
        if (m >= 0) {
            const double intervalPeak = PeakAround(m, scale);
            const double need = intervalPeak > ceiling_ ? ceiling_ / intervalPeak : 1;
            PushNeed(m, std::min(need, intervalNeed_));
            intervalNeed_ = need;
        }
        // The minimum over the look-ahead of the frame that leaves now, averaged over the
        // look-ahead: every term covers that frame, so the gain never exceeds what it needs.
        double target = 1;
        if (out >= 0) {
            const double shortfall = 1 - minValue_[minHead_ & kMask];
            if (out == 0) {
                // The frames before the first count as asking what the first asks: its
                // minimum covers them all, so the first frames are held as well as the rest.
                for (int k = 1; k <= lookahead_; ++k)
                    shortfall_[(out - k) & kMask] = shortfall;
                shortfall_[0] = shortfall;
                shortfallSum_ = shortfall * lookahead_;
                shortCount_ = shortfall > 0 ? lookahead_ : 0;
            } else {
                const double leaving = shortfall_[(out - lookahead_) & kMask];
                shortfall_[out & kMask] = shortfall;
                shortfallSum_ += shortfall - leaving;
                shortCount_ += (shortfall > 0) - (leaving > 0);
            }
            if (shortCount_ == 0) {
                shortfallSum_ = 0;  // no rounding left over from the peak just passed
            } else {
                target = 1 - shortfallSum_ / lookahead_;
            }
        }
        gain_ = target < gain_ ? target : gain_ + (target - gain_) * releaseCoef_;
        // Back to exactly the plain gain once the rest of the way is far below a 16-bit step.
        if (target == 1 && gain_ > 1 - 2e-5) gain_ = 1;
        if (gain_ < 1) ++limited;
        // At full gain exactly what the plain gain gives: the single-precision product.
        for (int c = 0; c < held; ++c) {
            uint8_t* at = frame + c * S::kBytes;
            if (out < 0) {
                S::Store(at, 0.0f);
            } else if (gain_ == 1) {
                S::Store(at, static_cast<float>(leavingFrame[c]) * plainGain);
            } else {
                S::Store(at, leavingFrame[c] * gain * gain_);
            }
        }
        // Channels past those the limiter holds get the plain gain, undelayed.
        for (int c = held; c < channels; ++c)
            S::Store(frame + c * S::kBytes,
                     static_cast<float>(S::Load(frame + c * S::kBytes)) * plainGain);
    }
    return limited;
}

int64_t TruePeakLimiter::Process(uint8_t* block, int64_t length, int bits, double gain) {
    if (channels_ <= 0 || block == nullptr) return 0;
    switch (bits) {
        case 8:
            return Run<samples::Unsigned8>(block, length / channels_, gain, 128.0);
        case 16:
            return Run<samples::Signed16>(block, length / 2 / channels_, gain, 32768.0);
        case 32:
            return Run<samples::Float32>(block, length / 4 / channels_, gain, 1.0);
        default:
            return 0;
    }
}

}  // namespace chime
