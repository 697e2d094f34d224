// Opening a file: its format context and decoder, what its kind says about measuring and seeking
// it, and its measure (its exact length and, where its container's timestamps cannot be trusted,
// an index of its packets, or both taken from another decoder of the same file); the thread's
// stop.

#include "decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/log.h>
}

#include "engine.h"

namespace chime {

namespace {
thread_local const std::atomic<bool>* threadStop = nullptr;
}  // namespace

void SetThreadStop(const std::atomic<bool>* stop) {
    threadStop = stop;
}

bool ThreadStopRequested() {
    return threadStop != nullptr && threadStop->load(std::memory_order_relaxed);
}

namespace {

// The samples at 48 kHz that an Opus packet decodes to, by its table-of-contents byte (RFC 6716,
// 3.1 and 3.2); 0 when the packet is too short to say. Ogg gives the last packet the duration
// that its page's granule trims it to and says the same cut again as padding to discard, so the
// packet itself is the only count that the cut can be taken from once.
int64_t OpusPacketSamples(const AVPacket& packet) {
    if (packet.size < 1) return 0;
    const int config = packet.data[0] >> 3;
    // Tenths of a millisecond: SILK 10, 20, 40, 60 ms; hybrid 10, 20 ms; CELT 2.5, 5, 10, 20 ms.
    static constexpr int kSilk[] = {100, 200, 400, 600};
    static constexpr int kHybrid[] = {100, 200};
    static constexpr int kCelt[] = {25, 50, 100, 200};
    const int tenths = config < 12   ? kSilk[config % 4]
                       : config < 16 ? kHybrid[config % 2]
                                     : kCelt[config % 4];
    int frames = 1;
    switch (packet.data[0] & 3) {
        case 0:
            break;
        case 1:
        case 2:
            frames = 2;
            break;
        default:
            if (packet.size < 2) return 0;
            frames = packet.data[1] & 0x3F;
    }
    return int64_t{frames} * tenths * 48000 / 10000;
}

// Where the sample table of an MP4 track ends, in frames of the given rate on the timeline of
// the stream as opened (the edit list applied): -1 when it cannot be told. The edit list gives
// the track's end in the movie's time scale, often milliseconds, while the table counts every
// sample; FFmpeg cuts the last packet at the edit's end.
int64_t Mp4TableEnd(const std::string& path, int stream, AVStream& opened, int rate) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "ignore_editlist", "1", 0);
    AVFormatContext* raw = nullptr;
    const int r = avformat_open_input(&raw, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) return -1;
    const FormatPtr format(raw);
    if (stream >= static_cast<int>(raw->nb_streams)) return -1;
    AVStream& table = *raw->streams[stream];
    if (table.codecpar->codec_id != opened.codecpar->codec_id || table.duration <= 0 ||
        table.duration == AV_NOPTS_VALUE || avformat_index_get_entries_count(&table) == 0 ||
        avformat_index_get_entries_count(&opened) == 0) {
        return -1;
    }
    const AVRational frames{1, rate};
    // The same first packet on both timelines tells how far the edit moved it.
    const int64_t tableStart =
        av_rescale_q(avformat_index_get_entry(&table, 0)->timestamp, table.time_base, frames);
    const int64_t openedStart =
        av_rescale_q(avformat_index_get_entry(&opened, 0)->timestamp, opened.time_base, frames);
    return av_rescale_q(table.duration, table.time_base, frames) - tableStart + openedStart;
}

bool IsOneOf(AVCodecID id, std::initializer_list<AVCodecID> ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Packet durations do not add up to the decoded length for these codecs, and the container
// gives no exact count, so measuring them takes a full decode.
bool NeedsFullDecode(AVCodecID id) {
    return IsOneOf(id, {AV_CODEC_ID_WMAV1, AV_CODEC_ID_WMAV2, AV_CODEC_ID_WMAPRO,
                        AV_CODEC_ID_WMALOSSLESS, AV_CODEC_ID_MUSEPACK7, AV_CODEC_ID_MUSEPACK8});
}

// The timestamps these codecs' containers give are not sample-accurate (Ogg Vorbis's are off on
// the last page, whose granule trims the end); seeking counts samples from a packet index
// instead.
bool NeedsIndex(AVCodecID id) {
    return IsOneOf(id, {AV_CODEC_ID_AC3, AV_CODEC_ID_EAC3, AV_CODEC_ID_WMAV1, AV_CODEC_ID_WMAV2,
                        AV_CODEC_ID_WMAPRO, AV_CODEC_ID_WMALOSSLESS, AV_CODEC_ID_MUSEPACK7,
                        AV_CODEC_ID_MUSEPACK8, AV_CODEC_ID_VORBIS});
}

// Matroska and WebM keep time in milliseconds: neither their packet durations nor their
// timestamps place a sample exactly.
bool IsMatroska(const AVFormatContext* format) {
    return std::strstr(format->iformat->name, "matroska") != nullptr;
}

bool IsMp4(const AVFormatContext* format) {
    return std::strstr(format->iformat->name, "mp4") != nullptr ||
           std::strstr(format->iformat->name, "mov") != nullptr;
}

void QuietLogs() {
    static bool once = [] {
        av_log_set_level(AV_LOG_FATAL);
        return true;
    }();
    (void)once;
}

// A WAV's block size and byte rate fields may disagree with its sample format (a block of 3
// bytes for 16-bit mono, twice the true byte rate). FFmpeg cuts packets and places seeks by
// those fields, so they are set from the sample format, which is what the data holds.
void TrustPcmFormat(AVFormatContext* format, int stream) {
    if (std::strcmp(format->iformat->name, "wav") != 0) return;
    AVCodecParameters* par = format->streams[stream]->codecpar;
    const int bits = av_get_bits_per_sample(par->codec_id);
    const int channels = par->ch_layout.nb_channels;
    if (bits <= 0 || bits % 8 != 0 || channels <= 0) return;
    const int blockAlign = bits / 8 * channels;
    const int64_t bitRate = int64_t{blockAlign} * par->sample_rate * 8;
    if (par->block_align == blockAlign && par->bit_rate == bitRate) return;
    par->block_align = blockAlign;
    par->bit_rate = bitRate;
    // The packets read while the stream was probed were cut by the old block size.
    av_seek_frame(format, stream, 0, AVSEEK_FLAG_BACKWARD);
}

}  // namespace

Result<std::unique_ptr<Decoder>> Decoder::Open(const std::string& path,
                                               const DecoderOptions& options) {
    QuietLogs();
    const auto fail = [&path](int code) { return Error{code, "cannot decode " + path}; };
    std::optional<FileIdentity> file = IdentityOf(path);
    if (!file) return fail(BASS_ERROR_FILEOPEN);
    if (file->size == 0) return fail(BASS_ERROR_FILEFORM);
    std::unique_ptr<Decoder> d(new Decoder());
    d->path_ = path;
    d->floatSamples_ = options.floatSamples;
    if (const int error = d->OpenContext()) return fail(error);
    if (ThreadStopRequested()) return fail(BASS_ERROR_CANCEL);
    d->LearnKind();

    MeasureClaim claim;
    if ((options.exactLength && !d->exactLength_) || d->usesIndex_) {
        // A file replaced while it was being opened is measured for this decoder alone.
        if (IdentityOf(path) != file) file.reset();
        if (const int error = d->Measure(file, claim)) return fail(error);
    }

    // The first frame fixes the time origin that seeking relies on; a file without one decodable
    // frame is not audio.
    if (!d->Advance()) return fail(d->Failure());
    if (d->exactLength_ && d->lengthFrames_ == 0) d->ended_ = true;
    // Measured here: shared only if the file is still the one measured (the measure reopens
    // it by its path).
    if (file && IdentityOf(path) == file) claim.Publish(d->measured_);
    return d;
}

void Decoder::LearnKind() {
    const AVStream* st = format_->streams[stream_];  // valid until the context reopens
    const AVCodecID id = st->codecpar->codec_id;
    // A raw ADTS stream's timestamps after a seek are guessed from the bit rate, which damage
    // throws off.
    const bool matroska = IsMatroska(format_.get());
    usesIndex_ = NeedsIndex(id) || matroska || std::strcmp(format_->iformat->name, "aac") == 0;
    // Rendered modules restart their mixer on a seek; only rendering from the start is exact,
    // and it is fast.
    const bool rendered = std::strcmp(format_->iformat->name, "libopenmpt") == 0;
    seekByDecoding_ = rendered;
    if (rendered) maxFrames_ = int64_t{kMaxRenderedSeconds} * rate_;
    apeDurations_ = id == AV_CODEC_ID_APE;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(id);
    lossy_ = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_LOSSY) != 0;
    // Ogg Vorbis packets give too little for their first frames; the others give what they
    // decode to, or their container says it exactly.
    packetTimed_ = !NeedsFullDecode(id) && id != AV_CODEC_ID_VORBIS && !rendered && !matroska;
    int64_t streamDuration = 0;
    if (st->duration > 0 && st->duration != AV_NOPTS_VALUE) {
        streamDuration = av_rescale_q(st->duration, st->time_base, AVRational{1, rate_});
    }
    // AAC in MP4 decodes its last frame's padding too; the container's length is the truth.
    lengthIsCap_ = id == AV_CODEC_ID_AAC && IsMp4(format_.get()) && streamDuration > 0;
    if (lengthIsCap_) {
        // An edit that ends within a tick of the movie's time scale of the sample table's end
        // means the table's end; one that cuts more is a real cut.
        const int64_t tableEnd = Mp4TableEnd(path_, stream_, *format_->streams[stream_], rate_);
        if (tableEnd > 0 && streamDuration >= tableEnd - rate_ / 400) streamDuration = tableEnd;
    }
    // Neither the packets of Ogg Vorbis nor its container's count add up to what decodes (a short
    // file decodes 128 frames less than its last granule says), and chained parts (radio rips)
    // leave the container only the last part's count: only a decode measures it.
    // In Matroska only Opus packets tell their own length (see PacketFrames).
    decodeToMeasure_ =
        NeedsFullDecode(id) || id == AV_CODEC_ID_VORBIS || (matroska && id != AV_CODEC_ID_OPUS);

    if (streamDuration > 0) {
        lengthFrames_ = streamDuration;
    } else if (format_->duration > 0) {
        lengthFrames_ = av_rescale(format_->duration, rate_, AV_TIME_BASE);
    }
    lengthFrames_ = std::min(lengthFrames_, maxFrames_);
    // Where the container's count is exact, it is the length; the others are measured.
    exactLength_ = lengthIsCap_ || (id == AV_CODEC_ID_APE && streamDuration > 0);
}

int Decoder::OpenContext() {
    AVFormatContext* format = nullptr;
    if (const int r = avformat_open_input(&format, path_.c_str(), nullptr, nullptr); r < 0) {
        // A file that is there but may not be read fails to open, like a missing one.
        const bool unreadable = r == AVERROR(EACCES) || r == AVERROR(EPERM);
        return unreadable ? BASS_ERROR_FILEOPEN : BASS_ERROR_FILEFORM;
    }
    format_.reset(format);
    if (avformat_find_stream_info(format_.get(), nullptr) < 0) return BASS_ERROR_FILEFORM;
    const AVCodec* codec = nullptr;
    stream_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream_ < 0 || codec == nullptr) return BASS_ERROR_FORMAT;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        if (static_cast<int>(i) != stream_) format_->streams[i]->discard = AVDISCARD_ALL;
    }
    AVStream* st = format_->streams[stream_];
    TrustPcmFormat(format_.get(), stream_);
    codec_.reset(avcodec_alloc_context3(codec));
    if (codec_ == nullptr) return BASS_ERROR_MEM;
    if (avcodec_parameters_to_context(codec_.get(), st->codecpar) < 0) return BASS_ERROR_FILEFORM;
    codec_->pkt_timebase = st->time_base;
    codec_->thread_count = 1;
    if (avcodec_open2(codec_.get(), codec, nullptr) < 0) return BASS_ERROR_FILEFORM;
    const int rate = codec_->sample_rate;
    const int channels = codec_->ch_layout.nb_channels;
    if (rate < kMinRate || rate > kMaxRate || channels <= 0 || channels > kMaxChannels) {
        return BASS_ERROR_FORMAT;
    }
    if (rate_ != 0 && (rate != rate_ || channels != channels_)) return BASS_ERROR_FILEFORM;
    rate_ = rate;
    channels_ = channels;
    sourceBits_ = st->codecpar->bits_per_raw_sample > 0 ? st->codecpar->bits_per_raw_sample
                                                        : st->codecpar->bits_per_coded_sample;
    if (frame_ == nullptr) frame_.reset(av_frame_alloc());
    if (packet_ == nullptr) packet_.reset(av_packet_alloc());
    if (frame_ == nullptr || packet_ == nullptr) {
        failed_ = true;
        return BASS_ERROR_MEM;
    }
    ResetDecoding();
    return BASS_OK;
}

int Decoder::Failure() const {
    return failed_ ? BASS_ERROR_MEM : BASS_ERROR_FILEFORM;
}

void Decoder::ResetDecoding() {
    if (codec_ != nullptr) avcodec_flush_buffers(codec_.get());
    batch_.clear();
    batchNext_ = 0;
    if (frame_ != nullptr) av_frame_unref(frame_.get());
    frameValid_ = false;
    frameOffset_ = 0;
    drained_ = false;
    gap_ = 0;
    fedFrames_ = 0;
    fedSkipLeft_ = 0;
    decodedFrames_ = 0;
    missingFrames_ = 0;
    missingToDeliver_ = 0;
    countedSamples_ = 0;
    resampler_.reset();
    follow_ = -1;
    lostIndex_ = false;
}

bool Decoder::Rewind() {
    ResetDecoding();
    codec_.reset();
    format_.reset();
    if (OpenContext() != BASS_OK) return false;
    position_ = 0;
    ended_ = false;
    return true;
}

int Decoder::Measure(const std::optional<FileIdentity>& file, MeasureClaim& claim) {
    if (file) {
        bool cancelled = false;
        std::shared_ptr<const Measurement> found = FindMeasurement(*file, claim, cancelled);
        if (cancelled) return BASS_ERROR_CANCEL;
        if (found) {
            // What the decoder that measured the file knew when its measure ended; this one goes
            // on from there on its own.
            lengthFrames_ = found->lengthFrames;
            exactLength_ = true;
            timelineBroken_ = found->timelineBroken;
            if (timelineBroken_) seekByDecoding_ = true;
            measured_ = std::move(found);
            return BASS_OK;
        }
    }
    return MeasureHere();
}

int Decoder::MeasureHere() {
    int64_t total = 0;
    const Scan scan = decodeToMeasure_ ? Scan::kNeedsDecode : MeasureByPackets(total);
    bool done = scan != Scan::kFailed;
    if (scan == Scan::kNeedsDecode) {
        // From the start: the scan has read part of the file already.
        done = Rewind() && MeasureByDecoding();
        // Parts whose timestamps start again, or in another format, are reached only by
        // decoding through what comes before them.
        if (timelineBroken_) seekByDecoding_ = true;
    } else if (scan == Scan::kExact) {
        lengthFrames_ = total;
    }
    if (!done) return cancelled_ ? BASS_ERROR_CANCEL : Failure();
    if (!Rewind()) return Failure();
    exactLength_ = true;
    measured_ = std::make_shared<const Measurement>(
        Measurement{lengthFrames_, timelineBroken_, std::move(indexMade_)});
    indexMade_.clear();
    return BASS_OK;
}

const std::vector<IndexEntry>& Decoder::Index() const {
    static const std::vector<IndexEntry> none;
    return measured_ != nullptr ? measured_->index : none;
}

void Decoder::IndexPacket(const AVPacket& packet, int64_t endSample) {
    indexOrdinal_ = packet.pos == indexLastPos_ ? indexOrdinal_ + 1 : 0;
    indexLastPos_ = packet.pos;
    const int64_t ts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    indexMade_.push_back({packet.pos, indexOrdinal_, ts, endSample});
}

int64_t Decoder::PacketFrames(const AVPacket& packet, int64_t* whole, int64_t& skipLeft) const {
    const AVStream* st = format_->streams[stream_];
    int64_t frames = 0;
    if (st->codecpar->codec_id == AV_CODEC_ID_OPUS && OpusPacketSamples(packet) > 0) {
        frames = av_rescale(OpusPacketSamples(packet), rate_, 48000);
    } else if (packet.duration > 0) {
        frames = av_rescale_q(packet.duration, st->time_base, AVRational{1, rate_});
    } else if (apeDurations_ && packet.size >= 8) {
        // Monkey's Audio packets start with the number of frames they decode to.
        frames = AV_RL32(packet.data);
    }
    if (whole != nullptr) *whole = frames;
    size_t size = 0;
    int64_t padding = 0;
    const uint8_t* side = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (side != nullptr && size >= 10) {
        skipLeft = std::max<int64_t>(0, static_cast<int32_t>(AV_RL32(side)));
        padding = AV_RL32(side + 4);
    }
    // As the decoder counts: a skip longer than the packet goes on into the packets after it (an
    // MP3 at 22.05 kHz skips 1105 frames at its start, its packets hold 576), and the padding
    // at the end is dropped only where it lies within the packet's own frames.
    const int64_t skipped = std::min(frames, skipLeft);
    skipLeft -= skipped;
    frames -= skipped;
    if (padding <= frames) frames -= padding;
    return frames;
}

Decoder::Scan Decoder::MeasureByPackets(int64_t& total) {
    const AVStream* st = format_->streams[stream_];
    const int64_t jitter = std::max(32, rate_ / 1000);
    int64_t whole = 0;  // the packets' frames before skipping, as their timestamps count
    int64_t skipLeft = 0;
    int64_t first = AV_NOPTS_VALUE;
    // The decoder drops an Opus stream's pre-skip from its first packet; Matroska says it only
    // in the stream's header, Ogg in the first packet too.
    int64_t preSkip = st->codecpar->codec_id == AV_CODEC_ID_OPUS
                          ? av_rescale(st->codecpar->initial_padding, rate_, 48000)
                          : 0;
    total = 0;
    indexLastPos_ = -1;
    indexOrdinal_ = 0;
    indexMade_.clear();
    while (av_read_frame(format_.get(), packet_.get()) >= 0) {
        if (ThreadStopRequested()) {
            av_packet_unref(packet_.get());
            cancelled_ = true;
            return Scan::kFailed;
        }
        if (packet_->stream_index != stream_) {
            av_packet_unref(packet_.get());
            continue;
        }
        int64_t frames = 0;
        int64_t counted = PacketFrames(*packet_, &frames, skipLeft);
        if (preSkip > 0 &&
            av_packet_get_side_data(packet_.get(), AV_PKT_DATA_SKIP_SAMPLES, nullptr) == nullptr) {
            counted = std::max<int64_t>(0, counted - preSkip);
        }
        preSkip = 0;
        const int64_t ts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
        bool startsAgain = false;
        if (ts != AV_NOPTS_VALUE) {
            const int64_t at = av_rescale_q(ts, st->time_base, AVRational{1, rate_});
            if (first == AV_NOPTS_VALUE) first = at - whole;
            startsAgain = at - first < whole - jitter;
            // Frames lost without a trace (a damaged stretch the demuxer skipped) keep their
            // time as silence, as a pull gives them.
            const int64_t gap = TimestampGap(at - first - whole);
            whole += gap;
            total += gap;
        }
        if (frames <= 0 || startsAgain) {
            // A packet that does not say what it holds, or a second stream after the first:
            // only decoding tells.
            av_packet_unref(packet_.get());
            indexMade_.clear();
            return Scan::kNeedsDecode;
        }
        whole += frames;
        total += counted;
        if (usesIndex_) IndexPacket(*packet_, total);
        av_packet_unref(packet_.get());
        if (total >= maxFrames_) {
            total = maxFrames_;
            break;
        }
    }
    return Scan::kExact;
}

bool Decoder::MeasureByDecoding() {
    indexLastPos_ = -1;
    indexOrdinal_ = 0;
    indexMade_.clear();
    exactLength_ = false;
    measuring_ = true;
    // Reading without converting counts exactly what a pull delivers, silence for damaged
    // frames included.
    while (Read(nullptr, int64_t{1} << 30) > 0) {
    }
    measuring_ = false;
    return !failed_ && !cancelled_;
}

}  // namespace chime
