#pragma once
// The encoding of one output in two parts at once, one on each core, joined without a seam.
//
// AAC frames decode on their own but for their overlap with the frame before, whose window they
// must follow on from. The second part starts some frames before its share of the output, so
// that the encoder's rate control and window choices have settled by then; the first part goes
// on past that start until it codes a frame with the same window as the second part's frame of
// the same place, and the second part's frames take over from the next one. Both parts see the
// same samples at the same places, so the frames on either side of the join are what one
// encoder would have made of them, within the coder's own noise.
//
// Threads: one thread writes the samples (Store().Append), two threads of the encoder's own
// code them; Finish and the destructor are called from the writing thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aac_coder.h"

namespace chime::faac {

// The output's samples, one plane per channel, filled from the start by one thread and read by
// others as they arrive.
class SampleStore {
  public:
    SampleStore(int channels, int64_t capacity);
    int64_t Capacity() const { return capacity_; }
    // The writing thread: count more samples per channel (silence when planes is null), as far
    // as there is room.
    void Append(const float* const* planes, int64_t count);
    // No more samples will come (the end, or a failure): readers waiting are let go.
    void Close();
    // Any thread: waits until the first end samples are there or no more will come; returns
    // how many are there (at most end).
    int64_t WaitFor(int64_t end);
    // The samples of channel c from at; valid once WaitFor has said they are there.
    const float* At(int c, int64_t at) const { return planes_[c].data() + at; }

  private:
    std::vector<std::vector<float>> planes_;
    int64_t capacity_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    int64_t filled_ = 0;  // under mutex_
    bool closed_ = false;
};

class TwoPartEncoder {
  public:
    // Frames of the coder (1.9 s at 44.1 kHz) the second part codes before its own share. The
    // encoder starts with a rate control and a bit reservoir of its own and takes about 30 to
    // 90 frames to code music as well as a run that has gone on from the start; after that two
    // runs differ only as two codings of the same music do (by 2 to 3 dB over a few frames,
    // either way).
    static constexpr int kSettleFrames = 80;
    // Outputs shorter than this many frames (7.4 s at 44.1 kHz) are coded in one part: the
    // second part's settling would take too much of the time saved.
    static constexpr int kShortestFrames = 4 * kSettleFrames;

    // Starts both parts over an output of frames samples (a whole number of the coder's frames,
    // the first at firstPts); the samples are then written into Store(). Null, with error set,
    // when the encoder cannot be opened.
    static std::unique_ptr<TwoPartEncoder> Start(const AVCodec* codec, int rate, int channels,
                                                 int64_t frames, int64_t firstPts,
                                                 std::string& error);
    // Stops both parts, when they have not finished.
    ~TwoPartEncoder();
    TwoPartEncoder(const TwoPartEncoder&) = delete;
    TwoPartEncoder& operator=(const TwoPartEncoder&) = delete;

    SampleStore& Store() { return store_; }
    // The encoder context whose header the output takes (both parts have the same).
    const AVCodecContext* Context() const { return first_->Context(); }
    // Waits for both parts and gives the packets of the whole output in order: the first
    // part's up to the join, then the second part's. False, with error set, when a part failed
    // or the samples ended early.
    bool Finish(std::vector<CodedPacket>& packets, std::string& error);
    // Where the second part's frames took over, in samples from the first; for tests and
    // measures. -1 when the first part coded everything.
    int64_t JoinedAt() const { return joinedAt_; }

  private:
    TwoPartEncoder(int channels, int64_t frames, int64_t firstPts);
    void RunFirst();
    void RunSecond();
    // Runs a part on its thread; out of memory, it fails the whole and stops the other part.
    void Guarded(void (TwoPartEncoder::*run)());
    // Codes frames [from, to) of coder's frames from the store; false when the samples ended
    // or coding failed (error set).
    bool Code(AacCoder& coder, int64_t frame, std::vector<CodedPacket>& out, std::string& error);
    // The first part, having coded packet index k: true when the second part's frame k has the
    // same known window, so that the second part's frames go on from k + 1.
    bool JoinsAfter(int64_t k, const FrameWindow& window);
    int64_t IndexOf(int64_t pts) const { return (pts - firstPts_ + frameSize_) / frameSize_; }

    SampleStore store_;
    int64_t frames_;
    int64_t firstPts_;
    int frameSize_ = 1024;
    int64_t count_ = 0;   // coder frames in the output
    int64_t second_ = 0;  // the coder frame the second part starts at
    std::unique_ptr<AacCoder> first_, second_coder_;

    std::vector<CodedPacket> firstPackets_, secondPackets_;
    std::string firstError_, secondError_;
    bool firstOk_ = false, secondOk_ = false;
    int64_t join_ = -1;  // the packet index from which the second part's packets are taken
    int64_t joinedAt_ = -1;

    // The second part's windows by packet index, published as they are coded.
    std::vector<FrameWindow> secondWindows_;
    std::mutex windowsMutex_;
    std::condition_variable windowsCoded_;
    int64_t secondCoded_ = 0;   // packets of the second part whose windows are known; under mutex
    bool secondEnded_ = false;  // under windowsMutex_
    std::atomic<bool> stop_{false};

    std::thread firstThread_, secondThread_;
};

}  // namespace chime::faac
