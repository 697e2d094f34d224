// Encoder programs judged by their progress: slow ones are waited for, stuck ones are stopped
// and reported, an abort frees a pull at once, and a program dies with the one that started it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine.h"
#include "fixtures.h"

extern char** environ;

namespace chime::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A decoding stream of the test tone, 44.1 kHz stereo 16-bit.
HSTREAM Tone(double seconds) {
    const std::string path =
        Made("progress-" + std::to_string(static_cast<int>(seconds * 10)) + ".wav",
             "-f lavfi -i \"sine=f=440:d=" + std::to_string(seconds) + "\" -ac 2 -ar 44100");
    return BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
}

// An empty folder of its own for one case.
fs::path Folder(const std::string& name) {
    const fs::path folder = Scratch("progress " + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Waits for the encoder's program to end (a generous bound as a hang guard only).
BASS_ENCODE_RESULT EndOf(HENCODE encoder) {
    BASS_ENCODE_RESULT result{};
    const auto guard = Clock::now() + std::chrono::seconds(120);
    while (BASS_Encode_GetResult(encoder, &result) && result.running && Clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return result;
}

// Each script writes a part file that it removes when asked to stop (SIGTERM) and renames to
// "out" once it has read everything.
TEST(EncoderProgress, SlowProgramsAreWaitedForAndStuckOnesAreStoppedAndReported) {
    struct Case {
        const char* name;
        const char* body;  // after the trap; $d is the folder
        DWORD stall;       // 0: the default
        bool takesAll;     // it takes the whole song before it stops
        bool stuck;
    };
    const Case cases[] = {
        // A pause of 4 s in the middle of its input, with the data waiting on the full pipe.
        {"pause", "head -c 100000 > \"$d/part\"; sleep 4; cat >> \"$d/part\"", 0, true, false},
        // It takes everything, then stops itself and would never end.
        {"stopped", "cat > \"$d/part\"; kill -STOP $$", 1000, true, true},
        // It never reads.
        {"never reads", ": > \"$d/part\"; sleep 60 & wait $!", 1000, false, true},
    };
    const DWORD stall = BASS_GetConfig(BASS_CONFIG_ENCODE_STALL);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = Folder(c.name);
        const fs::path script = folder.parent_path() / ("progress " + std::string(c.name) + ".sh");
        std::ofstream(script) << "d='" << folder.string() << "'\n"
                              << "trap 'rm -f \"$d/part\"; kill $! 2>/dev/null; exit 1' TERM\n"
                              << c.body << "\nmv \"$d/part\" \"$d/out\"\n";
        if (c.stall != 0) {
            ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_ENCODE_STALL, c.stall));
        }
        const HSTREAM source = Tone(3);
        ASSERT_NE(source, 0u);
        const std::string command = "bash \"" + script.string() + "\"";
        const HENCODE encoder = BASS_Encode_Start(source, command.c_str(), 0, nullptr, nullptr);
        ASSERT_NE(encoder, 0u);
        const std::vector<uint8_t> pulled = PullAll(source, 1024);
        EXPECT_EQ(pulled.size(), 3u * 44100 * 4) << "the pull runs to the end";
        EXPECT_EQ(BASS_Encode_IsActive(encoder) == BASS_ACTIVE_PLAYING, c.takesAll);
        ASSERT_TRUE(BASS_Encode_Finish(encoder));
        // Polled after the finish, the result always comes to an end.
        const BASS_ENCODE_RESULT result = EndOf(encoder);
        EXPECT_FALSE(result.running);
        EXPECT_EQ(result.stuck, c.stuck ? TRUE : FALSE) << result.message;
        if (c.stuck) {
            EXPECT_FALSE(result.exited && result.exitcode == 0);
            EXPECT_STREQ(result.message, "the encoder made no progress for 1 s");
            EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{}) << "nothing is left";
        } else {
            EXPECT_TRUE(result.exited);
            EXPECT_EQ(result.exitcode, 0) << result.message;
            EXPECT_FALSE(result.writefailed);
            EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{"out"});
            EXPECT_EQ(fs::file_size(folder / "out"), 44 + pulled.size());
        }
        BASS_StreamFree(source);
        ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_ENCODE_STALL, stall));
    }
}

// The program never reads but is alive, and is never found stuck (its stall is an hour): only
// the abort can free the pull that waits on it.
TEST(EncoderProgress, AnAbortFromAnotherThreadFreesAPullWaitingOnTheProgram) {
    const DWORD stall = BASS_GetConfig(BASS_CONFIG_ENCODE_STALL);
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_ENCODE_STALL, 3600000));
    const HSTREAM source = Tone(5);
    ASSERT_NE(source, 0u);
    const HENCODE encoder = BASS_Encode_Start(source, "sleep 600", 0, nullptr, nullptr);
    ASSERT_NE(encoder, 0u);
    std::atomic<size_t> pulled{0};
    std::atomic<bool> done{false};
    std::thread puller([&] {
        uint8_t block[1024];
        for (DWORD got; (got = BASS_ChannelGetData(source, block, sizeof block)) + 1 > 1;)
            pulled += got;
        done = true;
    });
    // Near what a pipe holds (64 KiB), the next write waits on the program.
    const auto guard = Clock::now() + std::chrono::seconds(120);
    while (pulled.load() < 64000 && !done.load() && Clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(done.load()) << "the pull did not wait on the program";
    ASSERT_TRUE(BASS_Encode_Abort(encoder));
    while (!done.load() && Clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done.load()) << "the pull still waits (hang guard)";
    puller.join();
    EXPECT_EQ(pulled.load(), 5u * 44100 * 4) << "the pull goes on without the encoder";
    const BASS_ENCODE_RESULT result = EndOf(encoder);
    EXPECT_FALSE(result.running);
    EXPECT_FALSE(result.stuck);
    BASS_StreamFree(source);
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_ENCODE_STALL, stall));
}

pid_t ChildOf(pid_t parent) {
    for (const ProcessInfo& p : Processes())
        if (p.parent == parent && p.state != 'Z') return p.pid;
    return -1;
}

// A program that starts faac on a song and is then killed: faac ends too, and leaves nothing.
TEST(EncoderProgress, TheProgramDiesWithTheOneThatStartedIt) {
    const fs::path folder = Folder("orphan");
    const std::string song =
        Made("progress-orphan.wav", "-f lavfi -i \"sine=f=440:d=60\" -ac 2 -ar 44100");
    const std::string out = (folder / "out.m4r").string();
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    std::vector<std::string> words{ORPHAN_HELPER, song, out};
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t helper = -1;
    ASSERT_EQ(::posix_spawn(&helper, ORPHAN_HELPER, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // It says when faac has taken part of the song and is at work on it.
    char word[6] = {};
    ASSERT_EQ(::read(ready[0], word, 5), 5);
    ::close(ready[0]);
    ASSERT_STREQ(word, "ready");
    const pid_t faac = ChildOf(helper);
    ASSERT_GT(faac, 0);
    EXPECT_EQ(FilesIn(folder.string()).size(), 1u) << "faac's part file is there";

    ::kill(helper, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    const auto guard = Clock::now() + std::chrono::seconds(60);
    while (!HasEnded(faac) && Clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(HasEnded(faac)) << "faac runs on";
    EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{}) << "nothing is left";
}

}  // namespace
}  // namespace chime::test
