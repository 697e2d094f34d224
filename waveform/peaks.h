#pragma once
// A song's peaks at several scales, built by the waveform's scan in its one pass: the finest
// level holds each 64 frames' peaks, every next level each four bins of the one below. A view
// zoomed in reads its columns from the level whose bins still fit a few times into a column,
// without decoding the song again. The scan thread writes; the view reads, without a lock,
// only what has been published as final.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace chime {

// The largest magnitudes (0..32768) of the left and right sides over some frames.
struct SidePeak {
    int left = 0;
    int right = 0;
};

class PeakSummary {
  public:
    static constexpr int64_t kBaseFrames = 64;
    static constexpr int kShift = 2;  // four bins of a level make one of the next

    PeakSummary() = default;
    PeakSummary(const PeakSummary&) = delete;
    PeakSummary& operator=(const PeakSummary&) = delete;

    // UI thread, while no scan runs: room for a song of totalFrames, every peak 0, nothing
    // final. Frames past totalFrames are left out.
    void Reset(int64_t totalFrames);
    // Scan thread (the only writer): the next frames of interleaved 16-bit samples.
    void Add(const int16_t* samples, int64_t frames, int channels);
    // Scan thread: the data has ended; the last, partial bins are final too.
    void Finish();

    // Any thread.
    int64_t TotalFrames() const { return total_; }
    // Any thread. Frames whose peaks are final: a reader that sees this also sees every peak
    // stored before it (acquire, pairing with the scan's release).
    int64_t FramesDone() const { return done_.load(std::memory_order_acquire); }
    // Any thread. The bin size in frames of the coarsest level whose bins are at most
    // maxFrames (the finest level when none is).
    int64_t BinFrames(int64_t maxFrames) const;
    // Any thread. The peaks of frames [from, to) from bins of binFrames (as BinFrames gives):
    // every final bin that holds some of those frames counts whole.
    SidePeak Peak(int64_t from, int64_t to, int64_t binFrames) const;
    // Any thread. The bytes the levels take.
    size_t MemoryBytes() const;

  private:
    // A bin's left peak in the low half, the right in the high half. Relaxed: each is read
    // and written whole, and the count of frames done publishes them.
    using Bin = std::atomic<uint32_t>;
    struct Level {
        std::unique_ptr<Bin[]> bins;
        int64_t count = 0;
    };
    // Scan thread: the finest bin index into every level.
    void Store(int64_t bin, SidePeak peak);

    std::vector<Level> levels_;
    int64_t total_ = 0;
    std::atomic<int64_t> done_{0};
    // Scan thread only: frames added, and the peaks of the finest bin not yet complete.
    int64_t added_ = 0;
    SidePeak open_;
};

}  // namespace chime
