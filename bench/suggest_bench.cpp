// The suggestion's cost, as the window pays it: the waveform's scan of a song alone against the
// same scan feeding the suggestion's features, run after run in turn in one process; and how
// long after the scan has completed the waveform the suggestion is ready (the window's job,
// working out the spans of every length it offers). --memory runs one scan of a song, with the
// job or without, for its peak memory to be read from outside (bench/suggest.sh).
//
//   suggest_bench FILE [RUNS]              medians in milliseconds; exits 1 when a target is
//                                          missed (1.3 times the scan alone, 0.5 s)
//   suggest_bench --memory FILE none|job   one scan, nothing printed but a check

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "levels.h"
#include "scan.h"
#include "suggestion_job.h"

using namespace chime;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kScanRatioTarget = 1.3;
constexpr double kReadyTargetMs = 500.0;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Passes the scan's samples on, and notes when the scan ends: the waveform is complete then.
class Stopwatch : public ScanSink {
  public:
    explicit Stopwatch(ScanSink* next) : next_(next) {}
    void Begin(int rate, int channels, int64_t frames) override {
        next_->Begin(rate, channels, frames);
    }
    void Consume(const int16_t* samples, int64_t frames) override {
        next_->Consume(samples, frames);
    }
    void End(bool complete) override {
        ended = Clock::now();
        next_->End(complete);
    }
    Clock::time_point ended;

  private:
    ScanSink* next_;
};

// One scan of the file as the window runs it, with a sink when one is given. Milliseconds.
double Scan(const char* path, ScanSink* sink) {
    const HSTREAM stream =
        BASS_StreamCreateFile(FALSE, path, 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    if (stream == 0) {
        std::fprintf(stderr, "suggest_bench: cannot open %s\n", path);
        std::exit(1);
    }
    const QWORD length = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    const QWORD perColumn =
        std::max<QWORD>(length / WaveLevels::kColumns, BASS_ChannelSeconds2Bytes(stream, 0.02));
    WaveLevels levels;
    WaveScan scan(levels);
    scan.SetSink(sink);
    const auto start = Clock::now();
    scan.Start(stream, static_cast<uint32_t>(perColumn));
    scan.Wait();
    return Ms(Clock::now() - start);
}

// Waits for the job to leave its listening; true when it is ready.
bool WaitReady(const SuggestionJob& job) {
    while (job.GetState() == SuggestionJob::State::Listening)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return job.GetState() == SuggestionJob::State::Ready;
}

int Memory(const char* path, const std::string& with) {
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    SuggestionJob job;
    bool ok = true;
    if (with == "job") {
        Scan(path, job.Start());
        ok = WaitReady(job) && !job.Spans(30).empty();
    } else {
        Scan(path, nullptr);
    }
    BASS_Free();
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--memory") return Memory(argv[2], argv[3]);
    if (argc < 2 || argc > 3 || argv[1][0] == '-') {
        std::fprintf(stderr,
                     "usage: suggest_bench FILE [RUNS]\n"
                     "       suggest_bench --memory FILE none|job\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    std::vector<double> alone, with, ready;
    for (int r = 0; r < runs; ++r) {
        alone.push_back(Scan(argv[1], nullptr));
        SuggestionJob job;
        Stopwatch watch(job.Start());
        with.push_back(Scan(argv[1], &watch));
        if (!WaitReady(job) || job.Spans(30).empty()) {
            std::fprintf(stderr, "suggest_bench: no suggestion for %s\n", argv[1]);
            return 1;
        }
        ready.push_back(Ms(Clock::now() - watch.ended));
    }
    BASS_Free();
    const double ratio = Median(with) / Median(alone);
    const bool ratioMet = ratio <= kScanRatioTarget;
    const bool readyMet = Median(ready) <= kReadyTargetMs;
    std::printf("scan alone:                 %8.1f ms (median of %d)\n", Median(alone), runs);
    std::printf("scan with the features:     %8.1f ms (median of %d), %.2f times the scan alone\n",
                Median(with), runs, ratio);
    std::printf("ready after the scan's end: %8.1f ms (median of %d; the spans of 20, 30, 40 s)\n",
                Median(ready), runs);
    std::printf("- The scan with the features no more than %.1f times the scan alone: %s\n",
                kScanRatioTarget, ratioMet ? "met" : "missed");
    std::printf("- The suggestion ready no later than %.1f s after the waveform: %s\n",
                kReadyTargetMs / 1000, readyMet ? "met" : "missed");
    return ratioMet && readyMet ? 0 : 1;
}
