/*
 * Keeps the table of channels by handle, with the output of each playable one, the encoders fed
 * from channels, and the sources that go when a mixer is freed. Each method holds mutex_ only
 * while it reads or changes the maps. It lets go of the lock before ending encoder programs,
 * closing outputs, freeing channels or freeing sources in turn. An encoder starts its program, may
 * write a header, then gets every block through a DSP routine added at the lowest priority.
 */
#include "registry.h"

#include <algorithm>
#include <climits>

#include "sample_convert.h"

namespace chime {
namespace {

// The encoder's routine: the channel's block, as 16-bit samples when asked, to the program, no
// more than its limit.
void Feed(EncoderRecord& r, const uint8_t* data, int64_t bytes) {
    // Each float becomes one 16-bit sample in scratch, so the byte count halves: a 4096-byte block
    // is 1024 floats and goes out as 2048 bytes.
    if (r.toInt) {
        const size_t n = static_cast<size_t>(bytes) / sizeof(float);
        r.scratch.resize(n);
        FloatTo16(reinterpret_cast<const float*>(data), r.scratch.data(), static_cast<ptrdiff_t>(n));
        data = reinterpret_cast<const uint8_t*>(r.scratch.data());
        bytes = static_cast<int64_t>(n * 2);
    }
    // A left of -1 means no limit. With left at 1000 and a 2048-byte block, 1000 bytes go out and
    // left drops to 0, so every later block writes nothing.
    if (r.left >= 0) {
        bytes = std::min(bytes, r.left);
        r.left -= bytes;
    }
    if (bytes > 0) r.process->Write(data, static_cast<size_t>(bytes));
}

// The routine is removed before the program's input is closed, stopped or aborted, so no pull
// writes to the program after it has been told the data is over.
void EndEncoder(EncoderRecord& r, EncoderEnd how) {
    // A pull waiting on the program's full pipe lets go of the channel's lock at once.
    r.process->Deactivate();
    {
        // Only one thread at a time removes the routine.
        std::lock_guard lock(r.detaching);
        r.dsp.Remove();
    }
    switch (how) {
        case EncoderEnd::Finish:
            r.process->CloseInput();
            break;
        case EncoderEnd::Stop:
            r.process->Stop();
            break;
        case EncoderEnd::Abort:
            r.process->Abort();
            break;
    }
}

}  // namespace

Registry& TheRegistry() {
    static Registry* registry = new Registry();
    return *registry;
}

DWORD Registry::Add(const std::shared_ptr<Channel>& channel, DWORD flags) {
    const DWORD handle = channel->Id();
    Listed listed{channel, nullptr, flags};
    if (channel->Playable()) {
        std::function<void()> ended;
        // With BASS_STREAM_AUTOFREE, the output's end callback frees this handle once it has
        // played to its end.
        if (flags & BASS_STREAM_AUTOFREE) ended = [this, handle] { Free(handle); };
        // A new channel has no output yet.
        listed.output = *Output::Create(channel, std::move(ended));
    }
    std::lock_guard lock(mutex_);
    channels_.emplace(handle, std::move(listed));
    return handle;
}

Listed Registry::Find(DWORD handle) const {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(handle);
    return it == channels_.end() ? Listed{} : it->second;
}

void Registry::FreeWith(DWORD mixer, DWORD source) {
    std::lock_guard lock(mutex_);
    freedWith_.emplace(mixer, source);
}

// The entry and its sources leave the table under one lock, so of two Free calls on the same
// handle only one returns true. The rest runs without the lock, because ending programs, closing
// the output and the recursive frees all take locks of their own.
bool Registry::Free(DWORD handle) {
    Listed listed;
    std::vector<DWORD> sources;
    {
        std::lock_guard lock(mutex_);
        auto it = channels_.find(handle);
        if (it == channels_.end()) return false;
        listed = std::move(it->second);
        channels_.erase(it);
        auto [from, to] = freedWith_.equal_range(handle);
        for (auto i = from; i != to; ++i)
            sources.push_back(i->second);
        freedWith_.erase(handle);
    }
    for (const auto& r : Encoders(handle))
        EndEncoder(*r, EncoderEnd::Stop);
    {
        std::lock_guard lock(mutex_);
        std::erase_if(encoders_, [handle](const auto& e) { return e.second->channel == handle; });
    }
    if (listed.output) listed.output->Close();
    listed.channel->Free();
    // A source that is itself a mixer frees its own sources in turn; one already freed just
    // returns false.
    for (const DWORD source : sources)
        Free(source);
    return true;
}

void Registry::FreeAll() {
    std::vector<DWORD> handles;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [handle, listed] : channels_)
            handles.push_back(handle);
    }
    // Free takes the lock itself, so it works from a copy of the handles.
    for (const DWORD handle : handles)
        Free(handle);
    std::lock_guard lock(mutex_);
    encoders_.clear();
}

Result<DWORD> Registry::StartEncoder(const std::shared_ptr<Channel>& channel,
                                     const std::vector<std::string>& words, DWORD flags,
                                     int64_t limit) {
    auto process = EncoderProcess::Start(words);
    if (!process) return process.error();
    auto r = std::make_shared<EncoderRecord>();
    r->process = std::move(*process);
    r->channel = channel->Id();
    const Format& format = channel->format();
    // Conversion applies only to float data with BASS_ENCODE_FP_16BIT, and the header then
    // announces integer samples.
    r->toInt = format.isFloat && (flags & BASS_ENCODE_FP_16BIT);
    r->left = limit;
    if (!(flags & BASS_ENCODE_NOHEAD)) {
        r->process->WriteHeader(format.rate, format.channels, format.isFloat && !r->toInt, limit);
    }
    // The lowest priority: the encoder takes the data after every other routine.
    auto dsp = channel->AddDsp(
        [record = r.get()](uint8_t* data, int64_t bytes) { Feed(*record, data, bytes); }, INT_MIN);
    // The program was already started, so it is stopped before the error returns.
    if (!dsp) {
        // Freed meanwhile: the program is waited for without the channel's lock.
        r->process->Stop();
        return dsp.error();
    }
    r->dsp = std::move(*dsp);
    const DWORD handle = NewId();
    std::lock_guard lock(mutex_);
    encoders_.emplace(handle, std::move(r));
    return handle;
}

std::shared_ptr<EncoderRecord> Registry::FindEncoder(DWORD handle) const {
    std::lock_guard lock(mutex_);
    auto it = encoders_.find(handle);
    return it == encoders_.end() ? nullptr : it->second;
}

// A handle that names an encoder gives just that one; otherwise it is taken as a channel, and the
// result is empty when neither matches.
std::vector<std::shared_ptr<EncoderRecord>> Registry::Encoders(DWORD handle) const {
    if (auto r = FindEncoder(handle)) return {std::move(r)};
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<EncoderRecord>> out;
    for (const auto& [h, r] : encoders_) {
        if (r->channel == handle) out.push_back(r);
    }
    return out;
}

bool Registry::EndEncoders(DWORD handle, EncoderEnd how) {
    const auto records = Encoders(handle);
    for (const auto& r : records)
        EndEncoder(*r, how);
    return !records.empty();
}

}  // namespace chime
