// Where an export writes: what each kind of target is left as (the song itself, a link, a special
// file, a read-only or private file), the temporaries of crashed exports, the span's shortest
// length, and a cancel from another thread at every stage, each leaving nothing behind.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "background.h"
#include "fixtures.h"
#include "job.h"
#include "target.h"

namespace chime::test {
namespace {

namespace fs = std::filesystem;

fs::path Folder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("target ") + info->test_suite_name() + " " + info->name();
    std::replace(name.begin(), name.end(), '/', '-');
    const fs::path folder = Scratch(name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

std::string Tone(double seconds) {
    return Made("target-tone-" + std::to_string(static_cast<int>(seconds * 1000)) + ".wav",
                "-f lavfi -i \"" + std::string(kToneGraph) +
                    ":s=44100:d=" + std::to_string(seconds) + "\" -c:a pcm_s16le");
}

ExportRequest Request(const std::string& input, const fs::path& output, double start, double end) {
    ExportRequest r;
    r.input = input;
    r.output = output.string();
    r.startSeconds = start;
    r.endSeconds = end;
    r.effects.fadeInOn = false;
    return r;
}

void RunToEnd(ExportJob& job) {
    if (job.Start()) {
        while (job.Step(50)) {
        }
    }
}

mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

std::string Bytes(const fs::path& p) {
    return FileText(p.string());
}

class Targets : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { BASS_Init(0, 44100, 0, nullptr, nullptr); }
    static void TearDownTestSuite() { BASS_Free(); }
};

// Each target is made in a folder beside a copy of the song ("song.wav"); the export of 0.5 s
// then either replaces what the target names or is refused with the words given, and the folder
// holds exactly the files listed afterwards (the temporaries are gone).
TEST_F(Targets, EachKindOfTargetIsLeftAsItMustBe) {
    struct Case {
        const char* what;
        // Makes the target in the folder; returns the output path, or "" to skip the case.
        std::function<std::string(const fs::path&)> make;
        ExportFailure failure;  // None: made
        const char* words;      // in the message of a refusal
        std::vector<std::string> files;
        // What must hold of the folder afterwards.
        std::function<void(const fs::path&)> check;
    };
    const std::string original = Bytes(Tone(2));
    auto songIntact = [&](const fs::path& f) { EXPECT_EQ(Bytes(f / "song.wav"), original); };
    auto isRingtone = [](const fs::path& p) {
        RingtoneFacts facts;
        std::string error;
        EXPECT_TRUE(ReadRingtone(p.string(), facts, error)) << p << ": " << error;
        EXPECT_EQ(facts.frames, 44100 / 2);
    };
    const std::vector<std::string> alone = {"song.wav"};
    const Case cases[] = {
        {"the song by its name", [](const fs::path& f) { return (f / "song.wav").string(); },
         ExportFailure::SameAsInput, "the song itself", alone, songIntact},
        {"the song through ..",
         [](const fs::path& f) { return (f / ".." / f.filename() / "song.wav").string(); },
         ExportFailure::SameAsInput, "the song itself", alone, songIntact},
        {"a hard link to the song",
         [](const fs::path& f) {
             fs::create_hard_link(f / "song.wav", f / "ring.m4r");
             return (f / "ring.m4r").string();
         },
         ExportFailure::SameAsInput,
         "the song itself",
         {"ring.m4r", "song.wav"},
         songIntact},
        {"a symbolic link to the song",
         [](const fs::path& f) {
             fs::create_symlink("song.wav", f / "ring.m4r");
             return (f / "ring.m4r").string();
         },
         ExportFailure::SameAsInput,
         "the song itself",
         {"ring.m4r", "song.wav"},
         songIntact},
        {"a symbolic link to a file",
         [](const fs::path& f) {
             fs::create_directory(f / "real");
             std::ofstream(f / "real" / "tone.m4r") << "old";
             fs::create_symlink("real/tone.m4r", f / "ring.m4r");
             return (f / "ring.m4r").string();
         },
         ExportFailure::None,
         "",
         {"real", "ring.m4r", "song.wav"},
         [&](const fs::path& f) {
             EXPECT_TRUE(fs::is_symlink(f / "ring.m4r"));
             EXPECT_EQ(fs::read_symlink(f / "ring.m4r"), "real/tone.m4r");
             isRingtone(f / "real" / "tone.m4r");
             EXPECT_EQ(FilesIn((f / "real").string()), std::vector<std::string>{"tone.m4r"});
         }},
        {"a device node",
         [](const fs::path& f) {
             const fs::path node = f / "ring.m4r";
             // The null device's numbers: whatever is written to it goes nowhere.
             if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return std::string();
             return node.string();
         },
         ExportFailure::OutputFolder,
         "a character device",
         {"ring.m4r", "song.wav"},
         [](const fs::path& f) { EXPECT_TRUE(S_ISCHR(ModeOf(f / "ring.m4r"))); }},
        {"a FIFO",
         [](const fs::path& f) {
             ::mkfifo((f / "ring.m4r").c_str(), 0644);
             return (f / "ring.m4r").string();
         },
         ExportFailure::OutputFolder,
         "a FIFO",
         {"ring.m4r", "song.wav"},
         [](const fs::path& f) { EXPECT_TRUE(S_ISFIFO(ModeOf(f / "ring.m4r"))); }},
        {"a socket",
         [](const fs::path& f) {
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = (f / "ring.m4r").string();
             if (path.size() >= sizeof address.sun_path) return std::string();
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
             const bool bound =
                 ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
             ::close(s);
             return bound ? path : std::string();
         },
         ExportFailure::OutputFolder,
         "a socket",
         {"ring.m4r", "song.wav"},
         [](const fs::path& f) { EXPECT_TRUE(S_ISSOCK(ModeOf(f / "ring.m4r"))); }},
        {"a folder",
         [](const fs::path& f) {
             fs::create_directory(f / "ring.m4r");
             return (f / "ring.m4r").string();
         },
         ExportFailure::OutputFolder,
         "a folder",
         {"ring.m4r", "song.wav"},
         [](const fs::path& f) { EXPECT_TRUE(fs::is_empty(f / "ring.m4r")); }},
        {"a read-only file",
         [](const fs::path& f) {
             std::ofstream(f / "ring.m4r") << "old";
             fs::permissions(f / "ring.m4r", fs::perms(0444));
             return (f / "ring.m4r").string();
         },
         ExportFailure::OutputFolder,
         "read-only",
         {"ring.m4r", "song.wav"},
         [](const fs::path& f) { EXPECT_EQ(Bytes(f / "ring.m4r"), "old"); }},
        {"a file only its owner may read",
         [](const fs::path& f) {
             std::ofstream(f / "ring.m4r") << "old";
             fs::permissions(f / "ring.m4r", fs::perms(0600));
             return (f / "ring.m4r").string();
         },
         ExportFailure::None,
         "",
         {"ring.m4r", "song.wav"},
         [&](const fs::path& f) {
             EXPECT_EQ(ModeOf(f / "ring.m4r") & 07777, 0600u);
             isRingtone(f / "ring.m4r");
         }},
        {"no file yet",
         [](const fs::path& f) { return (f / "ring.m4r").string(); },
         ExportFailure::None,
         "",
         {"ring.m4r", "song.wav"},
         [&](const fs::path& f) {
             EXPECT_EQ(ModeOf(f / "ring.m4r") & 07777, NewFileMode());
             isRingtone(f / "ring.m4r");
         }},
        {"a folder that is not there", [](const fs::path& f) { return (f / "new" / "").string(); },
         ExportFailure::OutputFolder, "the folder does not exist", alone, songIntact},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = Folder();
        fs::copy_file(Tone(2), folder / "song.wav");
        const std::string output = c.make(folder);
        if (output.empty()) {
            std::printf("skipped \"%s\": it cannot be made here (a device node needs root)\n",
                        c.what);
            continue;
        }
        ExportJob job(Request((folder / "song.wav").string(), output, 0, 0.5));
        RunToEnd(job);
        if (c.failure == ExportFailure::None) {
            EXPECT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
        } else {
            EXPECT_EQ(job.Failure(), c.failure) << job.Message();
            EXPECT_NE(job.Message().find(c.words), std::string::npos) << job.Message();
        }
        EXPECT_EQ(FilesIn(folder.string()), c.files);
        c.check(folder);
    }
}

TEST_F(Targets, ASpecialFileAsTheSongIsNotARegularFile) {
    const fs::path folder = Folder();
    const fs::path fifo = folder / "song.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Opened, a FIFO would wait for a writer for ever: it is refused before.
    ExportJob job(Request(fifo.string(), folder / "ring.m4r", 0, 1));
    RunToEnd(job);
    EXPECT_EQ(job.Failure(), ExportFailure::SourceOpen);
    EXPECT_NE(job.Message().find("it is not a regular file (it is a FIFO"), std::string::npos)
        << job.Message();
    EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{"song.wav"});
}

TEST_F(Targets, TheTemporariesOfExportsWhoseProcessIsGoneAreRemoved) {
    const fs::path folder = Folder();
    // A process that has ended and been waited for: its id names no process now.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = ".chimewright-" + std::to_string(gone) + "-a1b2c3.m4r";
    // Process 1 lives as long as the machine does.
    const std::string live = ".chimewright-1-d4e5f6.m4r";
    const std::vector<std::string> left = {dead, dead + ".part-Xy12Zq", live, live + ".part-Ab34Cd",
                                           ".chimewright-notes.txt"};
    for (const std::string& name : left)
        std::ofstream(folder / name) << "x";
    ExportJob job(Request(Tone(2), folder / "ring.m4r", 0, 0.5));
    RunToEnd(job);
    ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    EXPECT_EQ(FilesIn(folder.string()),
              (std::vector<std::string>{".chimewright-1-d4e5f6.m4r",
                                        ".chimewright-1-d4e5f6.m4r.part-Ab34Cd",
                                        ".chimewright-notes.txt", "ring.m4r"}));
}

// The encoder side of the export's latest rules (a stall judged by progress over 15 s, spans
// shorter than one AAC frame) came together; its default stall tells whether it is here.
bool EncoderSideIsCurrent() {
    return BASS_GetConfig(BASS_CONFIG_ENCODE_STALL) == 15000;
}

TEST_F(Targets, SpansOfOneMillisecondAndUpAreMadeAndShorterOnesRefused) {
    const std::string song = Tone(2);
    const bool encoderCurrent = EncoderSideIsCurrent();
    struct Case {
        double start, end;
        bool made;
    };
    // 441 and 529 frames: around the encoder's own frame of 1024 samples, and below.
    for (const Case& c : {Case{1, 1.0009, false}, Case{1, 1.001, true}, Case{0.5, 0.51, true},
                          Case{0.5, 0.512, true}}) {
        SCOPED_TRACE(std::to_string(c.end - c.start));
        const fs::path folder = Folder();
        ExportJob job(Request(song, folder / "ring.m4r", c.start, c.end));
        RunToEnd(job);
        if (!c.made) {
            EXPECT_EQ(job.Failure(), ExportFailure::BadSpan);
            EXPECT_NE(job.Message().find("shorter than 1 ms"), std::string::npos) << job.Message();
            EXPECT_TRUE(FilesIn(folder.string()).empty());
            continue;
        }
        if (!encoderCurrent) {
            std::printf(
                "skipped the span of %.4f s: the encoder does not make spans shorter "
                "than its frame yet\n",
                c.end - c.start);
            continue;
        }
        ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
        EXPECT_EQ(job.Facts().frames, job.SpanFrames());
        EXPECT_EQ(job.SpanFrames(), std::llround((c.end - c.start) * 44100));
    }
}

// A stand-in for the encoder program: a shell script of the given body.
std::string Program(const std::string& name, const std::string& body) {
    const fs::path path = Scratch("target-program-" + name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
}

// The job is driven on this thread; once it is at the stage, another thread interrupts it, as
// the window's close or a signal does, while this one is inside a step (a pull that waits on the
// encoder, a wait for it, an opening). The job then ends cancelled, leaving the target as it was.
TEST_F(Targets, AnInterruptIsAnsweredAtEveryStage) {
    using State = ExportJob::State;
    struct Case {
        const char* what;
        std::string song;
        std::string encoder;  // "" for the real one
        State stage;
    };
    // Vorbis is decoded whole to know its exact length: an opening that takes a while.
    const std::string vorbis =
        Made("target-long.ogg", "-f lavfi -i \"sine=f=440:r=22050\" -t 600 -c:a libvorbis -q:a 0");
    const Case cases[] = {
        {"opening", vorbis, "", State::Opening},
        {"pulling from an encoder that reads nothing", Tone(20), Program("deaf", "exec sleep 600"),
         State::Pulling},
        {"encoding, with an encoder that never finishes", Tone(2),
         Program("endless", "cat > /dev/null; exec sleep 600"), State::Encoding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = Folder();
        std::ofstream(folder / "ring.m4r") << "old";
        ExportRequest r = Request(c.song, folder / "ring.m4r", 0, 1.5);
        r.checkSongLength = true;
        if (!c.encoder.empty()) r.encoder = c.encoder;
        ExportJob job(r);
        ASSERT_TRUE(job.Start()) << job.Message();
        std::thread interrupter;
        using Clock = std::chrono::steady_clock;
        Clock::time_point asked;
        const auto guard = Clock::now() + std::chrono::minutes(2);
        bool more = true;
        while (more && Clock::now() < guard) {
            if (job.GetState() == c.stage && !interrupter.joinable()) {
                asked = Clock::now();
                interrupter = std::thread([&job] { job.Interrupt(); });
            }
            more = job.Step(20);
        }
        const auto answered = Clock::now();
        ASSERT_TRUE(interrupter.joinable()) << "the stage was never reached: " << job.Message();
        interrupter.join();
        EXPECT_FALSE(more) << "it did not end within the hang guard";
        EXPECT_EQ(job.Failure(), ExportFailure::Cancelled) << job.Message();
        std::printf(
            "%s: answered %lld ms after the interrupt\n", c.what,
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(answered - asked).count()));
        EXPECT_EQ(Bytes(folder / "ring.m4r"), "old");
        EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{"ring.m4r"});
    }
}

// The export on its own thread, as the window and the command line run it: it completes while
// its owner only waits, and a cancel by its owner ends it, cleaned up.
TEST_F(Targets, AnExportOnItsOwnThreadCompletesOrIsCancelled) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "completed");
        const fs::path folder = Folder();
        std::ofstream(folder / "ring.m4r") << "old";
        ExportRequest r = Request(Tone(20), folder / "ring.m4r", 0, cancel ? 15 : 2);
        // One that takes nothing keeps the export waiting in a pull until the cancel.
        if (cancel) r.encoder = Program("deaf-thread", "exec sleep 600");
        BackgroundExport exporting(r);
        exporting.Start();
        if (cancel) exporting.Cancel();
        ASSERT_TRUE(exporting.WaitForEnd(120000)) << "hang guard";
        const ExportJob& job = exporting.Job();
        if (cancel) {
            EXPECT_EQ(job.Failure(), ExportFailure::Cancelled) << job.Message();
            EXPECT_EQ(Bytes(folder / "ring.m4r"), "old");
        } else {
            EXPECT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
            EXPECT_EQ(exporting.Progress(), 100);
            EXPECT_EQ(job.Facts().frames, 2 * 44100);
        }
        EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{"ring.m4r"});
    }
}

TEST_F(Targets, AStuckEncoderIsReportedInAUsersWordsAndLeavesNothing) {
    if (!EncoderSideIsCurrent()) GTEST_SKIP() << "the engine does not judge encoders by progress";
    // Judged sooner than the 15 s a user waits: these programs make no progress at all.
    BASS_SetConfig(BASS_CONFIG_ENCODE_STALL, 1000);
    struct Case {
        const char* what;
        std::string encoder;
    };
    const Case cases[] = {
        {"it never reads", Program("never-reads", "exec sleep 600")},
        {"it stops once it has read everything",
         Program("reads-then-sleeps", "cat > /dev/null; exec sleep 600")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = Folder();
        std::ofstream(folder / "ring.m4r") << "old";
        ExportRequest r = Request(Tone(20), folder / "ring.m4r", 0, 15);
        r.encoder = c.encoder;
        ExportJob job(r);
        RunToEnd(job);
        EXPECT_EQ(job.Failure(), ExportFailure::EncoderFailed) << job.Message();
        EXPECT_NE(job.Message().find("made no progress"), std::string::npos) << job.Message();
        EXPECT_EQ(Bytes(folder / "ring.m4r"), "old");
        EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{"ring.m4r"});
    }
    BASS_SetConfig(BASS_CONFIG_ENCODE_STALL, 15000);
}

}  // namespace
}  // namespace chime::test
