/*
 * Splits one AAC encoding across two threads, each running its own coder over a shared
 * SampleStore, then joins their packets into one stream. The writing thread fills the store
 * through Append, and each part blocks in WaitFor until its next frame's samples are there. The
 * second part starts mid-output and publishes each packet's window under windowsMutex_. Once past
 * the second part's settling frames, the first part compares each of its windows with the second
 * part's at the same packet index and stops at the first match. Finish closes the store, joins
 * both threads and keeps the first part's packets up to that index and the second part's from the
 * next.
 */
#include "two_part_encoder.h"

#include <algorithm>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace chime::faac {

SampleStore::SampleStore(int channels, int64_t capacity)
    : planes_(channels, std::vector<float>(capacity)), capacity_(capacity) {}

void SampleStore::Append(const float* const* planes, int64_t count) {
    // Only this thread writes filled_, so it is read here without the lock; the samples are
    // copied before the lock publishes them.
    const int64_t at = filled_;
    // Samples past capacity are dropped: with capacity 1000, 990 filled and count 50, only 10 are
    // copied, and a full store returns without notifying.
    count = std::min(count, capacity_ - at);
    if (count <= 0) return;
    for (size_t c = 0; c < planes_.size(); ++c) {
        float* to = planes_[c].data() + at;
        // A null planes pointer stands for silence, written as zeros into every channel.
        if (planes != nullptr) {
            std::copy_n(planes[c], count, to);
        } else {
            std::fill_n(to, count, 0.0f);
        }
    }
    {
        std::lock_guard lock(mutex_);
        filled_ = at + count;
    }
    arrived_.notify_all();
}

// Finish, the destructor and a part that ran out of memory all call this to release parts waiting
// for samples that will not come.
void SampleStore::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    arrived_.notify_all();
}

int64_t SampleStore::WaitFor(int64_t end) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return filled_ >= end || closed_; });
    // Less than end only when the store was closed first, which Code reports as the input ending
    // early.
    return std::min(filled_, end);
}

TwoPartEncoder::TwoPartEncoder(int channels, int64_t frames, int64_t firstPts)
    : store_(channels, frames), frames_(frames), firstPts_(firstPts) {}

std::unique_ptr<TwoPartEncoder> TwoPartEncoder::Start(const AVCodec* codec, int rate, int channels,
                                                      int64_t frames, int64_t firstPts,
                                                      std::string& error) {
    std::unique_ptr<TwoPartEncoder> e(new TwoPartEncoder(channels, frames, firstPts));
    e->first_ = AacCoder::Open(codec, rate, channels, error);
    // The second coder is opened only when the first opened; on either failure error keeps what
    // Open set, and the encoder is destroyed with no threads started.
    if (e->first_ != nullptr) e->second_coder_ = AacCoder::Open(codec, rate, channels, error);
    if (e->second_coder_ == nullptr) return nullptr;
    e->frameSize_ = e->first_->FrameSize();
    // Any partial frame at the end is left out: 10000 samples at 1024 a frame give 9.
    e->count_ = frames / e->frameSize_;
    // The first part codes up to the join, a little past the second part's settling; the
    // shares are even when the second part starts that much before the middle.
    e->second_ = std::max<int64_t>(1, (e->count_ - kSettleFrames) / 2);
    // IndexOf gives one past the frame number, so this leaves room for indices up to count_ + 1;
    // publish ignores any beyond.
    e->secondWindows_.resize(e->count_ + 2);
    // The threads start only once every field they read is set; they hold a raw pointer, which the
    // destructor keeps valid by joining them.
    e->firstThread_ = std::thread([p = e.get()] { p->Guarded(&TwoPartEncoder::RunFirst); });
    e->secondThread_ = std::thread([p = e.get()] { p->Guarded(&TwoPartEncoder::RunSecond); });
    return e;
}

void TwoPartEncoder::Guarded(void (TwoPartEncoder::*run)()) {
    try {
        (this->*run)();
    } catch (const std::bad_alloc&) {
        // Either part out of memory fails the whole; the other stops, and waits for nothing.
        std::string& error = run == &TwoPartEncoder::RunFirst ? firstError_ : secondError_;
        error = "there is not enough memory to encode the input";
        {
            std::lock_guard lock(windowsMutex_);
            // stop_ and secondEnded_ release a first part waiting in JoinsAfter; closing the store
            // releases a part waiting for samples.
            stop_.store(true, std::memory_order_relaxed);
            secondEnded_ = true;
        }
        windowsCoded_.notify_all();
        store_.Close();
        (run == &TwoPartEncoder::RunFirst ? firstOk_ : secondOk_) = false;
    }
}

TwoPartEncoder::~TwoPartEncoder() {
    {
        // Under the lock, so that a part about to wait for the other sees it.
        std::lock_guard lock(windowsMutex_);
        stop_.store(true, std::memory_order_relaxed);
    }
    store_.Close();
    windowsCoded_.notify_all();
    // After Finish the threads are already joined and no longer joinable.
    if (firstThread_.joinable()) firstThread_.join();
    if (secondThread_.joinable()) secondThread_.join();
}

bool TwoPartEncoder::Code(AacCoder& coder, int64_t frame, std::vector<CodedPacket>& out,
                          std::string& error) {
    const int64_t from = frame * frameSize_;
    if (store_.WaitFor(from + frameSize_) < from + frameSize_) {
        error = "the input ended early";
        return false;
    }
    const float* planes[8];
    for (int c = 0; c < coder.Channels() && c < 8; ++c)
        planes[c] = store_.At(c, from);
    // pts counts samples: frame 3 at a frame size of 1024 gets firstPts_ + 3072.
    return coder.Encode(planes, frameSize_, firstPts_ + from, out, error);
}

bool TwoPartEncoder::JoinsAfter(int64_t k, const FrameWindow& window) {
    // A packet without a known window never joins.
    if (!window.known) return false;
    std::unique_lock lock(windowsMutex_);
    windowsCoded_.wait(lock, [&] {
        return secondCoded_ > k || secondEnded_ || stop_.load(std::memory_order_relaxed);
    });
    // The join is decided by FrameWindow equality; a second part that ended or stopped before
    // publishing k gives false.
    return secondCoded_ > k && secondWindows_[k] == window;
}

void TwoPartEncoder::RunFirst() {
    std::string& error = firstError_;
    // With second_ 160 and 80 settling frames the first candidate is index 239.
    const int64_t firstCandidate = second_ + kSettleFrames - 1;
    for (int64_t frame = 0; frame < count_; ++frame) {
        // Checked once per frame, so a stop from the destructor or the other part ends this part
        // within one frame.
        if (stop_.load(std::memory_order_relaxed)) return;
        const size_t had = firstPackets_.size();
        if (!Code(*first_, frame, firstPackets_, error)) return;
        for (size_t i = had; i < firstPackets_.size(); ++i) {
            const int64_t k = IndexOf(firstPackets_[i].pts);
            if (k >= firstCandidate && JoinsAfter(k, firstPackets_[i].window)) {
                join_ = k + 1;
                // Packets this Code call gave after the joining one are dropped, since the second
                // part's take their place; the first coder is not flushed.
                firstPackets_.resize(i + 1);
                firstOk_ = true;
                return;
            }
        }
    }
    // No frame to join after: this part codes the whole output, and the other is not needed.
    {
        std::lock_guard lock(windowsMutex_);
        // Stops the second part at its next frame; join_ stays -1, so Finish keeps only this
        // part's packets.
        stop_.store(true, std::memory_order_relaxed);
    }
    firstOk_ = first_->Flush(firstPackets_, error);
}

void TwoPartEncoder::RunSecond() {
    std::string& error = secondError_;
    std::vector<CodedPacket>& out = secondPackets_;
    // Stores each new packet's window under its index and raises secondCoded_ to one past the
    // highest; ended tells JoinsAfter that nothing more will come.
    const auto publish = [&](size_t had, bool ended) {
        {
            std::lock_guard lock(windowsMutex_);
            for (size_t i = had; i < out.size(); ++i) {
                const int64_t k = IndexOf(out[i].pts);
                if (k >= 0 && k < static_cast<int64_t>(secondWindows_.size())) {
                    secondWindows_[k] = out[i].window;
                    secondCoded_ = std::max(secondCoded_, k + 1);
                }
            }
            secondEnded_ = secondEnded_ || ended;
        }
        windowsCoded_.notify_all();
    };
    bool ok = true;
    for (int64_t frame = second_; frame < count_ && ok; ++frame) {
        if (stop_.load(std::memory_order_relaxed)) {
            // secondOk_ stays false here, which Finish ignores when the first part coded
            // everything.
            publish(out.size(), true);
            return;
        }
        const size_t had = out.size();
        ok = Code(*second_coder_, frame, out, error);
        // A failed frame publishes ended, so the first part does not wait for frames that will not
        // come.
        publish(had, !ok);
    }
    if (ok) {
        const size_t had = out.size();
        // The flushed packets are published too, so a join can fall on them.
        ok = second_coder_->Flush(out, error);
        publish(had, true);
    }
    secondOk_ = ok;
}

bool TwoPartEncoder::Finish(std::vector<CodedPacket>& packets, std::string& error) {
    // Parts waiting for samples the writer never gave then fail with "the input ended early"
    // instead of blocking.
    store_.Close();
    firstThread_.join();
    secondThread_.join();
    if (!firstOk_) {
        // An empty first error means the first part was stopped by the second part's failure.
        error = firstError_.empty() ? secondError_ : firstError_;
        return false;
    }
    packets = std::move(firstPackets_);
    if (join_ < 0) return true;
    if (!secondOk_) {
        error = secondError_;
        return false;
    }
    // Index join_ is the frame at sample (join_ - 1) * frameSize_: join_ 240 at 1024 gives 244736.
    joinedAt_ = join_ * frameSize_ - frameSize_;
    for (CodedPacket& p : secondPackets_)
        if (IndexOf(p.pts) >= join_) packets.push_back(std::move(p));
    return true;
}

}  // namespace chime::faac
