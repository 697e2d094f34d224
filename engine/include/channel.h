#pragma once
// Channels: sources of sample data with their syncs and DSP routines. A decoding channel is
// pulled by its caller or by a mixer; a playable one is played by an Output, whose playback
// thread pulls it. A Stream is a file decoded through FFmpeg.
//
// Every public call takes the channel's own (recursive) lock: it may come from any thread,
// including from inside the channel's own routines, which run with that lock held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core_types.h"

namespace chime {

class Channel;
class Decoder;
class Mixer;
class Output;

// A new id for a channel, a sync, a DSP routine or an encoder. Ids count up and are not given
// again until the 32-bit count wraps; 0 is none. The historic calls take them as handles.
uint32_t NewId();

// When a sync runs: as the data reaches a byte position (rounded down to its frame; one before
// 0 is taken and never reached), at the end of the data, or at a move: whenever the position is
// set to anywhere other than where the data goes on (a seek, a loop's jump, the rewind of a stop,
// a restart), at once, in the thread that moves the channel, before the first block from there.
enum class SyncKind { Position, End, Move };
struct SyncSpec {
    SyncKind kind = SyncKind::Position;
    int64_t pos = 0;
    // Runs in the thread that decodes the channel as the decoding reaches it; otherwise a
    // played channel's sync runs on the playback thread when its position is heard.
    bool mixtime = false;
    bool oneTime = false;  // detached once it has run
};
using SyncFn = std::function<void()>;
// Edits bytes bytes of the channel's samples in place.
using DspFn = std::function<void(uint8_t* data, int64_t bytes)>;

// A sync or a DSP routine attached to a channel for as long as this object lives. Destroying it
// (or Remove) detaches the routine, from any thread and from inside the routine itself; once
// that has returned the routine never runs again. Keep leaves the routine attached for the rest
// of its channel's life and gives its id, by which the channel can still remove it.
template <bool kDsp>
class Attachment {
  public:
    Attachment() = default;
    uint32_t Id() const { return link_ ? link_->id : 0; }
    void Remove() { link_.reset(); }
    [[nodiscard]] uint32_t Keep() && {
        const uint32_t id = Id();
        if (link_) link_->channel.reset();
        link_.reset();
        return id;
    }

  private:
    friend class Channel;
    struct Link {
        std::weak_ptr<Channel> channel;
        uint32_t id;
        ~Link();  // detaches
    };
    Attachment(std::weak_ptr<Channel> channel, uint32_t id)
        : link_(new Link{std::move(channel), id}) {}
    std::unique_ptr<Link> link_;
};
using Sync = Attachment<false>;
using Dsp = Attachment<true>;

class Channel : public std::enable_shared_from_this<Channel> {
  public:
    virtual ~Channel() = default;

    uint32_t Id() const { return id_; }
    const Format& format() const { return format_; }
    // Played by an Output, rather than pulled by its caller or a mixer.
    bool Playable() const { return playable_; }

    // Total length in bytes, exact where the channel knows it; -1 when unknown (a mixer).
    int64_t Length();
    // The position of the next byte delivered. (An Output tells the position heard.)
    int64_t Position();
    // Sample-accurate. From outside the channel's routines, what its output has buffered is
    // dropped so that the new place is heard at once; from its own sync or DSP routine the data
    // being decoded continues from there (a seamless loop). Past the end it fails with
    // BASS_ERROR_POSITION and changes nothing.
    Status Seek(int64_t pos);
    // Whether a pull would still deliver data: not at the end, and not stopped.
    bool Active();
    // The channel delivers nothing more until it is moved.
    void Stop();
    // Pulls up to bytes bytes (whole frames) from a decoding channel, running its syncs and DSP
    // routines in this thread: the bytes delivered, 0 once the data has ended.
    Result<int64_t> Read(uint8_t* out, int64_t bytes);
    // The peaks of the next 20 ms of a decoding channel, which this consumes; BASS_ERROR_ENDED
    // once nothing is left.
    Result<Levels> Level();

    // Attach routines; BASS_ERROR_HANDLE once the channel has been freed. id 0 takes a new one.
    Result<Sync> AddSync(const SyncSpec& spec, SyncFn fn, uint32_t id = 0);
    // DSP routines run on every block delivered, highest priority first, those of equal
    // priority in the order they were set; one set from inside a sync acts from its position.
    Result<Dsp> AddDsp(DspFn fn, int priority = 0, uint32_t id = 0);
    // False when no such routine is attached.
    bool RemoveSync(uint32_t id);
    bool RemoveDsp(uint32_t id);
    // The byte position from which a routine acts: the channel's position when it was set, or,
    // for one set on a mixer from inside a source's sync, the mixer position of that sync. -1
    // when it is not attached.
    int64_t DspStart(uint32_t id);
    // The mixer that pulls this channel, or null.
    std::shared_ptr<Mixer> mixer();

    // Ends the channel now, whoever else holds it: no pull delivers anything more, no routine
    // runs again, and a stream's file is closed (after the pull under way, from its own
    // routine).
    void Free();

  protected:
    Channel(const Format& format, bool playable);

    // With the lock held. The total length in bytes, -1 when unknown.
    virtual int64_t LengthBytes() = 0;
    // True when a pull would deliver nothing more.
    virtual bool AtEnd() = 0;
    // Delivers up to bytes bytes of raw data from the position (whole frames) and advances
    // decodePos_; fewer at the end.
    virtual int64_t Produce(uint8_t* out, int64_t bytes) = 0;
    virtual bool SeekTo(int64_t pos) = 0;
    virtual void Release();
    // Where a DSP routine set now starts to act.
    virtual int64_t DspStartPosition() { return decodePos_; }
    bool PulledOnThisThread() const;

    int64_t decodePos_ = 0;
    bool released_ = false;

  private:
    friend class Mixer;
    friend class Output;

    struct SyncEntry {
        uint32_t id;
        SyncSpec spec;
        SyncFn fn;
    };
    struct DspEntry {
        uint32_t id;
        DspFn fn;
        int priority;
        int64_t from;   // the first byte position of the channel's output the routine processes
        int64_t start;  // the same, kept after the routine has started
        std::atomic<bool> removed{false};
    };
    // A sync due when the output reaches offset bytes into the block a pull delivered.
    struct DeferredSync {
        int64_t offset;
        std::shared_ptr<SyncEntry> sync;
    };
    // Where a pulled block's bytes came from: bytes from offset on continue the channel at pos.
    struct PositionMark {
        int64_t offset;
        int64_t pos;
    };
    // What a pull for an output reports besides the bytes.
    struct PullReport {
        std::vector<PositionMark> marks;
        std::vector<DeferredSync> deferred;
        bool ended = false;
    };

    // Everything below with the lock held. Pull runs the syncs and DSP routines; a report is
    // given for a played channel, whose syncs that are not mixtime are deferred to it.
    int64_t Pull(uint8_t* out, int64_t bytes, PullReport* report);
    // Moves the decoding position; fails and changes nothing past the end.
    bool SetPosition(int64_t pos);
    // Bytes from the position to the nearest position sync beyond it, -1 when there is none.
    int64_t BytesToNextSync() const;
    // Whether a sync queued to run when heard is still to run (a one-time one is taken off).
    bool TakeHeardSync(uint32_t id);
    bool FireDueSync(int64_t got, PullReport* report);
    // Runs the syncs of kind now, or defers them to report when it is given and they are not
    // mixtime; one-time ones go as they run.
    void FireSyncs(SyncKind kind, int64_t got, PullReport* report);
    void RunDsp(uint8_t* data, int64_t bytes, int64_t pos);

    const uint32_t id_;
    const Format format_;
    const bool playable_;
    std::recursive_mutex mutex_;
    std::vector<std::shared_ptr<SyncEntry>> syncs_;
    std::vector<std::shared_ptr<DspEntry>> dsps_;  // highest priority first
    std::vector<uint32_t> firedHere_;  // syncs fired at the current position, no byte since
    bool endFired_ = false;
    bool stopped_ = false;
    std::weak_ptr<Mixer> mixer_;
    Output* output_ = nullptr;  // the output playing this channel, set and cleared by it
    std::atomic<std::thread::id> puller_{};
    int pullDepth_ = 0;
};

struct StreamOptions {
    // The length is measured at open: Length() is then what pulling to the end delivers.
    bool exactLength = false;
    bool floatSamples = false;
    bool playable = false;
    // Checked often while the stream opens, which may read or decode the whole file for its
    // exact length: once it is true, the opening gives up with BASS_ERROR_CANCEL.
    const std::atomic<bool>* stop = nullptr;
};

// A file decoded through FFmpeg at its own rate and channel count.
class Stream : public Channel {
  public:
    // BASS_ERROR_FILEOPEN, BASS_ERROR_FILEFORM and the like when it cannot be decoded.
    static Result<std::shared_ptr<Stream>> Open(const std::string& path,
                                                const StreamOptions& options);
    ~Stream() override;
    const std::string& Path() const { return path_; }
    // Bits per sample of the file where it tells, else 0.
    int SourceBits() const { return sourceBits_; }

  protected:
    int64_t LengthBytes() override;
    bool AtEnd() override;
    int64_t Produce(uint8_t* out, int64_t bytes) override;
    bool SeekTo(int64_t pos) override;
    void Release() override;

  private:
    Stream(std::unique_ptr<Decoder> decoder, std::string path, bool playable);
    std::unique_ptr<Decoder> decoder_;
    const std::string path_;
    const int sourceBits_;
};

}  // namespace chime
