#include "gated_loudness.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace chime {
namespace {

// The standard's analogue prototypes, as their corner frequencies, gains and qualities.
constexpr double kShelfHz = 1681.974450955533;
constexpr double kShelfGainDb = 3.999843853973347;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kHighPassHz = 38.13547087602444;
constexpr double kHighPassQ = 0.5003270373238773;

// A block's loudness from its weighted mean square.
double ToLufs(double meanSquare) {
    return -0.691 + 10 * std::log10(meanSquare);
}

// One sample through both filters; st holds the shelf's two values and the high-pass's two.
double KWeighted(const GatedLoudness::Filters& f, double in, double* st) {
    const double shelved = f.shelf.b0 * in + st[0];
    st[0] = f.shelf.b1 * in - f.shelf.a1 * shelved + st[1];
    st[1] = f.shelf.b2 * in - f.shelf.a2 * shelved;
    const double out = f.highPass.b0 * shelved + st[2];
    st[2] = f.highPass.b1 * shelved - f.highPass.a1 * out + st[3];
    st[3] = f.highPass.b2 * shelved - f.highPass.a2 * out;
    return out;
}

}  // namespace

GatedLoudness::GatedLoudness(int rate, int channels)
    : channels_(std::max(channels, 0)),
      state_(static_cast<size_t>(channels_) * 4, 0.0),
      weights_(static_cast<size_t>(channels_), 0.0),
      squares_(static_cast<size_t>(channels_), 0.0),
      quarterFrames_(std::max<int64_t>(1, (rate + 5) / 10)) {
    const double safeRate = std::max(rate, 1);
    // The shelf: a second-order high shelf by the bilinear transform, its gain split between
    // the band edge and the top as the prototype has it.
    double k = std::tan(std::numbers::pi * kShelfHz / safeRate);
    const double top = std::pow(10.0, kShelfGainDb / 20);
    const double edge = std::pow(top, 0.4996667741545416);
    double a0 = 1 + k / kShelfQ + k * k;
    filters_.shelf = {(top + edge * k / kShelfQ + k * k) / a0, 2 * (k * k - top) / a0,
                      (top - edge * k / kShelfQ + k * k) / a0, 2 * (k * k - 1) / a0,
                      (1 - k / kShelfQ + k * k) / a0};
    // The high-pass, whose numerator is 1, -2, 1 unscaled, as the standard's.
    k = std::tan(std::numbers::pi * kHighPassHz / safeRate);
    a0 = 1 + k / kHighPassQ + k * k;
    filters_.highPass = {1, -2, 1, 2 * (k * k - 1) / a0, (1 - k / kHighPassQ + k * k) / a0};
    const double weights[6] = {1, 1, 1, 0, 1.41, 1.41};
    for (int c = 0; c < std::min(channels_, 6); ++c)
        weights_[c] = weights[c];
}

void GatedLoudness::AddInterleaved(const float* samples, int64_t frames) {
    if (channels_ == 0) return;
    for (int64_t done = 0; done < frames;) {
        const int64_t n = std::min(frames - done, quarterFrames_ - inQuarter_);
        const float* x = samples + done * channels_;
        if (channels_ == 2) {
            // Both sides in one loop: their chains are independent, so they run at once.
            double left[4], right[4];
            std::copy_n(state_.data(), 4, left);
            std::copy_n(state_.data() + 4, 4, right);
            double sumLeft = 0, sumRight = 0;
            for (int64_t i = 0; i < n; ++i) {
                const double l = KWeighted(filters_, x[2 * i], left);
                const double r = KWeighted(filters_, x[2 * i + 1], right);
                sumLeft += l * l;
                sumRight += r * r;
            }
            std::copy_n(left, 4, state_.data());
            std::copy_n(right, 4, state_.data() + 4);
            squares_[0] += sumLeft;
            squares_[1] += sumRight;
        } else {
            for (int c = 0; c < channels_; ++c) {
                double st[4];
                std::copy_n(state_.data() + 4 * c, 4, st);
                double sum = 0;
                for (int64_t i = 0; i < n; ++i) {
                    const double y = KWeighted(filters_, x[i * channels_ + c], st);
                    sum += y * y;
                }
                std::copy_n(st, 4, state_.data() + 4 * c);
                squares_[c] += sum;
            }
        }
        done += n;
        inQuarter_ += n;
        if (inQuarter_ == quarterFrames_) EndQuarter();
    }
}

void GatedLoudness::EndQuarter() {
    double weighted = 0;
    for (int c = 0; c < channels_; ++c) {
        weighted += weights_[c] * squares_[c];
        squares_[c] = 0;
        // A state that has decayed to nothing is made nothing, before it turns subnormal.
        for (int j = 0; j < 4; ++j) {
            double& v = state_[static_cast<size_t>(c) * 4 + j];
            if (std::fabs(v) < 1e-30) v = 0;
        }
    }
    std::rotate(quarters_, quarters_ + 1, quarters_ + 4);
    quarters_[3] = weighted;
    inQuarter_ = 0;
    if (++quartersSeen_ >= 4) {
        blocks_.push_back((quarters_[0] + quarters_[1] + quarters_[2] + quarters_[3]) /
                          static_cast<double>(4 * quarterFrames_));
    }
}

double GatedLoudness::Lufs() const {
    // -70 LUFS as a mean square.
    const double absolute = std::pow(10.0, (-70 + 0.691) / 10);
    double sum = 0;
    int64_t count = 0;
    for (const double b : blocks_) {
        if (b > absolute) sum += b, ++count;
    }
    if (count == 0) return -std::numeric_limits<double>::infinity();
    // 10 LU under the mean of the blocks that passed.
    const double relative = sum / static_cast<double>(count) / 10;
    sum = 0;
    count = 0;
    for (const double b : blocks_) {
        if (b > absolute && b > relative) sum += b, ++count;
    }
    if (count == 0) return -std::numeric_limits<double>::infinity();
    return ToLufs(sum / static_cast<double>(count));
}

}  // namespace chime
