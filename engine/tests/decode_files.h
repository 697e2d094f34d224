#pragma once
// Files for the decoding tests: the test tone's ffmpeg input, and copies of made files that are
// damaged, joined or written field by field.

#include <cstdint>
#include <string>
#include <vector>

namespace chime::test {

// ffmpeg's input arguments for the test tone (kToneGraph) of the given length and rate.
std::string Tone(double seconds, int rate = 44100);

// A file's whole contents, and a file written with the given contents.
std::vector<char> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<char>& bytes);

// A scratch copy of from named name, with count bytes at the fraction at of its size set to zero.
std::string Zeroed(const std::string& from, const std::string& name, double at, size_t count);
// A scratch file named name holding first and then second.
std::string Joined(const std::string& first, const std::string& second, const std::string& name);

// A canonical WAV header whose fields are given one by one, followed by data.
std::string Wav(const std::string& name, uint16_t tag, uint16_t channels, uint32_t rate,
                uint32_t byteRate, uint16_t blockAlign, uint16_t bits,
                const std::vector<char>& data);
// 16-bit samples of a sine that never repeats within the data, so a misplaced sample shows.
std::vector<char> Sweep16(int frames, int channels);

// Frames a pull of the whole file delivers.
int64_t FramesOf(const std::string& path);
// Frames that the ffmpeg tool decodes from the file, at the given rate and channel count.
int64_t FramesByFfmpeg(const std::string& path, int channels);

}  // namespace chime::test
