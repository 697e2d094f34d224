#include "check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "decoded_levels.h"

namespace chime {
namespace {

struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// FFmpeg's words for code; FFmpeg out of memory is out of memory for the caller too.
std::string AvError(int code) {
    if (code == AVERROR(ENOMEM)) throw std::bad_alloc();
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

bool ReadRingtone(const std::string& path, RingtoneFacts& facts, std::string& error,
                  const std::atomic<bool>* stop) {
    facts = {};
    AVFormatContext* opened = nullptr;
    int r = avformat_open_input(&opened, path.c_str(), nullptr, nullptr);
    if (r < 0) {
        error = "cannot open it: " + AvError(r);
        return false;
    }
    std::unique_ptr<AVFormatContext, FormatCloser> format(opened);
    if ((r = avformat_find_stream_info(format.get(), nullptr)) < 0) {
        error = "cannot read it: " + AvError(r);
        return false;
    }
    if (const AVDictionaryEntry* brand = av_dict_get(format->metadata, "major_brand", nullptr, 0)) {
        facts.brand = brand->value;
    }
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        error = "it holds no audio";
        return false;
    }
    const AVCodecParameters* par = format->streams[index]->codecpar;
    facts.codec = par->codec_id == AV_CODEC_ID_AAC && par->profile == FF_PROFILE_AAC_LOW
                      ? "AAC-LC"
                      : avcodec_get_name(par->codec_id);
    facts.rate = par->sample_rate;
    facts.channels = par->ch_layout.nb_channels;

    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    std::unique_ptr<AVCodecContext, CodecFreer> codec(decoder ? avcodec_alloc_context3(decoder)
                                                              : nullptr);
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    if (decoder && (!codec || !packet || !frame)) throw std::bad_alloc();
    if (!codec || !packet || !frame) {
        error = "no decoder for " + facts.codec;
        return false;
    }
    if ((r = avcodec_parameters_to_context(codec.get(), par)) < 0 ||
        (r = avcodec_open2(codec.get(), decoder, nullptr)) < 0) {
        error = "cannot decode it: " + AvError(r);
        return false;
    }
    int64_t audioBytes = 0;
    // The file's loudness and true peak, from the samples as a player decodes them, as the
    // reference that players and checkers use reads them; measured on a thread of its own while
    // the file goes on decoding.
    DecodedLevels levels(facts.rate, facts.channels);
    auto measure = [&](const AVFrame& f) {
        if (f.format == AV_SAMPLE_FMT_FLTP && f.ch_layout.nb_channels == facts.channels) {
            const float* planes[8];
            if (facts.channels > 8) return;
            for (int c = 0; c < facts.channels; ++c)
                planes[c] = reinterpret_cast<const float*>(f.extended_data[c]);
            levels.AddPlanar(planes, f.nb_samples);
        } else if (f.format == AV_SAMPLE_FMT_FLT) {
            levels.AddInterleaved(reinterpret_cast<const float*>(f.data[0]), f.nb_samples);
        }
    };
    // The decoder drops the priming that the container's edit list names.
    auto drain = [&]() -> bool {
        while ((r = avcodec_receive_frame(codec.get(), frame.get())) >= 0) {
            facts.frames += frame->nb_samples;
            measure(*frame);
            av_frame_unref(frame.get());
        }
        return r == AVERROR(EAGAIN) || r == AVERROR_EOF;
    };
    while ((r = av_read_frame(format.get(), packet.get())) >= 0) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            error = "stopped";
            return false;
        }
        if (packet->stream_index == index) {
            audioBytes += packet->size;
            const int sent = avcodec_send_packet(codec.get(), packet.get());
            if (sent < 0 || !drain()) {
                error = "its audio does not decode: " + AvError(sent < 0 ? sent : r);
                return false;
            }
        }
        av_packet_unref(packet.get());
    }
    if (r != AVERROR_EOF) {
        error = "cannot read it to its end: " + AvError(r);
        return false;
    }
    const AVStream* stream = format->streams[index];
    if (audioBytes == 0 && stream->duration > 0) {
        // FFmpeg's MP4 reader drops a sample table it has no memory for without a word, and
        // then reads no packet at all: when the room for such a table cannot be had now either,
        // that is what happened, and it is said as the shortage it is.
        const int64_t packets = stream->duration / 1024 + 1;
        void* room = av_malloc(static_cast<size_t>(std::min<int64_t>(packets, INT32_MAX)) * 2 *
                               sizeof(AVIndexEntry));
        if (room == nullptr) throw std::bad_alloc();
        av_free(room);
        error = "its audio cannot be read: no packet of it was found";
        return false;
    }
    avcodec_send_packet(codec.get(), nullptr);
    if (!drain()) {
        error = "its audio does not decode to the end: " + AvError(r);
        return false;
    }
    // FFmpeg decodes the last AAC frame whole, whatever the edit list says; a file shorter than
    // one frame thus decodes to more than it holds. A player stops where the edit list ends the
    // stream, so the length is the smaller of the two (a file that decodes short stays short).
    if (stream->duration > 0 && facts.rate > 0) {
        const int64_t listed = av_rescale_q(stream->duration, stream->time_base, {1, facts.rate});
        facts.frames = std::min(facts.frames, listed);
    }
    if (facts.frames > 0 && facts.rate > 0) {
        facts.bitRate = audioBytes * 8 * facts.rate / facts.frames;
    }
    const Loudness loudness = levels.Finish();
    facts.loudnessLufs = loudness.lufs;
    facts.truePeakDbtp = loudness.truePeakDbtp;
    return true;
}

bool IsExpectedRingtone(const RingtoneFacts& facts, int64_t frames, std::string& error) {
    char text[256];
    if (facts.brand != "M4A ") {
        error = "its brand is \"" + facts.brand + "\", not \"M4A \"";
    } else if (facts.codec != "AAC-LC") {
        error = "its audio is " + facts.codec + ", not AAC-LC";
    } else if (facts.rate != 44100 || facts.channels != 2) {
        std::snprintf(text, sizeof text, "it is %d Hz with %d channels, not 44100 Hz stereo",
                      facts.rate, facts.channels);
        error = text;
    } else if (facts.frames != frames) {
        std::snprintf(text, sizeof text, "it decodes to %lld samples, not %lld",
                      static_cast<long long>(facts.frames), static_cast<long long>(frames));
        error = text;
    } else {
        return true;
    }
    return false;
}

std::string DescribeRingtone(const std::string& path, const RingtoneFacts& facts) {
    char text[256];
    std::snprintf(text, sizeof text, ": %.3f s, %s, %d Hz, %d channels, %lld kb/s", facts.Seconds(),
                  facts.codec.c_str(), facts.rate, facts.channels,
                  static_cast<long long>((facts.bitRate + 500) / 1000));
    std::string line = path + text;
    if (std::isfinite(facts.loudnessLufs) && std::isfinite(facts.truePeakDbtp)) {
        std::snprintf(text, sizeof text, ", %.1f LUFS, %.1f dBTP", facts.loudnessLufs,
                      facts.truePeakDbtp);
        line += text;
    }
    return line;
}

}  // namespace chime
