#pragma once
// The historic calls' tables (for api.cpp alone): every channel by its handle, with the output of
// a playable one, the encoders started on channels, and freeing a handle with everything that
// goes with it. Every member is free-threaded; its lock is taken last (see engine.h).

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "channel.h"
#include "encoder.h"
#include "engine.h"
#include "output.h"
#include "sample_convert.h"

namespace chime {

// What the table keeps for a channel's handle.
struct Listed {
    std::shared_ptr<Channel> channel;
    std::shared_ptr<Output> output;  // a playable channel's
    DWORD flags = 0;                 // as it was created with
    explicit operator bool() const { return channel != nullptr; }
};

// An encoder fed by a DSP routine that runs after every other routine of its channel.
struct EncoderRecord {
    std::unique_ptr<EncoderProcess> process;
    DWORD channel = 0;
    bool toInt = false;  // float data handed over as 16-bit
    int64_t left = -1;   // bytes the program still takes, -1 for no limit
    std::vector<int16_t> scratch;
    std::mutex detaching;  // one thread at a time detaches the routine
    Dsp dsp;               // last: detached before what its routine uses goes

    // The routine: the channel's block, as 16-bit samples when asked, to the program, no more
    // than its limit.
    void Feed(const uint8_t* data, int64_t bytes) {
        if (toInt) {
            const size_t n = static_cast<size_t>(bytes) / sizeof(float);
            scratch.resize(n);
            FloatTo16(reinterpret_cast<const float*>(data), scratch.data(),
                      static_cast<ptrdiff_t>(n));
            data = reinterpret_cast<const uint8_t*>(scratch.data());
            bytes = static_cast<int64_t>(n * 2);
        }
        if (left >= 0) {
            bytes = std::min(bytes, left);
            left -= bytes;
        }
        if (bytes > 0) process->Write(data, static_cast<size_t>(bytes));
    }
};

enum class EncoderEnd { Finish, Stop, Abort };

class Registry {
  public:
    // Lists a channel under its id. A playable one gets its output, which frees the handle once
    // it has played to its end when flags hold BASS_STREAM_AUTOFREE.
    DWORD Add(const std::shared_ptr<Channel>& channel, DWORD flags) {
        const DWORD handle = channel->Id();
        Listed listed{channel, nullptr, flags};
        if (channel->Playable()) {
            std::function<void()> ended;
            if (flags & BASS_STREAM_AUTOFREE) ended = [this, handle] { Free(handle); };
            listed.output = *Output::Create(channel, std::move(ended));  // a new channel has none
        }
        std::lock_guard lock(mutex_);
        channels_.emplace(handle, std::move(listed));
        return handle;
    }

    Listed Find(DWORD handle) const {
        std::lock_guard lock(mutex_);
        auto it = channels_.find(handle);
        return it == channels_.end() ? Listed{} : it->second;
    }

    // Frees source with the mixer.
    void FreeWith(DWORD mixer, DWORD source) {
        std::lock_guard lock(mutex_);
        freedWith_.emplace(mixer, source);
    }

    // Takes the handle out of the table and frees the channel: its encoders stop, its output
    // closes, and the sources to free with it go too. False when the handle is not listed.
    bool Free(DWORD handle) {
        Listed listed;
        std::vector<DWORD> sources;
        {
            std::lock_guard lock(mutex_);
            auto it = channels_.find(handle);
            if (it == channels_.end()) return false;
            listed = std::move(it->second);
            channels_.erase(it);
            for (auto [i, end] = freedWith_.equal_range(handle); i != end; ++i)
                sources.push_back(i->second);
            freedWith_.erase(handle);
        }
        EndEncoders(handle, EncoderEnd::Stop);
        {
            std::lock_guard lock(mutex_);
            std::erase_if(encoders_,
                          [handle](const auto& e) { return e.second->channel == handle; });
        }
        if (listed.output) listed.output->Close();
        listed.channel->Free();
        for (const DWORD source : sources)
            Free(source);
        return true;
    }

    // Frees every channel and lets go of every encoder (BASS_Free).
    void FreeAll() {
        std::vector<DWORD> handles;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [handle, listed] : channels_)
                handles.push_back(handle);
        }
        for (const DWORD handle : handles)
            Free(handle);
        std::lock_guard lock(mutex_);
        encoders_.clear();
    }

    // Hands a started program the channel's data: a WAVE header unless BASS_ENCODE_NOHEAD
    // (announcing limit bytes of what the program takes, or an open length for -1), then every
    // block after all the channel's other routines. The encoder's handle; BASS_ERROR_HANDLE when
    // the channel was freed meanwhile.
    Result<DWORD> AttachEncoder(const std::shared_ptr<Channel>& channel,
                                std::unique_ptr<EncoderProcess> process, DWORD flags,
                                int64_t limit) {
        auto r = std::make_shared<EncoderRecord>();
        r->process = std::move(process);
        r->channel = channel->Id();
        const Format& format = channel->format();
        r->toInt = format.isFloat && (flags & BASS_ENCODE_FP_16BIT);
        r->left = limit;
        if (!(flags & BASS_ENCODE_NOHEAD)) {
            r->process->WriteHeader(format.rate, format.channels, format.isFloat && !r->toInt,
                                    limit);
        }
        // The lowest priority: the encoder takes the data after every other routine.
        auto dsp = channel->AddDsp(
            [record = r.get()](uint8_t* data, int64_t bytes) { record->Feed(data, bytes); },
            INT_MIN);
        if (!dsp) {
            r->process->Stop();  // freed meanwhile: waited for without the channel's lock
            return dsp.error();
        }
        r->dsp = std::move(*dsp);
        const DWORD handle = NewId();
        std::lock_guard lock(mutex_);
        encoders_.emplace(handle, std::move(r));
        return handle;
    }

    std::shared_ptr<EncoderRecord> FindEncoder(DWORD handle) const {
        std::lock_guard lock(mutex_);
        auto it = encoders_.find(handle);
        return it == encoders_.end() ? nullptr : it->second;
    }

    // The encoder of handle, or every encoder of the channel of handle.
    std::vector<std::shared_ptr<EncoderRecord>> Encoders(DWORD handle) const {
        if (auto r = FindEncoder(handle)) return {std::move(r)};
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<EncoderRecord>> out;
        for (const auto& [h, r] : encoders_) {
            if (r->channel == handle) out.push_back(r);
        }
        return out;
    }

    // Ends those encoders the given way. The routine goes first (a pull waiting on the program's
    // full pipe lets go of the channel's lock at once), so that no pull writes to the program
    // after it has been told that the data is over; the program is waited for without the
    // channel's lock. False when there is none.
    bool EndEncoders(DWORD handle, EncoderEnd how) {
        const auto records = Encoders(handle);
        for (const auto& r : records) {
            r->process->Deactivate();
            {
                std::lock_guard lock(r->detaching);
                r->dsp.Remove();
            }
            if (how == EncoderEnd::Finish) r->process->CloseInput();
            if (how == EncoderEnd::Stop) r->process->Stop();
            if (how == EncoderEnd::Abort) r->process->Abort();
        }
        return !records.empty();
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<DWORD, Listed> channels_;
    std::unordered_multimap<DWORD, DWORD> freedWith_;  // mixer, source
    std::unordered_map<DWORD, std::shared_ptr<EncoderRecord>> encoders_;
};

// Never destroyed: a stream freed by a late caller at exit must still find the table.
inline Registry& TheRegistry() {
    static Registry* registry = new Registry();
    return *registry;
}

}  // namespace chime
