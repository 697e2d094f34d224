#include "limiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "sample_formats.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace chime {
namespace {

constexpr int64_t kRingMask = TruePeakLimiter::kRing - 1;
static_assert((TruePeakLimiter::kRing & kRingMask) == 0);

// The look-ahead: long enough for a gentle attack, short enough to be heard as no delay.
constexpr double kLookaheadSeconds = 0.0015;
// The time the gain takes to come most of the way back after a peak.
constexpr double kReleaseSeconds = 0.08;

// Interleaved 16-bit samples from real values: rounded to nearest, ties to even, and clipped,
// as Signed16::Store does one at a time.
void StoreSigned16(const float* v, uint8_t* out, int64_t n) {
    int64_t i = 0;
#if defined(__SSE2__)
    const __m128 lo = _mm_set1_ps(-32768.0f);
    const __m128 hi = _mm_set1_ps(32767.0f);
    for (; i + 8 <= n; i += 8) {
        const __m128i a = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(_mm_loadu_ps(v + i), lo), hi));
        const __m128i b = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(_mm_loadu_ps(v + i + 4), lo), hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(a, b));
    }
#endif
    for (; i < n; ++i)
        samples::Signed16::Store(out + 2 * i, v[i]);
}

int LookaheadAt(int rate) {
    return std::clamp(static_cast<int>(std::lround(kLookaheadSeconds * rate)), 1,
                      TruePeakLimiter::kMaxLookahead);
}

// The smaller of two values without a branch, whose way would change from frame to frame.
inline double Smaller(double a, double b) {
#if defined(__SSE2__)
    return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(a), _mm_set_sd(b)));
#else
    return b < a ? b : a;
#endif
}

}  // namespace

TruePeakLimiter::TruePeakLimiter() {
    SetCeiling(kLimiterCeilingDbtp);
}

void TruePeakLimiter::SetCeiling(double dbtp) {
    ceiling_ = static_cast<float>(std::pow(10.0, dbtp / 20));
}

void GainRamp::MoveTo(float target, int64_t frames) {
    target_ = target;
    if (frames < 1) frames = 1;
    step_ = (static_cast<double>(target) - gain_) / static_cast<double>(frames);
    left_ = frames;
}

void GainRamp::Fill(float* out, int64_t n) {
    int64_t j = 0;
    for (; j < n && left_ > 0; ++j) {
        --left_;
        // The last frame of the ramp lands on the target exactly, whatever the sum's rounding.
        gain_ = left_ == 0 ? static_cast<double>(target_) : gain_ + step_;
        out[j] = static_cast<float>(gain_);
    }
    std::fill(out + j, out + n, static_cast<float>(gain_));
}

int TruePeakLimiter::LatencyAt(int rate) {
    return LookaheadAt(rate) + kHalfTaps - 1;
}

void TruePeakLimiter::Reset(int rate, int channels) {
    rate_ = rate;
    channels_ = channels;
    lookahead_ = LookaheadAt(rate);
    keep_ = std::max(Latency(), 2 * kHalfTaps - 1);
    releaseCoef_ = rate > 0 ? 1 - std::exp(-1.0 / (kReleaseSeconds * rate)) : 1;
    in_ = 0;
    for (auto& plane : planes_)
        std::fill(std::begin(plane), std::end(plane), 0.0f);
    std::fill(std::begin(framePeak_), std::end(framePeak_), 0.0f);
    intervalNeed_ = 1;
    runAt_ = 0;
    runMinimum_ = 1;
    lastAsked_ = -kRing;
    std::fill(std::begin(shortfall_), std::end(shortfall_), 0.0f);
    shortfallSum_ = 0;
    shortCount_ = 0;
    gain_ = 1;
}

void TruePeakLimiter::Needs(int64_t n, float scale) {
    // Frame n0 + j completes the taps of the interval from frame m = n0 + j - kHalfTaps to
    // m + 1, whose first tap is frame n0 + j - 2 * kHalfTaps + 1.
    const int first = keep_ - 2 * kHalfTaps + 1;
    const float loudest = ceiling_ / (scale * taps_.Bound());
    if (LargestMagnitude(framePeak_ + first, keep_ + n - first) <= loudest) {
        // Nothing here can pass the ceiling, between the samples or on them.
        std::fill(need_, need_ + n, 1.0f);
        intervalNeed_ = 1;
        return;
    }
    const float* peaks = framePeak_ + keep_ - kHalfTaps;  // frame m of interval j is peaks[j]
    int64_t j = 0;
#if defined(__SSE2__)
    for (; j + 4 <= n; j += 4) {
        _mm_storeu_ps(interval_ + j,
                      _mm_max_ps(_mm_loadu_ps(peaks + j), _mm_loadu_ps(peaks + j + 1)));
    }
#endif
    for (; j < n; ++j)
        interval_[j] = std::max(peaks[j], peaks[j + 1]);
    // Between the samples only where the bound says the ceiling could be passed, a few
    // intervals at a time.
    const int held = std::min(channels_, kChannels);
    constexpr int64_t kGroup = 16;
    for (int64_t j0 = 0; j0 < n; j0 += kGroup) {
        const int64_t count = std::min(kGroup, n - j0);
        if (LargestMagnitude(framePeak_ + first + j0, count + 2 * kHalfTaps - 1) <= loudest) {
            continue;
        }
        for (int c = 0; c < held; ++c)
            taps_.IntervalPeaks(planes_[c] + first + j0, count, interval_ + j0);
    }
    // What each interval asks, then each frame the smaller of what the intervals on either side
    // of it ask.
    j = 0;
#if defined(__SSE2__)
    const __m128 ceiling = _mm_set1_ps(ceiling_), gain = _mm_set1_ps(scale);
    const __m128 one = _mm_set1_ps(1.0f);
    for (; j + 4 <= n; j += 4) {
        const __m128 peak = _mm_mul_ps(_mm_loadu_ps(interval_ + j), gain);
        const __m128 over = _mm_cmpgt_ps(peak, ceiling);
        const __m128 asked = _mm_div_ps(ceiling, peak);  // used only where over
        _mm_storeu_ps(interval_ + j, _mm_or_ps(_mm_and_ps(over, asked), _mm_andnot_ps(over, one)));
    }
#endif
    for (; j < n; ++j) {
        const float peak = interval_[j] * scale;
        interval_[j] = peak > ceiling_ ? ceiling_ / peak : 1.0f;
    }
    need_[0] = std::min(interval_[0], intervalNeed_);
    for (j = 1; j < n; ++j)
        need_[j] = std::min(interval_[j], interval_[j - 1]);
    intervalNeed_ = interval_[n - 1];
}

bool TruePeakLimiter::PassQuietly(int64_t n) {
    const int64_t n0 = in_;
    const bool quiet = n0 - kHalfTaps - lastAsked_ >= lookahead_ && shortCount_ == 0 &&
                       gain_ == 1 &&
                       std::all_of(need_, need_ + n, [](float v) { return v == 1.0f; });
    if (!quiet) return false;
    // Nothing asked for over the look-ahead, nothing held, nothing to release: the plain gain,
    // and the rings as Gains would leave them.
    int64_t taken = 0;
    for (int64_t j = 0; j < n; ++j) {
        const int64_t m = n0 + j - kHalfTaps;
        const int64_t out = n0 + j - Latency();
        gains_[j] = out < 0 ? 0.0f : 1.0f;
        shortfall_[out & kRingMask] = 0;
        if (m < 0) continue;
        needs_[m & kRingMask] = toEnd_[m & kRingMask] = 1;
        ++taken;
    }
    runAt_ = static_cast<int>((runAt_ + taken) % lookahead_);
    if (taken > 0) runMinimum_ = 1;
    return true;
}

int64_t TruePeakLimiter::Gains(int64_t n) {
    if (PassQuietly(n)) return 0;
    const int64_t n0 = in_;
    // Three steps a frame, each with a short chain of its own from frame to frame, so that the
    // frames overlap: the minimum of the needs over the look-ahead, its moving average, and the
    // release. The state in locals: the stores to the rings could otherwise alias it.
    //
    // The minimum over the look-ahead [m - L + 1, m] without a branch per frame: the frames fall
    // in runs of L from frame 0; every window spans the end of one run (the minimum from its
    // first frame to that run's end, kept once the run is complete) and the start of the next
    // (the minimum from that run's start to m, kept as the needs come).
    const int lookahead = lookahead_;
    int run = runAt_;
    int64_t asked = lastAsked_;
    float fromStart = runMinimum_;
    // The moving average of the minimums' shortfalls below 1 over the look-ahead: the frame
    // that leaves (out = m - L + 1) is covered by every term, so the gain never exceeds what it
    // needs. The count of the terms above 0 tells when the sum is exactly 0 again.
    double sum = shortfallSum_;
    int count = shortCount_;
    const double perFrame = 1.0 / lookahead;
    // Down at once, back up with the release: the smaller of the target and the released gain.
    double gain = gain_;
    const double release = releaseCoef_;
    const double keep = 1 - release;
    int64_t limited = 0;
    for (int64_t j = 0; j < n; ++j) {
        const int64_t m = n0 + j - kHalfTaps;  // the frame whose need is known now
        if (m < 0) {
            gains_[j] = 0;  // before the first frame: silence
            continue;
        }
        const float need = need_[j];
        asked = need < 1 ? m : asked;
        needs_[m & kRingMask] = need;
        fromStart = run == 0 ? need : std::min(fromStart, need);
        if (++run == lookahead) {
            // The run is complete: the minimum from each of its frames to its end.
            run = 0;
            float most = need;
            for (int64_t k = m; k > m - lookahead; --k) {
                most = std::min(most, needs_[k & kRingMask]);
                toEnd_[k & kRingMask] = most;
            }
        }
        const int64_t out = m - lookahead + 1;
        if (out < 0) {
            gains_[j] = 0;
            continue;
        }
        const float minimum = std::min(toEnd_[out & kRingMask], fromStart);
        const float shortfall = 1 - minimum;
        if (out == 0) {
            // The frames before the first count as asking what the first asks: its minimum
            // covers them all, so the first frames are held as well as the rest.
            for (int k = 0; k <= lookahead; ++k)
                shortfall_[(out - k) & kRingMask] = shortfall;
            sum = static_cast<double>(shortfall) * lookahead;
            count = shortfall > 0 ? lookahead : 0;
        } else {
            const float leaving = shortfall_[(out - lookahead) & kRingMask];
            shortfall_[out & kRingMask] = shortfall;
            sum += static_cast<double>(shortfall) - leaving;
            count += (shortfall > 0) - (leaving > 0);
        }
        sum = count == 0 ? 0.0 : sum;  // no rounding left over from the peak just passed
        const double target = count == 0 ? 1.0 : 1 - sum * perFrame;
        gain = Smaller(target, gain * keep + target * release);
        // Back to exactly the plain gain once the rest of the way is far below a 16-bit step.
        gain = target == 1 && gain > 1 - 2e-5 ? 1.0 : gain;
        gains_[j] = static_cast<float>(gain);
        limited += gain < 1;
    }
    runAt_ = run;
    lastAsked_ = asked;
    runMinimum_ = fromStart;
    shortfallSum_ = sum;
    shortCount_ = count;
    gain_ = gain;
    return limited;
}

void TruePeakLimiter::TakeStereo16(const uint8_t* block, int64_t n) {
    float* left = planes_[0] + keep_;
    float* right = planes_[1] + keep_;
    float* peak = framePeak_ + keep_;
    const float* gain = frameGain_;
    int64_t j = 0;
#if defined(__SSE2__)
    // Four frames at a time: the pairs split into two planes, each sample widened to 32 bits.
    const __m128 sign = _mm_set1_ps(-0.0f);
    for (; j + 4 <= n; j += 4) {
        const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + j * 4));
        const __m128 g = _mm_load_ps(gain + j);
        const __m128 l =
            _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(pairs, 16), 16)), g);
        const __m128 r = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(pairs, 16)), g);
        _mm_storeu_ps(left + j, l);
        _mm_storeu_ps(right + j, r);
        _mm_storeu_ps(peak + j, _mm_max_ps(_mm_andnot_ps(sign, l), _mm_andnot_ps(sign, r)));
    }
#endif
    for (; j < n; ++j) {
        left[j] = static_cast<float>(samples::Signed16::Load(block + j * 4)) * gain[j];
        right[j] = static_cast<float>(samples::Signed16::Load(block + j * 4 + 2)) * gain[j];
        peak[j] = std::max(std::fabs(left[j]), std::fabs(right[j]));
    }
}

template <typename S>
int64_t TruePeakLimiter::Run(uint8_t* block, int64_t frames, GainRamp& gain, float fullScale) {
    const int channels = channels_;
    const int held = std::min(channels, kChannels);
    const int64_t stride = int64_t{channels} * S::kBytes;
    // The planes hold the samples at their plain gain: the limit sees what goes out.
    const float scale = 1.0f / fullScale;
    const int latency = Latency();
    int64_t limited = 0;
    for (int64_t done = 0; done < frames;) {
        const int64_t n = std::min<int64_t>(kBlock, frames - done);
        uint8_t* at = block + done * stride;
        gain.Fill(frameGain_, n);
        // In: each channel's samples at their plain gain to its plane, and each frame's peak.
        if (std::is_same_v<S, samples::Signed16> && channels == 2) {
            TakeStereo16(at, n);
        } else {
            std::fill(framePeak_ + keep_, framePeak_ + keep_ + n, 0.0f);
            for (int c = 0; c < held; ++c) {
                float* plane = planes_[c] + keep_;
                const uint8_t* from = at + c * S::kBytes;
                for (int64_t j = 0; j < n; ++j) {
                    plane[j] = static_cast<float>(S::Load(from + j * stride)) * frameGain_[j];
                    framePeak_[keep_ + j] = std::max(framePeak_[keep_ + j], std::fabs(plane[j]));
                }
            }
        }
        Needs(n, scale);
        limited += Gains(n);
        // Out: the frames a look-ahead earlier times the limiter's gain. At gain 1 exactly the
        // plain gain's single-precision product.
        const int from = keep_ - latency;
        if (std::is_same_v<S, samples::Signed16> && held == channels) {
            // 16-bit, the preview's: all channels rounded and clipped together.
            float out[kBlock * kChannels];
            for (int c = 0; c < held; ++c) {
                const float* plane = planes_[c] + from;
                for (int64_t j = 0; j < n; ++j)
                    out[j * channels + c] = plane[j] * gains_[j];
            }
            StoreSigned16(out, at, n * channels);
        } else {
            for (int c = 0; c < held; ++c) {
                const float* plane = planes_[c] + from;
                for (int64_t j = 0; j < n; ++j)
                    S::Store(at + j * stride + c * S::kBytes, plane[j] * gains_[j]);
            }
        }
        // Channels past those the limiter holds get the plain gain, undelayed.
        for (int c = held; c < channels; ++c) {
            for (int64_t j = 0; j < n; ++j) {
                uint8_t* sample = at + j * stride + c * S::kBytes;
                S::Store(sample, static_cast<float>(S::Load(sample)) * frameGain_[j]);
            }
        }
        // The last frames stay for the next block: its taps and its output.
        for (int c = 0; c < held; ++c)
            std::memmove(planes_[c], planes_[c] + n, static_cast<size_t>(keep_) * sizeof(float));
        std::memmove(framePeak_, framePeak_ + n, static_cast<size_t>(keep_) * sizeof(float));
        in_ += n;
        done += n;
    }
    return limited;
}

int64_t TruePeakLimiter::Process(uint8_t* block, int64_t length, int bits, double gain) {
    GainRamp steady;
    steady.Jump(static_cast<float>(gain));
    return Process(block, length, bits, steady);
}

int64_t TruePeakLimiter::Process(uint8_t* block, int64_t length, int bits, GainRamp& gain) {
    if (channels_ <= 0 || block == nullptr) return 0;
    switch (bits) {
        case 8:
            return Run<samples::Unsigned8>(block, length / channels_, gain, 128.0f);
        case 16:
            return Run<samples::Signed16>(block, length / 2 / channels_, gain, 32768.0f);
        case 32:
            return Run<samples::Float32>(block, length / 4 / channels_, gain, 1.0f);
        default:
            return 0;
    }
}

}  // namespace chime
