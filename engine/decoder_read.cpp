// Decoding in order: frames from the decoder, silence for what damaged packets lost, later parts
// converted to the first part's format, and the samples handed out. Seeking to a sample: by
// timestamps where they are sample-accurate, by the packet index a measure built where they are
// not, and by decoding from the start where neither reaches it.

#include <algorithm>
#include <cstring>

#include "decoder.h"
#include "sample_convert.h"

namespace chime {

namespace {

// Errors in a row after which a decoder that only fails is taken to have nothing more to give.
constexpr int kMaxErrorsInARow = 100;
// A lossy decoder's sample beyond this (+18 dB over full scale) is damaged data, not sound: a
// codec's overshoot of a loud master stays within a few dB of full scale.
constexpr double kDamagedLevel = 8.0;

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
            if (packetTimed_) fedFrames_ += PacketFrames(*packet_, nullptr, fedSkipLeft_);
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
        if (lossy_ && HoldsDamage(frame_.get(), kDamagedLevel)) {
            // Damaged data decoded as sound: dropped, its time kept as silence. What it holds
            // depends on the decoder's state, so a seek could not deliver what a decode in order
            // delivers there.
            if (packetTimed_ && countedSamples_ > 0) {
                decodedFrames_ -= countedSamples_;
            } else {
                gap_ += frame_->nb_samples;
            }
            av_frame_unref(frame_.get());
            continue;
        }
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

int64_t Decoder::Limit() const {
    return std::min(exactLength_ || lengthIsCap_ ? lengthFrames_ : INT64_MAX, maxFrames_);
}

int64_t Decoder::Read(uint8_t* out, int64_t frames) {
    int64_t got = 0;
    while (got < frames && !ended_) {
        // Before a seek's target the position may lie before the stream's first sample (a
        // pre-roll that starts ahead of the start, as Opus's does): no end is nearer then.
        const int64_t limit = Limit();
        const int64_t room = limit == INT64_MAX ? INT64_MAX : limit - position_;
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

int64_t Decoder::Preroll() const {
    // Opus's decoder takes about half a second after a seek to give what a decode from the
    // start gives (a tenth of a second leaves it some hundred 16-bit steps away); the others
    // settle within a tenth.
    if (format_->streams[stream_]->codecpar->codec_id == AV_CODEC_ID_OPUS) return rate_ / 2;
    return rate_ / 10;
}

bool Decoder::FollowIndex(const AVPacket& packet) {
    followOrdinal_ = packet.pos == followPos_ ? followOrdinal_ + 1 : 0;
    followPos_ = packet.pos;
    const std::vector<IndexEntry>& index = Index();
    if (follow_ >= static_cast<ptrdiff_t>(index.size())) return false;
    const IndexEntry& e = index[static_cast<size_t>(follow_)];
    if (e.pos != packet.pos || e.ordinal != followOrdinal_) return false;
    ++follow_;
    return true;
}

bool Decoder::Relocate() {
    // What was delivered so far is right; the rest comes from a decode from the start, and so
    // does every later seek in this file.
    lostIndex_ = false;
    seekByDecoding_ = true;
    const int64_t at = position_;
    const bool wasSeeking = seeking_;
    seeking_ = true;
    const bool reached = Rewind() && SkipForward(at);
    seeking_ = wasSeeking;
    return reached;
}

bool Decoder::SkipForward(int64_t frames) {
    return frames >= 0 && Read(nullptr, frames) == frames;
}

bool Decoder::Seek(int64_t frame) {
    if (frame < 0 || frame > Limit()) return false;
    if (frame == position_) return true;
    const int64_t before = position_;
    seeking_ = true;
    bool reached = SeekTo(frame);
    // Unreachable (past the end of a file whose length was only estimated): go back.
    if (!reached) SeekTo(before);
    seeking_ = false;
    return reached;
}

bool Decoder::SeekTo(int64_t frame) {
    // A short way forward is decoded through; it is exact and cheaper than a seek.
    if (frame >= position_ && frame - position_ <= rate_ / 2 && !ended_) {
        return SkipForward(frame - position_);
    }
    if (seekByDecoding_ || timelineBroken_) {
        if ((frame < position_ || ended_) && !Rewind()) return false;
        return SkipForward(frame - position_);
    }
    ended_ = false;
    if (usesIndex_ && !Index().empty()) return SeekByIndex(frame);
    return SeekByTimestamp(frame);
}

bool Decoder::SeekByTimestamp(int64_t frame) {
    const AVStream* st = format_->streams[stream_];
    const int64_t preroll = rate_ / 20;
    // Pre-rolls long enough for every decoder's warm-up; a longer one is tried when a seek
    // lands past the target.
    for (const int64_t margin : {Preroll(), int64_t{rate_}, int64_t{rate_} * 5}) {
        const int64_t target = frame - margin;
        if (target <= 0 || !originKnown_) break;
        const int64_t ts = av_rescale_q(target + origin_, AVRational{1, rate_}, st->time_base);
        if (av_seek_frame(format_.get(), stream_, ts, AVSEEK_FLAG_BACKWARD) < 0) break;
        ResetDecoding();
        if (!NextFrame()) continue;
        // What went missing before the first frame lies before its timestamp.
        missingToDeliver_ = 0;
        if (!MatchFormat()) break;
        const int64_t landed = frame_->best_effort_timestamp;
        if (landed == AV_NOPTS_VALUE) break;
        const int64_t start =
            av_rescale_q_rnd(landed, st->time_base, AVRational{1, rate_}, AV_ROUND_NEAR_INF) -
            origin_;
        // A landing too close to the target leaves the decoder no frames to settle in.
        if (start > frame - preroll) continue;
        frameValid_ = true;
        frameOffset_ = 0;
        position_ = start;
        if (SkipForward(frame - start)) return true;
        break;  // the timestamps misled: decode from the start instead
    }
    return Rewind() && SkipForward(frame);
}

ptrdiff_t Decoder::FindInIndex(int64_t pos, int32_t ordinal) const {
    const std::vector<IndexEntry>& index = Index();
    const auto e =
        std::lower_bound(index.begin(), index.end(), std::pair(pos, ordinal),
                         [](const IndexEntry& a, std::pair<int64_t, int32_t> b) {
                             return a.pos < b.first || (a.pos == b.first && a.ordinal < b.second);
                         });
    if (e == index.end() || e->pos != pos || e->ordinal != ordinal) return -1;
    return e - index.begin();
}

bool Decoder::DecodePacket(std::vector<FramePtr>& frames, int64_t& total) {
    avcodec_send_packet(codec_.get(), packet_.get());
    av_packet_unref(packet_.get());
    total = 0;
    for (;;) {
        FramePtr f(av_frame_alloc());
        if (f == nullptr) {
            failed_ = true;
            return false;
        }
        if (avcodec_receive_frame(codec_.get(), f.get()) != 0) return true;
        total += f->nb_samples;
        frames.push_back(std::move(f));
    }
}

bool Decoder::SeekByIndex(int64_t frame) {
    const std::vector<IndexEntry>& index = Index();
    const auto size = static_cast<ptrdiff_t>(index.size());
    // The first packet whose output reaches past the target.
    const ptrdiff_t target =
        std::upper_bound(index.begin(), index.end(), frame,
                         [](int64_t f, const IndexEntry& e) { return f < e.endSample; }) -
        index.begin();
    for (const int64_t margin : {Preroll(), int64_t{rate_}, int64_t{rate_} * 5}) {
        // Step back past the pre-roll, then a few packets more for the decoder's overlap.
        ptrdiff_t k = target;
        while (k > 0 && index[k - 1].endSample > frame - margin)
            --k;
        k = std::max<ptrdiff_t>(0, k - 3);
        if (k == 0 || index[k].timestamp == AV_NOPTS_VALUE) break;
        if (av_seek_frame(format_.get(), stream_, index[k].timestamp, AVSEEK_FLAG_BACKWARD) < 0) {
            break;
        }
        ResetDecoding();

        ptrdiff_t matched = -1;
        int64_t lastPos = -1;
        int32_t ordinal = 0;
        bool overshot = false;
        std::vector<FramePtr> frames;
        while (av_read_frame(format_.get(), packet_.get()) >= 0) {
            if (packet_->stream_index != stream_) {
                av_packet_unref(packet_.get());
                continue;
            }
            ordinal = packet_->pos == lastPos ? ordinal + 1 : 0;
            lastPos = packet_->pos;
            const ptrdiff_t j = matched >= 0 ? matched + 1 : FindInIndex(lastPos, ordinal);
            if (matched >= 0 &&
                (j >= size || index[j].pos != lastPos || index[j].ordinal != ordinal)) {
                // The demuxer frames the stream otherwise than it did from the start.
                av_packet_unref(packet_.get());
                seekByDecoding_ = true;
                return Rewind() && SkipForward(frame);
            }
            int64_t total = 0;
            if (!DecodePacket(frames, total)) return false;
            if (j < 0) {
                frames.clear();
                continue;
            }
            // Everything the decoder gave for this packet ends where the full decode's did.
            const int64_t end = index[j].endSample;
            const int64_t start = end - total;
            if (matched < 0 && start > frame) {
                overshot = true;
                break;
            }
            matched = j;
            if (end > frame && total > 0) {
                batch_ = std::move(frames);
                batchNext_ = 0;
                frameValid_ = false;
                follow_ = j + 1;
                followPos_ = lastPos;
                followOrdinal_ = ordinal;
                if (start > frame) {
                    // The target lies in the silence that damaged packets before this one left.
                    position_ = frame;
                    gap_ = start - frame;
                    return true;
                }
                position_ = start;
                return SkipForward(frame - start);
            }
            frames.clear();
        }
        if (!overshot) break;
    }
    return Rewind() && SkipForward(frame);
}

}  // namespace chime
