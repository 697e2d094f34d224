#include "true_peak.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace chime {
namespace {

double Sinc(double x) {
    if (x == 0) return 1;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

}  // namespace

TruePeakTaps::TruePeakTaps() {
    bound_ = 0;
    for (int p = 0; p < kPhases; ++p) {
        const double t = 0.25 * (p + 1);
        double taps[kTaps];
        double sum = 0;
        for (int k = 0; k < kTaps; ++k) {
            const double x = t - (k - (kHalfTaps - 1));
            taps[k] = Sinc(x) * Sinc(x / kHalfTaps);
            sum += taps[k];
        }
        double l1 = 0;
        for (int k = 0; k < kTaps; ++k) {
            taps_[p][k] = static_cast<float>(taps[k] / sum);
            l1 += std::fabs(taps_[p][k]);
        }
        // A whisker above the sum, for the rounding of the single-precision products.
        bound_ = std::max(bound_, static_cast<float>(l1 * (1 + 1e-5)));
    }
}

void TruePeakTaps::IntervalPeaks(const float* x, int64_t count, float* peak) const {
    int64_t j = 0;
#if defined(__SSE2__)
    // Four intervals at a time: each tap multiplies four neighbouring frames.
    const __m128 sign = _mm_set1_ps(-0.0f);
    for (; j + 4 <= count; j += 4) {
        __m128 most = _mm_loadu_ps(peak + j);
        for (int p = 0; p < kPhases; ++p) {
            __m128 sum = _mm_mul_ps(_mm_set1_ps(taps_[p][0]), _mm_loadu_ps(x + j));
            for (int k = 1; k < kTaps; ++k)
                sum =
                    _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(taps_[p][k]), _mm_loadu_ps(x + j + k)));
            most = _mm_max_ps(most, _mm_andnot_ps(sign, sum));
        }
        _mm_storeu_ps(peak + j, most);
    }
#endif
    for (; j < count; ++j) {
        float most = peak[j];
        for (int p = 0; p < kPhases; ++p) {
            float sum = taps_[p][0] * x[j];
            for (int k = 1; k < kTaps; ++k)
                sum += taps_[p][k] * x[j + k];
            most = std::max(most, std::fabs(sum));
        }
        peak[j] = most;
    }
}

TruePeakMeter::TruePeakMeter(int channels)
    : channels_(std::max(channels, 0)),
      planes_(static_cast<size_t>(channels_) * (kContext + kBlock), 0.0f),
      scratch_(kBlock) {}

void TruePeakMeter::Measure(const float* plane, int64_t count) {
    float most = 0;
    for (int64_t i = 0; i < kContext + count; ++i)
        most = std::max(most, std::fabs(plane[i]));
    // The samples themselves (those of the context were counted with their own block).
    for (int64_t i = kContext; i < kContext + count; ++i)
        peak_ = std::max(peak_, std::fabs(plane[i]));
    // Nothing between these samples can pass what has been found already.
    if (most * taps_.Bound() <= peak_) return;
    std::fill(scratch_.begin(), scratch_.begin() + count, 0.0f);
    taps_.IntervalPeaks(plane, count, scratch_.data());
    peak_ = std::max(peak_, *std::max_element(scratch_.begin(), scratch_.begin() + count));
}

void TruePeakMeter::Add(const float* interleaved, int64_t frames) {
    const int64_t stride = kContext + kBlock;
    for (int64_t done = 0; done < frames;) {
        const int64_t n = std::min<int64_t>(kBlock, frames - done);
        for (int c = 0; c < channels_; ++c) {
            float* plane = planes_.data() + c * stride;
            const float* from = interleaved + done * channels_ + c;
            for (int64_t i = 0; i < n; ++i)
                plane[kContext + i] = from[i * channels_];
            Measure(plane, n);
            // The last frames become the next block's context.
            std::memmove(plane, plane + n, kContext * sizeof(float));
        }
        done += n;
    }
}

double TruePeakMeter::Peak() const {
    // The intervals after the last frame, towards the silence that follows it.
    float most = peak_;
    const int64_t stride = kContext + kBlock;
    for (int c = 0; c < channels_; ++c) {
        float tail[kContext + TruePeakTaps::kTaps] = {};
        std::memcpy(tail, planes_.data() + c * stride, kContext * sizeof(float));
        float peaks[TruePeakTaps::kHalfTaps] = {};
        taps_.IntervalPeaks(tail, TruePeakTaps::kHalfTaps, peaks);
        for (float p : peaks)
            most = std::max(most, p);
    }
    return most;
}

}  // namespace chime
