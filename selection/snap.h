#pragma once
// Moving a point to the nearest rising zero crossing of the song's mono sum, so that a cut or a
// loop seam there makes no step of its own. Plain C++ on the engine.

#include <cstdint>
#include <span>

#include "engine.h"

namespace chime {

// How far a point may move: 10 ms either way.
inline constexpr double kSnapSeconds = 0.010;

// Where a point goes among mono (the mono sum of frames first .. first + mono.size()), or -1
// when no rising crossing lies there. A rising crossing lies between two frames, the first
// below zero and the second at or above it; the nearest to point wins (the earlier on a tie).
// A start lands on the one of the two frames nearer zero, an end just after it, so that the
// first and the last sample of the span, and the jump from the one to the other, are no larger
// than the step across the crossing. With direction +1 or -1 only a crossing that takes the
// point past from in that direction counts (a key's step must not be pulled back).
int64_t SnapInFrames(std::span<const int32_t> mono, int64_t first, int64_t point, bool end,
                     int direction = 0, int64_t from = 0);

// Reads the samples around a point from a decoding stream of the song (16-bit, the same rate
// and channels as the stream whose byte positions it is given) and snaps it there. The thread
// that owns the decoder.
class ZeroCrossingSnap {
  public:
    // decoder is the caller's, and outlives this.
    explicit ZeroCrossingSnap(HSTREAM decoder);
    bool Usable() const { return frameBytes_ > 0; }
    // The snapped byte position; position itself when no crossing lies within 10 ms or the
    // samples cannot be read.
    int64_t Snap(int64_t position, bool end, int direction = 0, int64_t from = 0);
    // Snaps both ends of a span (byte positions, start before end) as Snap does, except that the
    // span never comes out longer than longest bytes: where the end's nearest crossing would
    // carry it past, the end goes to the nearest crossing that keeps within (a 40 s span stays a
    // phone's 40 s), and to the longest span itself where no crossing within reach does.
    void SnapSpan(int64_t& start, int64_t& end, int64_t longest);

  private:
    HSTREAM decoder_;
    int channels_ = 0;
    int64_t frameBytes_ = 0;
    int64_t radius_ = 0;  // frames
    int64_t lengthFrames_ = -1;
};

}  // namespace chime
