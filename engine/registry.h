#pragma once
// The historic calls' tables: every channel by its handle (with the output of a playable one),
// the encoders started on channels, and freeing a handle with everything that goes with it.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "channel.h"
#include "encoder.h"
#include "engine.h"
#include "output.h"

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
};

enum class EncoderEnd { Finish, Stop, Abort };

// Every member is free-threaded. The table's lock is taken last: a channel's lock may be held
// while it is taken, never the reverse, and no other lock is taken under it.
class Registry {
  public:
    // Lists a channel under its id. A playable one gets its output, which frees the handle once
    // it has played to its end when flags hold BASS_STREAM_AUTOFREE.
    DWORD Add(const std::shared_ptr<Channel>& channel, DWORD flags);
    Listed Find(DWORD handle) const;
    // Frees source with the mixer.
    void FreeWith(DWORD mixer, DWORD source);
    // Takes the handle out of the table and frees the channel: its encoders stop, its output
    // closes, and the sources to free with it go too. False when the handle is not listed.
    bool Free(DWORD handle);
    // Frees every channel and lets go of every encoder (BASS_Free).
    void FreeAll();

    // Starts the program of words and hands it the channel's data: a WAVE header unless
    // BASS_ENCODE_NOHEAD (announcing limit bytes, of what the program takes, or an open
    // length for -1), then every block after all the channel's other routines. The encoder's
    // handle, or BASS_ERROR_HANDLE when the channel was freed meanwhile, or why the program
    // did not start.
    Result<DWORD> StartEncoder(const std::shared_ptr<Channel>& channel,
                               const std::vector<std::string>& words, DWORD flags, int64_t limit);
    std::shared_ptr<EncoderRecord> FindEncoder(DWORD handle) const;
    // The encoder of handle, or every encoder of the channel of handle.
    std::vector<std::shared_ptr<EncoderRecord>> Encoders(DWORD handle) const;
    // Ends those encoders the given way: the routine goes first, so that no pull writes to the
    // program after it has been told that the data is over, and the program is waited for
    // without the channel's lock. False when there is none.
    bool EndEncoders(DWORD handle, EncoderEnd how);

  private:
    mutable std::mutex mutex_;
    std::unordered_map<DWORD, Listed> channels_;
    std::unordered_multimap<DWORD, DWORD> freedWith_;  // mixer, source
    std::unordered_map<DWORD, std::shared_ptr<EncoderRecord>> encoders_;
};

// Never destroyed: a stream freed by a late caller at exit must still find the table.
Registry& TheRegistry();

}  // namespace chime
