#include "channel.h"

#include <algorithm>
#include <cmath>

#include "decoder.h"
#include "engine.h"
#include "output.h"
#include "sample_convert.h"

namespace chime {

uint32_t NewId() {
    static std::atomic<uint32_t> last{0};
    uint32_t id = last.fetch_add(1, std::memory_order_relaxed) + 1;
    while (id == 0)
        id = last.fetch_add(1, std::memory_order_relaxed) + 1;
    return id;
}

double Format::BytesToSeconds(int64_t bytes) const {
    return static_cast<double>(bytes) / (static_cast<double>(rate) * FrameBytes());
}

int64_t Format::SecondsToBytes(double seconds) const {
    if (!(seconds >= 0) || seconds > 1e12) return -1;
    // The nearest frame: a time typed or printed to the millisecond means the sample nearest to
    // it, and a frame's own time (frames / rate, with the double's error either way) comes back
    // to that frame.
    return std::llround(seconds * rate) * FrameBytes();
}

template <bool kDsp>
Attachment<kDsp>::Link::~Link() {
    if (auto c = channel.lock()) kDsp ? c->RemoveDsp(id) : c->RemoveSync(id);
}
template class Attachment<false>;
template class Attachment<true>;

Channel::Channel(const Format& format, bool playable)
    : id_(NewId()), format_(format), playable_(playable) {}

int64_t Channel::Length() {
    std::lock_guard lock(mutex_);
    return LengthBytes();
}

int64_t Channel::Position() {
    std::lock_guard lock(mutex_);
    return decodePos_;
}

Status Channel::Seek(int64_t pos) {
    std::lock_guard lock(mutex_);
    if (released_) return Error{BASS_ERROR_HANDLE, "the channel was freed"};
    if (!SetPosition(pos)) return Error{BASS_ERROR_POSITION, "no such position"};
    if (output_ != nullptr && !PulledOnThisThread()) output_->Flush(decodePos_);
    return {};
}

bool Channel::Active() {
    std::lock_guard lock(mutex_);
    return !stopped_ && !AtEnd();
}

void Channel::Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
}

Result<int64_t> Channel::Read(uint8_t* out, int64_t bytes) {
    std::lock_guard lock(mutex_);
    if (released_) return Error{BASS_ERROR_HANDLE, "the channel was freed"};
    if (playable_) return Error{BASS_ERROR_NOTAVAIL, "a played channel is not pulled"};
    if (stopped_) return Error{BASS_ERROR_NOPLAY, "the channel was stopped"};
    return Pull(out, bytes, nullptr);
}

Result<Levels> Channel::Level() {
    std::lock_guard lock(mutex_);
    if (playable_) return Error{BASS_ERROR_NOTAVAIL, "a played channel's level is its output's"};
    if (stopped_) return Error{BASS_ERROR_NOPLAY, "the channel was stopped"};
    // 20 ms of the channel's data, pulled as a read would pull it, through a block of fixed size
    // whatever the rate and channels.
    uint8_t block[16384];  // whole frames of up to 32 float channels
    const int frameBytes = format_.FrameBytes();
    const int64_t wanted = std::max(1, format_.rate / 50);
    Levels p;
    for (int64_t got = 0, n = 0; got < wanted; got += n) {
        const int64_t want = std::min<int64_t>(wanted - got, sizeof block / frameBytes);
        n = Pull(block, want * frameBytes, nullptr) / frameBytes;
        if (n <= 0 && got == 0) return Error{BASS_ERROR_ENDED, "the data has ended"};
        if (n <= 0) break;
        const Levels q = MeasurePeaks(block, n, format_.channels, format_.isFloat);
        p = {std::max(p.left, q.left), std::max(p.right, q.right)};
        if (n < want) break;
    }
    return p;
}

void Channel::Free() {
    std::lock_guard lock(mutex_);
    Release();
}

std::shared_ptr<Mixer> Channel::mixer() {
    std::lock_guard lock(mutex_);
    return mixer_.lock();
}

bool Channel::PulledOnThisThread() const {
    return puller_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

int64_t Channel::BytesToNextSync() const {
    int64_t nearest = -1;
    for (const auto& s : syncs_) {
        if (s->spec.kind != SyncKind::Position || s->spec.pos <= decodePos_) continue;
        if (nearest < 0 || s->spec.pos - decodePos_ < nearest) nearest = s->spec.pos - decodePos_;
    }
    return nearest;
}

int64_t Channel::Pull(uint8_t* out, int64_t bytes, PullReport* report) {
    bytes -= bytes % format_.FrameBytes();
    // Routines called from here may call back into the engine on this channel; they must then
    // know that they run inside the pull (a seek must not flush what was already delivered).
    const std::thread::id previous = puller_.load(std::memory_order_relaxed);
    puller_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++pullDepth_;
    int64_t got = 0;
    while (got < bytes && !released_) {
        if (FireDueSync(got, report)) continue;
        if (endFired_ && AtEnd()) break;
        int64_t n = bytes - got;
        // Stop the block at the next sync so that it fires exactly at its position.
        const int64_t toSync = BytesToNextSync();
        if (toSync > 0) n = std::min(n, toSync);
        if (report != nullptr) report->marks.push_back({got, decodePos_});
        const int64_t blockPos = decodePos_;
        const int64_t r = AtEnd() ? 0 : Produce(out + got, n);
        if (r > 0) {
            RunDsp(out + got, r, blockPos);
            got += r;
            firedHere_.clear();
        }
        if (AtEnd() && !endFired_) {
            endFired_ = true;
            FireSyncs(SyncKind::End, got, report);
            continue;  // an end sync may have moved the position
        }
        if (r == 0) break;
    }
    if (report != nullptr) report->ended = AtEnd() && endFired_;
    --pullDepth_;
    puller_.store(pullDepth_ > 0 ? previous : std::thread::id{}, std::memory_order_relaxed);
    return got;
}

bool Channel::FireDueSync(int64_t got, PullReport* report) {
    for (size_t i = 0; i < syncs_.size(); ++i) {
        // Held here: the routine may remove itself.
        const std::shared_ptr<SyncEntry> s = syncs_[i];
        if (s->spec.kind != SyncKind::Position || s->spec.pos != decodePos_) continue;
        if (std::find(firedHere_.begin(), firedHere_.end(), s->id) != firedHere_.end()) continue;
        firedHere_.push_back(s->id);
        if (s->spec.mixtime || report == nullptr) {
            if (s->spec.oneTime) syncs_.erase(syncs_.begin() + static_cast<ptrdiff_t>(i));
            s->fn();
        } else {
            // Runs when heard; a one-time sync goes only then (a seek may come first).
            report->deferred.push_back({got, s});
        }
        return true;
    }
    return false;
}

void Channel::FireSyncs(SyncKind kind, int64_t got, PullReport* report) {
    std::vector<std::shared_ptr<SyncEntry>> due;
    for (const auto& s : syncs_) {
        if (s->spec.kind == kind) due.push_back(s);
    }
    const auto now = [report](const auto& s) { return s->spec.mixtime || report == nullptr; };
    std::erase_if(syncs_,
                  [&](const auto& s) { return s->spec.kind == kind && s->spec.oneTime && now(s); });
    for (const auto& s : due) {
        if (now(s)) {
            s->fn();
        } else {
            report->deferred.push_back({got, s});
        }
    }
}

void Channel::RunDsp(uint8_t* data, int64_t bytes, int64_t pos) {
    if (dsps_.empty()) return;
    // A routine may add or remove routines; the ones present when the block arrived see it,
    // unless removed before their turn. One set while the block was made (by a sync) sees it
    // from the position where it was set.
    std::vector<std::shared_ptr<DspEntry>> snapshot = dsps_;
    for (const auto& d : snapshot) {
        if (d->removed.load(std::memory_order_relaxed)) continue;
        int64_t skip = 0;
        if (d->from != INT64_MIN) {
            skip = std::clamp<int64_t>(d->from - pos, 0, bytes);
            if (skip == bytes) continue;
            // Once started, a routine sees every later block wherever the position goes.
            d->from = INT64_MIN;
        }
        d->fn(data + skip, bytes - skip);
    }
}

bool Channel::SetPosition(int64_t pos) {
    if (pos < 0) return false;
    pos -= pos % format_.FrameBytes();
    const int64_t length = LengthBytes();
    if (length >= 0 && pos > length) return false;
    if (pos != decodePos_ || AtEnd()) {
        if (!SeekTo(pos)) return false;
    }
    for (auto& d : dsps_)
        d->from = INT64_MIN;
    const bool moved = pos != decodePos_;
    if (moved) {
        // A new pass: syncs and the end may fire again. A seek to where the stream already is
        // (a loop whose start equals its end) must not fire the same sync for ever.
        firedHere_.clear();
        endFired_ = false;
    }
    decodePos_ = pos;
    stopped_ = false;
    if (moved) FireSyncs(SyncKind::Move, 0, nullptr);
    return true;
}

Result<Sync> Channel::AddSync(const SyncSpec& spec, SyncFn fn, uint32_t id) {
    std::lock_guard lock(mutex_);
    if (released_) return Error{BASS_ERROR_HANDLE, "the channel was freed"};
    auto entry =
        std::make_shared<SyncEntry>(SyncEntry{id != 0 ? id : NewId(), spec, std::move(fn)});
    // Down to the frame's start; a position just below 0 must stay below 0, never reached.
    const int frame = format_.FrameBytes();
    if (spec.kind == SyncKind::Position) entry->spec.pos -= (spec.pos % frame + frame) % frame;
    syncs_.push_back(entry);
    return Sync(weak_from_this(), entry->id);
}

bool Channel::TakeHeardSync(uint32_t id) {
    auto it =
        std::find_if(syncs_.begin(), syncs_.end(), [id](const auto& s) { return s->id == id; });
    if (released_ || it == syncs_.end()) return false;
    if ((*it)->spec.oneTime) syncs_.erase(it);
    return true;
}

bool Channel::RemoveSync(uint32_t id) {
    std::lock_guard lock(mutex_);
    return std::erase_if(syncs_, [id](const auto& s) { return s->id == id; }) != 0;
}

Result<Dsp> Channel::AddDsp(DspFn fn, int priority, uint32_t id) {
    std::lock_guard lock(mutex_);
    if (released_) return Error{BASS_ERROR_HANDLE, "the channel was freed"};
    int64_t from = DspStartPosition();
    from -= from % format_.FrameBytes();
    const std::shared_ptr<DspEntry> entry(
        new DspEntry{id != 0 ? id : NewId(), std::move(fn), priority, from, from});
    auto at = std::find_if(dsps_.begin(), dsps_.end(),
                           [priority](const auto& d) { return d->priority < priority; });
    dsps_.insert(at, entry);
    return Dsp(weak_from_this(), entry->id);
}

bool Channel::RemoveDsp(uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(dsps_.begin(), dsps_.end(), [id](const auto& d) { return d->id == id; });
    if (it == dsps_.end()) return false;
    (*it)->removed.store(true, std::memory_order_relaxed);
    dsps_.erase(it);
    return true;
}

int64_t Channel::DspStart(uint32_t id) {
    std::lock_guard lock(mutex_);
    for (const auto& d : dsps_) {
        if (d->id == id) return d->start;
    }
    return -1;
}

void Channel::Release() {
    released_ = true;
    syncs_.clear();
    for (auto& d : dsps_)
        d->removed.store(true, std::memory_order_relaxed);
    dsps_.clear();
}

Result<std::shared_ptr<Stream>> Stream::Open(const std::string& path,
                                             const StreamOptions& options) {
    SetThreadStop(options.stop);
    auto decoder = Decoder::Open(path, {options.floatSamples, options.exactLength});
    SetThreadStop(nullptr);
    if (!decoder) return decoder.error();
    return std::shared_ptr<Stream>(new Stream(std::move(*decoder), path, options.playable));
}

Stream::Stream(std::unique_ptr<Decoder> decoder, std::string path, bool playable)
    : Channel({decoder->Rate(), decoder->Channels(), decoder->BytesPerSample() == 4}, playable),
      decoder_(std::move(decoder)),
      path_(std::move(path)),
      sourceBits_(decoder_->SourceBits()) {}

Stream::~Stream() = default;

int64_t Stream::LengthBytes() {
    return decoder_ ? decoder_->LengthFrames() * format().FrameBytes() : -1;
}

bool Stream::AtEnd() {
    return !decoder_ || decoder_->Ended() ||
           (decoder_->ExactLength() && decoder_->PositionFrames() >= decoder_->LengthFrames());
}

int64_t Stream::Produce(uint8_t* out, int64_t bytes) {
    const int64_t frames = decoder_->Read(out, bytes / format().FrameBytes());
    decodePos_ = decoder_->PositionFrames() * format().FrameBytes();
    return frames * format().FrameBytes();
}

bool Stream::SeekTo(int64_t pos) {
    return decoder_ && decoder_->Seek(pos / format().FrameBytes());
}

void Stream::Release() {
    Channel::Release();
    // The decoder (and its open file) goes now unless a pull on this channel is under way; the
    // channel object itself lives until the last caller lets go of it.
    if (!PulledOnThisThread()) decoder_.reset();
}

}  // namespace chime
