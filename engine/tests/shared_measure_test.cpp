// One measurement per song: streams of a file opened while another stream of it is alive share
// what measuring it found (its exact length, where its packets lie) instead of reading the whole
// file again. Judged by what each opening thread reads and by what the streams deliver.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "engine.h"
#include "fixtures.h"

namespace chime::test {
namespace {

namespace fs = std::filesystem;

constexpr DWORD kMeasured = BASS_STREAM_DECODE | BASS_STREAM_PRESCAN;

// Bytes this thread has read so far, by the kernel's count for the thread alone.
int64_t ReadByThisThread() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return -1;
}

// A stream opened on the calling thread, and what its opening read.
struct Opened {
    HSTREAM handle = 0;
    int error = BASS_OK;
    int64_t read = 0;
};

Opened OpenCounted(CreateFn* create, const std::string& path, DWORD flags) {
    Opened o;
    const int64_t before = ReadByThisThread();
    o.handle = create(FALSE, path.c_str(), 0, 0, flags);
    o.error = o.handle == 0 ? BASS_ErrorGetCode() : BASS_OK;
    o.read = ReadByThisThread() - before;
    return o;
}

int64_t SizeOf(const std::string& path) {
    return static_cast<int64_t>(fs::file_size(path));
}

// What a 16-bit stream delivers after seeks to a few places, far back and forward.
std::vector<std::vector<uint8_t>> AfterSeeks(HSTREAM h) {
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(h, &info);
    const QWORD frame = 2 * info.chans;
    const QWORD length = BASS_ChannelGetLength(h, BASS_POS_BYTE);
    std::vector<std::vector<uint8_t>> seen;
    for (const double at : {0.8, 0.3, 0.55, 0.97, 0.01}) {
        const QWORD pos = static_cast<QWORD>(at * static_cast<double>(length) / frame) * frame;
        std::vector<uint8_t> got(4096 * frame);
        if (!BASS_ChannelSetPosition(h, pos, BASS_POS_BYTE)) got.clear();
        const DWORD n = BASS_ChannelGetData(h, got.data(), static_cast<DWORD>(got.size()));
        got.resize(n == 0xFFFFFFFF ? 0 : n);
        seen.push_back(std::move(got));
    }
    return seen;
}

// Frames in a stream's length, whatever its sample size.
int64_t LengthFrames(HSTREAM h) {
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(h, &info);
    const int sample = (info.flags & BASS_SAMPLE_FLOAT) != 0 ? 4 : 2;
    return static_cast<int64_t>(BASS_ChannelGetLength(h, BASS_POS_BYTE)) / (sample * info.chans);
}

struct Kind {
    const char* name;
    std::string (*make)();
    CreateFn* create;
    int tolerance;  // after a seek, in 16-bit steps: AC-3's dither runs on through the file
};

std::string Tone(const char* codec) {
    return "-f lavfi -i \"" + std::string(kToneGraph) + ":s=44100:d=90\" " + codec;
}

// Kinds measured by a full decode, and one measured by its packets with an index of them.
const Kind kKinds[] = {
    {"wma", [] { return Made("shared.wma", Tone("-c:a wmav2 -b:a 128k")); },
     BASS_WMA_StreamCreateFile, 0},
    {"ogg_vorbis", [] { return Made("shared-q10.ogg", Tone("-c:a libvorbis -q:a 10")); },
     BASS_StreamCreateFile, 0},
    {"musepack", [] { return MadeMusepack("shared.mpc", 90); }, BASS_MPC_StreamCreateFile, 0},
    {"ac3", [] { return Made("shared.ac3", Tone("-c:a ac3 -b:a 192k")); },
     BASS_AC3_StreamCreateFile, 16},
};

void PrintTo(const Kind& k, std::ostream* os) {
    *os << k.name;
}

class SharedMeasure : public testing::TestWithParam<Kind> {};

TEST_P(SharedMeasure, LaterStreamsReadOnlyTheStartAndPlayAsAStreamOpenedAlone) {
    const Kind& k = GetParam();
    const std::string path = k.make();
    const int64_t size = SizeOf(path);

    // Opened alone: measured from the whole file.
    Opened alone = OpenCounted(k.create, path, kMeasured);
    ASSERT_NE(alone.handle, 0u) << "error " << alone.error;
    EXPECT_GE(alone.read, size);
    const QWORD length = BASS_ChannelGetLength(alone.handle, BASS_POS_BYTE);
    const std::vector<uint8_t> all = PullAll(alone.handle, 65536);
    EXPECT_EQ(all.size(), length);
    const auto seeks = AfterSeeks(alone.handle);

    // While it lives, the waveform's stream and an export's (float samples, no prescan) read
    // only the start of the file, and deliver what a stream opened alone does.
    Opened scan = OpenCounted(k.create, path, kMeasured);
    Opened exported = OpenCounted(k.create, path, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_NE(scan.handle, 0u) << "error " << scan.error;
    ASSERT_NE(exported.handle, 0u) << "error " << exported.error;
    EXPECT_LT(scan.read, size / 4) << "of " << size;
    EXPECT_LT(exported.read, size / 4) << "of " << size;
    EXPECT_EQ(BASS_ChannelGetLength(scan.handle, BASS_POS_BYTE), length);
    EXPECT_EQ(LengthFrames(exported.handle), LengthFrames(alone.handle));
    const auto scanSeeks = AfterSeeks(scan.handle);
    for (size_t i = 0; i < seeks.size(); ++i) {
        ASSERT_EQ(scanSeeks[i].size(), seeks[i].size()) << "seek " << i;
        EXPECT_LE(MaxDifference16(scanSeeks[i].data(), seeks[i].data(), seeks[i].size()),
                  k.tolerance)
            << "seek " << i;
    }
    ASSERT_TRUE(BASS_ChannelSetPosition(scan.handle, 0, BASS_POS_BYTE));
    EXPECT_EQ(PullAll(scan.handle, 65536), all);

    // Once no stream of the file is left, the next one measures it again.
    BASS_StreamFree(alone.handle);
    BASS_StreamFree(scan.handle);
    BASS_StreamFree(exported.handle);
    Opened later = OpenCounted(k.create, path, kMeasured);
    ASSERT_NE(later.handle, 0u);
    EXPECT_GE(later.read, size);
    EXPECT_EQ(BASS_ChannelGetLength(later.handle, BASS_POS_BYTE), length);
    BASS_StreamFree(later.handle);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SharedMeasure, testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// A file changed or replaced while a stream of it is open is a new song to measure.
TEST(SharedMeasureOfAChangedFile, IsMeasuredAgain) {
    const std::string first = Made("shared.wma", Tone("-c:a wmav2 -b:a 128k"));
    const std::string other =
        Made("shared-short.wma", "-f lavfi -i \"sine=f=500:d=20\" -ac 2 -c:a wmav2 -b:a 128k");
    const std::string path = Scratch("changing.wma");
    fs::copy_file(first, path, fs::copy_options::overwrite_existing);
    const HSTREAM kept = BASS_WMA_StreamCreateFile(FALSE, path.c_str(), 0, 0, kMeasured);
    ASSERT_NE(kept, 0u);
    const QWORD firstLength = BASS_ChannelGetLength(kept, BASS_POS_BYTE);

    // Replaced by another song, as a save to a temporary name and a rename do.
    const std::string part = Scratch("changing.wma.part");
    fs::copy_file(other, part, fs::copy_options::overwrite_existing);
    fs::rename(part, path);
    Opened replaced = OpenCounted(BASS_WMA_StreamCreateFile, path, kMeasured);
    ASSERT_NE(replaced.handle, 0u);
    EXPECT_GE(replaced.read, SizeOf(other));
    const QWORD otherLength = BASS_ChannelGetLength(replaced.handle, BASS_POS_BYTE);
    EXPECT_NE(otherLength, firstLength);
    EXPECT_EQ(PullAll(replaced.handle, 65536).size(), otherLength);

    // Written over in place with the same bytes: only its modification time tells.
    {
        std::ifstream in(other, std::ios::binary);
        std::ofstream out(path, std::ios::binary | std::ios::in);
        out << in.rdbuf();
    }
    const timeval later[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes(path.c_str(), later), 0);
    Opened rewritten = OpenCounted(BASS_WMA_StreamCreateFile, path, kMeasured);
    ASSERT_NE(rewritten.handle, 0u);
    EXPECT_GE(rewritten.read, SizeOf(other));
    EXPECT_EQ(BASS_ChannelGetLength(rewritten.handle, BASS_POS_BYTE), otherLength);

    // The stream opened first keeps the song it measured.
    EXPECT_EQ(BASS_ChannelGetLength(kept, BASS_POS_BYTE), firstLength);
    BASS_StreamFree(kept);
    BASS_StreamFree(replaced.handle);
    BASS_StreamFree(rewritten.handle);
}

// A long file whose measure reads for a good while (the stop tests' own).
std::string LongWma() {
    return fs::canonical(
               Made("long.wma", "-f lavfi -i \"sine=f=440:d=2400\" -ac 2 -c:a wmav2 -b:a 32k"))
        .string();
}

// An opening on a thread of its own, with a stop of its own.
struct Opening {
    std::atomic<bool> stop{false};
    std::atomic<pid_t> thread{0};
    Opened opened;
    std::thread runner;

    void Start(const std::string& path) {
        runner = std::thread([this, path] {
            thread.store(static_cast<pid_t>(::syscall(SYS_gettid)));
            BASS_SetThreadStop(&stop);
            opened = OpenCounted(BASS_WMA_StreamCreateFile, path, kMeasured);
            BASS_SetThreadStop(nullptr);
        });
    }
    void Join() {
        if (runner.joinable()) runner.join();
    }
    ~Opening() {
        stop.store(true);
        Join();
        if (opened.handle != 0) BASS_StreamFree(opened.handle);
    }
};

// Whether the thread is blocked in a futex wait, as one waiting for another's measure is.
bool WaitsOnAFutex(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == SYS_futex;
}

// What the first opening reads of the file before the second one starts.
bool FirstIsMidway(FileReading& reading, const std::string& path, int64_t size) {
    return reading.WaitFor([&](const std::string& p) { return p == path; }, size / 8, size / 2);
}

TEST(SharedMeasureOfACancelledOpening, IsNotSharedAndTheWaitingOpeningMeasuresItself) {
    const std::string path = LongWma();
    const int64_t size = SizeOf(path);
    const HSTREAM alone = BASS_WMA_StreamCreateFile(FALSE, path.c_str(), 0, 0, kMeasured);
    ASSERT_NE(alone, 0u);
    const QWORD length = BASS_ChannelGetLength(alone, BASS_POS_BYTE);
    BASS_StreamFree(alone);

    Opening first;
    Opening second;
    FileReading reading;
    first.Start(path);
    ASSERT_TRUE(FirstIsMidway(reading, path, size)) << "the measure was never seen reading";
    second.Start(path);  // finds the first measuring, and waits for it
    first.stop.store(true);
    first.Join();
    EXPECT_EQ(first.opened.handle, 0u);
    EXPECT_EQ(first.opened.error, BASS_ERROR_CANCEL);
    second.Join();
    ASSERT_NE(second.opened.handle, 0u) << "error " << second.opened.error;
    EXPECT_GE(second.opened.read, size);
    EXPECT_EQ(BASS_ChannelGetLength(second.opened.handle, BASS_POS_BYTE), length);
}

TEST(SharedMeasureOfAnotherThread, IsWaitedForUntilTheWaitersOwnStop) {
    const std::string path = LongWma();
    const int64_t size = SizeOf(path);
    Opening first;
    Opening second;
    FileReading reading;
    first.Start(path);
    ASSERT_TRUE(FirstIsMidway(reading, path, size)) << "the measure was never seen reading";
    second.Start(path);
    // Once it waits (or, on a slow start, before), its own stop ends the second opening alone.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (second.thread.load() == 0 || !WaitsOnAFutex(second.thread.load())) {
        if (std::chrono::steady_clock::now() > guard) break;
        std::this_thread::yield();
    }
    second.stop.store(true);
    second.Join();
    const int64_t firstAt = reading.Position();
    EXPECT_EQ(second.opened.handle, 0u);
    EXPECT_EQ(second.opened.error, BASS_ERROR_CANCEL);
    EXPECT_LT(second.opened.read, size / 4);
    // It gave up while the first was still measuring, which goes on.
    EXPECT_LT(firstAt, size);
    first.Join();
    EXPECT_NE(first.opened.handle, 0u) << "error " << first.opened.error;
}

// Streams of two files opened on many threads at once (run under ThreadSanitizer too): each file
// is read whole by one of them, and every stream has the length of a stream opened alone.
TEST(SharedMeasureOnManyThreads, EachFileIsMeasuredOnce) {
    const std::string files[] = {Made("shared.wma", Tone("-c:a wmav2 -b:a 128k")),
                                 Made("shared-q10.ogg", Tone("-c:a libvorbis -q:a 10"))};
    QWORD lengths[2] = {};
    for (int f = 0; f < 2; ++f) {
        const HSTREAM h = BASS_StreamCreateFile(FALSE, files[f].c_str(), 0, 0, kMeasured);
        ASSERT_NE(h, 0u);
        lengths[f] = BASS_ChannelGetLength(h, BASS_POS_BYTE);
        BASS_StreamFree(h);
    }
    constexpr int kThreads = 6;
    std::vector<Opened> opened(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            opened[i] = OpenCounted(BASS_StreamCreateFile, files[i % 2],
                                    i < 2 ? kMeasured : kMeasured | BASS_SAMPLE_FLOAT);
            // A pull and a seek while the others open.
            uint8_t buffer[4096];
            BASS_ChannelGetData(opened[i].handle, buffer, sizeof buffer);
            BASS_ChannelSetPosition(opened[i].handle, 0, BASS_POS_BYTE);
        });
    }
    go.store(true);
    for (std::thread& t : threads)
        t.join();
    int readWhole[2] = {};
    for (int i = 0; i < kThreads; ++i) {
        const int f = i % 2;
        ASSERT_NE(opened[i].handle, 0u) << "error " << opened[i].error;
        if (opened[i].read >= SizeOf(files[f])) ++readWhole[f];
        const QWORD length = BASS_ChannelGetLength(opened[i].handle, BASS_POS_BYTE);
        EXPECT_EQ(length, i < 2 ? lengths[f] : lengths[f] * 2) << "stream " << i;
    }
    EXPECT_EQ(readWhole[0], 1);
    EXPECT_EQ(readWhole[1], 1);
    for (const Opened& o : opened)
        BASS_StreamFree(o.handle);
}

}  // namespace
}  // namespace chime::test
