#pragma once
// One run of FFmpeg's AAC encoder: planar float frames in, coded packets out, each with its place
// on the output's timeline and the window it was coded with.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodec;
struct AVCodecContext;

namespace chime::faac {

// The window of a coded frame, as its first element states it. Two runs of the encoder can be
// joined after frames of the same window: the next frame's window follows on from it.
struct FrameWindow {
    bool known = false;  // false where the channels of a pair have windows of their own
    int sequence = 0;    // long, long start, eight short or long stop
    int shape = 0;       // sine or Kaiser-Bessel
    bool operator==(const FrameWindow&) const = default;
};

// The window stated by a raw AAC frame of one single or one pair of channels.
FrameWindow WindowOf(const uint8_t* data, int size);

struct CodedPacket {
    int64_t pts = 0;  // of its first sample, in samples of the output rate
    int64_t duration = 0;
    std::vector<uint8_t> data;
    FrameWindow window;
};

class AacCoder {
  public:
    // AAC-LC at the program's bit rate with FFmpeg's two-loop quantiser search, which keeps
    // loud steady tones steady. Null, with error set, when the encoder refuses the rate or the
    // channel count.
    static std::unique_ptr<AacCoder> Open(const AVCodec* codec, int rate, int channels,
                                          std::string& error);
    ~AacCoder();
    AacCoder(const AacCoder&) = delete;
    AacCoder& operator=(const AacCoder&) = delete;

    const AVCodecContext* Context() const { return context_; }
    int FrameSize() const;
    int Channels() const;
    // Encodes count samples per channel (a whole frame, or fewer for the last) whose first is
    // at pts; the packets that come of it are appended to out.
    bool Encode(const float* const* planes, int count, int64_t pts, std::vector<CodedPacket>& out,
                std::string& error);
    // Encodes what the encoder still holds; after it, nothing more can be encoded.
    bool Flush(std::vector<CodedPacket>& out, std::string& error);

  private:
    explicit AacCoder(AVCodecContext* context);
    bool Receive(std::vector<CodedPacket>& out, std::string& error);

    AVCodecContext* context_;
    struct Buffers;
    std::unique_ptr<Buffers> buffers_;
};

std::string AvErrorText(int code);

}  // namespace chime::faac
