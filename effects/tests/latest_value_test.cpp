// The latest-value slot that hands a chain's settings to its routines: a reader on another
// thread gets whole values only, never a mix of two, and never an older one after a newer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "latest_value.h"

namespace chime::test {
namespace {

// Wider than a cache line, so that a write takes long enough to be overlapped.
struct Wide {
    int64_t words[24] = {};
};

Wide All(int64_t n) {
    Wide w;
    for (int64_t& word : w.words)
        word = n;
    return w;
}

TEST(LatestValue, AReaderGetsWholeValuesInTheOrderWritten) {
    constexpr int64_t kWrites = 200000;
    LatestValue<Wide> slot(All(0));
    std::atomic<bool> done{false};
    int64_t torn = 0, backwards = 0;
    std::thread reader([&] {
        int64_t last = 0;
        do {
            const Wide w = slot.Read();
            for (const int64_t word : w.words)
                torn += word != w.words[0];
            backwards += w.words[0] < last;
            last = w.words[0];
        } while (!done.load());
    });
    for (int64_t n = 1; n <= kWrites; ++n)
        slot.Publish(All(n));
    done.store(true);
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(slot.Read().words[23], kWrites);
}

}  // namespace
}  // namespace chime::test
