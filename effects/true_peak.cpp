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

float LargestMagnitude(const float* x, int64_t n) {
    float most = 0;
    int64_t i = 0;
#if defined(__SSE2__)
    const __m128 sign = _mm_set1_ps(-0.0f);
    __m128 four = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4)
        four = _mm_max_ps(four, _mm_andnot_ps(sign, _mm_loadu_ps(x + i)));
    float lanes[4];
    _mm_storeu_ps(lanes, four);
    most = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#endif
    for (; i < n; ++i)
        most = std::max(most, std::fabs(x[i]));
    return most;
}

TruePeakTaps::TruePeakTaps() {
    double taps[kPhases][kTaps];
    bound_ = 0;
    for (int p = 0; p < kPhases; ++p) {
        const double t = 0.25 * (p + 1);
        double sum = 0;
        for (int k = 0; k < kTaps; ++k) {
            const double x = t - (k - (kHalfTaps - 1));
            taps[p][k] = Sinc(x) * Sinc(x / kHalfTaps);
            sum += taps[p][k];
        }
        double l1 = 0;
        for (int k = 0; k < kTaps; ++k) {
            taps[p][k] /= sum;
            l1 += std::fabs(taps[p][k]);
        }
        // A whisker above the sum, for the rounding of the single-precision arithmetic.
        bound_ = std::max(bound_, static_cast<float>(l1 * (1 + 1e-5)));
    }
    // The third phase is the first's mirror image: tap k of one is tap kTaps - 1 - k of the other.
    for (int k = 0; k < kHalfTaps; ++k) {
        const double a = taps[0][k], b = taps[0][kTaps - 1 - k];
        for (int lane = 0; lane < 4; ++lane) {
            even_[k][lane] = static_cast<float>((a + b) / 2);
            odd_[k][lane] = static_cast<float>((a - b) / 2);
            middle_[k][lane] = static_cast<float>(taps[1][k]);
        }
    }
}

void TruePeakTaps::IntervalPeaks(const float* x, int64_t count, float* peak) const {
    int64_t j = 0;
#if defined(__SSE2__)
    // Four intervals at a time: each tap multiplies four neighbouring frames.
    const __m128 sign = _mm_set1_ps(-0.0f);
    for (; j + 4 <= count; j += 4) {
        __m128 e = _mm_setzero_ps(), o = _mm_setzero_ps(), m = _mm_setzero_ps();
        for (int k = 0; k < kHalfTaps; ++k) {
            const __m128 near = _mm_loadu_ps(x + j + k);
            const __m128 far = _mm_loadu_ps(x + j + kTaps - 1 - k);
            const __m128 sum = _mm_add_ps(near, far);
            e = _mm_add_ps(e, _mm_mul_ps(_mm_load_ps(even_[k]), sum));
            m = _mm_add_ps(m, _mm_mul_ps(_mm_load_ps(middle_[k]), sum));
            o = _mm_add_ps(o, _mm_mul_ps(_mm_load_ps(odd_[k]), _mm_sub_ps(near, far)));
        }
        __m128 most = _mm_loadu_ps(peak + j);
        most = _mm_max_ps(most, _mm_andnot_ps(sign, _mm_add_ps(e, o)));
        most = _mm_max_ps(most, _mm_andnot_ps(sign, m));
        most = _mm_max_ps(most, _mm_andnot_ps(sign, _mm_sub_ps(e, o)));
        _mm_storeu_ps(peak + j, most);
    }
#endif
    for (; j < count; ++j) {
        float e = 0, o = 0, m = 0;
        for (int k = 0; k < kHalfTaps; ++k) {
            const float near = x[j + k], far = x[j + kTaps - 1 - k];
            e += even_[k][0] * (near + far);
            m += middle_[k][0] * (near + far);
            o += odd_[k][0] * (near - far);
        }
        peak[j] = std::max({peak[j], std::fabs(e + o), std::fabs(m), std::fabs(e - o)});
    }
}

TruePeakMeter::TruePeakMeter(int channels)
    : channels_(std::max(channels, 0)),
      planes_(static_cast<size_t>(channels_) * (kContext + kBlock), 0.0f) {}

void TruePeakMeter::Measure(const float* plane, int64_t count) {
    // The samples themselves (those of the context were counted with their own block).
    peak_ = std::max(peak_, LargestMagnitude(plane + kContext, count));
    // Between them only where the bound says the peak found so far could be passed, a few
    // intervals at a time: after the first loud stretch much of a song is passed over. The
    // stretches to work out together, then their largest at once.
    constexpr int64_t kGroup = 32;
    const float loudest = peak_ / taps_.Bound();
    std::fill(intervals_, intervals_ + count, 0.0f);
    for (int64_t j0 = 0; j0 < count;) {
        int64_t j1 = j0;
        while (j1 < count &&
               LargestMagnitude(plane + j1, std::min(kGroup, count - j1) + kContext) > loudest) {
            j1 += kGroup;
        }
        j1 = std::min(j1, count);
        if (j1 > j0) taps_.IntervalPeaks(plane + j0, j1 - j0, intervals_ + j0);
        j0 = j1 + kGroup;
    }
    peak_ = std::max(peak_, LargestMagnitude(intervals_, count));
}

void TruePeakMeter::Add(const float* interleaved, int64_t frames) {
    const int64_t stride = kContext + kBlock;
    for (int64_t done = 0; done < frames;) {
        const int64_t n = std::min<int64_t>(kBlock, frames - done);
        const float* from = interleaved + done * channels_;
        if (channels_ == 2) {
            // The commonest, the export's stereo: both planes in one pass.
            float* left = planes_.data() + kContext;
            float* right = left + stride;
            for (int64_t i = 0; i < n; ++i) {
                left[i] = from[2 * i];
                right[i] = from[2 * i + 1];
            }
        } else {
            for (int c = 0; c < channels_; ++c) {
                float* plane = planes_.data() + c * stride + kContext;
                for (int64_t i = 0; i < n; ++i)
                    plane[i] = from[i * channels_ + c];
            }
        }
        for (int c = 0; c < channels_; ++c) {
            float* plane = planes_.data() + c * stride;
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
