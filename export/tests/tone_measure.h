#pragma once
// How clean a decoded steady tone is, by two measures that tell a coder's faults from its noise.
//
// Level steadiness: the tone's amplitude fitted by least squares (its sine and cosine, exact for
// any part of a period) over each stretch of 1024 samples, one AAC frame's worth; the largest
// step in decibels from one stretch to the next. A coder that changes the tone's quantisation
// from frame to frame makes steps; broadband noise moves the fit only by its share within about
// 1/1024 of the rate around the tone (a -45 dBc floor: some hundredths of a decibel).
//
// Discrete spurious components: one Blackman-Harris window (4 terms, side lobes under -92 dB) of
// 2^18 samples (5.9 s at 44.1 kHz), the power of each bin with its two neighbours, and the
// largest such sum more than 5 Hz from the tone against the tone's own. A discrete component
// keeps its power however long the window, while a coder's broadband noise spreads over the
// bins: its power per bin falls 3 dB with every doubling of the window, so at 2^18 samples noise
// that an analysis of 2^14 shows at -45 dBc around the tone lies under -60 dBc, and what stands
// above that is a tone the coder made (the fast coder's warble made sidebands at multiples of
// the frame rate, 43 Hz at 44.1 kHz, at -17 to -30 dBc).

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace chime::test {

inline constexpr size_t kToneFrame = 1024;
inline constexpr size_t kSpectrumSize = size_t{1} << 18;

// The amplitude of a sine of hz in one channel of interleaved samples over [from, from + count).
inline double FitAmplitude(const std::vector<float>& samples, int channels, int channel,
                           size_t from, size_t count, double hz, double rate) {
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t i = from; i < from + count; ++i) {
        const double w = 2 * M_PI * hz * static_cast<double>(i) / rate;
        const double s = std::sin(w), c = std::cos(w), y = samples[i * channels + channel];
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y * s;
        yc += y * c;
    }
    const double det = ss * cc - sc * sc;
    return std::hypot((ys * cc - yc * sc) / det, (yc * ss - ys * sc) / det);
}

struct ToneFigures {
    double levelDb = 0;     // the fitted level over the measured stretch, dBFS
    double stepDb = 0;      // the largest step from one 1024-sample stretch to the next
    double spurDbc = -300;  // the largest component more than 5 Hz from the tone
    double spurHz = 0;      // and where it lies
};

// Both measures over samples [from, to) of one channel; to - from must hold kSpectrumSize.
inline ToneFigures MeasureTone(const std::vector<float>& samples, int channels, int channel,
                               size_t from, size_t to, double hz, double rate) {
    ToneFigures f;
    double last = NAN;
    for (size_t at = from; at + kToneFrame <= to; at += kToneFrame) {
        const double db =
            20 * std::log10(FitAmplitude(samples, channels, channel, at, kToneFrame, hz, rate));
        if (!std::isnan(last)) f.stepDb = std::max(f.stepDb, std::fabs(db - last));
        last = db;
    }
    f.levelDb =
        20 * std::log10(FitAmplitude(samples, channels, channel, from, to - from, hz, rate));
    if (to - from < kSpectrumSize) return f;
    constexpr size_t kN = kSpectrumSize;
    std::vector<double> in(kN);
    std::vector<fftw_complex> out(kN / 2 + 1);
    // The middle of the stretch.
    const size_t start = from + (to - from - kN) / 2;
    for (size_t i = 0; i < kN; ++i) {
        const double x = 2 * M_PI * static_cast<double>(i) / kN;
        const double w =
            0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
        in[i] = w * samples[(start + i) * channels + channel];
    }
    fftw_plan plan =
        fftw_plan_dft_r2c_1d(static_cast<int>(kN), in.data(), out.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    std::vector<double> power(kN / 2 + 1);
    for (size_t k = 0; k <= kN / 2; ++k)
        power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    const double binHz = rate / kN;
    double tone = 0, spur = 0;
    // From 10 Hz: below it lies the window's own leakage of any offset.
    for (size_t k = static_cast<size_t>(10 / binHz); k + 1 < kN / 2; ++k) {
        const double lobe = power[k - 1] + power[k] + power[k + 1];
        if (std::fabs(static_cast<double>(k) * binHz - hz) <= 5) {
            tone = std::max(tone, lobe);
        } else if (lobe > spur) {
            spur = lobe;
            f.spurHz = static_cast<double>(k) * binHz;
        }
    }
    f.spurDbc = 10 * std::log10(std::max(spur, 1e-300) / tone);
    return f;
}

}  // namespace chime::test
