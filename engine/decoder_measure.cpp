// Measuring a song: its exact length and, where its container's timestamps cannot be trusted, an
// index of its packets; or taking both from another decoder of the same file.

#include <algorithm>

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "container_lengths.h"
#include "decoder.h"
#include "engine.h"

namespace chime {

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

int64_t Decoder::PacketFrames(const AVPacket& packet, int64_t* whole) const {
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
    const uint8_t* skip = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (skip != nullptr && size >= 8) {
        frames = std::max<int64_t>(0, frames - AV_RL32(skip) - AV_RL32(skip + 4));
    }
    return frames;
}

Decoder::Scan Decoder::MeasureByPackets(int64_t& total) {
    const AVStream* st = format_->streams[stream_];
    const int64_t jitter = std::max(32, rate_ / 1000);
    int64_t whole = 0;  // the packets' frames before skipping, as their timestamps count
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
        int64_t counted = PacketFrames(*packet_, &frames);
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
