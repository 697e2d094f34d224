// `chimewright export` as a user runs it: no display, exit codes, messages, the file it leaves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "fixtures.h"

namespace chime::test {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

fs::path BinFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// The shell's command for the program with the arguments, with no display of any kind in its
// environment.
std::string CommandFor(const std::string& args, const fs::path& program) {
    return "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" + program.string() + "' " +
           args;
}

// Runs the program with the arguments, with no display of any kind in its environment, after
// the shell's words in first (a limit set with ulimit).
Outcome Chimewright(const std::string& args, const fs::path& program = BinFolder() / "chimewright",
                    const std::string& first = "") {
    const std::string errFile = Scratch("cli-stderr.txt");
    const std::string command = first + CommandFor(args, program) + " 2>'" + errFile + "'";
    Outcome o;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        o.out.append(buffer, n);
    const int status = ::pclose(pipe);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.err = FileText(errFile);
    return o;
}

std::string Quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

TEST(ExportCommand, ExitCodesMessagesAndTheFileLeft) {
    const std::string song = Made("cli-song.mp3", "-f lavfi -i \"" + std::string(kToneGraph) +
                                                      ":s=44100:d=60\" -c:a libmp3lame -b:a 128k");
    const fs::path folder = Scratch("cli out");
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path ring = folder / "ring.m4r";
    const std::string base = "export '" + song + "' -o " + Quoted(ring);

    Outcome o = Chimewright("export --help");
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("usage: chimewright export INPUT -o OUTPUT"), std::string::npos);

    o = Chimewright(base + " --start 0:05 --end 12.5 --fade-in 2 --title 'A \"b\"'");
    EXPECT_EQ(o.status, 0) << o.err;
    // The bit rate is about 256 kb/s: the encoder spends what the sound needs around it.
    const std::string facts = ring.string() + ": 7.500 s, AAC-LC, 44100 Hz, 2 channels, ";
    ASSERT_EQ(o.out.substr(0, facts.size()), facts);
    const int kbps = std::atoi(o.out.c_str() + facts.size());
    EXPECT_TRUE(kbps >= 240 && kbps <= 272) << o.out;
    // Then the file's loudness and true peak, measured on what it decodes to.
    EXPECT_NE(o.out.find(" kb/s, -"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - 6), " dBTP\n");
    EXPECT_TRUE(fs::exists(ring));
    EXPECT_EQ(o.err, "");

    // Longer than a phone takes: written, with a warning.
    o = Chimewright(base + " --start 0 --end 45");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("at most 40 s"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("45.000 s"), std::string::npos);

    struct Refused {
        std::string args;
        const char* words;
    };
    const Refused refused[] = {
        {base + " --start 1 --end 5 --loud", "unknown option '--loud'"},
        {base + " --start 5 --end 5", "the start must come before the end"},
        {base + " --start 50 --end 70", "lies past the song's end"},
        {base + " --start 1 --end", "option --end needs a value"},
        {base + " --start 1 --end 5 --gain 20", "from -12 to 12"},
    };
    for (const Refused& r : refused) {
        o = Chimewright(r.args);
        EXPECT_EQ(o.status, 2) << r.args;
        EXPECT_NE(o.err.find(r.words), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("chimewright export --help"), std::string::npos) << o.err;
    }

    // Failed exports say why in the window's words and leave the earlier file as it was.
    const std::string before = FileText(ring);
    o = Chimewright("export /no/such.mp3 -o " + Quoted(ring) + " --start 1 --end 5");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("Error creating stream!"), std::string::npos) << o.err;
    o = Chimewright("export '" + song + "' -o " + Quoted(folder / "no" / "r.m4r") +
                    " --start 1 --end 5");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("does not exist"), std::string::npos) << o.err;
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"ring.m4r"});
    EXPECT_EQ(FileText(ring), before);
}

// Starts the program in the background; its error output goes to errFile.
pid_t Start(const std::string& args, const fs::path& program, const std::string& errFile) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string command = "exec " + CommandFor(args, program) + " 2>'" + errFile + "'";
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Waits, against a hang only, until a file whose name starts with prefix is in folder.
bool WaitForFile(const fs::path& folder, const std::string& prefix) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < guard) {
        for (const std::string& name : FilesIn(folder.string()))
            if (name.rfind(prefix, 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A process whose command line holds word, or -1.
pid_t ProcessRunning(const std::string& word) {
    for (const ProcessInfo& p : Processes()) {
        if (p.state != 'Z' && p.arguments.find(word) != std::string::npos) return p.pid;
    }
    return -1;
}

int ExitStatus(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The program copied into a folder of its own, beside an encoder program of the given body (or
// none), so that the export starts that one.
fs::path ProgramBeside(const std::string& name, const std::string& encoderBody, mode_t mode) {
    const fs::path folder = Scratch("cli program " + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(BinFolder() / "chimewright", folder / "chimewright");
    if (!encoderBody.empty()) {
        std::ofstream(folder / "faac") << "#!/bin/sh\n" << encoderBody << "\n";
        ::chmod((folder / "faac").c_str(), mode);
    }
    return folder / "chimewright";
}

TEST(ExportCommand, MessagesTellTheTruth) {
    const std::string song = Made("cli-short.wav", "-f lavfi -i \"" + std::string(kToneGraph) +
                                                       ":s=44100:d=5\" -c:a pcm_s16le");
    const fs::path folder = Scratch("cli messages");
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path fifo = folder / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::copy_file(song, folder / "song.wav");
    const std::string ring = " -o " + Quoted(folder / "ring.m4r");
    const std::string own = "export " + Quoted(folder / "song.wav");
    const fs::path unrunnable = ProgramBeside("unrunnable", "exit 0", 0644);
    // Songs of 20 frames (0.454 ms) and of the 44 that 1 ms is at 44.1 kHz; the second's
    // ringtone goes elsewhere.
    const auto tiny = [](int frames) {
        return Quoted(Made("cli-" + std::to_string(frames) + "-frames.wav",
                           "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=1\" -af "
                           "atrim=end_sample=" +
                               std::to_string(frames) + " -c:a pcm_s16le"));
    };
    const std::string elsewhere = " -o " + Quoted(fs::path(Scratch("cli tiny")) / "ring.m4r");
    fs::create_directories(Scratch("cli tiny"));
    struct Case {
        const char* what;
        std::string args;
        fs::path program;
        int status;
        std::vector<std::string> words;  // in the error output
        std::vector<std::string> never;  // nowhere in it
    };
    const fs::path bin = BinFolder() / "chimewright";
    const Case cases[] = {
        {"a FIFO as the song",
         "export " + Quoted(fifo) + ring + " --start 0 --end 1",
         bin,
         1,
         {"it is a FIFO (named pipe), not a sound file"},
         {"permission"}},
        {"an encoder that cannot be run",
         own + ring + " --start 0 --end 1",
         unrunnable,
         1,
         {"cannot be run", "permission to run it"},
         {"faac.exe", "not found", "Reinstall"}},
        {"an end far past the song's",
         own + ring + " --start 1 --end 1000000000000000",
         bin,
         2,
         {"past the song's end"},
         {"not before", "warning"}},
        {"a missing folder",
         own + " -o " + Quoted(folder / "newfolder") + "/ --start 0 --end 1",
         bin,
         1,
         {"the folder does not exist"},
         {"that is a folder"}},
        {"the song as its own ringtone",
         own + " -o " + Quoted(folder / "song.wav") + " --start 0 --end 1",
         bin,
         2,
         {"the song itself"},
         {}},
        {"the song through ..",
         own + " -o " + Quoted(folder / ".." / folder.filename() / "song.wav") +
             " --start 0 --end 1",
         bin,
         2,
         {"the song itself"},
         {}},
        {"a span under 1 ms",
         own + ring + " --start 1 --end 1.0005",
         bin,
         2,
         {"at least 1 ms"},
         {}},
        {"a song under 1 ms, its best part asked",
         "export " + tiny(20) + ring + " --auto",
         bin,
         1,
         {"The song is too short for a ringtone: it lasts 0.454 ms"},
         {"past the song's end", "must be"}},
        {"a song under 1 ms, a span of 1 ms asked",
         "export " + tiny(20) + ring + " --start 0 --end 0.001",
         bin,
         1,
         {"The song is too short for a ringtone: it lasts 0.454 ms"},
         {"past the song's end"}},
        {"a song of 1 ms, its best part asked",
         "export " + tiny(44) + elsewhere + " --auto",
         bin,
         0,
         {},
         {"at least 1 ms", "too short"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = Chimewright(c.args, c.program);
        EXPECT_EQ(o.status, c.status) << o.err;
        for (const std::string& w : c.words)
            EXPECT_NE(o.err.find(w), std::string::npos) << o.err;
        for (const std::string& w : c.never)
            EXPECT_EQ(o.err.find(w), std::string::npos) << o.err;
        EXPECT_EQ(FileText(folder / "song.wav"), FileText(song));
        EXPECT_EQ(FilesIn(folder.string()), (std::vector<std::string>{"pipe.wav", "song.wav"}));
    }
}

// A cancel by signal exits 130 and leaves the earlier file as it was and nothing else; one by
// kill -9 leaves temporaries that the next export removes.
TEST(ExportCommand, SignalsAndCrashesLeaveNothingBehind) {
    const std::string song = Made("cli-long.mp3", "-f lavfi -i \"" + std::string(kToneGraph) +
                                                      ":s=44100:d=300\" -c:a libmp3lame -b:a 64k");
    const fs::path folder = Scratch("cli signals");
    const std::string errFile = Scratch("cli-signals-stderr.txt");
    for (const int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::ofstream(folder / "ring.m4r") << "old";
        // An encoder that takes everything and never finishes: the export is under way for as
        // long as the test needs.
        const fs::path program = ProgramBeside("endless", "cat > /dev/null; exec sleep 600", 0755);
        const pid_t pid =
            Start("export '" + song + "' -o " + Quoted(folder / "ring.m4r") + " --start 0 --end 5",
                  program, errFile);
        ASSERT_TRUE(WaitForFile(folder, ".chimewright-" + std::to_string(pid) + "-"));
        ::kill(pid, signalNumber);
        EXPECT_EQ(ExitStatus(pid), 130) << FileText(errFile);
        EXPECT_NE(FileText(errFile).find("cancelled"), std::string::npos) << FileText(errFile);
        EXPECT_EQ(FileText(folder / "ring.m4r"), "old");
        EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{"ring.m4r"});

        // At the first instant: the signal already waits when the program starts (blocked and
        // pending across the exec, as one that comes before any work does). With the real
        // encoder: a program that did not hear it would finish the ringtone.
        const pid_t early = ::fork();
        if (early == 0) {
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, signalNumber);
            ::sigprocmask(SIG_BLOCK, &one, nullptr);
            ::raise(signalNumber);
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            const std::string out = (folder / "ring.m4r").string();
            const std::string real = (BinFolder() / "chimewright").string();
            ::execl(real.c_str(), "chimewright", "export", song.c_str(), "-o", out.c_str(),
                    "--start", "0", "--end", "5", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        EXPECT_EQ(ExitStatus(early), 130) << FileText(errFile);
        EXPECT_NE(FileText(errFile).find("cancelled"), std::string::npos) << FileText(errFile);
        EXPECT_EQ(FileText(folder / "ring.m4r"), "old");
        EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{"ring.m4r"});
    }

    // Killed outright half way: its encoder goes too, and the next export clears what is left.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const pid_t pid =
        Start("export '" + song + "' -o " + Quoted(folder / "crashed.m4r") + " --start 0 --end 300",
              BinFolder() / "chimewright", errFile);
    // Its encoder writes the temporary whose name holds the program's process id.
    const std::string temporary = ".chimewright-" + std::to_string(pid) + "-";
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    pid_t encoder = -1;
    while (encoder < 0 && std::chrono::steady_clock::now() < guard) {
        encoder = ProcessRunning(temporary);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(encoder, 0) << "the encoder never started";
    ::kill(pid, SIGKILL);
    ExitStatus(pid);
    // The encoder, wherever it is in its work, ends by itself (a zombie that nobody reaps has
    // ended too).
    while (!HasEnded(encoder) && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(HasEnded(encoder)) << "the encoder of a killed export runs on";
    const Outcome o = Chimewright("export '" + song + "' -o " + Quoted(folder / "ring.m4r") +
                                  " --start 0 --end 1");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{"ring.m4r"});
}

// Under a limit on memory that the program starts in but that the work on three hours of sound
// passes, each command says so in words, exits 1 and leaves nothing.
TEST(ProgramCommand, NotEnoughMemoryIsSaidInWords) {
#ifdef CHIME_SANITIZED
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit";
#endif
    // Silence compresses to almost nothing: 3 hours in under 2 MB.
    const std::string song =
        Made("cli-silence-3h.flac", "-f lavfi -i anullsrc=r=44100:cl=stereo -t 10800 -c:a flac");
    const fs::path folder = Scratch("cli memory");
    fs::remove_all(folder);
    fs::create_directories(folder);
    struct Case {
        std::string args;
        const char* words;
    };
    const Case cases[] = {
        {"suggest '" + song + "'", "chimewright suggest: there is not enough memory"},
        {"export '" + song + "' -o " + Quoted(folder / "ring.m4r") +
             " --start 0 --end 10800 --normalize",
         "chimewright export: There is not enough memory for the export; nothing was saved."},
    };
    // 200 MB of address space: the program's libraries take most of it. Where they take all of
    // it the program cannot even start, which says nothing of its own handling.
    const std::string limit = "ulimit -v 200000; ";
    const Outcome start = Chimewright("--version", BinFolder() / "chimewright", limit);
    if (start.status != 0)
        GTEST_SKIP() << "the program cannot start under the limit: " << start.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome o = Chimewright(c.args, BinFolder() / "chimewright", limit);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(c.words), std::string::npos) << o.err;
        EXPECT_EQ(FilesIn(folder.string()), std::vector<std::string>{});
    }
}

// The reading positions of the descriptors that process pid has open on the file at path.
std::vector<int64_t> ReadingsOf(pid_t pid, const std::string& path) {
    std::vector<int64_t> positions;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
        if (fs::read_symlink(entry.path(), ec) != path || ec) continue;
        std::ifstream info(fs::path("/proc/" + std::to_string(pid) + "/fdinfo") /
                           entry.path().filename());
        std::string word;
        int64_t position = -1;
        while (info >> word)
            if (word == "pos:" && info >> position) break;
        if (position >= 0) positions.push_back(position);
    }
    return positions;
}

// Ctrl-C while the song is read before any encoding is obeyed there: it exits 130, having read
// little more of the song after the signal, and leaves nothing. A chained Ogg, which only a
// decode measures, is read by the snap's measure (which the snap takes instead of reading the
// song again) and by --auto's suggestion, which reads the whole song before the export begins.
TEST(ExportCommand, ACancelWhileTheSongIsReadIsObeyed) {
    const std::string first =
        Made("cli-chain-1.ogg", "-f lavfi -i \"sine=f=440:d=600\" -ac 2 -c:a libvorbis -q:a 0");
    const std::string second = Made(
        "cli-chain-2.ogg", "-f lavfi -i \"sine=f=660:r=22050:d=600\" -ac 1 -c:a libvorbis -q:a 0");
    const fs::path song = Scratch("cli-chained.ogg");
    if (!fs::exists(song)) {
        const std::string part = song.string() + "." + std::to_string(::getpid());
        ASSERT_TRUE(chime::test::Run("cat '" + first + "' '" + second + "' > '" + part + "'"));
        fs::rename(part, song);
    }
    const std::string path = fs::canonical(song).string();
    const int64_t size = static_cast<int64_t>(fs::file_size(path));
    const fs::path folder = Scratch("cli read cancel");
    const std::string errFile = Scratch("cli-read-cancel-stderr.txt");
    for (const char* span : {"--start 1 --end 5 --snap", "--auto"}) {
        SCOPED_TRACE(span);
        fs::remove_all(folder);
        fs::create_directories(folder);
        const pid_t pid =
            Start("export '" + path + "' -o " + Quoted(folder / "ring.m4r") + " " + span,
                  BinFolder() / "chimewright", errFile);
        // The song read half way.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        int64_t asked = -1;
        while (asked < 0 && std::chrono::steady_clock::now() < guard) {
            const std::vector<int64_t> readings = ReadingsOf(pid, path);
            for (const int64_t at : readings)
                if (at >= size / 4 && at < size / 2) asked = at;
        }
        ::kill(pid, SIGINT);
        ASSERT_GE(asked, 0) << "the song was never seen read";
        // How far any reading of the song got until the program ended.
        int64_t furthest = asked;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < guard) {
            for (const int64_t at : ReadingsOf(pid, path))
                furthest = std::max(furthest, at);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << FileText(errFile);
        EXPECT_NE(FileText(errFile).find("cancelled"), std::string::npos) << FileText(errFile);
        // --auto names its span once the suggestion is done: the cancel came before.
        EXPECT_EQ(FileText(errFile).find("the span "), std::string::npos) << FileText(errFile);
        EXPECT_LT(furthest - asked, 512 * 1024) << "read on to " << furthest << " of " << size;
        EXPECT_TRUE(FilesIn(folder.string()).empty());
    }
}

// The window's form: help, the version and a refused command line, all without a display.
// The left channel of a file as the ffmpeg program decodes it.
std::vector<int16_t> DecodedLeft(const fs::path& file) {
    const std::string raw = Scratch("cli decoded.raw");
    if (!Run("ffmpeg -v error -y -i " + Quoted(file) + " -f s16le -ac 2 '" + raw + "'")) return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<int16_t> left;
    int16_t pair[2];
    while (in.read(reinterpret_cast<char*>(pair), sizeof pair))
        left.push_back(pair[0]);
    return left;
}

TEST(ExportCommand, SnapMovesTheEndsToRisingZeroCrossings) {
    // 441 Hz delayed by 37 frames: rising through zero at frames 37, 137 ... of 44100 a second;
    // its largest step between neighbouring samples is 1029 (0.5 * 32767 * 2 pi / 100).
    const std::string song = Made("cli-snap-441.wav",
                                  "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*441*(t-37/44100)):"
                                  "s=44100:d=5\" -ac 2 -c:a pcm_s16le");
    const fs::path ring = fs::path(Scratch("cli snap")) / "ring.m4r";
    fs::create_directories(ring.parent_path());
    const std::string base = "export '" + song + "' -o " + Quoted(ring);
    struct Row {
        std::string span;
        bool snap;
        size_t frames;
    };
    // Snapped, 1 s goes to frame 44137 and 3 s to just past 132237: its nearest crossing, past
    // 132337, would make the span a frame longer than asked.
    const Row rows[] = {{"--start 1 --end 0:03.000", false, 88200},
                        {"--snap --start 1 --end 0:03.000", true, 88101},
                        {"--start 1.0 --end 3 --snap", true, 88101}};
    for (const Row& r : rows) {
        const Outcome o = Chimewright(base + " " + r.span);
        ASSERT_EQ(o.status, 0) << o.err;
        const std::vector<int16_t> left = DecodedLeft(ring);
        ASSERT_EQ(left.size(), r.frames) << r.span;
        // Unsnapped the file starts at 0.73 of the peak (-11960) and ends near it; snapped both
        // ends are within the tone's own step of zero.
        const bool quiet = std::abs(left.front()) <= 1029 && std::abs(left.back()) <= 1029;
        EXPECT_EQ(quiet, r.snap) << r.span << ": " << left.front() << " " << left.back();
    }
    EXPECT_NE(Chimewright("export --help").out.find("--snap"), std::string::npos);
}

// The warning for a span longer than a phone takes is of the span written, after the snap.
TEST(ExportCommand, TheLengthWarningIsOfTheSnappedSpan) {
    // 50 Hz rising through zero at frames 782, 1664 ... (882 k - 100): 40.001 s (frame 1764044)
    // snaps back to just past 1763900, under 40 s; the start finds no crossing within 10 ms.
    // From 0.5 s to 40.5 s both ends have a crossing 100 frames before them: the start goes out
    // to 21950, and the end, whose own would make the span a frame over 40 s, stays within.
    const std::string song = Made("cli-snap-50.flac",
                                  "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*50*(t+100/44100)):"
                                  "s=44100:d=41\" -ac 2 -c:a flac");
    const fs::path ring = fs::path(Scratch("cli snap warning")) / "ring.m4r";
    fs::create_directories(ring.parent_path());
    struct Row {
        std::string span;
        const char* length;  // as the line of facts gives it
        bool warned;
    };
    const Row rows[] = {{"--start 0 --end 40.001", "40.001 s", true},
                        {"--start 0 --end 40.001 --snap", "39.998 s", false},
                        {"--start 0.5 --end 40.5 --snap", "40.000 s", false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.span);
        const Outcome o = Chimewright("export '" + song + "' -o " + Quoted(ring) + " " + r.span);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find(std::string(": ") + r.length), std::string::npos) << o.out;
        EXPECT_EQ(o.err.find("warning: the ringtone is 40.001 s long") != std::string::npos,
                  r.warned)
            << o.err;
        EXPECT_EQ(o.err.empty(), !r.warned) << o.err;
    }
}

TEST(ProgramCommand, HelpVersionAndRefusals) {
    struct Case {
        std::string args;
        int status;
        std::vector<std::string> out;  // words in the standard output
        std::string err;               // words in the error output (none at all on success)
        bool whole = false;            // the standard output is out's one entry, exactly
    };
    const std::vector<std::string> usage = {
        "Usage: chimewright [OPTION]... [FILE]\n",
        "  or:  chimewright export INPUT -o OUTPUT --start TIME --end TIME [OPTION]...\n",
        "--fade-in SECONDS", "--version"};
    const Case cases[] = {
        {"--help", 0, usage, ""},
        {"-h", 0, usage, ""},
        {"song.mp3 --help", 0, usage, ""},
        {"--version", 0, {"chimewright " CHIMEWRIGHT_VERSION "\n"}, "", true},
        {"--loud", 2, {}, "chimewright: unknown option '--loud'\n"},
        {"-x song.mp3", 2, {}, "unknown option '-x'"},
        {"--versions", 2, {}, "unknown option '--versions'"},
        {"one.mp3 two.mp3", 2, {}, "only one song can be opened at a time: 'two.mp3'"},
        {"song.mp3 -style", 2, {}, "option -style needs a value"},
    };
    for (const Case& c : cases) {
        const Outcome o = Chimewright(c.args);
        EXPECT_EQ(o.status, c.status) << c.args << ": " << o.err;
        for (const std::string& words : c.out) {
            EXPECT_NE(o.out.find(words), std::string::npos) << c.args << ": " << o.out;
        }
        if (c.whole) {
            EXPECT_EQ(o.out, c.out.front()) << c.args;
        }
        if (c.status == 0) {
            EXPECT_EQ(o.err, "") << c.args;
        } else {
            EXPECT_EQ(o.out, "") << c.args;
            EXPECT_NE(o.err.find(c.err), std::string::npos) << c.args << ": " << o.err;
            EXPECT_NE(o.err.find("Try 'chimewright --help' for more information."),
                      std::string::npos)
                << c.args << ": " << o.err;
        }
    }
}

// What the limiter did, in words that agree with the decoded true peak at the end of the line
// of facts: a full-scale square turned up 12 dB, which the encoder lifts past -1 dBTP until it
// is encoded again under a lowered ceiling; a quiet tone with a gain, which never reaches the
// ceiling; a song of 5.1 channels with no gain, whose fold the limiter watches. And normalize
// that cannot reach its target under the ceiling (sparse full-scale clicks) says by how much.
TEST(ExportCommand, TheLimitersLineAgreesWithTheFacts) {
    const std::string square =
        Made("cli-square.wav",
             "-f lavfi -i \"aevalsrc=if(lt(mod(n\\,100)\\,50)\\,1\\,-1)|"
             "if(lt(mod(n\\,100)\\,50)\\,1\\,-1):s=44100:d=12\" -c:a pcm_f32le");
    const std::string quiet = Made("cli-quiet.wav",
                                   "-f lavfi -i \"aevalsrc=0.1*sin(2*PI*440*t)|0.1*sin(2*PI*440*t):"
                                   "s=44100:d=6\" -c:a pcm_s16le");
    const std::string six = Made("cli-six.wav",
                                 "-f lavfi -i \"aevalsrc=0.1*sin(2*PI*440*t)|"
                                 "0.1*sin(2*PI*440*t)|0|0|0|0:s=44100:d=6:"
                                 "channel_layout=5.1\" -c:a pcm_s16le");
    const std::string clicks = Made("cli-clicks.wav",
                                    "-f lavfi -i \"aevalsrc=if(lt(mod(n\\,22050)\\,2)\\,0.99\\,0):"
                                    "s=44100:d=6\" -ac 2 -c:a pcm_s16le");
    const fs::path folder = Scratch("cli limiter");
    fs::remove_all(folder);
    fs::create_directories(folder);
    struct Case {
        std::string song, effects;
        std::vector<std::string> words;  // in the standard output
    };
    const Case cases[] = {
        {square,
         "--gain 12",
         {"Limiter: held the peaks under -1 dBTP over 100.0% of the ringtone (its ceiling "
          "lowered to -"}},
        {quiet, "--gain -3", {"Limiter: not needed (the peaks stay under -1 dBTP)"}},
        {six, "", {"Limiter: not needed (the peaks stay under -1 dBTP)"}},
        {clicks,
         "--normalize -8",
         {"Normalize: the ringtone comes out at -",
          "LU short of the target of -8.0 LUFS: it cannot be louder without passing -1 dBTP",
          "Limiter: held the peaks under -1 dBTP"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.effects);
        const Outcome o =
            Chimewright("export " + Quoted(c.song) + " -o " + Quoted(folder / "ring.m4r") +
                        " --start 1 --end 5 " + c.effects);
        ASSERT_EQ(o.status, 0) << o.err;
        for (const std::string& w : c.words)
            EXPECT_NE(o.out.find(w), std::string::npos) << o.out;
        // The line of facts ends with the loudness and the decoded true peak.
        const size_t at = o.out.rfind(" dBTP\n");
        ASSERT_NE(at, std::string::npos) << o.out;
        const double peak = std::atof(o.out.substr(o.out.rfind(", ", at) + 2).c_str());
        EXPECT_LE(peak, -1.0) << o.out;
    }
}

}  // namespace
}  // namespace chime::test
