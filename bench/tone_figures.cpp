// tone_figures: how clean a decoded steady tone is (export/tests/tone_measure.h): its level, the
// largest step of its level from one 1024-sample stretch to the next, and its largest discrete
// spurious component, per channel.
//
// usage: tone_figures DECODED.f32 CHANNELS RATE HZ [EDGE_SECONDS]
//   Interleaved 32-bit float; EDGE_SECONDS (0.2) are left off each end. Prints one line a
//   channel: level dBFS, step dB, spur dBc, spur Hz.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "float_file.h"
#include "tone_measure.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: tone_figures DECODED.f32 CHANNELS RATE HZ [EDGE_SECONDS]\n");
        return 2;
    }
    const std::vector<float> v = chime::bench::ReadFloats(argv[1]);
    const int channels = std::atoi(argv[2]);
    const double rate = std::atof(argv[3]), hz = std::atof(argv[4]);
    const double edge = argc > 5 ? std::atof(argv[5]) : 0.2;
    if (channels <= 0 || v.empty()) return 1;
    const size_t frames = v.size() / channels, skip = static_cast<size_t>(edge * rate);
    if (frames <= 2 * skip) return 1;
    for (int c = 0; c < channels; ++c) {
        const auto t = chime::test::MeasureTone(v, channels, c, skip, frames - skip, hz, rate);
        std::printf("%.2f %.3f %.1f %.0f\n", t.levelDb, t.stepDb, t.spurDbc, t.spurHz);
    }
    return 0;
}
