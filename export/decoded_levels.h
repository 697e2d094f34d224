#pragma once
// The levels of a decoded ringtone as players and checkers read them: its integrated loudness
// (EBU R128) and its true peak, both as libebur128 reads them but by quicker meters of our own,
// measured on a thread of their own while the file goes on decoding.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "loudness.h"

namespace chime {

// The true peak that libebur128 reads: its 4x oversampling (a Hann-windowed sinc of 49 taps,
// twelve of them to each of the three points between two samples, the samples themselves the
// fourth), over all channels, with silence before the first frame and no points after the
// last, and at least the largest sample. The same figure to a millionth of a decibel, some
// twenty times quicker: four points are worked out at once, and a block that cannot pass the
// peak found so far, by the taps' bound, is not interpolated at all. One thread at a time.
class ReferencePeakMeter {
  public:
    static constexpr int kTaps = 12;  // of each phase
    static constexpr int kPhases = 3;

    explicit ReferencePeakMeter(int channels);
    void Add(const float* interleaved, int64_t frames);
    // As a share of full scale (1.0).
    double Peak() const { return peak_; }

  private:
    static constexpr int kContext = kTaps - 1;  // frames kept from the block before
    static constexpr int kBlock = 1024;
    // One channel's plane: kContext frames of context, then count frames to measure.
    void Measure(const float* plane, int64_t count);

    // Phase p's tap t weighs the frame t before the point's; each four times over, as four
    // points are worked out at once.
    alignas(16) float taps_[kPhases][kTaps][4] = {};
    float bound_ = 1;  // no point is larger than this many times the largest |sample| of its taps
    int channels_ = 0;
    std::vector<float> planes_;  // per channel: kContext frames of context, then a block
    float peak_ = 0;
};

// Measures decoded audio on a thread of its own: the decoding thread hands its frames over in
// blocks and goes on decoding while the blocks before are measured. The decoding thread uses
// every call; the measuring thread is the object's own.
class DecodedLevels {
  public:
    DecodedLevels(int rate, int channels);
    // Stops the measuring thread and waits for it.
    ~DecodedLevels();
    DecodedLevels(const DecodedLevels&) = delete;
    DecodedLevels& operator=(const DecodedLevels&) = delete;

    // One plane of frames samples per channel.
    void AddPlanar(const float* const* planes, int64_t frames);
    void AddInterleaved(const float* samples, int64_t frames);
    // Waits until everything handed over is measured: the loudness and the true peak (unknown,
    // NaN, when the meter could not be set up). Throws std::bad_alloc when the measuring thread
    // ran out of memory.
    Loudness Finish();

  private:
    static constexpr int64_t kBlockFrames = 8192;
    static constexpr size_t kMostWaiting = 8;  // blocks handed over and not measured yet

    void HandOver();
    void Run();

    int channels_;
    struct Meter;
    std::unique_ptr<Meter> meter_;  // the measuring thread's while it runs
    std::vector<float> filling_;    // the block being filled, interleaved
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<float>> waiting_;  // handed over, oldest first
    bool ending_ = false;                     // nothing more comes
    bool outOfMemory_ = false;                // the measuring thread's, read once it has ended
    std::thread thread_;
};

}  // namespace chime
