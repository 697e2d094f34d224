// Where an export writes: what each kind of target is left as (the song itself, a link, a special
// file, a read-only or private file), the temporaries of crashed exports and the locks of running
// ones, the span's shortest length, and a disk too small, each leaving nothing behind.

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
         "that is a device, not a regular file",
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
        {"a symbolic link loop",
         [](const fs::path& f) {
             fs::create_symlink("b.m4r", f / "ring.m4r");
             fs::create_symlink("ring.m4r", f / "b.m4r");
             return (f / "ring.m4r").string();
         },
         ExportFailure::OutputFolder,
         "a symbolic link that leads round in a loop (ring.m4r \u2192 b.m4r \u2192 ring.m4r)",
         {"b.m4r", "ring.m4r", "song.wav"},
         [](const fs::path& f) {
             EXPECT_EQ(fs::read_symlink(f / "ring.m4r"), "b.m4r");
             EXPECT_EQ(fs::read_symlink(f / "b.m4r"), "ring.m4r");
         }},
        {"a path longer than the system takes",
         [](const fs::path& f) {
             fs::path deep = f;
             while (deep.native().size() < 4200)
                 deep /= std::string(200, 'd');
             return (deep / "ring.m4r").string();
         },
         ExportFailure::OutputFolder, "the path is too long (", alone, songIntact},
        {"a name longer than the system takes",
         [](const fs::path& f) { return (f / (std::string(300, 'n') + ".m4r")).string(); },
         ExportFailure::OutputFolder, "in it is too long (304 bytes; the system takes at most 255)",
         alone, songIntact},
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
    EXPECT_NE(job.Message().find("it is a FIFO (named pipe), not a sound file"), std::string::npos)
        << job.Message();
    EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{"song.wav"});
}

// Whether some open file holds a lock (flock) on the file at path.
bool Locked(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// What an export finds of earlier ones beside its target: a temporary (or the encoder's part
// file beside it) that no one holds a lock on is removed when its process is gone, or when it
// has not changed for a long while (its process id names another process now); one that is
// locked stays whatever its process id says (an export on another machine into a shared
// folder), and so does a fresh unlocked one of a live process (an export that has just made it).
TEST_F(Targets, TheTemporariesOfCrashedExportsAreRemovedAndThoseOfRunningOnesKept) {
    const fs::path folder = Folder();
    // A process that has ended and been waited for: its id names no process now.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = ".chimewright-" + std::to_string(gone) + "-";
    // Process 1 lives as long as the machine does.
    const std::string live = ".chimewright-1-";
    struct Case {
        std::string name;
        bool locked;
        bool old;  // unchanged for an hour
        bool kept;
    };
    const Case cases[] = {
        {dead + "a1b2c3.m4r", false, false, false},
        {dead + "a1b2c3.m4r.part-Xy12Zq", false, false, false},
        {dead + "d4e5f6.m4r", true, false, true},
        {dead + "d4e5f6.m4r.part-Ab34Cd", true, true, true},
        {live + "a7b8c9.m4r", false, false, true},
        {live + "a7b8c9.m4r.part-Ef56Gh", false, false, true},
        {live + "0a0b0c.m4r", false, true, false},
        {live + "0a0b0c.m4r.part-Ij78Kl", false, true, false},
        {live + "1d1e1f.m4r", true, true, true},
        {".chimewright-notes.txt", false, true, true},
    };
    std::vector<FileLock> locks;
    std::vector<std::string> kept = {"ring.m4r"};
    for (const Case& c : cases) {
        const fs::path path = folder / c.name;
        std::ofstream(path) << "x";
        if (c.old) {
            const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), hourAgo, 0), 0);
        }
        // A lock of another open file, as another process's would be.
        if (c.locked) locks.push_back(FileLock::Open(path.string()));
        if (c.kept) kept.push_back(c.name);
    }
    // A link named like a temporary is no export's: it stays, and so does what it names.
    fs::create_directory(folder / "elsewhere");
    std::ofstream(folder / "elsewhere" / "keep.m4r") << "keep";
    fs::create_symlink("elsewhere/keep.m4r", folder / (dead + "0f0f0f.m4r"));
    kept.push_back(dead + "0f0f0f.m4r");
    kept.push_back("elsewhere");
    std::sort(kept.begin(), kept.end());

    ExportJob job(Request(Tone(2), folder / "ring.m4r", 0, 0.5));
    RunToEnd(job);
    ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    EXPECT_EQ(FilesIn(folder.string()), kept);
    EXPECT_EQ(Bytes(folder / "elsewhere" / "keep.m4r"), "keep");
}

// A running export holds a lock on its temporary from the start to the end, and its encoder on
// its part file, so that another export's clean-up never takes them.
TEST_F(Targets, ARunningExportLocksWhatItWrites) {
    const fs::path folder = Folder();
    ExportJob job(Request(Tone(20), folder / "ring.m4r", 0, 15));
    ASSERT_TRUE(job.Start()) << job.Message();
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    auto named = [&](const char* part) {
        for (const std::string& name : FilesIn(folder.string()))
            if (name.find(part) != std::string::npos) return folder / name;
        return fs::path();
    };
    // While the encoder works: its part file has appeared.
    bool more = true;
    while ((more = job.Step()) && named(".part-").empty() &&
           std::chrono::steady_clock::now() < guard) {
    }
    ASSERT_TRUE(more) << job.Message();
    ASSERT_FALSE(named(".part-").empty()) << "the encoder's part file never appeared";
    EXPECT_TRUE(Locked(named(".m4r.part-"))) << "the encoder's part file";
    const fs::path temporary = folder / FilesIn(folder.string()).front();
    EXPECT_TRUE(Locked(temporary)) << "the temporary, while the song is read";
    // While the finished file is checked: the encoder's file in the temporary's place.
    while ((more = job.Step()) && job.GetState() != ExportJob::State::Checking &&
           std::chrono::steady_clock::now() < guard) {
    }
    ASSERT_EQ(job.GetState(), ExportJob::State::Checking) << job.Message();
    EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{temporary.filename()});
    EXPECT_TRUE(Locked(temporary)) << "the finished file in the temporary's place";
    while (job.Step(50)) {
    }
    ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    EXPECT_FALSE(Locked(folder / "ring.m4r")) << "the ringtone stays locked";
}

// A folder whose absolute path is near the system's limit (4096 bytes with its ending zero):
// the target fits, but a temporary's path beside it, with the encoder's part-file suffix, would
// not. Everything is done by name within the folder held open: the encoder's part file is named
// after the temporary (never a name the clean-up does not know), and what crashed exports left
// there is found and removed.
TEST_F(Targets, TheTemporariesOfAFolderAtThePathLimitAreNamedAndFound) {
    fs::path folder = fs::absolute(Folder());
    for (const std::string& name : {std::string(180, 'p'), std::string(8, 'q')}) {
        while (folder.native().size() + 1 + name.size() <= 4060)
            folder /= name;
    }
    folder /= std::string(4060 - folder.native().size() - 1, 'r');
    ASSERT_EQ(folder.native().size(), 4060u);
    fs::create_directories(folder);
    const HeldFolder held(folder.string());
    ASSERT_TRUE(held.Held());
    // What a crashed export and its encoder left, and an encoder's part file of the name it
    // falls back to for a target's name too long for a suffix, all untouched for an hour.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = ".chimewright-" + std::to_string(gone) + "-a1b2c3.m4r";
    for (const std::string& name :
         {dead, dead + ".part-Xy12Zq", std::string(".faac-part-Ab12Cd")}) {
        const int fd = ::openat(held.Fd(), name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
        const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(held.Fd(), name.c_str(), hourAgo, 0), 0);
    }
    ExportJob job(Request(Tone(20), folder / "ring.m4r", 0, 15));
    ASSERT_TRUE(job.Start()) << job.Message();
    // While the encoder works, its part file is named after the export's temporary.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::string part;
    while (part.empty() && job.Step() && std::chrono::steady_clock::now() < guard) {
        for (const std::string& name :
             held.NamesStarting(".chimewright-" + std::to_string(::getpid()) + "-")) {
            if (name.find(".m4r.part-") != std::string::npos) part = name;
        }
    }
    EXPECT_FALSE(part.empty()) << job.Message();
    EXPECT_TRUE(held.NamesStarting(".faac-part-").empty());
    while (job.Step(50)) {
    }
    ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{"ring.m4r"});
}

// A folder moved while its export runs: the export says so and leaves nothing in it, wherever it
// went (neither its temporary nor the encoder's part file).
TEST_F(Targets, AFolderMovedDuringTheExportKeepsNothing) {
    const fs::path folder = Folder();
    fs::create_directories(folder / "out");
    ExportJob job(Request(Tone(20), folder / "out" / "ring.m4r", 0, 15));
    ASSERT_TRUE(job.Start()) << job.Message();
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    auto parts = [&] {
        for (const std::string& name : FilesIn((folder / "out").string()))
            if (name.find(".part-") != std::string::npos) return true;
        return false;
    };
    bool more = true;
    while ((more = job.Step()) && !parts() && std::chrono::steady_clock::now() < guard) {
    }
    ASSERT_TRUE(more) << job.Message();
    fs::rename(folder / "out", folder / "moved");
    while (job.Step(50)) {
    }
    EXPECT_EQ(job.Failure(), ExportFailure::OutputFolder) << job.Message();
    EXPECT_NE(job.Message().find("was moved or removed during the export; nothing was saved"),
              std::string::npos)
        << job.Message();
    EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{"moved"});
    EXPECT_TRUE(FilesIn((folder / "moved").string()).empty());
}

// Samples of a file as the ffmpeg program decodes it (an independent reader of its edit list),
// or -1 when it cannot.
int64_t FfmpegDecodedFrames(const fs::path& file) {
    const std::string command =
        "ffmpeg -nostdin -v error -i '" + file.string() + "' -f s16le -ac 2 - 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    int64_t bytes = 0;
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        bytes += static_cast<int64_t>(n);
    return ::pclose(pipe) == 0 ? bytes / 4 : -1;
}

// Spans shorter than one AAC frame (1024 samples) among them: 1 ms, 10 ms and 12 ms come out
// exact, as the ffmpeg program decodes them too; under 1 ms is refused.
TEST_F(Targets, SpansOfOneMillisecondAndUpAreMadeAndShorterOnesRefused) {
    const std::string song = Tone(2);
    struct Case {
        double start, end;
        bool made;
    };
    for (const Case& c : {Case{1, 1.0009, false}, Case{1, 1.001, true}, Case{0.5, 0.51, true},
                          Case{0.5, 0.512, true}, Case{0.25, 0.274, true}}) {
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
        ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
        const int64_t frames = std::llround((c.end - c.start) * 44100);
        EXPECT_EQ(job.SpanFrames(), frames);
        EXPECT_EQ(job.Facts().frames, frames);
        EXPECT_EQ(FfmpegDecodedFrames(folder / "ring.m4r"), frames);
    }
}

// A file system of its own on a folder, while this lives.
class SmallDisk {
  public:
    SmallDisk(const fs::path& folder, const char* size) : folder_(folder) {
        if (::geteuid() != 0) {
            why_ = "mounting a small file system (tmpfs) needs root";
            return;
        }
        mounted_ = Run("mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" +
                       folder.string() + "' 2>/dev/null");
        if (!mounted_) why_ = "mount -t tmpfs was refused here";
    }
    ~SmallDisk() {
        if (mounted_) Run("umount '" + folder_.string() + "'");
    }
    bool Mounted() const { return mounted_; }
    const std::string& Why() const { return why_; }

  private:
    fs::path folder_;
    bool mounted_ = false;
    std::string why_;
};

// A disk with no room for the ringtone: the export says so, naming the folder and about how
// much room the ringtone needs, and leaves the earlier file as it was and nothing else.
TEST_F(Targets, ADiskTooSmallForTheRingtoneIsReported) {
    const fs::path folder = Folder();
    SmallDisk disk(folder, "64k");
    if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
    std::ofstream(folder / "ring.m4r") << "old";
    // 15 s at 256 kb/s: about 480 kB.
    ExportJob job(Request(Tone(20), folder / "ring.m4r", 0, 15));
    RunToEnd(job);
    EXPECT_EQ(job.Failure(), ExportFailure::EncoderFailed) << job.Message();
    const std::string said = "the disk is full: there is not enough room in " +
                             fs::canonical(folder).string() + " for the output, which needs about ";
    const size_t at = job.Message().find(said);
    ASSERT_NE(at, std::string::npos) << job.Message();
    // The room said is that of the ringtone itself, made where there is room, within a tenth.
    const fs::path roomy = Scratch("export disk estimate");
    fs::create_directories(roomy);
    ExportJob made(Request(Tone(20), roomy / "ring.m4r", 0, 15));
    RunToEnd(made);
    ASSERT_EQ(made.GetState(), ExportJob::State::Done) << made.Message();
    const double kilobytes = std::atof(job.Message().c_str() + at + said.size());
    EXPECT_NE(job.Message().find(" kB", at + said.size()), std::string::npos) << job.Message();
    EXPECT_NEAR(kilobytes * 1000, static_cast<double>(fs::file_size(roomy / "ring.m4r")),
                fs::file_size(roomy / "ring.m4r") / 10.0)
        << job.Message();
    EXPECT_EQ(Bytes(folder / "ring.m4r"), "old");
    EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{"ring.m4r"});
}

}  // namespace
}  // namespace chime::test
