// The calling thread's stop: a stream's creation that has to decode the whole file to know its
// length gives up soon after the stop is set.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine.h"
#include "fixtures.h"

namespace chime::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// True once some descriptor of this process is open on path: the creation has begun to read it.
bool FileIsOpen(const std::string& path) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        if (fs::read_symlink(entry.path(), ec) == path) return true;
    }
    return false;
}

struct LongFile {
    const char* name;
    const char* codec;
    CreateFn* create;
};

class StoppedOpening : public testing::TestWithParam<LongFile> {};

TEST_P(StoppedOpening, FailsWithCancelLongBeforeTheFullOpenWouldEnd) {
    const LongFile& f = GetParam();
    // Long enough that a full open takes a good while; only a full decode measures it.
    const std::string path = fs::canonical(Made(f.name, f.codec)).string();
    const auto fullStart = Clock::now();
    const HSTREAM whole = f.create(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    const auto full = Clock::now() - fullStart;
    ASSERT_NE(whole, 0u) << BASS_ErrorGetCode();
    BASS_StreamFree(whole);

    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    HSTREAM handle = 0;
    int error = 0;
    std::thread opener([&] {
        BASS_SetThreadStop(&stop);
        handle = f.create(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
        error = BASS_ErrorGetCode();
        BASS_SetThreadStop(nullptr);
        done.store(true);
    });
    const auto guard = Clock::now() + std::chrono::seconds(120);
    while (!FileIsOpen(path) && !done.load() && Clock::now() < guard) {
        std::this_thread::yield();
    }
    stop.store(true);
    const auto asked = Clock::now();
    while (!done.load() && Clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto answer = Clock::now() - asked;
    opener.join();
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(error, BASS_ERROR_CANCEL);
    if (handle != 0) BASS_StreamFree(handle);
    EXPECT_LT(answer * 4, full) << "a stop took " << std::chrono::duration<double>(answer).count()
                                << " s, a full open " << std::chrono::duration<double>(full).count()
                                << " s";
    EXPECT_FALSE(FileIsOpen(path)) << "the file was left open";

    // The stop belongs to that thread only, and once removed no longer applies.
    const HSTREAM again = f.create(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    EXPECT_NE(again, 0u);
    BASS_StreamFree(again);
}

INSTANTIATE_TEST_SUITE_P(Engine, StoppedOpening,
                         testing::Values(LongFile{"long.wma",
                                                  "-f lavfi -i \"sine=f=440:d=2400\" -ac 2 "
                                                  "-c:a wmav2 -b:a 32k",
                                                  BASS_WMA_StreamCreateFile},
                                         LongFile{"long.ogg",
                                                  "-f lavfi -i \"sine=f=440:d=1200\" -ac 2 "
                                                  "-c:a libvorbis -q:a 0",
                                                  BASS_StreamCreateFile}),
                         [](const auto& info) { return std::string(info.param.name).substr(5); });

}  // namespace
}  // namespace chime::test
