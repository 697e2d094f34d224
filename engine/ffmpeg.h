#pragma once
// FFmpeg as the engine's units use it: its headers, and owners of its objects that free each one
// by its own routine.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include <memory>

namespace chime {

template <typename T, void (*Free)(T**)>
struct FreedBy {
    void operator()(T* object) const { Free(&object); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FreedBy<AVFormatContext, avformat_close_input>>;
using CodecPtr = std::unique_ptr<AVCodecContext, FreedBy<AVCodecContext, avcodec_free_context>>;
using FramePtr = std::unique_ptr<AVFrame, FreedBy<AVFrame, av_frame_free>>;
using PacketPtr = std::unique_ptr<AVPacket, FreedBy<AVPacket, av_packet_free>>;
using ResamplerPtr = std::unique_ptr<SwrContext, FreedBy<SwrContext, swr_free>>;

}  // namespace chime
