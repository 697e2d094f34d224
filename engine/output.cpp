#include "output.h"

#include <portaudio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "engine.h"
#include "sample_convert.h"

namespace chime {

namespace {

// The test device: a sound card for tests whose clock moves only when a test says so. Each move
// calls every open output's callback, on a thread of the device's own, for the frames that the
// time given stands for, as a card's driver would, so transport tests advance time instead of
// sleeping and the device path runs under ThreadSanitizer as it does with a card. Never
// destroyed: an output closed by a late caller at exit still finds it.
class TestDevice {
  public:
    static TestDevice& Instance() {
        static TestDevice* device = new TestDevice();
        return *device;
    }

    // An output that the device calls back from now on, at its own rate. Close waits for a
    // callback under way. Called with the output's channel lock held.
    void Open(Output* output, int rate) {
        std::lock_guard lock(mutex_);
        outputs_.push_back({output, rate, 0});
    }
    void Close(Output* output) {
        std::lock_guard lock(mutex_);
        std::erase_if(outputs_, [output](const Client& c) { return c.output == output; });
    }

    // Moves the clock on by microseconds: the device's thread calls every open output for its
    // share, then this returns. Not from the device's thread.
    void Tick(int64_t microseconds) {
        std::thread([this, microseconds] {
            std::lock_guard lock(mutex_);
            for (Client& o : outputs_) {
                o.owed += int64_t{o.rate} * microseconds;
                const int64_t frames = o.owed / 1000000;
                o.owed %= 1000000;
                const size_t bytes = static_cast<size_t>(frames * o.output->DeviceFrameBytes());
                if (buffer_.size() < bytes) buffer_.resize(bytes);
                o.output->CopyOut(buffer_.data(), frames);
            }
        }).join();
    }

  private:
    struct Client {
        Output* output;
        int rate;
        int64_t owed;  // rate times microseconds not yet given as a whole frame
    };

    std::mutex mutex_;  // held around the callbacks
    std::vector<Client> outputs_;
    std::vector<uint8_t> buffer_;  // what the device "plays"; only its thread writes it
};

int CardCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                 PaStreamCallbackFlags, void* self) {
    static_cast<Output*>(self)->CopyOut(static_cast<uint8_t*>(output),
                                        static_cast<int64_t>(frames));
    return paContinue;
}

// Copies n bytes between a flat buffer and the ring at ring index at, across the wrap.
void RingCopy(std::vector<uint8_t>& ring, int64_t at, uint8_t* flat, int64_t n, bool toRing) {
    const int64_t size = static_cast<int64_t>(ring.size());
    for (int64_t done = 0; done < n;) {
        const int64_t i = (at + done) % size;
        const int64_t k = std::min(n - done, size - i);
        if (toRing) {
            std::memcpy(ring.data() + i, flat + done, static_cast<size_t>(k));
        } else {
            std::memcpy(flat + done, ring.data() + i, static_cast<size_t>(k));
        }
        done += k;
    }
}

template <typename T, typename Sum>
void Fold(const uint8_t* in, uint8_t* out, int channels, int deviceChannels) {
    const T* s = reinterpret_cast<const T*>(in);
    T* d = reinterpret_cast<T*>(out);
    for (int c = 0; c < deviceChannels; ++c) {
        Sum sum = 0;
        int count = 0;
        for (int k = c; k < channels; k += deviceChannels, ++count)
            sum += s[k];
        d[c] = static_cast<T>(sum / count);
    }
}

}  // namespace

Result<std::shared_ptr<Output>> Output::Create(std::shared_ptr<Channel> channel,
                                               std::function<void()> ended) {
    if (!channel->Playable()) return Error{BASS_ERROR_DECODE, "a decoding channel is not played"};
    std::lock_guard lock(channel->mutex_);
    if (channel->output_ != nullptr) return Error{BASS_ERROR_ALREADY, "the channel has an output"};
    std::shared_ptr<Output> output(new Output(channel, std::move(ended)));
    channel->output_ = output.get();
    return output;
}

Output::Output(std::shared_ptr<Channel> channel, std::function<void()> ended)
    : channel_(std::move(channel)),
      ended_(std::move(ended)),
      format_(channel_->format()),
      frameBytes_(format_.FrameBytes()),
      deviceChannels_(format_.channels) {}

Output::~Output() {
    std::lock_guard lock(channel_->mutex_);
    CloseDevice();
    if (channel_->output_ == this) channel_->output_ = nullptr;
}

void Output::Open(DeviceKind device) {
    open_ = true;
    device_ = device;
    // A quarter second ahead of the device; the ring keeps 150 ms more behind the device for
    // level readings and a chunk of slack.
    target_ = static_cast<int64_t>(format_.rate / 4) * frameBytes_;
    chunk_ = static_cast<int64_t>(format_.rate / 20) * frameBytes_;
    // A whole number of frames, so that no frame straddles the wrap.
    ring_.assign(static_cast<size_t>(target_ + chunk_ + format_.rate * 3 / 20 * frameBytes_), 0);
    scratch_.assign(static_cast<size_t>(chunk_), 0);
    Flush(channel_->decodePos_);
    if (device_ == DeviceKind::Test) {
        TestDevice::Instance().Open(this, format_.rate);
        return;
    }
    if (device_ != DeviceKind::Card) return;
    device_ = DeviceKind::Silent;  // until the card is open

    const PaDeviceIndex card = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = card == paNoDevice ? nullptr : Pa_GetDeviceInfo(card);
    if (info == nullptr || info->maxOutputChannels <= 0) return;
    deviceChannels_ = std::min(format_.channels, info->maxOutputChannels);
    const PaStreamParameters params{card, deviceChannels_, format_.isFloat ? paFloat32 : paInt16,
                                    info->defaultLowOutputLatency, nullptr};
    PaStream* stream = nullptr;
    if (Pa_OpenStream(&stream, nullptr, &params, format_.rate, paFramesPerBufferUnspecified,
                      paNoFlag, &CardCallback, this) != paNoError) {
        return;
    }
    if (Pa_StartStream(stream) != paNoError) {
        Pa_CloseStream(stream);
        return;
    }
    pa_ = stream;
    device_ = DeviceKind::Card;
    if (const PaStreamInfo* si = Pa_GetStreamInfo(stream)) {
        latencyBytes_ = static_cast<int64_t>(si->outputLatency * format_.rate) * frameBytes_;
    }
}

void Output::CloseDevice() {
    // Neither device calls back once these have returned.
    if (open_ && device_ == DeviceKind::Test) TestDevice::Instance().Close(this);
    if (pa_ != nullptr) {
        Pa_AbortStream(pa_);
        Pa_CloseStream(pa_);
        pa_ = nullptr;
    }
    open_ = false;
}

Status Output::Play(bool restart) {
    const auto device = TheDevice().Kind();
    if (!device) return Error{BASS_ERROR_INIT, "the device is not started"};
    {
        std::lock_guard lock(channel_->mutex_);
        if (channel_->released_) return Error{BASS_ERROR_HANDLE, "the channel was freed"};
        if (!open_) Open(*device);
        // Restarted, or played to its end, it plays from the start.
        if (restart || (State() == PlayState::Stopped && channel_->AtEnd())) {
            channel_->SetPosition(0);
            Flush(0);
        }
        if (State() != PlayState::Playing) SetState(PlayState::Playing);
    }
    TheDevice().Add(shared_from_this());
    return {};
}

Status Output::Pause() {
    std::lock_guard lock(channel_->mutex_);
    if (!open_ || State() != PlayState::Playing) return Error{BASS_ERROR_NOPLAY, "not playing"};
    SetState(PlayState::Paused);
    return {};
}

void Output::Stop() {
    std::lock_guard lock(channel_->mutex_);
    if (!open_ || State() == PlayState::Stopped) return;
    const int64_t heard = HeardPosition();
    SetState(PlayState::Stopped);
    // From the channel's own routines the pull under way goes on from where it is.
    if (!channel_->PulledOnThisThread()) {
        channel_->SetPosition(heard);
        Flush(channel_->decodePos_);
    }
}

int64_t Output::Position() {
    std::lock_guard lock(channel_->mutex_);
    return open_ && State() != PlayState::Stopped ? HeardPosition() : channel_->decodePos_;
}

void Output::Close() {
    std::lock_guard lock(channel_->mutex_);
    CloseDevice();
    SetState(PlayState::Stopped);
}

void Output::SetState(PlayState state) {
    if (device_ == DeviceKind::Silent && state == PlayState::Playing &&
        State() != PlayState::Playing) {
        lastTick_ = std::chrono::steady_clock::now();
        silentCarry_ = 0;
    }
    state_.store(state, std::memory_order_release);
}

int64_t Output::Reserve(int64_t bytes, int64_t* from) const {
    int64_t r = readIndex_.load(std::memory_order_relaxed);
    // acquire: the flush's marks were written before skipTo_ was published.
    const int64_t skip = skipTo_.load(std::memory_order_acquire);
    if (skip > r) r = skip;
    // acquire: the ring's bytes up to writeIndex_ are complete.
    const int64_t available = writeIndex_.load(std::memory_order_acquire) - r;
    *from = r;
    return std::min(available, bytes);
}

void Output::Release(int64_t to) {
    // release: the bytes before the new read index have been copied out; the producer may
    // overwrite them from now on.
    readIndex_.store(to, std::memory_order_release);
}

void Output::Consume(int64_t bytes) {
    int64_t from = 0;
    const int64_t n = Reserve(bytes, &from);
    Release(from + n);
}

void Output::CopyOut(uint8_t* out, int64_t frames) {
    const int outFrameBytes = DeviceFrameBytes();
    if (State() != PlayState::Playing) {
        std::memset(out, 0, static_cast<size_t>(frames * outFrameBytes));
        return;
    }
    int64_t start = 0;
    const int64_t n = Reserve(frames * frameBytes_, &start);
    const int64_t size = static_cast<int64_t>(ring_.size());
    const int64_t got = n / frameBytes_;
    if (deviceChannels_ == format_.channels) RingCopy(ring_, start, out, n, false);
    // Otherwise the extra channels fold onto the device's by averaging.
    for (int64_t f = 0; deviceChannels_ != format_.channels && f < got; ++f) {
        const uint8_t* in = ring_.data() + (start + f * frameBytes_) % size;
        uint8_t* o = out + f * outFrameBytes;
        if (format_.isFloat) {
            Fold<float, float>(in, o, format_.channels, deviceChannels_);
        } else {
            Fold<int16_t, int>(in, o, format_.channels, deviceChannels_);
        }
    }
    Release(start + n);
    std::memset(out + got * outFrameBytes, 0, static_cast<size_t>((frames - got) * outFrameBytes));
}

int64_t Output::HeardIndex() const {
    const int64_t read = readIndex_.load(std::memory_order_acquire);
    if (device_ == DeviceKind::Silent && State() == PlayState::Playing) {
        // The silent device moves on between the playback thread's rounds too: count the time
        // since its last round, as far as there is data.
        const double since =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - lastTick_).count();
        const int64_t ahead =
            static_cast<int64_t>(since * format_.rate + silentCarry_) * frameBytes_;
        return std::min(read + ahead, writeIndex_.load(std::memory_order_acquire));
    }
    return std::max<int64_t>(0, read - latencyBytes_);
}

void Output::Service() {
    std::vector<Channel::DeferredSync> due;
    bool finished = false;
    {
        std::lock_guard lock(channel_->mutex_);
        if (channel_->released_) CloseDevice();
        if (!open_) return;
        finished = Refill(due);
    }
    for (const Channel::DeferredSync& s : due) {
        // Under the channel's lock: once a removal or a free has returned, the sync never runs
        // again.
        std::lock_guard lock(channel_->mutex_);
        if (channel_->TakeHeardSync(s.sync->id)) s.sync->fn();
    }
    if (finished && ended_) ended_();
}

bool Output::Refill(std::vector<Channel::DeferredSync>& due) {
    bool finished = false;
    const PlayState state = State();
    if (device_ == DeviceKind::Silent && state == PlayState::Playing) {
        // The silent device consumes in real time, like a sound card that nobody hears.
        const auto now = std::chrono::steady_clock::now();
        const double frames =
            std::chrono::duration<double>(now - lastTick_).count() * format_.rate + silentCarry_;
        lastTick_ = now;
        const int64_t whole = static_cast<int64_t>(frames);
        silentCarry_ = frames - static_cast<double>(whole);
        Consume(whole * frameBytes_);
    }
    const int64_t heard = HeardIndex();
    while (marks_.size() >= 2 && marks_[1].first <= heard)
        marks_.pop_front();
    while (!pending_.empty() && pending_.front().first <= heard) {
        due.push_back(pending_.front().second);
        pending_.pop_front();
    }
    if (state != PlayState::Stopped) {
        while (!decodeEnded_) {
            const int64_t w = writeIndex_.load(std::memory_order_relaxed);
            // acquire: the device has copied out every byte before the read index.
            const int64_t read = readIndex_.load(std::memory_order_acquire);
            // After a flush the device goes on from skipTo_ (written under the channel's lock,
            // which is held here), so the ring is filled from there at once; but the device may
            // still be copying bytes from read on, so nothing is written over them, and the
            // last 150 ms before them stay for the level.
            const int64_t from = std::max(read, skipTo_.load(std::memory_order_relaxed));
            const int64_t buffered = w - from;
            if (buffered >= target_) break;
            int64_t want = std::min<int64_t>(target_ - buffered, scratch_.size());
            want = std::min(want, read + target_ + chunk_ - w);
            want -= want % frameBytes_;
            if (want <= 0) break;
            Channel::PullReport report;
            const int64_t got = channel_->Pull(scratch_.data(), want, &report);
            RingCopy(ring_, w, scratch_.data(), got, true);
            for (const Channel::PositionMark& m : report.marks)
                marks_.push_back({w + m.offset, m.pos});
            for (const Channel::DeferredSync& d : report.deferred)
                pending_.push_back({w + d.offset, d});
            // release: publishes the bytes copied above to the device.
            writeIndex_.store(w + got, std::memory_order_release);
            if (report.ended || got == 0) decodeEnded_ = true;
        }
        if (decodeEnded_ && readIndex_.load(std::memory_order_acquire) >=
                                writeIndex_.load(std::memory_order_relaxed)) {
            for (auto& p : pending_)
                due.push_back(p.second);
            pending_.clear();
            SetState(PlayState::Stopped);
            finished = true;
        }
    }
    return finished;
}

int64_t Output::HeardPosition() {
    if (marks_.empty()) return channel_->decodePos_;
    const int64_t r = std::min(HeardIndex(), writeIndex_.load(std::memory_order_relaxed));
    while (marks_.size() >= 2 && marks_[1].first <= r)
        marks_.pop_front();
    const auto& m = marks_.front();
    if (r < m.first) return m.second;
    return m.second + (r - m.first);
}

void Output::Flush(int64_t pos) {
    const int64_t w = writeIndex_.load(std::memory_order_relaxed);
    marks_.clear();
    marks_.push_back({w, pos});
    pending_.clear();
    decodeEnded_ = false;
    // release: the device jumps to w and finds nothing older to play.
    skipTo_.store(w, std::memory_order_release);
    if (device_ == DeviceKind::Silent) Consume(0);
}

Result<Levels> Output::Level() {
    std::lock_guard lock(channel_->mutex_);
    if (!open_) return Error{BASS_ERROR_NOPLAY, "not played yet"};
    if (State() == PlayState::Stopped) return Levels{};
    const int64_t r = std::min(HeardIndex(), writeIndex_.load(std::memory_order_relaxed));
    int64_t n = static_cast<int64_t>(format_.rate / 50) * frameBytes_;
    n = std::min(n, r);
    std::vector<uint8_t> block(static_cast<size_t>(n));
    RingCopy(ring_, r - n, block.data(), n, false);
    return MeasurePeaks(block.data(), n / frameBytes_, format_.channels, format_.isFloat);
}

Device& TheDevice() {
    static Device* device = new Device();
    return *device;
}

Status Device::Start(int device) {
    std::lock_guard lock(mutex_);
    if (initialized_) return Error{BASS_ERROR_ALREADY, "the device is started"};
    if (device < -1) return Error{BASS_ERROR_DEVICE, "no such device"};
    const char* choice = std::getenv("CHIMEWRIGHT_AUDIO");
    const std::string_view chosen = choice != nullptr ? choice : "";
    device_ = chosen == "manual" ? DeviceKind::Test : DeviceKind::Silent;
    if (chosen != "manual" && chosen != "silent" && device != 0 && Pa_Initialize() == paNoError) {
        portAudio_ = true;
        if (Pa_GetDefaultOutputDevice() != paNoDevice) device_ = DeviceKind::Card;
    }
    initialized_ = true;
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    return {};
}

bool Device::Stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (!initialized_) return false;
        initialized_ = false;
        running_ = false;
        thread = std::move(thread_);
        played_.clear();
    }
    wake_.notify_all();
    roundDone_.notify_all();
    if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) thread.detach();
    if (thread.joinable()) thread.join();
    return true;
}

void Device::Close() {
    std::lock_guard lock(mutex_);
    if (portAudio_) {
        Pa_Terminate();
        portAudio_ = false;
    }
}

std::optional<DeviceKind> Device::Kind() const {
    std::lock_guard lock(mutex_);
    if (!initialized_) return std::nullopt;
    return device_;
}

void Device::Add(const std::shared_ptr<Output>& output) {
    {
        std::lock_guard lock(mutex_);
        if (std::none_of(played_.begin(), played_.end(),
                         [&output](const auto& w) { return w.lock() == output; })) {
            played_.push_back(output);
        }
        roundAsked_ = true;
    }
    wake_.notify_all();
}

// The playback thread: keeps every playing output fed and calls the syncs that are due when
// their position is heard.
void Device::Run() {
    std::unique_lock lock(mutex_);
    while (running_) {
        roundsBegun_.fetch_add(1, std::memory_order_relaxed);
        roundAsked_ = false;
        std::vector<std::shared_ptr<Output>> list;
        std::erase_if(played_, [&list](const std::weak_ptr<Output>& w) {
            auto c = w.lock();
            if (!c) return true;
            list.push_back(std::move(c));
            return false;
        });
        lock.unlock();
        for (const auto& output : list)
            output->Service();
        list.clear();
        lock.lock();
        roundsDone_.fetch_add(1, std::memory_order_relaxed);
        roundDone_.notify_all();
        wake_.wait_for(lock, std::chrono::milliseconds(5),
                       [this] { return roundAsked_ || !running_; });
    }
}

void Device::Round() {
    std::unique_lock lock(mutex_);
    if (!running_) return;
    const uint64_t wanted = roundsBegun_.load(std::memory_order_relaxed) + 1;
    roundAsked_ = true;
    wake_.notify_all();
    roundDone_.wait(lock, [this, wanted] {
        return roundsDone_.load(std::memory_order_relaxed) >= wanted || !running_;
    });
}

void Device::AwaitOwnRound() {
    // relaxed: the count only tells that a round has come; the wait must order nothing between
    // the device and the playback thread.
    const uint64_t wanted = roundsBegun_.load(std::memory_order_relaxed) + 1;
    while (roundsDone_.load(std::memory_order_relaxed) < wanted &&
           running_.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

Status Device::Advance(int64_t milliseconds, int64_t periodMilliseconds, bool ownPace) {
    {
        std::lock_guard lock(mutex_);
        if (!initialized_) return Error{BASS_ERROR_INIT, "the device is not started"};
        // From the playback thread the rounds waited for could never come.
        if (device_ != DeviceKind::Test || std::this_thread::get_id() == thread_.get_id()) {
            return Error{BASS_ERROR_NOTAVAIL, "only the test device's clock moves by hand"};
        }
    }
    if (periodMilliseconds <= 0) periodMilliseconds = 10;
    Round();
    for (int64_t left = milliseconds; left > 0;) {
        const int64_t step = std::min(left, periodMilliseconds);
        TestDevice::Instance().Tick(step * 1000);
        if (ownPace) {
            AwaitOwnRound();
        } else {
            Round();
        }
        left -= step;
    }
    return {};
}

}  // namespace chime
