/*
 * Opens a song on worker threads, one per request, each tagged with a ticket number. Only the
 * latest ticket's streams are kept, so a superseded opening frees whatever it creates. A worker
 * makes a playing stream and then, only if that worked, a decoding stream for the waveform. It
 * parks each in a slot under the mutex until the window takes it with TakePreview and TakeScan.
 * Finished workers record their id, the owning thread joins them lazily in JoinEnded, and Stop
 * joins them all.
 */
#include "opening.h"

#include <algorithm>

#include "out_of_memory.h"

namespace chime {

SongOpener::~SongOpener() {
    Stop();
}

// Frees the streams made but never taken; callers hold mutex_.
void SongOpener::DropUntaken() {
    for (std::optional<OpenedStream>* slot : {&preview_, &scan_}) {
        if (*slot) BASS_StreamFree((*slot)->handle);
        slot->reset();
    }
}

void SongOpener::StopAll() {
    for (Opening& opening : threads_)
        opening.stop->store(true, std::memory_order_relaxed);
}

// For example, a second Start while ticket 1 is still opening sets ticket 1's stop flag and moves
// latest_ to 2, so ticket 1's Keep fails and it frees its own stream.
uint64_t SongOpener::Start(const std::string& path, CreateFn* create) {
    JoinEnded();
    StopAll();  // superseded: no use decoding on
    uint64_t ticket;
    {
        std::lock_guard lock(mutex_);
        DropUntaken();
        ticket = ++latest_;
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread(&SongOpener::Run, this, ticket, path, create, stop);
    threads_.push_back({std::move(thread), std::move(stop)});
    return ticket;
}

// False once a newer Start or Stop has moved latest_ on; the caller still owns made and must free
// it.
bool SongOpener::Keep(uint64_t ticket, std::optional<OpenedStream>& slot,
                      const OpenedStream& made) {
    std::lock_guard lock(mutex_);
    if (ticket != latest_) return false;
    slot = made;
    return true;
}

void SongOpener::Run(uint64_t ticket, std::string path, CreateFn* create,
                     std::shared_ptr<std::atomic<bool>> stop) {
    // The stream creations below check it and give up soon after it is set.
    BASS_SetThreadStop(stop.get());
    // Out of memory, an opening fails as the engine's own code says it (the window's words).
    auto open = [&](DWORD flags) {
        OpenedStream made;
        try {
            made.handle = create(FALSE, path.c_str(), 0, 0, flags);
            if (made.handle == 0) made.error = BASS_ErrorGetCode();
        } catch (const std::exception& e) {
            if (!IsOutOfMemory(e)) throw;
            made = {0, BASS_ERROR_MEM};
        }
        return made;
    };
    const OpenedStream preview = open(BASS_STREAM_PRESCAN);
    const bool wanted = Keep(ticket, preview_, preview);
    if (!wanted) BASS_StreamFree(preview.handle);
    // A failed preview is kept with its error code so the window can report it; no scan stream is
    // tried after it.
    if (wanted && preview.handle != 0) {
        const OpenedStream scan = open(BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
        if (!Keep(ticket, scan_, scan)) BASS_StreamFree(scan.handle);
    }
    BASS_SetThreadStop(nullptr);
    std::lock_guard lock(mutex_);
    // Recorded last, under the mutex, so JoinEnded joins only threads that are past all their
    // work.
    ended_.push_back(std::this_thread::get_id());
}

std::optional<OpenedStream> SongOpener::TakePreview(uint64_t ticket) {
    JoinEnded();
    std::lock_guard lock(mutex_);
    if (ticket != latest_ || !preview_) return std::nullopt;
    std::optional<OpenedStream> made = preview_;
    preview_.reset();
    return made;
}

std::optional<OpenedStream> SongOpener::TakeScan(uint64_t ticket) {
    JoinEnded();
    std::lock_guard lock(mutex_);
    if (ticket != latest_ || !scan_) return std::nullopt;
    std::optional<OpenedStream> made = scan_;
    scan_.reset();
    return made;
}

void SongOpener::Stop() {
    {
        std::lock_guard lock(mutex_);
        // Even a worker that has not reached Keep yet will now find its ticket stale and free what
        // it makes.
        ++latest_;  // no opening under way is the latest any more
        DropUntaken();
    }
    StopAll();
    for (Opening& opening : threads_)
        opening.thread.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    ended_.clear();
}

void SongOpener::JoinEnded() {
    std::vector<std::thread::id> ended;
    {
        std::lock_guard lock(mutex_);
        ended.swap(ended_);
    }
    // The joins happen outside the lock, because a finishing worker takes mutex_ to record its id.
    for (const std::thread::id id : ended) {
        auto it = std::find_if(threads_.begin(), threads_.end(),
                               [id](const Opening& o) { return o.thread.get_id() == id; });
        if (it == threads_.end()) continue;
        it->thread.join();
        threads_.erase(it);
    }
}

}  // namespace chime
