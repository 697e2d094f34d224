// The suggestion's cost: the waveform scan of a song alone against the same scan feeding the
// suggestion's features, run after run in turn, then the analysis once the scan is complete.
// Usage: suggest_bench FILE [RUNS]; prints medians in milliseconds and the features' storage.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine.h"
#include "levels.h"
#include "scan.h"
#include "song_features.h"
#include "structure.h"

using namespace chime;
using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One scan of the file; with a sink when one is given. Milliseconds.
double Scan(const char* path, ScanSink* sink) {
    const HSTREAM stream = BASS_StreamCreateFile(FALSE, path, 0, 0, BASS_STREAM_DECODE);
    if (stream == 0) {
        std::fprintf(stderr, "suggest_bench: cannot open %s\n", path);
        std::exit(1);
    }
    const QWORD bytes = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    WaveLevels levels;
    WaveScan scan(levels);
    scan.SetSink(sink);
    const auto start = Clock::now();
    scan.Start(stream, static_cast<uint32_t>(bytes / WaveLevels::kColumns + 1));
    scan.Wait();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: suggest_bench FILE [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    std::vector<double> alone, with, analysis;
    size_t storage = 0;
    for (int r = 0; r < runs; ++r) {
        alone.push_back(Scan(argv[1], nullptr));
        FeatureSink sink;
        with.push_back(Scan(argv[1], &sink));
        const auto start = Clock::now();
        const std::vector<SpanSuggestion> spans = SuggestSpans(sink.Features(), 30.0);
        analysis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        const SongFeatures& f = sink.Features();
        storage = f.frames.capacity() * sizeof(FeatureFrame) + f.reduced.samples.capacity() * 3;
        if (spans.empty()) return 1;
    }
    BASS_Free();
    std::printf("scan alone:          %8.1f ms (median of %d)\n", Median(alone), runs);
    std::printf("scan with features:  %8.1f ms (median of %d), %.2f times the scan alone\n",
                Median(with), runs, Median(with) / Median(alone));
    std::printf("analysis after scan: %8.1f ms (median of %d)\n", Median(analysis), runs);
    std::printf("features stored:     %8.2f MiB\n", storage / 1048576.0);
    return 0;
}
