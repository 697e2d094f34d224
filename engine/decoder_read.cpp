// Decoding in order: frames from the decoder, silence for what damaged packets lost, later parts
// converted to the first part's format, and the samples handed out.

#include <algorithm>
#include <cstring>

#include "decoder.h"
#include "sample_convert.h"

namespace chime {

namespace {

// Errors in a row after which a decoder that only fails is taken to have nothing more to give.
constexpr int kMaxErrorsInARow = 100;

}  // namespace

bool Decoder::NextFrame() {
    if (batchNext_ < batch_.size()) {
        av_frame_unref(frame_.get());
        av_frame_move_ref(frame_.get(), batch_[batchNext_].get());
        countedSamples_ = 0;  // an index seek's frames are outside the packet count
        if (++batchNext_ == batch_.size()) {
            batch_.clear();
            batchNext_ = 0;
        }
        return true;
    }
    int errors = 0;
    while (!drained_) {
        const int r = avcodec_receive_frame(codec_.get(), frame_.get());
        if (r == 0) {
            decodedFrames_ += frame_->nb_samples;
            countedSamples_ = frame_->nb_samples;
            if (frame_->nb_samples > 0) return true;
            av_frame_unref(frame_.get());
            continue;
        }
        if (r == AVERROR_EOF) {
            drained_ = true;
            CountMissing();
            break;
        }
        if (r != AVERROR(EAGAIN)) {
            // Damaged data: the decoder has dropped what it was decoding and goes on with the
            // next packet. Out of memory, or nothing but errors, ends the stream.
            if (r == AVERROR(ENOMEM)) failed_ = true;
            if (failed_ || ++errors > kMaxErrorsInARow) {
                drained_ = true;
                break;
            }
            continue;
        }
        errors = 0;
        // Everything fed so far has been decoded.
        CountMissing();
        if (measuring_ && usesIndex_ && !indexMade_.empty())
            indexMade_.back().endSample = position_;
        // A measure decodes the whole file: the caller's stop ends it between packets.
        if (measuring_ && ThreadStopRequested()) {
            cancelled_ = true;
            drained_ = true;
            break;
        }
        if (av_read_frame(format_.get(), packet_.get()) < 0) {
            // End of the file, or a read error: let the decoder give what it still holds.
            if (avcodec_send_packet(codec_.get(), nullptr) < 0) {
                drained_ = true;
                CountMissing();
            }
            continue;
        }
        if (packet_->stream_index == stream_) {
            if (follow_ >= 0 && !FollowIndex(*packet_)) {
                av_packet_unref(packet_.get());
                lostIndex_ = true;
                return false;
            }
            if (measuring_ && usesIndex_) IndexPacket(*packet_, position_);
            if (packetTimed_) fedFrames_ += PacketFrames(*packet_, nullptr);
            // A packet the decoder refuses is damaged data: it is skipped.
            if (avcodec_send_packet(codec_.get(), packet_.get()) == AVERROR(ENOMEM)) {
                failed_ = true;
                drained_ = true;
            }
        }
        av_packet_unref(packet_.get());
    }
    return false;
}

void Decoder::CountMissing() {
    if (!packetTimed_) return;
    const int64_t missing = fedFrames_ - decodedFrames_ - missingFrames_;
    if (missing <= 0) return;
    missingFrames_ += missing;
    missingToDeliver_ += missing;
}

bool Decoder::MatchFormat() {
    AVFrame* in = frame_.get();
    const int channels = in->ch_layout.nb_channels;
    if (in->sample_rate == rate_ && channels == channels_) return true;
    // A later part in another format: positions in it are only known by decoding up to them.
    timelineBroken_ = true;
    if (in->sample_rate < kMinRate || in->sample_rate > kMaxRate || channels <= 0 ||
        channels > kMaxChannels) {
        return false;
    }
    if (resampler_ == nullptr || resamplerRate_ != in->sample_rate ||
        resamplerChannels_ != channels || resamplerFormat_ != in->format) {
        resampler_ = MakeResampler(channels, in->format, in->sample_rate, channels_, rate_);
        if (resampler_ == nullptr) return false;
        resamplerRate_ = in->sample_rate;
        resamplerChannels_ = channels;
        resamplerFormat_ = in->format;
    }
    if (converted_ == nullptr) converted_.reset(av_frame_alloc());
    if (converted_ == nullptr) return false;
    AVFrame* out = converted_.get();
    av_frame_unref(out);
    out->format = AV_SAMPLE_FMT_FLT;
    out->sample_rate = rate_;
    av_channel_layout_default(&out->ch_layout, channels_);
    out->nb_samples = std::max(1, swr_get_out_samples(resampler_.get(), in->nb_samples));
    if (av_frame_get_buffer(out, 0) < 0) return false;
    const int made = swr_convert(resampler_.get(), out->extended_data, out->nb_samples,
                                 const_cast<const uint8_t**>(in->extended_data), in->nb_samples);
    if (made < 0) return false;
    out->nb_samples = made;
    // The packet count is of frames at the stream's rate: what this frame gives there counts.
    if (countedSamples_ > 0) decodedFrames_ += made - countedSamples_;
    countedSamples_ = 0;
    out->best_effort_timestamp = in->best_effort_timestamp;
    av_frame_unref(in);
    av_frame_move_ref(in, out);
    return true;
}

bool Decoder::Advance() {
    frameValid_ = false;
    for (;;) {
        const bool more = NextFrame();
        // What damaged packets should have given comes first, as silence.
        gap_ += missingToDeliver_;
        missingToDeliver_ = 0;
        if (!more) return false;
        if (!MatchFormat()) {
            // Not convertible: dropped like damaged data, its time kept as silence.
            decodedFrames_ -= countedSamples_;
            av_frame_unref(frame_.get());
            continue;
        }
        if (frame_->nb_samples > 0) break;
        av_frame_unref(frame_.get());
    }
    const int64_t start = position_ + gap_;
    const int64_t ts = frame_->best_effort_timestamp;
    if (ts != AV_NOPTS_VALUE) {
        const AVRational timeBase = format_->streams[stream_]->time_base;
        const int64_t at = av_rescale_q_rnd(ts, timeBase, AVRational{1, rate_}, AV_ROUND_NEAR_INF);
        if (!originKnown_) {
            origin_ = at - start;
            originKnown_ = true;
        } else if (!usesIndex_ && at - origin_ < start - std::max(32, rate_ / 1000)) {
            // The timestamps start again: a second stream appended to the first.
            timelineBroken_ = true;
        } else {
            gap_ += TimestampGap(at - origin_ - start);
        }
    }
    frameValid_ = true;
    frameOffset_ = 0;
    return true;
}

int64_t Decoder::TimestampGap(int64_t gap) const {
    // Only where timestamps are sample-accurate, and only for a real gap: not jitter, and not a
    // jump so large it is a broken timestamp rather than lost frames.
    if (usesIndex_ || seekByDecoding_ || timelineBroken_) return 0;
    if (gap < std::max(32, rate_ / 1000) || gap > int64_t{rate_} * 10) return 0;
    return gap;
}

int64_t Decoder::FrameStartFromTimestamp() const {
    const int64_t ts = frame_->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE || !originKnown_) return AV_NOPTS_VALUE;
    const AVStream* st = format_->streams[stream_];
    return av_rescale_q_rnd(ts, st->time_base, AVRational{1, rate_}, AV_ROUND_NEAR_INF) - origin_;
}

int64_t Decoder::Limit() const {
    return std::min(exactLength_ || lengthIsCap_ ? lengthFrames_ : INT64_MAX, maxFrames_);
}

int64_t Decoder::Read(uint8_t* out, int64_t frames) {
    int64_t got = 0;
    while (got < frames && !ended_) {
        const int64_t room = Limit() - position_;
        if (room <= 0) {
            ended_ = true;
            if (!seeking_) {
                lengthFrames_ = position_;
                exactLength_ = true;
            }
            break;
        }
        if (gap_ > 0) {
            // A frame the decoder dropped (damaged data): its time is kept as silence, so the
            // stream stays as long as measured and positions stay on the file's timeline.
            const int64_t n = std::min({gap_, frames - got, room});
            if (out != nullptr) {
                std::memset(out + got * FrameBytes(), 0, static_cast<size_t>(n * FrameBytes()));
            }
            gap_ -= n;
            position_ += n;
            got += n;
            continue;
        }
        if (!frameValid_ || frameOffset_ >= frame_->nb_samples) {
            const bool more = Advance();
            if (lostIndex_) {
                if (Relocate()) continue;
                ended_ = true;
                break;
            }
            if (!more && gap_ == 0) {
                ended_ = true;
                // Decoding has told the true length (damaged data can end it before the
                // measured one). A seek that runs into the end is refused instead.
                if (!seeking_) {
                    lengthFrames_ = position_;
                    exactLength_ = true;
                }
                break;
            }
            continue;
        }
        const int64_t n =
            std::min({frames - got, int64_t{frame_->nb_samples} - frameOffset_, room});
        if (out != nullptr) {
            if (!ConvertSamples(frame_.get(), frameOffset_, static_cast<int>(n), channels_,
                                floatSamples_, out + got * FrameBytes())) {
                ended_ = true;
                break;
            }
        }
        frameOffset_ += static_cast<int>(n);
        position_ += n;
        got += n;
    }
    return got;
}

}  // namespace chime
