// The calling thread's stop: a stream's creation that has to decode the whole file to know its
// length gives up soon after the stop is set, judged by how far it read the file after it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine.h"
#include "fixtures.h"

namespace chime::test {
namespace {

namespace fs = std::filesystem;

// What a stopped measure may still read after its stop: the packet under way and a read-ahead
// of FFmpeg's (32 KiB), with room to spare; the files are several megabytes.
constexpr int64_t kReadAfterStop = 512 * 1024;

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

TEST_P(StoppedOpening, FailsWithCancelSoonAfterTheStop) {
    const LongFile& f = GetParam();
    // Long enough that its measure reads for a good while; only a full decode measures it.
    const std::string path = fs::canonical(Made(f.name, f.codec)).string();
    const int64_t size = static_cast<int64_t>(fs::file_size(path));

    std::atomic<bool> stop{false};
    HSTREAM handle = 0;
    int error = 0;
    std::thread opener([&] {
        BASS_SetThreadStop(&stop);
        handle = f.create(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
        error = BASS_ErrorGetCode();
        BASS_SetThreadStop(nullptr);
    });
    // Stopped while the measure reads the middle of the file, from start to end.
    int64_t asked = -1, last = -1;
    bool midway = false;
    {
        FileReading reading;
        midway =
            reading.WaitFor([&](const std::string& p) { return p == path; }, size / 4, size / 2);
        stop.store(true);
        asked = reading.Position();
        opener.join();
        last = reading.Position();
    }
    if (handle != 0) BASS_StreamFree(handle);
    ASSERT_TRUE(midway) << "the measure was never seen reading the middle of the file";
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(error, BASS_ERROR_CANCEL);
    // Gave up within a packet and a read-ahead of the stop, not at the end of the file.
    EXPECT_LT(last - asked, kReadAfterStop)
        << "read on to " << last << " of " << size << " after the stop at " << asked;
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
