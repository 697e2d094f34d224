#include "aac_coder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "options.h"

namespace chime::faac {
namespace {

// Reads a frame's bits from the most significant on.
class BitReader {
  public:
    BitReader(const uint8_t* data, int size) : data_(data), bits_(int64_t{size} * 8) {}
    bool Has(int n) const { return at_ + n <= bits_; }
    unsigned Take(int n) {
        unsigned value = 0;
        for (int i = 0; i < n; ++i, ++at_)
            value = (value << 1) | ((data_[at_ >> 3] >> (7 - (at_ & 7))) & 1u);
        return value;
    }
    void Skip(int64_t n) { at_ += n; }

  private:
    const uint8_t* data_;
    int64_t bits_;
    int64_t at_ = 0;
};

// The syntax elements of a raw AAC frame that come before the window.
constexpr unsigned kSingleChannel = 0;
constexpr unsigned kChannelPair = 1;
constexpr unsigned kLowFrequency = 3;
constexpr unsigned kFill = 6;

// The window sequence and shape of an ics_info, after its reserved bit.
FrameWindow ReadWindow(BitReader& bits) {
    if (!bits.Has(4)) return {};
    bits.Skip(1);
    FrameWindow window;
    window.known = true;
    window.sequence = static_cast<int>(bits.Take(2));
    window.shape = static_cast<int>(bits.Take(1));
    return window;
}

}  // namespace

std::string AvErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

FrameWindow WindowOf(const uint8_t* data, int size) {
    BitReader bits(data, size);
    while (bits.Has(3)) {
        const unsigned element = bits.Take(3);
        if (element == kFill) {
            // The encoder's name, every 256 frames, before the audio.
            if (!bits.Has(4)) return {};
            int64_t count = bits.Take(4);
            if (count == 15) {
                if (!bits.Has(8)) return {};
                count += bits.Take(8) - 1;
            }
            bits.Skip(8 * count);
            continue;
        }
        if (!bits.Has(4 + 8)) return {};
        bits.Skip(4);  // the element's instance tag
        if (element == kSingleChannel || element == kLowFrequency) {
            bits.Skip(8);  // the global gain comes before the channel's window
            return ReadWindow(bits);
        }
        // A pair states a common window first; without one, the second channel's window lies
        // past the first channel's coded data.
        if (element == kChannelPair && bits.Take(1) == 1) return ReadWindow(bits);
        return {};
    }
    return {};
}

struct AacCoder::Buffers {
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    ~Buffers() {
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
};

AacCoder::AacCoder(AVCodecContext* context)
    : context_(context), buffers_(std::make_unique<Buffers>()) {}

AacCoder::~AacCoder() {
    avcodec_free_context(&context_);
}

std::unique_ptr<AacCoder> AacCoder::Open(const AVCodec* codec, int rate, int channels,
                                         std::string& error) {
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (context == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = rate;
    av_channel_layout_default(&context->ch_layout, channels);
    context->bit_rate = kBitRate;
    context->profile = FF_PROFILE_AAC_LOW;
    context->time_base = AVRational{1, rate};
    // MP4 keeps the decoder configuration in its header, not in the stream.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The two-loop search (FFmpeg's default) keeps a loud steady tone at its level from frame
    // to frame; the fast search lets it swing by several decibels with spurious tones beside
    // it, and is noisier from 6 to 16 kHz on music.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "aac_coder", "twoloop", 0);
    const int result = avcodec_open2(context, codec, &options);
    av_dict_free(&options);
    if (result < 0) {
        error = AvErrorText(result);
        avcodec_free_context(&context);
        return nullptr;
    }
    std::unique_ptr<AacCoder> coder(new AacCoder(context));
    AVFrame* frame = coder->buffers_->frame;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = rate;
    frame->nb_samples = context->frame_size;
    if (coder->buffers_->packet == nullptr || frame == nullptr ||
        av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0 ||
        av_frame_get_buffer(frame, 0) < 0) {
        error = "out of memory";
        return nullptr;
    }
    return coder;
}

int AacCoder::FrameSize() const {
    return context_->frame_size;
}

int AacCoder::Channels() const {
    return context_->ch_layout.nb_channels;
}

bool AacCoder::Encode(const float* const* planes, int count, int64_t pts,
                      std::vector<CodedPacket>& out, std::string& error) {
    AVFrame* frame = buffers_->frame;
    // The encoder may still hold the previous frame's buffer.
    frame->nb_samples = context_->frame_size;
    if (av_frame_make_writable(frame) < 0) {
        error = "out of memory";
        return false;
    }
    frame->nb_samples = count;
    for (int c = 0; c < Channels(); ++c) {
        std::memcpy(frame->extended_data[c], planes[c], sizeof(float) * count);
    }
    frame->pts = pts;
    if (const int result = avcodec_send_frame(context_, frame); result < 0) {
        error = "the AAC encoder failed: " + AvErrorText(result);
        return false;
    }
    return Receive(out, error);
}

bool AacCoder::Flush(std::vector<CodedPacket>& out, std::string& error) {
    if (const int result = avcodec_send_frame(context_, nullptr); result < 0) {
        error = "the AAC encoder failed: " + AvErrorText(result);
        return false;
    }
    return Receive(out, error);
}

bool AacCoder::Receive(std::vector<CodedPacket>& out, std::string& error) {
    AVPacket* packet = buffers_->packet;
    int result;
    while ((result = avcodec_receive_packet(context_, packet)) == 0) {
        CodedPacket coded;
        coded.pts = packet->pts;
        coded.duration = packet->duration;
        coded.data.assign(packet->data, packet->data + packet->size);
        coded.window = WindowOf(packet->data, packet->size);
        out.push_back(std::move(coded));
        av_packet_unref(packet);
    }
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
    error = "the AAC encoder failed: " + AvErrorText(result);
    return false;
}

}  // namespace chime::faac
