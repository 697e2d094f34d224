#pragma once
// Playback: an Output plays one channel (a ring of decoded bytes that the playback thread fills
// and the device empties); the Device is the engine's output as a whole (the device chosen at
// start and the playback thread that feeds every playing output).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "channel.h"

typedef void PaStream;

namespace chime {

enum class PlayState : int { Stopped = 0, Playing = 1, Paused = 3 };

// Where outputs are heard: a sound card through PortAudio, the silent device that the playback
// thread moves on by the clock, or the test device whose clock a test moves.
enum class DeviceKind { Card, Silent, Test };

// Plays a playable channel. The playback thread decodes a quarter second ahead into the ring,
// running the channel's DSP routines and mixtime syncs as it does, and its other syncs when
// their position is heard; the device only copies out of the ring (no lock, no allocation, no
// I/O). The device opens at the first Play and closes with the output. The output's state is
// guarded by its channel's lock; every call but the device's may come from any thread.
class Output : public std::enable_shared_from_this<Output> {
  public:
    // ended is called on the playback thread, without any lock, each time the channel has
    // played to its end. BASS_ERROR_DECODE for a channel that is not playable,
    // BASS_ERROR_ALREADY for one that has an output.
    static Result<std::shared_ptr<Output>> Create(std::shared_ptr<Channel> channel,
                                                  std::function<void()> ended = {});
    ~Output();

    // Plays on from the position, or from the start with restart; a channel that has played to
    // its end plays again from the start. BASS_ERROR_INIT before the device is started,
    // BASS_ERROR_HANDLE once the channel has been freed.
    Status Play(bool restart = false);
    // BASS_ERROR_NOPLAY when it is not playing.
    Status Pause();
    // Back to where the position was heard; what was buffered but not heard is decoded again
    // when play resumes.
    void Stop();
    PlayState State() const { return state_.load(std::memory_order_acquire); }
    // The position being heard; the channel's position while stopped.
    int64_t Position();
    // Peaks of the last 20 ms heard (0 while stopped); BASS_ERROR_NOPLAY before the first Play.
    Result<Levels> Level();
    // Stops and closes the device at once, whoever else holds the output.
    void Close();

    // Device thread: fills out with frames frames of the device's format. Takes no lock and
    // allocates nothing.
    void CopyOut(uint8_t* out, int64_t frames);
    // The bytes of one frame as the device takes it.
    int DeviceFrameBytes() const { return frameBytes_ / format_.channels * deviceChannels_; }

  private:
    friend class Channel;
    friend class Device;
    Output(std::shared_ptr<Channel> channel, std::function<void()> ended);

    // The rest with the channel's lock held, but for the device's calls and Service.
    // Opens the device (a card that cannot be opened gives the silent device).
    void Open(DeviceKind device);
    void CloseDevice();
    void SetState(PlayState state);
    // Playback thread, without the lock: tops the ring up, calls the syncs now heard and tells
    // of the end.
    void Service();
    // Tops the ring up from the channel and moves the silent device on; returns the syncs that
    // are now due (to be called without the lock) and whether playback has ended.
    bool Refill(std::vector<Channel::DeferredSync>& due);
    int64_t HeardPosition();
    // Drops what is buffered; playback goes on from pos.
    void Flush(int64_t pos);

    // Device thread: up to bytes bytes that can be read now, beginning at *from. They stay the
    // reader's until Release moves the read index past them, after they have been copied out.
    int64_t Reserve(int64_t bytes, int64_t* from) const;
    void Release(int64_t to);
    // Moves the read index on by up to bytes without reading them. The silent device only,
    // which has no thread of its own.
    void Consume(int64_t bytes);
    int64_t HeardIndex() const;

    const std::shared_ptr<Channel> channel_;
    const std::function<void()> ended_;
    const Format format_;
    const int frameBytes_;
    bool open_ = false;
    DeviceKind device_ = DeviceKind::Silent;
    int deviceChannels_;
    PaStream* pa_ = nullptr;
    int64_t latencyBytes_ = 0;

    // Ring of bytes; indices count bytes written and read since the start and never wrap.
    std::vector<uint8_t> ring_;
    int64_t target_ = 0;                  // bytes kept buffered ahead of the device
    int64_t chunk_ = 0;                   // the most one refill step makes
    std::atomic<int64_t> writeIndex_{0};  // written by the playback thread
    std::atomic<int64_t> readIndex_{0};   // written by the device
    std::atomic<int64_t> skipTo_{0};      // the device jumps its read index here (a flush)
    std::atomic<PlayState> state_{PlayState::Stopped};

    std::deque<std::pair<int64_t, int64_t>> marks_;                  // ring index, channel position
    std::deque<std::pair<int64_t, Channel::DeferredSync>> pending_;  // ring index, sync due
    bool decodeEnded_ = false;
    std::vector<uint8_t> scratch_;
    std::chrono::steady_clock::time_point lastTick_{};
    double silentCarry_ = 0;
};

// The engine's output: the device chosen at Start and the playback thread. Never destroyed: a
// call at exit still finds it.
class Device {
  public:
    // Starts the output. device -1 is the default device; when none opens, for device 0, or
    // when the variable CHIMEWRIGHT_AUDIO is "silent", a silent device that consumes audio in
    // real time stands in; "manual" chooses the test device, silent too, whose clock only
    // Advance moves. BASS_ERROR_ALREADY when started, BASS_ERROR_DEVICE for no such device.
    Status Start(int device);
    // Stops and joins the playback thread (let go of when called from it); false when the
    // output was not started.
    bool Stop();
    // Closes the device once every output has been closed.
    void Close();
    // The device, or nothing before Start.
    std::optional<DeviceKind> Kind() const;
    // Lists an output that has begun to play, for the playback thread, and wakes it.
    void Add(const std::shared_ptr<Output>& output);
    // For tests: moves the test device's clock on by milliseconds. As a sound card would, the
    // device's own thread calls every playing output for its share of that time, in callbacks of
    // at most period milliseconds each (0: 10 ms); after each, the playback thread makes a round
    // (tops the rings up, calls the syncs now heard, ends what has played out). Returns once the
    // last round is done, so the position then is the one the clock gives, with no sleep. A round
    // comes first too, so what was played, moved or stopped before is buffered before the device
    // takes anything; milliseconds 0 makes only that round. With ownPace the playback thread is
    // not asked for its rounds but keeps its own pace, and the device waits after each callback
    // until it has come round by itself, synchronising with nothing: only the ring orders the
    // two. BASS_ERROR_INIT before Start; BASS_ERROR_NOTAVAIL when the device is not the test
    // device or from the playback thread (a routine of a playing channel), whose rounds it would
    // wait for.
    Status Advance(int64_t milliseconds, int64_t periodMilliseconds, bool ownPace);

  private:
    void Run();
    // Asks the playback thread for a round and waits until one that began after the request
    // is done.
    void Round();
    // Waits, synchronising with nothing, until the playback thread has made a round of its own.
    void AwaitOwnRound();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable roundDone_;
    bool initialized_ = false;
    bool portAudio_ = false;
    DeviceKind device_ = DeviceKind::Silent;
    std::atomic<bool> running_{false};
    bool roundAsked_ = false;
    // Rounds of the playback thread begun and done, written under mutex_; the test device's
    // own-pace advance reads them relaxed so that it orders nothing.
    std::atomic<uint64_t> roundsBegun_{0};
    std::atomic<uint64_t> roundsDone_{0};
    std::thread thread_;
    std::vector<std::weak_ptr<Output>> played_;
};

Device& TheDevice();

}  // namespace chime
