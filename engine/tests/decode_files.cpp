/*
 * Builds the decoding tests' inputs and reference figures: ffmpeg arguments for the tone,
 * whole-file byte reads and writes, scratch copies with a zeroed stretch or two files run
 * together, a WAV header written field by field over given data with a 16-bit sweep to fill it,
 * and two frame counts for a file. One count comes from pulling the whole file through the engine,
 * the other from ffmpeg's own decode, so a test can compare them. Copies and written WAVs go to
 * Scratch paths, and the byte helpers parse nothing.
 */
#include "decode_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "engine.h"
#include "fixtures.h"

namespace chime::test {

std::string Tone(double seconds, int rate) {
    // std::to_string prints a double with six decimals, so 2.3 seconds becomes "d=2.300000"; the
    // trailing space lets codec arguments be appended directly.
    return "-f lavfi -i \"" + std::string(kToneGraph) + ":s=" + std::to_string(rate) +
           ":d=" + std::to_string(seconds) + "\" ";
}

std::vector<char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from parsing as a function declaration; a file that cannot
    // be opened yields an empty vector.
    return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
}

void WriteBytes(const std::string& path, const std::vector<char>& bytes) {
    // The temporary stream is flushed and closed at the end of this statement, and trunc replaces
    // any earlier contents.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Zeroed(const std::string& from, const std::string& name, double at, size_t count) {
    std::vector<char> bytes = ReadBytes(from);
    // The start truncates toward zero: 1000 bytes at 0.25 start at byte 250.
    const size_t start = static_cast<size_t>(static_cast<double>(bytes.size()) * at);
    // The run is cut at the end of the file: count 100 starting at byte 960 of 1000 zeroes only 40
    // bytes.
    std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(start),
                std::min(count, bytes.size() - start), '\0');
    const std::string to = Scratch(name);
    WriteBytes(to, bytes);
    return to;
}

std::string Joined(const std::string& first, const std::string& second, const std::string& name) {
    std::vector<char> bytes = ReadBytes(first);
    const std::vector<char> more = ReadBytes(second);
    bytes.insert(bytes.end(), more.begin(), more.end());
    const std::string to = Scratch(name);
    WriteBytes(to, bytes);
    return to;
}

std::string Wav(const std::string& name, uint16_t tag, uint16_t channels, uint32_t rate,
                uint32_t byteRate, uint16_t blockAlign, uint16_t bits,
                const std::vector<char>& data) {
    std::vector<char> out;
    auto put = [&out](uint32_t v, int bytes) {
        // Values go out little-endian, low byte first, keeping only the given number of bytes.
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto id = [&out](const char* text) { out.insert(out.end(), text, text + 4); };
    id("RIFF");
    // The RIFF size counts all that follows it: 4 for "WAVE", 24 for the fmt chunk, 8 for the data
    // chunk's header, hence 36 plus the data.
    put(static_cast<uint32_t>(36 + data.size()), 4);
    id("WAVE");
    id("fmt ");
    put(16, 4);
    // Every field is written as given rather than derived from the others, so a test can make
    // byteRate or blockAlign disagree with the rest.
    put(tag, 2);
    put(channels, 2);
    put(rate, 4);
    put(byteRate, 4);
    put(blockAlign, 2);
    put(bits, 2);
    id("data");
    put(static_cast<uint32_t>(data.size()), 4);
    out.insert(out.end(), data.begin(), data.end());
    const std::string path = Scratch(name);
    WriteBytes(path, out);
    return path;
}

std::vector<char> Sweep16(int frames, int channels) {
    std::vector<char> data;
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // The phase grows with i squared, so the pitch keeps rising and no stretch repeats;
            // the +c sets each channel apart, and 12000 stays inside 16-bit range.
            const auto v = static_cast<int16_t>(12000 * std::sin(0.0001 * i * i + c));
            data.push_back(static_cast<char>(v & 0xFF));
            data.push_back(static_cast<char>((v >> 8) & 0xFF));
        }
    }
    return data;
}

int64_t FramesOf(const std::string& path) {
    const HSTREAM h =
        BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    if (h == 0) return -1;
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(h, &info);
    // Output is 16-bit by default, so a frame is 2 bytes per channel: 4096 stereo bytes make 1024
    // frames.
    const int64_t frames = static_cast<int64_t>(PullAll(h, 65536).size()) / (2 * info.chans);
    BASS_StreamFree(h);
    return frames;
}

int64_t FramesByFfmpeg(const std::string& path, int channels) {
    // ffmpeg writes raw 16-bit samples to its standard output and wc counts their bytes; -nostdin
    // keeps it from reading the terminal.
    const std::string command = "ffmpeg -nostdin -v quiet -i '" + path + "' -f s16le - | wc -c";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    long long bytes = -1;
    if (std::fscanf(pipe, "%lld", &bytes) != 1) bytes = -1;
    ::pclose(pipe);
    // A failed popen or an unreadable count gives -1; otherwise bytes divide into 2-byte samples
    // per channel.
    return bytes < 0 ? -1 : bytes / (2 * channels);
}

}  // namespace chime::test
