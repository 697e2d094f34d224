#pragma once
// More work done on the song's samples during the waveform's one pass through it (the
// suggestion's features): the scan hands each block it reads to a sink, so that nothing else
// has to decode the song again.

#include <cstdint>

namespace chime {

class ScanSink {
  public:
    virtual ~ScanSink() = default;
    // Scan thread, before the first block: the format of the samples to come and the song's
    // length in frames.
    virtual void Begin(int rate, int channels, int64_t totalFrames) = 0;
    // Scan thread: the next frames of the song, interleaved 16-bit samples, in order from its
    // start.
    virtual void Consume(const int16_t* samples, int64_t frames) = 0;
    // Scan thread, once: complete when the scan read the song to its end, false when it was
    // stopped first.
    virtual void End(bool complete) = 0;
};

}  // namespace chime
