// short_term_dip: how far a limited file's short-term loudness (3 s windows, every 0.1 s, as
// libebur128 reads it) falls below that of the same sound at its plain gain, over the windows
// where the plain gain stays at or under a ceiling (true peak, libebur128's 4x oversampling).
//
// usage: short_term_dip PLAIN.f32 LIMITED.f32 CHANNELS RATE CEILING_DBTP [SKIP]
//   Interleaved 32-bit float; SKIP frames of LIMITED come before PLAIN's first. Prints the
//   number of windows under the ceiling, the largest dip among them in LU (positive: quieter),
//   and where it starts in seconds; then the largest dip over every window.

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "float_file.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: short_term_dip PLAIN.f32 LIMITED.f32 CHANNELS RATE CEILING [SKIP]\n");
        return 2;
    }
    const std::vector<float> plain = chime::bench::ReadFloats(argv[1]),
                             limited = chime::bench::ReadFloats(argv[2]);
    const int channels = std::atoi(argv[3]);
    const long rate = std::atol(argv[4]);
    const double ceiling = std::atof(argv[5]);
    const long skip = argc > 6 ? std::atol(argv[6]) : 0;
    if (channels <= 0 || plain.empty() || limited.size() / channels <= static_cast<size_t>(skip))
        return 1;
    const long frames =
        static_cast<long>(std::min(plain.size() / channels, limited.size() / channels - skip));
    const long step = rate / 10, window = 3 * rate;
    // The plain gain's true peak per step, for the windows' peaks.
    ebur128_state* a = ebur128_init(channels, rate, EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK);
    ebur128_state* b = ebur128_init(channels, rate, EBUR128_MODE_S);
    std::vector<double> stepPeak;
    std::vector<double> dips, starts;
    std::vector<bool> under;
    for (long at = 0; at + step <= frames; at += step) {
        ebur128_add_frames_float(a, plain.data() + at * channels, step);
        ebur128_add_frames_float(b, limited.data() + (at + skip) * channels, step);
        double peak = 0;
        for (int c = 0; c < channels; ++c) {
            double p = 0;
            ebur128_prev_true_peak(a, c, &p);
            peak = std::max(peak, p);
        }
        stepPeak.push_back(20 * std::log10(std::max(peak, 1e-12)));
        if (at + step < window) continue;
        double la = 0, lb = 0;
        ebur128_loudness_shortterm(a, &la);
        ebur128_loudness_shortterm(b, &lb);
        const size_t n = stepPeak.size(), per = static_cast<size_t>(window / step);
        const double windowPeak = *std::max_element(stepPeak.end() - per, stepPeak.end());
        (void)n;
        dips.push_back(la - lb);
        starts.push_back(static_cast<double>(at + step - window) / rate);
        under.push_back(windowPeak <= ceiling);
    }
    int count = 0;
    double worst = -1e9, worstAt = 0, worstAll = -1e9;
    for (size_t i = 0; i < dips.size(); ++i) {
        worstAll = std::max(worstAll, dips[i]);
        if (!under[i]) continue;
        ++count;
        if (dips[i] > worst) {
            worst = dips[i];
            worstAt = starts[i];
        }
    }
    std::printf(
        "%d windows under %.1f dBTP; largest dip %.2f LU at %.1f s; over all %zu: %.2f LU\n", count,
        ceiling, count ? worst : 0.0, worstAt, dips.size(), worstAll);
    ebur128_destroy(&a);
    ebur128_destroy(&b);
    return 0;
}
