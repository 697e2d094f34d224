// Bad input never crashes or hangs: a file that is missing, empty, random, cut short, unreadable
// or with absurd headers fails cleanly or plays what it holds; a stale handle fails every call.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "decode_files.h"
#include "engine.h"
#include "fixtures.h"

namespace chime::test {
namespace {

// Creation fails, or the stream ends where decoding stops.
TEST(BadInput, FailsCleanlyOrEndsAtTheLastDecodableSample) {
    namespace fs = std::filesystem;
    const std::string good = Made("tone.mp3", Tone(6) + "-c:a libmp3lame -b:a 192k");
    const std::string goodFlac = Made("tone.flac", Tone(6) + "-c:a flac");
    const std::string empty = Scratch("empty.mp3");
    std::ofstream(empty, std::ios::trunc).close();
    const std::string random = Scratch("random.mp3");
    {
        std::mt19937 rng(7);
        std::ofstream out(random, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 200000; ++i)
            out.put(static_cast<char>(rng()));
    }
    auto truncated = [](const std::string& from, const std::string& name) {
        const std::string to = Scratch(name);
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::resize_file(to, fs::file_size(from) / 2);
        return to;
    };
    const std::string cutMp3 = truncated(good, "cut.mp3");
    const std::string cutFlac = truncated(goodFlac, "cut.flac");
    const std::string dir = Scratch("a-folder.wav");
    fs::create_directories(dir);
    const std::string unreadable = Scratch("unreadable.mp3");
    fs::remove(unreadable);  // a user who is not root cannot write over last run's copy
    fs::copy_file(good, unreadable);
    ::chmod(unreadable.c_str(), 0);

    struct Case {
        std::string path;
        bool mayOpen;
    };
    const Case cases[] = {
        {Scratch("missing.mp3"), false},
        {dir, false},
        {empty, false},
        {random, true},
        {cutMp3, true},
        {cutFlac, true},
    };
    for (const Case& c : cases) {
        for (const DWORD flags : {BASS_STREAM_DECODE | BASS_STREAM_PRESCAN, DWORD{0}}) {
            const auto start = std::chrono::steady_clock::now();
            const HSTREAM h = BASS_StreamCreateFile(FALSE, c.path.c_str(), 0, 0, flags);
            if (!c.mayOpen) {
                EXPECT_EQ(h, 0u) << c.path;
                EXPECT_NE(BASS_ErrorGetCode(), BASS_OK);
            }
            if (h != 0 && (flags & BASS_STREAM_DECODE)) {
                // Damaged data may end decoding before the measured length; the length then
                // tells where it really ended.
                const QWORD pulled = static_cast<QWORD>(PullAll(h).size());
                EXPECT_EQ(pulled, BASS_ChannelGetLength(h, BASS_POS_BYTE)) << c.path;
                EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_STOPPED);
            }
            if (h != 0) BASS_StreamFree(h);
            // A bound on a hang, far above any machine's speed: bad input never keeps a call
            // busy for long.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120))
                << c.path;
        }
    }
    // A file its reader may not read fails to open. Root reads anything, so as root the
    // creates run in a child that has given up root, and its exit status tells what it saw.
    auto refusesUnreadable = [&unreadable] {
        if (::access(unreadable.c_str(), R_OK) == 0) return 3;
        for (const DWORD flags : {BASS_STREAM_DECODE | BASS_STREAM_PRESCAN, DWORD{0}}) {
            if (BASS_StreamCreateFile(FALSE, unreadable.c_str(), 0, 0, flags) != 0) return 1;
            if (BASS_ErrorGetCode() != BASS_ERROR_FILEOPEN) return 2;
        }
        return 0;
    };
    const char* const seen[] = {"refused", "opened", "another error", "still readable",
                                "could not give up root"};
    int verdict = 0;
    if (::geteuid() != 0) {
        verdict = refusesUnreadable();
    } else {
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            ::alarm(60);  // a hang shows as a killed child
            const bool dropped =
                ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
            ::_exit(dropped ? refusesUnreadable() : 4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
        verdict = WEXITSTATUS(status);
    }
    EXPECT_EQ(verdict, 0) << (verdict >= 0 && verdict <= 4 ? seen[verdict] : "?");

    // A truncated file ends at what it still holds.
    const HSTREAM whole =
        BASS_StreamCreateFile(FALSE, good.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    const HSTREAM cut = BASS_StreamCreateFile(FALSE, cutMp3.c_str(), 0, 0,
                                              BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    ASSERT_NE(cut, 0u);
    const QWORD cutLength = BASS_ChannelGetLength(cut, BASS_POS_BYTE);
    EXPECT_GT(cutLength, BASS_ChannelGetLength(whole, BASS_POS_BYTE) / 3);
    EXPECT_LT(cutLength, BASS_ChannelGetLength(whole, BASS_POS_BYTE) * 2 / 3);
    BASS_StreamFree(whole);
    BASS_StreamFree(cut);
}

TEST(BadInput, ALostFrameInTheMiddleKeepsLengthAndPositions) {
    // Zeros in the middle of an MP3: the decoder drops a frame there. Its time stays (as
    // silence), so the measured length holds and a seek beyond the damage lands exactly.
    namespace fs = std::filesystem;
    const std::string good = Made("tone.mp3", Tone(6) + "-c:a libmp3lame -b:a 192k");
    const std::string damaged = Scratch("damaged.mp3");
    {
        std::ifstream in(good, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(bytes.size() / 2), 3000, '\0');
        std::ofstream(damaged, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const HSTREAM h = BASS_StreamCreateFile(FALSE, damaged.c_str(), 0, 0,
                                            BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    ASSERT_NE(h, 0u);
    const QWORD length = BASS_ChannelGetLength(h, BASS_POS_BYTE);
    const std::vector<uint8_t> all = PullAll(h);
    EXPECT_EQ(static_cast<QWORD>(all.size()), length);
    const QWORD at = length * 3 / 4 / 4 * 4;
    ASSERT_TRUE(BASS_ChannelSetPosition(h, at, BASS_POS_BYTE));
    std::vector<uint8_t> got(16384);
    ASSERT_EQ(BASS_ChannelGetData(h, got.data(), 16384), 16384u);
    EXPECT_LE(MaxDifference16(got.data(), all.data() + at, got.size()), 16);
    BASS_StreamFree(h);
}

TEST(BadInput, AStaleHandleFailsWithoutEffectOnEveryCall) {
    const std::string path = Made("tone.wav", Tone(6) + "-c:a pcm_s16le");
    const HSTREAM other = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    const HSTREAM h = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(h, 0u);
    ASSERT_NE(other, h);
    const HSYNC sync = BASS_ChannelSetSync(
        h, BASS_SYNC_END, 0, [](HSYNC, DWORD, DWORD, void*) {}, nullptr);
    ASSERT_TRUE(BASS_StreamFree(h));
    uint8_t buffer[64];
    BASS_CHANNELINFO info{};
    for (const DWORD stale : {h, DWORD{0}}) {
        EXPECT_FALSE(BASS_StreamFree(stale));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
        EXPECT_FALSE(BASS_ChannelGetInfo(stale, &info));
        EXPECT_EQ(BASS_ChannelGetLength(stale, BASS_POS_BYTE), -1);
        EXPECT_LT(BASS_ChannelBytes2Seconds(stale, 100), 0);
        EXPECT_EQ(BASS_ChannelSeconds2Bytes(stale, 1.0), -1);
        EXPECT_FALSE(BASS_ChannelPlay(stale, FALSE));
        EXPECT_FALSE(BASS_ChannelPause(stale));
        EXPECT_FALSE(BASS_ChannelStop(stale));
        EXPECT_FALSE(BASS_ChannelSetPosition(stale, 0, BASS_POS_BYTE));
        EXPECT_EQ(BASS_ChannelGetPosition(stale, BASS_POS_BYTE), -1);
        EXPECT_EQ(BASS_ChannelIsActive(stale), BASS_ACTIVE_STOPPED);
        EXPECT_EQ(BASS_ChannelGetLevel(stale), 0xFFFFFFFFu);
        EXPECT_EQ(BASS_ChannelGetData(stale, buffer, sizeof buffer), 0xFFFFFFFFu);
        EXPECT_EQ(BASS_ChannelSetSync(
                      stale, BASS_SYNC_END, 0, [](HSYNC, DWORD, DWORD, void*) {}, nullptr),
                  0u);
        EXPECT_FALSE(BASS_ChannelRemoveSync(stale, sync));
        EXPECT_EQ(BASS_ChannelSetDSP(
                      stale, [](HDSP, DWORD, void*, DWORD, void*) {}, nullptr, 0),
                  0u);
        EXPECT_FALSE(BASS_ChannelRemoveDSP(stale, 1));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    }
    // The other stream of the same file is untouched, and a new handle is a new number.
    EXPECT_EQ(BASS_ChannelGetData(other, buffer, sizeof buffer), sizeof buffer);
    const HSTREAM again = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    EXPECT_NE(again, h);
    BASS_StreamFree(again);
    BASS_StreamFree(other);
}

// Headers with absurd rates are refused at once with a format error; the edges of the range
// open.
TEST(AbsurdHeaders, RatesOutsideTheRangeAreRefused) {
    struct Case {
        const char* name;
        uint32_t rate;
        uint16_t channels;
        uint16_t tag;  // 1: 16-bit PCM, 3: float
        bool opens;
    };
    const Case cases[] = {
        {"one-hertz.wav", 1, 1, 1, false},  {"below.wav", 999, 1, 1, false},
        {"lowest.wav", 1000, 1, 1, true},   {"highest.wav", 768000, 2, 1, true},
        {"above.wav", 768001, 2, 1, false}, {"huge-float.wav", 2147483647, 32, 3, false},
    };
    for (const Case& c : cases) {
        const uint16_t bits = c.tag == 3 ? 32 : 16;
        const uint16_t align = static_cast<uint16_t>(c.channels * bits / 8);
        const std::string path = Wav(c.name, c.tag, c.channels, c.rate, c.rate * align, align, bits,
                                     std::vector<char>(static_cast<size_t>(align) * 2000, '\0'));
        for (const DWORD flags : {BASS_STREAM_DECODE | BASS_STREAM_PRESCAN, DWORD{0}}) {
            const HSTREAM h = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, flags);
            EXPECT_EQ(h != 0, c.opens) << c.name;
            if (h == 0) {
                EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FORMAT) << c.name;
            } else {
                BASS_StreamFree(h);
            }
        }
    }
}

TEST(AbsurdHeaders, ALevelOfManyChannelsAtTheHighestRateIsExact) {
    // 32 float channels at 768 kHz: 20 ms is 15360 frames of 128 bytes, measured in pieces.
    std::vector<char> data(static_cast<size_t>(20000) * 32 * 4, '\0');
    auto put = [&data](size_t frame, int channel, float v) {
        std::memcpy(&data[(frame * 32 + static_cast<size_t>(channel)) * 4], &v, 4);
    };
    put(15000, 4, 0.5f);   // left side, late in the first 20 ms
    put(100, 31, -0.25f);  // right side, early
    put(16000, 0, 1.0f);   // in the next 20 ms
    const std::string path = Wav("wide.wav", 3, 32, 768000, 768000 * 128, 128, 32, data);
    const HSTREAM h =
        BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(BASS_ChannelGetLevel(h), 16384u | (8192u << 16));
    EXPECT_EQ(BASS_ChannelGetPosition(h, BASS_POS_BYTE), 15360 * 128);
    EXPECT_EQ(BASS_ChannelGetLevel(h) & 0xFFFF, 32768u);
    BASS_StreamFree(h);
}

TEST(AbsurdHeaders, AModuleThatDeclaresHoursPlaysAtMostHalfAnHour) {
    // The song of song.xm made 256 orders of slow empty rows: eleven hours.
    const std::string original = Shared("song.xm");
    if (original.empty()) GTEST_SKIP() << "../shared/fixtures is absent: no song.xm";
    std::vector<char> bytes = ReadBytes(original);
    ASSERT_GT(bytes.size(), 0x150u);
    bytes[0x40] = 0;  // song length 256
    bytes[0x41] = 1;
    bytes[0x4C] = 31;  // ticks per row
    bytes[0x4E] = 32;  // beats per minute
    std::fill(bytes.begin() + 0x50, bytes.begin() + 0x150, '\0');
    const std::string path = Scratch("hours.xm");
    WriteBytes(path, bytes);
    for (const DWORD flags :
         {BASS_STREAM_DECODE | BASS_STREAM_PRESCAN, DWORD{BASS_STREAM_DECODE}}) {
        const HSTREAM h = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, flags);
        ASSERT_NE(h, 0u);
        const QWORD limit = BASS_ChannelSeconds2Bytes(h, 30 * 60);
        EXPECT_LE(BASS_ChannelGetLength(h, BASS_POS_BYTE), limit);
        EXPECT_TRUE(BASS_ChannelSetPosition(h, limit - 4, BASS_POS_BYTE));
        uint8_t buffer[64];
        EXPECT_EQ(BASS_ChannelGetData(h, buffer, sizeof buffer), 4u);
        EXPECT_EQ(BASS_ChannelGetLength(h, BASS_POS_BYTE), limit);
        EXPECT_FALSE(BASS_ChannelSetPosition(h, limit + 4, BASS_POS_BYTE));
        BASS_StreamFree(h);
    }
}

}  // namespace
}  // namespace chime::test
