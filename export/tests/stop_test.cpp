// How an export stops: a cancel from another thread at every stage and from the owner of its
// thread, and encoders judged by their progress, each leaving nothing behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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
#include "export_fixtures.h"
#include "fixtures.h"
#include "job.h"
#include "target.h"

namespace chime::test {
namespace {

// A stand-in for the encoder program: a shell script of the given body.
std::string Program(const std::string& name, const std::string& body) {
    const fs::path path = Scratch("target-program-" + name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
}

// A chained Ogg of two parts in different formats (radio rips): only a decode of the whole
// measures it, so its opening reads it from start to end for a good while.
std::string ChainedOgg() {
    const std::string first =
        Made("target-chain-1.ogg", "-f lavfi -i \"sine=f=440:d=600\" -ac 2 -c:a libvorbis -q:a 0");
    const std::string second =
        Made("target-chain-2.ogg",
             "-f lavfi -i \"sine=f=660:r=22050:d=600\" -ac 1 -c:a libvorbis -q:a 0");
    const fs::path chained = Scratch("target-chained.ogg");
    if (!fs::exists(chained)) {
        // Made beside it and renamed, so that test programs running side by side never see
        // half of it.
        const std::string part = chained.string() + "." + std::to_string(::getpid());
        Run("cat '" + first + "' '" + second + "' > '" + part + "'");
        fs::rename(part, chained);
    }
    return chained.string();
}

// A finished ringtone of a few minutes, for an encoder that only copies it into place: its
// check reads it for a good while.
std::string LongRingtone() {
    return Made("target-long.m4r",
                "-f lavfi -i \"sine=f=440:d=180\" -ac 2 -ar 44100 -c:a aac "
                "-aac_coder fast -b:a 128k -f ipod");
}

// The process of this one whose command line holds word, or -1.
pid_t ChildRunning(const std::string& word) {
    for (const ProcessInfo& p : Processes()) {
        if (p.parent == ::getpid() && p.state != 'Z' && p.arguments.find(word) != std::string::npos)
            return p.pid;
    }
    return -1;
}

// Whether the pipe on the standard input of process pid is full (a writer to it has to wait):
// less room left than a page.
bool InputPipeFull(pid_t pid) {
    const std::string input = "/proc/" + std::to_string(pid) + "/fd/0";
    const int fd = ::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int queued = 0;
    const int size = ::fcntl(fd, F_GETPIPE_SZ);
    const bool full = size > 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued > size - 4096;
    ::close(fd);
    return full;
}

// A case of the interrupt below.
struct InterruptCase {
    const char* what;
    std::string song;
    std::string encoder;  // "" for the real one
    ExportJob::State stage;
    std::string read;    // the file whose reading is followed; "temporary" for ours
    std::string pipeOf;  // the encoder whose full pipe marks the stage
};

// On the interrupting thread: waits until the job is really at the case's stage, reached being
// the state that the driving thread last saw; false when it never got there before the job
// ended or the hang guard ran out. A reading followed is then in `reading`.
bool AtStage(const InterruptCase& c, const fs::path& folder, FileReading& reading,
             const std::atomic<ExportJob::State>& reached, const std::atomic<bool>& ended) {
    if (!c.read.empty()) {
        const bool ours = c.read == "temporary";
        const std::string file = ours ? LongRingtone() : c.read;
        const int64_t size = static_cast<int64_t>(fs::file_size(file));
        const std::string named = fs::canonical(file).string();
        const std::string prefix = (fs::canonical(folder) / ".chimewright-").string();
        return reading.WaitFor(
            [&](const std::string& p) { return ours ? p.rfind(prefix, 0) == 0 : p == named; },
            size / 4, size / 2);
    }
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!ended && std::chrono::steady_clock::now() < guard) {
        const pid_t encoder = c.pipeOf.empty() ? -1 : ChildRunning(c.pipeOf);
        if (reached.load() == c.stage && (c.pipeOf.empty() || InputPipeFull(encoder))) return true;
        std::this_thread::yield();
    }
    return false;
}

// The job is driven on this thread; another thread interrupts it, as the window's close or a
// signal does, once it is really at the stage: its opening reading the middle of a song that it
// decodes whole, a pull waiting on an encoder whose pipe is full, the wait for an encoder that
// never ends, the check reading the middle of the finished file. The job then ends cancelled,
// leaving the target as it was and nothing else. An encoder is never found stuck meanwhile (its
// stall is an hour), so a wait that the interrupt did not end would run into the hang guard; an
// opening or check that read on to the end is told by how far it read the file after the
// interrupt.
TEST_F(Targets, AnInterruptEndsEveryStage) {
    using State = ExportJob::State;
    using Case = InterruptCase;
    const std::string copier =
        Program("copier",
                "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                "cat > /dev/null; cp '" +
                    LongRingtone() + "' \"$out\"");
    // It stays a shell (whose command line names it), and takes its sleep with it when asked
    // to stop.
    const std::string deaf = Program("deaf", "trap 'kill $!; exit 1' TERM; sleep 600 & wait $!");
    const Case cases[] = {
        {"opening", ChainedOgg(), "", State::Opening, ChainedOgg(), ""},
        {"pulling, the encoder's pipe full", Tone(20), deaf, State::Pulling, "", deaf},
        {"encoding, with an encoder that never finishes", Tone(2),
         Program("endless", "cat > /dev/null; exec sleep 600"), State::Encoding, "", ""},
        {"checking", Tone(2), copier, State::Checking, "temporary", ""},
    };
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_ENCODE_STALL, 3600000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = Folder();
        std::ofstream(folder / "ring.m4r") << "old";
        ExportRequest r = Request(c.song, folder / "ring.m4r", 0, 1.5);
        r.checkSongLength = true;
        if (!c.encoder.empty()) r.encoder = c.encoder;
        ExportJob job(r);
        ASSERT_TRUE(job.Start()) << job.Message();
        FileReading reading;
        std::atomic<bool> ended{false};
        std::atomic<bool> atStage{false};
        std::atomic<State> reached{State::Opening};
        int64_t asked = -1;
        std::thread interrupter([&] {
            atStage = AtStage(c, folder, reading, reached, ended);
            job.Interrupt();
            asked = reading.Position();
        });
        const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        bool more = true;
        while (more && std::chrono::steady_clock::now() < guard) {
            more = job.Step(20);
            reached = job.GetState();  // for the other thread, which may not ask the job
        }
        ended = true;
        interrupter.join();
        ASSERT_TRUE(atStage) << "the stage was never reached: " << job.Message();
        EXPECT_FALSE(more) << "it did not end within the hang guard";
        EXPECT_EQ(job.Failure(), ExportFailure::Cancelled) << job.Message();
        if (!c.read.empty()) {
            EXPECT_LT(reading.Position() - asked, 512 * 1024)
                << "read on to " << reading.Position() << " after the interrupt at " << asked;
        }
        EXPECT_EQ(Bytes(folder / "ring.m4r"), "old");
        EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{"ring.m4r"});
    }
    BASS_SetConfig(BASS_CONFIG_ENCODE_STALL, 15000);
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

// Encoders judged by their progress, the stall shortened to 1 s so that a fixed time limit would
// show: one that stops reading for 4 s while it works (its processor time grows) is waited for
// and makes the ringtone; one that never reads, and one that stops itself once it has read
// everything, make no progress at all and are reported as stuck. Each leaves the earlier file
// as it was, or replaced by the ringtone, and nothing else.
TEST_F(Targets, EncodersAreJudgedByTheirProgress) {
    const std::string faac = (fs::read_symlink("/proc/self/exe").parent_path() / "faac").string();
    struct Case {
        const char* what;
        std::string encoder;
        bool made;
    };
    const Case cases[] = {
        {"it works 4 s without reading, then goes on",
         Program("busy-pause",
                 "{ head -c 100000; end=$(($(date +%s) + 4)); "
                 "while [ \"$(date +%s)\" -lt \"$end\" ]; do :; done; cat; } | '" +
                     faac + "' \"$@\""),
         true},
        {"it never reads", Program("never-reads", "exec sleep 600"), false},
        {"it stops itself once it has read everything",
         Program("reads-then-stops", "cat > /dev/null; kill -STOP $$"), false},
    };
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_ENCODE_STALL, 1000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = Folder();
        std::ofstream(folder / "ring.m4r") << "old";
        ExportRequest r = Request(Tone(20), folder / "ring.m4r", 0, 15);
        r.encoder = c.encoder;
        ExportJob job(r);
        RunToEnd(job);
        if (c.made) {
            EXPECT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
            RingtoneFacts facts;
            std::string error;
            EXPECT_TRUE(ReadRingtone((folder / "ring.m4r").string(), facts, error)) << error;
            EXPECT_EQ(facts.frames, 15 * 44100);
        } else {
            EXPECT_EQ(job.Failure(), ExportFailure::EncoderFailed) << job.Message();
            EXPECT_NE(job.Message().find("made no progress at all for 1 s"), std::string::npos)
                << job.Message();
            EXPECT_EQ(Bytes(folder / "ring.m4r"), "old");
        }
        EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{"ring.m4r"});
    }
    BASS_SetConfig(BASS_CONFIG_ENCODE_STALL, 15000);
}

}  // namespace
}  // namespace chime::test
