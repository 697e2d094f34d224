/*
 * Snaps byte positions of a 16-bit decoding stream to rising zero crossings of its mono sum. Snap
 * reads the frames within the radius around a point, sums the channels and lets SnapInFrames pick
 * the crossing. SnapSpan snaps both ends of a span and, where needed, walks the end inward to keep
 * the span within a limit. A stream that can't be used leaves every position as given.
 */
#include "snap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace chime {

int64_t SnapInFrames(std::span<const int32_t> mono, int64_t first, int64_t point, bool end,
                     int direction, int64_t from) {
    int64_t best = -1;
    int64_t bestDistance = 0;
    for (size_t k = 1; k < mono.size(); ++k) {
        // A rising crossing is a pair whose first frame is below zero and whose second is at or
        // above it.
        if (!(mono[k - 1] < 0 && mono[k] >= 0)) continue;
        // The frame nearer zero of the two; on a tie the one at or above zero.
        const size_t nearer = std::abs(mono[k - 1]) < std::abs(mono[k]) ? k - 1 : k;
        // With mono {-5, 3} at first 100, frame 101 is nearer zero, so a start lands on 101 and an
        // end on 102.
        const int64_t landed = first + static_cast<int64_t>(nearer) + (end ? 1 : 0);
        if (direction > 0 && landed <= from) continue;
        if (direction < 0 && landed >= from) continue;
        const int64_t crossing = first + static_cast<int64_t>(k);
        // Distance counts from the frame at or above zero, and the strict < keeps the earlier
        // crossing on a tie.
        const int64_t distance = std::llabs(crossing - point);
        if (best < 0 || distance < bestDistance) {
            best = landed;
            bestDistance = distance;
        }
    }
    return best;
}

ZeroCrossingSnap::ZeroCrossingSnap(HSTREAM decoder) : decoder_(decoder) {
    BASS_CHANNELINFO info{};
    if (!BASS_ChannelGetInfo(decoder_, &info) || info.chans == 0 || info.freq == 0) return;
    // Float streams leave frameBytes_ at 0, so Usable() is false and Snap returns positions
    // unchanged.
    if ((info.flags & BASS_SAMPLE_FLOAT) != 0) return;
    channels_ = static_cast<int>(info.chans);
    frameBytes_ = 2 * channels_;
    // At 44100 Hz this gives 441 frames.
    radius_ = std::llround(kSnapSeconds * info.freq);
    const QWORD length = BASS_ChannelGetLength(decoder_, BASS_POS_BYTE);
    lengthFrames_ = length >= 0 ? static_cast<int64_t>(length) / frameBytes_ : -1;
}

int64_t ZeroCrossingSnap::Snap(int64_t position, bool end, int direction, int64_t from) {
    if (!Usable() || position < 0) return position;
    const int64_t point = position / frameBytes_;
    // One frame more each side: a crossing at the edge of the 10 ms needs its other frame.
    int64_t first = std::max<int64_t>(0, point - radius_ - 1);
    int64_t last = point + radius_ + 1;
    if (lengthFrames_ >= 0) last = std::min(last, lengthFrames_ - 1);
    if (last <= first) return position;
    if (!BASS_ChannelSetPosition(decoder_, first * frameBytes_, BASS_POS_BYTE)) return position;
    const int64_t frames = last - first + 1;
    std::vector<int16_t> samples(static_cast<size_t>(frames * channels_));
    const DWORD want = static_cast<DWORD>(frames * frameBytes_);
    DWORD got = 0;
    // Each call may return fewer bytes than asked, so keep reading until the window is full or no
    // more data comes.
    while (got < want) {
        const DWORD n = BASS_ChannelGetData(
            decoder_, reinterpret_cast<uint8_t*>(samples.data()) + got, want - got);
        if (n == static_cast<DWORD>(-1) || n == 0) break;
        got += n;
    }
    // A trailing partial frame is dropped.
    const size_t whole = got / static_cast<DWORD>(frameBytes_);
    std::vector<int32_t> mono(whole, 0);
    for (size_t f = 0; f < whole; ++f) {
        for (int c = 0; c < channels_; ++c)
            mono[f] += samples[f * static_cast<size_t>(channels_) + static_cast<size_t>(c)];
    }
    // Crossings farther than 10 ms are not taken, whatever lies in the frames read.
    const int64_t found = SnapInFrames(mono, first, point, end, direction, from / frameBytes_);
    if (found < 0 || std::llabs(found - point) > radius_ + 1) return position;
    return found * frameBytes_;
}

void ZeroCrossingSnap::SnapSpan(int64_t& start, int64_t& end, int64_t longest) {
    start = Snap(start, false);
    const int64_t nearest = Snap(end, true);
    if (!Usable() || nearest - start <= longest) {
        end = nearest;
        return;
    }
    // The far point inward: only a crossing that lands at or before start + longest counts.
    const int64_t within = Snap(end, true, -1, start + longest + frameBytes_);
    // If no crossing inward was found, within is the original end, which is still too long, so the
    // end is cut to exactly start + longest.
    end = within - start <= longest ? within : start + longest;
}

}  // namespace chime
