#include "aac_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "aac_coder.h"
#include "mp4_layout.h"
#include "two_part_encoder.h"

namespace chime::faac {
namespace {

constexpr int kIoBufferSize = 64 * 1024;
// The most that the samples of an output coded in two parts may take while they wait to be
// coded: about eight minutes of 44.1 kHz stereo. A longer output is coded in one part as it
// comes, keeping nothing.
constexpr int64_t kMostBytesHeld = int64_t{160} << 20;

// The output file as FFmpeg sees it; the MP4 muxer seeks back to complete its headers.
struct OutputFile {
    int fd = -1;
    int error = 0;  // the errno of the first failed write or seek
};

int WriteOutput(void* opaque, uint8_t* data, int size) {
    auto* file = static_cast<OutputFile*>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(file->fd, data + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (file->error == 0) file->error = n < 0 ? errno : EIO;
            return AVERROR(file->error);
        }
        done += static_cast<int>(n);
    }
    return size;
}

int64_t SeekOutput(void* opaque, int64_t offset, int whence) {
    auto* file = static_cast<OutputFile*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        return ::fstat(file->fd, &info) == 0 ? info.st_size : AVERROR(errno);
    }
    const off_t at = ::lseek(file->fd, offset, whence & ~AVSEEK_FORCE);
    if (at < 0) {
        if (file->error == 0) file->error = errno;
        return AVERROR(errno);
    }
    return at;
}

// The rate the encoder falls back to for one it refuses: the next higher one it takes, so that
// nothing of the input's band is lost, or its highest.
int FallbackRate(const AVCodec* codec, int rate) {
    int best = 0;
    int highest = 0;
    for (const int* r = codec->supported_samplerates; r != nullptr && *r != 0; ++r) {
        highest = std::max(highest, *r);
        if (*r >= rate && (best == 0 || *r < best)) best = *r;
    }
    return best != 0 ? best : highest;
}

// Converts planar float from one rate and channel count to another. Channel counts without a
// standard layout have no positions to mix by: their even channels go to the left and their
// odd ones to the right.
SwrContext* OpenResampler(int inRate, int inChannels, int outRate, const AVChannelLayout& out) {
    AVChannelLayout in{};
    AVChannelLayout outLayout{};  // swr_alloc_set_opts2 wants it writable
    av_channel_layout_default(&in, inChannels);
    SwrContext* resampler = nullptr;
    int result = av_channel_layout_copy(&outLayout, &out);
    if (result >= 0) {
        result = swr_alloc_set_opts2(&resampler, &outLayout, AV_SAMPLE_FMT_FLTP, outRate, &in,
                                     AV_SAMPLE_FMT_FLTP, inRate, 0, nullptr);
    }
    if (result >= 0 && in.order != AV_CHANNEL_ORDER_NATIVE && out.nb_channels <= 2) {
        const int outChannels = out.nb_channels;
        std::vector<double> matrix(outChannels * inChannels, 0.0);
        const int perSide = (inChannels + outChannels - 1) / outChannels;
        for (int i = 0; i < inChannels; ++i) {
            matrix[(i % outChannels) * inChannels + i] = 1.0 / perSide;
        }
        result = swr_set_matrix(resampler, matrix.data(), inChannels);
    }
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&outLayout);
    if (result >= 0) result = swr_init(resampler);
    if (result < 0) swr_free(&resampler);
    return resampler;
}

void AddTag(AVDictionary** metadata, const char* key, const std::string& value) {
    if (!value.empty()) av_dict_set(metadata, key, value.c_str(), 0);
}

}  // namespace

struct AacMp4Writer::State {
    OutputFile file;
    std::unique_ptr<AacCoder> coder;           // the one part, or
    std::unique_ptr<TwoPartEncoder> twoParts;  // the two parts coded at once
    const AVCodecContext* header = nullptr;    // the encoder whose parameters the file states
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    AVStream* stream = nullptr;
    SwrContext* resampler = nullptr;
    std::vector<std::vector<float>> pending;  // one part: the frame being filled
    int fill = 0;                             // samples already in it
    int64_t nextPts = 0;                      // of it, in samples of the output rate
    int frameSize = 1024;
    int64_t framesLeft = 0;                     // of the output's length still to come
    bool lengthKnown = true;                    // else framesLeft is no limit until Finish
    int64_t endPts = 0;                         // of the sample after the output's last
    bool trailerWritten = false;                // the packet past the end is in the file
    std::vector<std::vector<float>> converted;  // the resampler's output
    std::vector<CodedPacket> packets;           // coded, not yet written
    AVPacket* packet = nullptr;
    int64_t joinedAt = -1;

    ~State() {
        twoParts.reset();  // its threads end before anything they use goes
        swr_free(&resampler);
        av_packet_free(&packet);
        if (format != nullptr) avformat_free_context(format);
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    int Channels() const { return header->ch_layout.nb_channels; }

    bool WritePackets(std::string& error) {
        for (const CodedPacket& coded : packets) {
            // Past the output's end there is at most the one packet that Finish adds for a
            // short output; it takes no time of the track.
            const bool past = coded.pts >= endPts;
            if (past && trailerWritten) continue;
            if (av_new_packet(packet, static_cast<int>(coded.data.size())) < 0) {
                error = "out of memory";
                return false;
            }
            std::memcpy(packet->data, coded.data.data(), coded.data.size());
            packet->pts = packet->dts = coded.pts;
            packet->duration = past ? 0 : coded.duration;
            packet->stream_index = stream->index;
            trailerWritten = trailerWritten || past;
            av_packet_rescale_ts(packet, header->time_base, stream->time_base);
            if (const int result = WritePacket(); result < 0) {
                packets.clear();
                return Failed("cannot write the output", result, error);
            }
        }
        packets.clear();
        return true;
    }

    // Writes packet; one without a duration keeps none. (The muxer takes a duration of 0 for
    // "unknown" and puts the stream's frame size in its place, unless that is unknown too.)
    int WritePacket() {
        const int frameSize = stream->codecpar->frame_size;
        if (packet->duration == 0) stream->codecpar->frame_size = 0;
        const int result = av_write_frame(format, packet);
        stream->codecpar->frame_size = frameSize;
        av_packet_unref(packet);
        return result;
    }

    bool SendFrame(std::string& error) {
        std::vector<const float*> planes;
        for (const auto& plane : pending)
            planes.push_back(plane.data());
        const int count = fill;
        const int64_t pts = nextPts;
        nextPts += fill;
        fill = 0;
        return coder->Encode(planes.data(), count, pts, packets, error) && WritePackets(error);
    }

    // Adds count samples per channel to the encoder's input, silence when planes is null.
    bool Append(const float* const* planes, int64_t count, std::string& error) {
        count = std::min(count, framesLeft);
        framesLeft -= count;
        return AppendUnlimited(planes, count, error);
    }

    bool AppendUnlimited(const float* const* planes, int64_t count, std::string& error) {
        if (twoParts != nullptr) {
            twoParts->Store().Append(planes, count);
            return true;
        }
        int64_t done = 0;
        while (done < count) {
            const int n = static_cast<int>(std::min<int64_t>(frameSize - fill, count - done));
            for (int c = 0; c < Channels(); ++c) {
                float* to = pending[c].data() + fill;
                if (planes != nullptr) {
                    std::memcpy(to, planes[c] + done, sizeof(float) * n);
                } else {
                    std::fill_n(to, n, 0.0f);
                }
            }
            fill += n;
            done += n;
            if (fill == frameSize && !SendFrame(error)) return false;
        }
        return true;
    }

    // Runs the resampler on count input samples per channel (none to drain it) and appends
    // its output.
    bool Resample(const float* const* planes, int count, std::string& error) {
        const int capacity = swr_get_out_samples(resampler, count);
        if (capacity < 0) return Failed("cannot resample", capacity, error);
        std::vector<float*> out;
        for (auto& plane : converted) {
            if (static_cast<int>(plane.size()) < capacity) plane.resize(capacity);
            out.push_back(plane.data());
        }
        for (;;) {
            // swr_convert takes its input as uint8_t pointers without a const on the array.
            const int made = swr_convert(
                resampler, reinterpret_cast<uint8_t**>(out.data()), capacity,
                const_cast<const uint8_t**>(reinterpret_cast<const uint8_t* const*>(planes)),
                count);
            if (made < 0) return Failed("cannot resample", made, error);
            if (!Append(out.data(), made, error)) return false;
            if (planes != nullptr || made == 0) return true;
        }
    }

    // Codes what is left: the one part's last frame and the encoder's delay, or the two parts
    // joined.
    bool CodeTheRest(std::string& error) {
        if (twoParts != nullptr) {
            if (!twoParts->Finish(packets, error)) return false;
            joinedAt = twoParts->JoinedAt();
            return WritePackets(error);
        }
        if (fill > 0 && !SendFrame(error)) return false;
        // libavformat takes a track's last packet to last as long as the whole edit: for an
        // output shorter than one frame, whose one packet holds the padding before the output,
        // that is too short to reach past the padding, and the packet would be dropped whole.
        // One packet of silence more, after the output's end (WritePackets gives it no
        // duration, so the edit list still ends with the output), lets the output's packet last
        // its whole frame, cut at its start by the edit list to the sample. Readers never play
        // the packet after the edit's end.
        if (endPts < frameSize && !AppendUnlimited(nullptr, frameSize, error)) return false;
        return coder->Flush(packets, error) && WritePackets(error);
    }

    bool Failed(const char* what, int code, std::string& error) {
        error = what;
        error += ": ";
        error += file.error != 0 ? std::strerror(file.error) : AvErrorText(code);
        return false;
    }
};

AacMp4Writer::AacMp4Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
AacMp4Writer::~AacMp4Writer() = default;

std::unique_ptr<AacMp4Writer> AacMp4Writer::Create(int fd, int sampleRate, int channels,
                                                   int64_t inputFrames, const Tags& tags,
                                                   std::string& error, int parts) {
    // FFmpeg's own messages would only repeat, less clearly, what the caller reports.
    av_log_set_level(AV_LOG_FATAL);
    auto state = std::make_unique<State>();
    State& s = *state;
    s.file.fd = fd;

    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) {
        error = "FFmpeg has no AAC encoder";
        return nullptr;
    }
    const int fallbackRate = FallbackRate(codec, sampleRate);
    const std::pair<int, int> tries[] = {
        {sampleRate, channels}, {fallbackRate, channels}, {fallbackRate, std::min(channels, 2)}};
    for (const auto& [rate, count] : tries) {
        std::string refused;
        if ((s.coder = AacCoder::Open(codec, rate, count, refused)) != nullptr) break;
    }
    if (s.coder == nullptr) {
        error = "the AAC encoder takes neither " + std::to_string(sampleRate) + " Hz with " +
                std::to_string(channels) + " channels nor anything this can be converted to";
        return nullptr;
    }
    const AVCodecContext* opened = s.coder->Context();
    const int rate = opened->sample_rate;
    const int codedChannels = opened->ch_layout.nb_channels;
    s.frameSize = s.coder->FrameSize();

    // An input of unknown length is coded as it comes: nothing goes before its first sample,
    // and its end is found when it comes.
    const bool lengthKnown = inputFrames >= 0;
    int64_t outputFrames = inputFrames;
    if (rate != sampleRate || codedChannels != channels) {
        s.resampler = OpenResampler(sampleRate, channels, rate, opened->ch_layout);
        if (s.resampler == nullptr) {
            error = "cannot convert " + std::to_string(sampleRate) + " Hz with " +
                    std::to_string(channels) + " channels for the AAC encoder";
            return nullptr;
        }
        s.converted.resize(codedChannels);
        if (lengthKnown) {
            outputFrames = std::max<int64_t>(
                1, av_rescale_rnd(inputFrames, rate, sampleRate, AV_ROUND_NEAR_INF));
        }
    }
    if (!lengthKnown) outputFrames = std::numeric_limits<int64_t>::max();
    s.framesLeft = outputFrames;
    s.lengthKnown = lengthKnown;
    // The silence that fills up the last frame goes before the first sample, with negative
    // timestamps, so that the edit list drops it together with the encoder's priming: readers
    // (libavformat among them) honour where the edit list starts, to the sample, while
    // libavformat plays the last frame whole.
    const int64_t frameSize = s.frameSize;
    const int64_t lead = lengthKnown ? (frameSize - outputFrames % frameSize) % frameSize : 0;
    s.nextPts = -lead;
    s.endPts = outputFrames;

    // A long enough output of one or two channels at a rate the encoder takes is coded in two
    // parts at once, as long as its samples fit in memory while they wait to be coded.
    const int64_t timeline = lead + outputFrames;
    const bool twoParts =
        parts != 1 && lengthKnown && s.resampler == nullptr && codedChannels <= 2 &&
        timeline / frameSize >= TwoPartEncoder::kShortestFrames &&
        timeline * codedChannels * static_cast<int64_t>(sizeof(float)) <= kMostBytesHeld;
    if (twoParts) {
        s.twoParts = TwoPartEncoder::Start(codec, rate, codedChannels, timeline, -lead, error);
        if (s.twoParts == nullptr) return nullptr;
        s.coder.reset();
        s.header = s.twoParts->Context();
    } else {
        s.header = s.coder->Context();
        s.pending.assign(codedChannels, std::vector<float>(frameSize));
    }

    if (avformat_alloc_output_context2(&s.format, nullptr, "ipod", nullptr) < 0) {
        error = "FFmpeg has no ipod muxer";
        return nullptr;
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (buffer != nullptr) {
        s.io =
            avio_alloc_context(buffer, kIoBufferSize, 1, &s.file, nullptr, WriteOutput, SeekOutput);
    }
    s.stream = avformat_new_stream(s.format, nullptr);
    s.packet = av_packet_alloc();
    if (s.io == nullptr) av_free(buffer);
    if (s.io == nullptr || s.stream == nullptr || s.packet == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    s.format->pb = s.io;
    s.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    avcodec_parameters_from_context(s.stream->codecpar, s.header);
    s.stream->time_base = s.header->time_base;
    AddTag(&s.format->metadata, "title", tags.title);
    AddTag(&s.format->metadata, "artist", tags.artist);
    AddTag(&s.format->metadata, "album", tags.album);
    AddTag(&s.format->metadata, "genre", tags.genre);
    AddTag(&s.format->metadata, "date", tags.year);
    // The edit list counts in samples rather than milliseconds, so that an output shorter than
    // a millisecond still has a length.
    av_opt_set_int(s.format->priv_data, "movie_timescale", rate, 0);
    if (const int result = avformat_write_header(s.format, nullptr); result < 0) {
        s.Failed("cannot write the output", result, error);
        return nullptr;
    }
    if (!s.AppendUnlimited(nullptr, lead, error)) return nullptr;
    return std::unique_ptr<AacMp4Writer>(new AacMp4Writer(std::move(state)));
}

bool AacMp4Writer::Write(const float* const* planes, int frames, std::string& error) {
    if (state_->resampler != nullptr) return state_->Resample(planes, frames, error);
    return state_->Append(planes, frames, error);
}

int AacMp4Writer::OutputError() const {
    return state_->file.error;
}

int64_t AacMp4Writer::JoinedAt() const {
    return state_->joinedAt;
}

bool AacMp4Writer::Finish(std::string& error) {
    State& s = *state_;
    if (s.resampler != nullptr && !s.Resample(nullptr, 0, error)) return false;
    if (!s.lengthKnown) {
        // Of unknown length: it ends here, its last frame as full as the input left it.
        s.endPts = s.nextPts + s.fill;
        s.framesLeft = 0;
    }
    // A resampler may deliver a few samples less than the length promised.
    if (!s.Append(nullptr, s.framesLeft, error)) return false;
    if (!s.CodeTheRest(error)) return false;
    if (const int result = av_write_trailer(s.format); result < 0) {
        return s.Failed("cannot write the output", result, error);
    }
    avio_flush(s.io);
    if (s.file.error != 0 || s.io->error < 0) {
        return s.Failed("cannot write the output", s.io->error, error);
    }
    // The muxer writes the sample table last; players want it first, with the gapless note.
    if (!ArrangeForPlayers(s.file.fd, error)) {
        if (s.file.error == 0) s.file.error = errno;
        return false;
    }
    return true;
}

}  // namespace chime::faac
