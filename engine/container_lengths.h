#pragma once
// What a container or a codec's own packets say about a stream's exact length, where FFmpeg's
// own figures fall short of the sample.

#include <cstdint>
#include <string>

struct AVPacket;
struct AVStream;

namespace chime {

// The samples at 48 kHz that an Opus packet decodes to, by its table-of-contents byte (RFC 6716,
// 3.1 and 3.2); 0 when the packet is too short to say. Ogg gives the last packet the duration
// that its page's granule trims it to and says the same cut again as padding to discard, so the
// packet itself is the only count that the cut can be taken from once.
int64_t OpusPacketSamples(const AVPacket& packet);

// Where the sample table of an MP4 track ends, in frames of the given rate on the timeline of
// the stream as opened (the edit list applied): -1 when it cannot be told. The edit list gives
// the track's end in the movie's time scale, often milliseconds, while the table counts every
// sample; FFmpeg cuts the last packet at the edit's end.
int64_t Mp4TableEnd(const std::string& path, int stream, AVStream& opened, int rate);

}  // namespace chime
