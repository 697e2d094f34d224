#pragma once
// The test device: a sound card for tests whose clock moves only when a test says so. Each move
// calls every open output's callback, on a thread of the device's own, for the frames that the
// time given stands for, as a card's driver would, so transport tests advance time instead of
// sleeping and the device path runs under ThreadSanitizer as it does with a card.

#include <cstdint>
#include <mutex>
#include <vector>

namespace chime {

class Output;

class TestDevice {
  public:
    // Never destroyed: an output closed by a late caller at exit still finds it.
    static TestDevice& Instance();

    // An output that the device calls back from now on, at its own rate. Close waits for a
    // callback under way. Called with the output's channel lock held.
    void Open(Output* output, int rate);
    void Close(Output* output);

    // Moves the clock on by microseconds: the device's thread calls every open output for its
    // share, then this returns. Not from the device's thread.
    void Tick(int64_t microseconds);

  private:
    TestDevice() = default;

    struct Client {
        Output* output;
        int rate;
        int64_t owed;  // rate times microseconds not yet given as a whole frame
    };

    std::mutex mutex_;  // held around the callbacks
    std::vector<Client> outputs_;
    std::vector<uint8_t> buffer_;  // what the device "plays"; only its thread writes it
};

}  // namespace chime
