#pragma once
// Reads a finished ringtone back: what it holds, decoded to the last sample.

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

namespace chime {

struct RingtoneFacts {
    std::string brand;  // the MP4 file's major brand
    std::string codec;  // "AAC-LC" for AAC of the low-complexity profile
    int rate = 0;
    int channels = 0;
    int64_t frames = 0;   // sample frames that decoding the whole file delivers
    int64_t bitRate = 0;  // of the audio, in bits per second
    // Of the decoded audio: integrated loudness (EBU R128) and true peak; NaN when unknown.
    double loudnessLufs = std::numeric_limits<double>::quiet_NaN();
    double truePeakDbtp = std::numeric_limits<double>::quiet_NaN();
    double Seconds() const { return rate > 0 ? static_cast<double>(frames) / rate : 0; }
};

// Opens the file, reads its facts and decodes all of it. False, with the reason in error, when
// it cannot be read or decoded. A set stop flag ends the decoding early (also false). Throws
// std::bad_alloc when there is not enough memory for it, FFmpeg's own included.
bool ReadRingtone(const std::string& path, RingtoneFacts& facts, std::string& error,
                  const std::atomic<bool>* stop = nullptr);

// Whether the facts are those of an iPhone ringtone of exactly frames sample frames at
// 44.1 kHz stereo; error says what differs.
bool IsExpectedRingtone(const RingtoneFacts& facts, int64_t frames, std::string& error);

// One line for the user: "PATH: 30.000 s, AAC-LC, 44100 Hz, 2 channels, 256 kb/s, -16.0 LUFS,
// -1.2 dBTP" (the last two when measured).
std::string DescribeRingtone(const std::string& path, const RingtoneFacts& facts);

}  // namespace chime
