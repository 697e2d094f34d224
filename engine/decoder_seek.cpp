// Seeking to a sample: by timestamps where they are sample-accurate, by the packet index a measure
// built where they are not, and by decoding from the start where neither reaches it.

#include <algorithm>

#include "decoder.h"

namespace chime {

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
    if (frame < 0 || frame > maxFrames_) return false;
    if ((exactLength_ || lengthIsCap_) && frame > lengthFrames_) return false;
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
        const int64_t start = FrameStartFromTimestamp();
        if (start == AV_NOPTS_VALUE) break;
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
