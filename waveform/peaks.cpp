/*
 * Keeps the song's peaks as a pyramid of atomic bins. Reset sizes every level. Add gathers each
 * complete 64-frame bin and folds it into all levels through Store, then publishes the frames
 * done. Finish stores the last partial bin, and Peak reads back only bins whose frames are all
 * done. Reset must come before any Add, and Finish after the last one; the peaks of the open bin
 * carry over between Add calls in open_.
 */
#include "peaks.h"

#include <algorithm>
#include <cstdlib>

namespace chime {

namespace {

uint32_t Pack(SidePeak p) {
    return static_cast<uint32_t>(p.left) | (static_cast<uint32_t>(p.right) << 16);
}

SidePeak Unpack(uint32_t v) {
    return {static_cast<int>(v & 0xFFFF), static_cast<int>(v >> 16)};
}

SidePeak Max(SidePeak a, SidePeak b) {
    return {std::max(a.left, b.left), std::max(a.right, b.right)};
}

}  // namespace

void PeakSummary::Reset(int64_t totalFrames) {
    total_ = std::max<int64_t>(totalFrames, 0);
    levels_.clear();
    // For 1000 frames this makes 16 finest bins, then 4, then 1; a total of 0 makes no levels at
    // all.
    int64_t count = (total_ + kBaseFrames - 1) / kBaseFrames;
    while (count > 0) {
        Level level;
        level.count = count;
        level.bins = std::make_unique<Bin[]>(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i)
            level.bins[i].store(0, std::memory_order_relaxed);
        levels_.push_back(std::move(level));
        if (count == 1) break;
        // Ceiling division by four, so a partial group at the song's end still gets a bin.
        count = (count + (1 << kShift) - 1) >> kShift;
    }
    added_ = 0;
    open_ = {};
    done_.store(0, std::memory_order_release);
}

void PeakSummary::Store(int64_t bin, SidePeak peak) {
    // A load and a store, not an atomic maximum: the scan thread is the only writer.
    for (size_t l = 0; l < levels_.size(); ++l, bin >>= kShift) {
        Bin& b = levels_[l].bins[bin];
        b.store(Pack(Max(Unpack(b.load(std::memory_order_relaxed)), peak)),
                std::memory_order_relaxed);
    }
}

void PeakSummary::Add(const int16_t* samples, int64_t frames, int channels) {
    // Frames beyond the size that Reset made room for are dropped.
    frames = std::min(frames, total_ - added_);
    int64_t f = 0;
    while (f < frames) {
        const int64_t bin = added_ / kBaseFrames;
        // Each pass runs to the end of the open bin or of the block: with added_ at 100, bin 1
        // ends at frame 128, so 28 more frames.
        const int64_t end = std::min(frames, f + (bin + 1) * kBaseFrames - added_);
        const int16_t* s = samples + f * channels;
        int side[2] = {open_.left, open_.right};
        for (int64_t i = f; i < end; ++i, s += channels) {
            for (int c = 0; c < channels; ++c)
                side[c & 1] = std::max(side[c & 1], std::abs(static_cast<int>(s[c])));
        }
        if (channels == 1) side[1] = side[0];
        open_ = {side[0], side[1]};
        added_ += end - f;
        f = end;
        if (added_ % kBaseFrames == 0) {
            Store(bin, open_);
            open_ = {};
        }
    }
    // Only whole bins are published; the open one waits for more frames or for Finish.
    done_.store(added_ - added_ % kBaseFrames, std::memory_order_release);
}

void PeakSummary::Finish() {
    if (added_ % kBaseFrames != 0) Store(added_ / kBaseFrames, open_);
    open_ = {};
    done_.store(added_, std::memory_order_release);
}

int64_t PeakSummary::BinFrames(int64_t maxFrames) const {
    int64_t bin = kBaseFrames;
    for (size_t l = 1; l < levels_.size() && (bin << kShift) <= maxFrames; ++l)
        bin <<= kShift;
    return bin;
}

SidePeak PeakSummary::Peak(int64_t from, int64_t to, int64_t binFrames) const {
    size_t level = 0;
    while (level + 1 < levels_.size() && (kBaseFrames << (kShift * (level + 1))) <= binFrames)
        ++level;
    // With no levels (a total of 0), there is nothing to read.
    if (level >= levels_.size()) return {};
    const int64_t bin = kBaseFrames << (kShift * level);
    const int64_t done = FramesDone();
    // A bin is final once the frames done reach its end, or the song's end within it.
    to = std::min(to, done);
    if (from >= to) return {};
    const int64_t first = from / bin;
    int64_t last = (to - 1) / bin;
    // A coarse bin only partly covered by the done frames holds partial peaks. With 256-frame bins
    // and 320 frames done, last is 1 and is dropped, since frames 320..511 are still to come. Once
    // done reaches the total, the shorter last bin counts.
    if ((last + 1) * bin > done && done < total_) --last;
    SidePeak p;
    const Level& l = levels_[level];
    for (int64_t i = first; i <= last && i < l.count; ++i)
        p = Max(p, Unpack(l.bins[i].load(std::memory_order_relaxed)));
    return p;
}

size_t PeakSummary::MemoryBytes() const {
    size_t bytes = 0;
    for (const Level& l : levels_)
        bytes += static_cast<size_t>(l.count) * sizeof(Bin);
    return bytes;
}

}  // namespace chime
