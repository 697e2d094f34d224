#pragma once
// Loudness: the integrated loudness (EBU R128, in LUFS, by our gated meter, which reads what
// libebur128 reads) and the true peak (4x oversampled, in dBTP, with the limiter's
// interpolator) of audio; the measure of a span of a
// song as an export makes it; and a measure that runs on a thread of its own for a caller that
// must not wait.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "effects.h"
#include "true_peak.h"

namespace chime {

struct Loudness {
    double lufs = std::numeric_limits<double>::quiet_NaN();  // -inf for silence
    double truePeakDbtp = std::numeric_limits<double>::quiet_NaN();
    bool Known() const { return lufs == lufs; }
};

// Free-threaded: one meter is fed by one thread at a time.
class LoudnessMeter {
  public:
    // Whose 4x oversampling finds the true peak: the limiter's interpolator, many times quicker,
    // or libebur128's, the reference that players and checkers use (its loudness too, then). The
    // two agree within a few hundredths of a decibel on music, while libebur128's reads up to 0.3
    // dB high on content near 15 kHz (a steady 15 kHz tone reads 0.3 dB above its amplitude).
    enum class PeakBy { Interpolator, Libebur128 };
    LoudnessMeter(int rate, int channels, PeakBy peakBy = PeakBy::Interpolator);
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
    PeakBy peakBy_;
    TruePeakMeter peak_;
};

// Any thread. Measures the span of the song from startSeconds to endSeconds as an export makes
// it, less its gain: the 44.1 kHz stereo mix (mono on both sides, 5.1 folded) with the filters
// and the fades of effects. So normalize's gain brings the ringtone itself to its target. False
// (with the reason in error) when it cannot be read, or when stop is set: the opening, the seek
// and every block give up on it.
bool MeasureSpan(const std::string& path, double startSeconds, double endSeconds,
                 const EffectSettings& effects, Loudness& result, std::string& error,
                 const std::atomic<bool>* stop = nullptr);

// A span's measure on a thread of its own. The thread that owns it starts, polls and stops it.
class SpanMeasure {
  public:
    SpanMeasure() = default;
    ~SpanMeasure() { Stop(); }
    SpanMeasure(const SpanMeasure&) = delete;
    SpanMeasure& operator=(const SpanMeasure&) = delete;
    // Stops a measure that runs and starts this one.
    void Start(const std::string& path, double startSeconds, double endSeconds,
               const EffectSettings& effects);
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
