// band_nsr: the noise of a decoded file against its source, per third-octave band, as
// noise-to-signal in dB (the noise being the decoded samples less the source's, over Hann
// windows of 4096 with half overlap, every channel).
//
// usage: band_nsr SOURCE.f32 DECODED.f32 CHANNELS RATE [SKIP]
//   Both interleaved 32-bit float; SKIP samples of DECODED come before the source's first.
//   Prints one line a band: its centre in Hz, the noise-to-signal in dB.

#include <fftw3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "float_file.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: band_nsr SOURCE.f32 DECODED.f32 CHANNELS RATE [SKIP]\n");
        return 2;
    }
    const std::vector<float> source = chime::bench::ReadFloats(argv[1]),
                             decoded = chime::bench::ReadFloats(argv[2]);
    const int channels = std::atoi(argv[3]);
    const double rate = std::atof(argv[4]);
    const long skip = argc > 5 ? std::atol(argv[5]) : 0;
    if (channels <= 0 || source.empty() || decoded.size() / channels <= static_cast<size_t>(skip))
        return 1;
    const size_t frames = std::min(source.size(), decoded.size() - skip * channels) / channels;
    constexpr int kN = 4096;
    std::vector<double> window(kN), in(kN);
    for (int i = 0; i < kN; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / kN);
    std::vector<fftw_complex> out(kN / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(kN, in.data(), out.data(), FFTW_ESTIMATE);
    // Third octaves from 25 Hz to 20 kHz, each bin in the band its frequency falls in.
    std::vector<double> centres;
    for (int k = -16; k <= 13; ++k)
        centres.push_back(1000 * std::pow(2.0, k / 3.0));
    std::vector<int> band(kN / 2 + 1, -1);
    for (int b = 0; b <= kN / 2; ++b) {
        const double hz = b * rate / kN;
        for (size_t c = 0; c < centres.size(); ++c)
            if (hz >= centres[c] * std::pow(2, -1 / 6.0) && hz < centres[c] * std::pow(2, 1 / 6.0))
                band[b] = static_cast<int>(c);
    }
    std::vector<double> signal(centres.size()), noise(centres.size());
    for (int c = 0; c < channels; ++c) {
        for (size_t at = 0; at + kN <= frames; at += kN / 2) {
            for (const bool isNoise : {false, true}) {
                for (int i = 0; i < kN; ++i) {
                    const double x = source[(at + i) * channels + c];
                    const double y = decoded[(at + i + skip) * channels + c];
                    in[i] = window[i] * (isNoise ? y - x : x);
                }
                fftw_execute(plan);
                for (int b = 0; b <= kN / 2; ++b) {
                    if (band[b] < 0) continue;
                    const double e = out[b][0] * out[b][0] + out[b][1] * out[b][1];
                    (isNoise ? noise : signal)[band[b]] += e;
                }
            }
        }
    }
    fftw_destroy_plan(plan);
    for (size_t c = 0; c < centres.size(); ++c) {
        if (signal[c] <= 0) continue;
        std::printf("%.0f %.2f\n", centres[c],
                    10 * std::log10(std::max(noise[c], 1e-30) / signal[c]));
    }
    return 0;
}
