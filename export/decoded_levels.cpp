#include "decoded_levels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#include "gated_loudness.h"
#include "out_of_memory.h"
#include "true_peak.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace chime {

ReferencePeakMeter::ReferencePeakMeter(int channels)
    : channels_(std::max(channels, 0)),
      planes_(static_cast<size_t>(channels_) * (kContext + kBlock), 0.0f) {
    // libebur128's filter: 49 taps of a sinc at a quarter of the rate under a Hann window,
    // tap j going to the point (j mod 4) quarters past a frame, six frames late. The points at
    // the frames themselves (j mod 4 = 0) are the samples.
    constexpr int kAllTaps = 4 * kTaps + 1;
    constexpr double kMiddle = (kAllTaps - 1) / 2.0;
    double sums[kPhases] = {};
    for (int j = 0; j < kAllTaps; ++j) {
        const int phase = j % 4;
        if (phase == 0) continue;
        const double x = (j - kMiddle) * std::numbers::pi / 4;
        const double window = 0.5 * (1 - std::cos(2 * std::numbers::pi * j / (kAllTaps - 1)));
        const double tap = std::sin(x) / x * window;
        for (int lane = 0; lane < 4; ++lane)
            taps_[phase - 1][j / 4][lane] = static_cast<float>(tap);
        sums[phase - 1] += std::fabs(tap);
    }
    // A whisker above the sum, for the rounding of the single-precision arithmetic; never under
    // 1, so that a block skipped holds no sample above the peak either.
    bound_ = static_cast<float>(std::max(1.0, *std::max_element(sums, sums + kPhases)) * 1.0001);
}

void ReferencePeakMeter::Add(const float* interleaved, int64_t frames) {
    if (channels_ == 0) return;
    const size_t stride = kContext + kBlock;
    for (int64_t done = 0; done < frames; done += kBlock) {
        const int64_t count = std::min<int64_t>(kBlock, frames - done);
        for (int c = 0; c < channels_; ++c) {
            float* plane = planes_.data() + c * stride;
            const float* from = interleaved + done * channels_ + c;
            for (int64_t i = 0; i < count; ++i)
                plane[kContext + i] = from[i * channels_];
            Measure(plane, count);
            // The last frames are the next block's context.
            std::memmove(plane, plane + count, kContext * sizeof(float));
        }
    }
}

void ReferencePeakMeter::Measure(const float* plane, int64_t count) {
    peak_ = std::max(peak_, LargestMagnitude(plane + kContext, count));
    if (LargestMagnitude(plane, kContext + count) * bound_ <= peak_) return;
    // The point of phase p after frame i (of the block) is the sum over t of
    // taps_[p][t] * x[i - t], x[-kContext..-1] being the context.
    const float* x = plane + kContext;
    int64_t i = 0;
#if defined(__SSE2__)
    const __m128 sign = _mm_set1_ps(-0.0f);
    __m128 most = _mm_setzero_ps();
    for (; i + 4 <= count; i += 4) {
        __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps(), c = _mm_setzero_ps();
        for (int t = 0; t < kTaps; ++t) {
            const __m128 v = _mm_loadu_ps(x + i - t);
            a = _mm_add_ps(a, _mm_mul_ps(_mm_load_ps(taps_[0][t]), v));
            b = _mm_add_ps(b, _mm_mul_ps(_mm_load_ps(taps_[1][t]), v));
            c = _mm_add_ps(c, _mm_mul_ps(_mm_load_ps(taps_[2][t]), v));
        }
        most = _mm_max_ps(most, _mm_andnot_ps(sign, a));
        most = _mm_max_ps(most, _mm_andnot_ps(sign, b));
        most = _mm_max_ps(most, _mm_andnot_ps(sign, c));
    }
    float lanes[4];
    _mm_storeu_ps(lanes, most);
    peak_ = std::max({peak_, lanes[0], lanes[1], lanes[2], lanes[3]});
#endif
    for (; i < count; ++i) {
        for (int p = 0; p < kPhases; ++p) {
            float sum = 0;
            for (int t = 0; t < kTaps; ++t)
                sum += taps_[p][t][0] * x[i - t];
            peak_ = std::max(peak_, std::fabs(sum));
        }
    }
}

struct DecodedLevels::Meter {
    GatedLoudness loudness;
    ReferencePeakMeter peak;
    Meter(int rate, int channels) : loudness(rate, channels), peak(channels) {}
};

DecodedLevels::DecodedLevels(int rate, int channels) : channels_(channels) {
    if (rate <= 0 || channels <= 0) return;
    meter_ = std::make_unique<Meter>(rate, channels);
    filling_.reserve(static_cast<size_t>(kBlockFrames * channels_));
    thread_ = std::thread([this] { Run(); });
}

DecodedLevels::~DecodedLevels() {
    if (!thread_.joinable()) return;
    {
        // What is still waiting is not measured.
        std::lock_guard lock(mutex_);
        waiting_.clear();
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void DecodedLevels::AddPlanar(const float* const* planes, int64_t frames) {
    if (!meter_) return;
    for (int64_t done = 0; done < frames;) {
        const int64_t have = static_cast<int64_t>(filling_.size()) / channels_;
        const int64_t n = std::min(frames - done, kBlockFrames - have);
        filling_.resize(static_cast<size_t>((have + n) * channels_));
        float* to = filling_.data() + have * channels_;
        for (int c = 0; c < channels_; ++c) {
            const float* from = planes[c] + done;
            for (int64_t i = 0; i < n; ++i)
                to[i * channels_ + c] = from[i];
        }
        done += n;
        if (have + n == kBlockFrames) HandOver();
    }
}

void DecodedLevels::AddInterleaved(const float* samples, int64_t frames) {
    if (!meter_) return;
    for (int64_t done = 0; done < frames;) {
        const int64_t have = static_cast<int64_t>(filling_.size()) / channels_;
        const int64_t n = std::min(frames - done, kBlockFrames - have);
        filling_.insert(filling_.end(), samples + done * channels_,
                        samples + (done + n) * channels_);
        done += n;
        if (have + n == kBlockFrames) HandOver();
    }
}

void DecodedLevels::HandOver() {
    if (filling_.empty()) return;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return waiting_.size() < kMostWaiting; });
        waiting_.push_back(std::move(filling_));
    }
    changed_.notify_all();
    filling_ = {};
    filling_.reserve(static_cast<size_t>(kBlockFrames * channels_));
}

void DecodedLevels::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !waiting_.empty() || ending_; });
        if (waiting_.empty()) return;
        std::vector<float> block = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        changed_.notify_all();  // room for the next block
        const int64_t frames = static_cast<int64_t>(block.size()) / channels_;
        // Out of memory, the blocks still coming are taken and dropped, so that the decoding
        // thread never waits for room; Finish says so.
        if (!outOfMemory_) {
            try {
                meter_->loudness.AddInterleaved(block.data(), frames);
                meter_->peak.Add(block.data(), frames);
            } catch (const std::exception& e) {
                if (!IsOutOfMemory(e)) throw;
                outOfMemory_ = true;
            }
        }
        lock.lock();
    }
}

Loudness DecodedLevels::Finish() {
    Loudness result;
    if (!meter_) return result;
    HandOver();
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (outOfMemory_) throw std::bad_alloc();
    result.lufs = meter_->loudness.Lufs();
    result.truePeakDbtp = 20 * std::log10(meter_->peak.Peak());
    return result;
}

}  // namespace chime
