#pragma once
// Loudness: the integrated loudness (EBU R128, in LUFS) and the true peak (4x oversampled, in
// dBTP) of audio, measured with libebur128; the measure of a span of a song, decoded by the
// engine; and a measure that runs on a thread of its own for a caller that must not wait.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace chime {

struct Loudness {
    double lufs = std::numeric_limits<double>::quiet_NaN();  // -inf for silence
    double truePeakDbtp = std::numeric_limits<double>::quiet_NaN();
    bool Known() const { return lufs == lufs; }
};

// Free-threaded: one meter is fed by one thread at a time.
class LoudnessMeter {
  public:
    LoudnessMeter(int rate, int channels);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;
    bool Ok() const { return state_ != nullptr; }
    void AddInterleaved(const float* samples, int64_t frames);
    // One plane per channel.
    void AddPlanar(const float* const* planes, int64_t frames);
    Loudness Result() const;

  private:
    struct State;
    State* state_ = nullptr;
    int channels_ = 0;
};

// Any thread. Decodes the song from startSeconds to endSeconds and measures it; false (with the
// reason in error) when it cannot be read, or when stop is set, which is checked at every block.
bool MeasureSpan(const std::string& path, double startSeconds, double endSeconds, Loudness& result,
                 std::string& error, const std::atomic<bool>* stop = nullptr);

// A span's measure on a thread of its own. The thread that owns it starts, polls and stops it.
class SpanMeasure {
  public:
    SpanMeasure() = default;
    ~SpanMeasure() { Stop(); }
    SpanMeasure(const SpanMeasure&) = delete;
    SpanMeasure& operator=(const SpanMeasure&) = delete;
    // Stops a measure that runs and starts this one.
    void Start(const std::string& path, double startSeconds, double endSeconds);
    // Stops and joins a measure that runs; its result is dropped.
    void Stop();
    bool Running() const { return thread_.joinable() && !done_.load(std::memory_order_acquire); }
    // Once the measure has ended: true and its result (unknown when it failed), once.
    bool TakeResult(Loudness& result);

  private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    Loudness result_;  // the measuring thread's until done_
};

}  // namespace chime
