#pragma once
// The suggestion of an open song, as the window follows it: the features gathered by the scan
// that draws the waveform, then, once that scan has read the whole song, the spans for every
// length the window offers, worked out on a thread of this job's own and published for the
// window to read. Nothing here calls the window.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "scan_sink.h"
#include "song_features.h"
#include "structure.h"

namespace chime {

class SuggestionJob {
  public:
    // The lengths the window offers, in seconds.
    static constexpr std::array<double, 3> kLengths = {20.0, 30.0, 40.0};

    enum class State {
        Idle,       // no song
        Listening,  // the scan reads the song, or the spans are being worked out
        Ready,      // the spans are there
        Failed,     // the scan ended before the song's end: nothing to suggest
    };

    SuggestionJob();
    // Stops the work and waits for its thread.
    ~SuggestionJob();
    SuggestionJob(const SuggestionJob&) = delete;
    SuggestionJob& operator=(const SuggestionJob&) = delete;

    // UI thread, while no scan hands its samples to this job: forgets the last song and
    // returns the sink for the scan of the next, which this job owns and keeps until the next
    // Start or Stop.
    ScanSink* Start();
    // UI thread, while no scan hands its samples to this job: stops the work (within moments:
    // the analysis looks at its stop between steps) and forgets the song.
    void Stop();

    // Any thread.
    State GetState() const { return state_.load(std::memory_order_acquire); }
    // UI thread, once Ready: the spans of the length nearest lengthSeconds among kLengths,
    // best first, and the rate their frames count in.
    const std::vector<SpanSuggestion>& Spans(double lengthSeconds) const;
    int Rate() const { return rate_; }

  private:
    // Hands the scan's samples to the features and tells the job's thread when they end.
    class Sink : public ScanSink {
      public:
        explicit Sink(SuggestionJob& job) : job_(job) {}
        void Begin(int rate, int channels, int64_t totalFrames) override;
        void Consume(const int16_t* samples, int64_t frames) override;
        void End(bool complete) override;

      private:
        SuggestionJob& job_;
    };

    // The job's thread: waits for the scan's end, then works out the spans.
    void Run();

    Sink sink_{*this};
    std::unique_ptr<FeatureSink> features_;  // the scan's until its End, then the thread's
    std::thread thread_;                     // UI thread only
    std::mutex mutex_;                       // guards ended_, complete_ and stop_'s waits
    std::condition_variable wake_;
    bool ended_ = false;     // the scan has ended
    bool complete_ = false;  // ... having read the whole song
    std::atomic<bool> stop_{false};
    // Written by the job's thread before state_ turns Ready (release), read after (acquire).
    std::array<std::vector<SpanSuggestion>, kLengths.size()> spans_;
    int rate_ = 0;
    std::atomic<State> state_{State::Idle};
};

}  // namespace chime
