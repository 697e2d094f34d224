// chimewright send as a user runs it: the address and its QR code on standard output (read back
// by zbarimg), a fetch with curl told, the stop by each signal and by the timeout with the port
// freed, the refused command lines, no network, and the push through adb.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_adb_server.h"
#include "test_support.h"

// The environment the command inherits through posix_spawn, including ANDROID_ADB_SERVER_PORT set
// by the adb test.
extern char** environ;

namespace chime::send {
namespace {

namespace fs = std::filesystem;
using test::Capture;
using test::Quoted;
using test::ReadFile;
using test::WaitFor;

// The command, started with its output into files.
struct Started {
    // The child's id, for kill and for ExitStatus.
    pid_t pid = -1;
    // Both files lie in Scratch() and are named after the run, so runs that share a name overwrite
    // each other's output.
    fs::path out;
    fs::path err;
};

// Starts the command without waiting for it; the caller must reap it with ExitStatus. posix_spawn,
// unlike posix_spawnp, takes argv[0] as a path and does not search PATH.
Started Start(const std::vector<std::string>& args, const std::string& name) {
    Started started;
    started.out = test::Scratch() / (name + ".out");
    started.err = test::Scratch() / (name + ".err");
    std::vector<std::string> all = {CHIMEWRIGHT};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of all, so all must live until posix_spawn has copied them;
    // non-const strings give data() a char*.
    for (std::string& a : all)
        argv.push_back(a.data());
    // exec expects argv to end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC empties the file at each start, so the polling below sees only this run's output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, started.out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, started.err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

// Blocks until the child ends. As shells do, a death by signal becomes 128 + its number: SIGTERM
// (15) gives 143.
int ExitStatus(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The line of the output that starts with start; empty while there is none.
std::string LineStarting(const std::string& text, const std::string& start) {
    // rfind finds the last line, after a newline, that begins with start; the test below it covers
    // the very first line, which no newline comes before, and wins over any later match.
    size_t at = text.rfind("\n" + start);
    if (text.rfind(start, 0) == 0)
        at = 0;
    else if (at == std::string::npos)
        return {};
    else
        ++at;
    const size_t end = text.find('\n', at);
    // A line without its closing newline may still be being written, so it counts as absent and
    // WaitFor keeps polling until the whole address is out.
    if (end == std::string::npos) return {};
    return text.substr(at, end - at);
}

// Nothing listens when a connection to loopback on the port is refused, which shows that the
// command has let the port go.
bool PortFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return !connected;
}

int PortOf(const std::string& url) {
    const size_t colon = url.rfind(':');
    return std::atoi(url.c_str() + colon + 1);
}

TEST(SendCommand, ServesShowsTheCodeAndStopsOnEachSignal) {
    const fs::path file = test::Scratch() / "Ring tone.m4r";
    const std::string bytes(40000, 'r');
    test::WriteFile(file, bytes);
    // Each signal gets a fresh run of the command, so each one is seen to end a server that has
    // served a fetch.
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        const Started run = Start({"send", file.string(), "--bind", "127.0.0.1"}, "serve");
        std::string url;
        // The server prints while it runs; its address line is taken as the sign that it is
        // listening.
        ASSERT_TRUE(WaitFor([&] {
            url = LineStarting(ReadFile(run.out), "http://127.0.0.1:");
            return !url.empty();
        }));
        // Read again after the address appears: the test counts on the code and the notes being
        // printed by then.
        const std::string printed = ReadFile(run.out);
        // The code on standard output, not a terminal here, is the address.
        EXPECT_EQ(test::DecodeHalfBlocks(printed, false), url) << printed;
        // No --timeout is given, so the ten minutes are the default; the size is printed with
        // thousands separators.
        EXPECT_NE(printed.find("Serving Ring tone.m4r (40,000 bytes) on this network for 10 "
                               "minutes"),
                  std::string::npos)
            << printed;
        EXPECT_NE(printed.find("Android: scan the code"), std::string::npos);
        EXPECT_NE(printed.find("iPhone: scan the code"), std::string::npos);
        EXPECT_NE(printed.find("not been tried"), std::string::npos);

        const fs::path got = test::Scratch() / "fetched";
        ASSERT_EQ(
            Capture("curl -sS --max-time 60 -o " + Quoted(got.string()) + " " + Quoted(url)).status,
            0);
        // EXPECT_TRUE rather than EXPECT_EQ keeps 40,000 bytes out of a failure message.
        EXPECT_TRUE(ReadFile(got) == bytes);
        EXPECT_TRUE(WaitFor([&] {
            return ReadFile(run.out).find("127.0.0.1 fetched the whole file (40,000 bytes)") !=
                   std::string::npos;
        })) << ReadFile(run.out);
        // Cutting the URL at its last '/' drops the token, so /secret is a path the server must
        // refuse and report; curl's status is not checked.
        Capture("curl -s -o /dev/null " + Quoted(url.substr(0, url.rfind('/')) + "/secret"));
        EXPECT_TRUE(WaitFor([&] {
            return ReadFile(run.out).find("refused 127.0.0.1: another path (/secret)") !=
                   std::string::npos;
        })) << ReadFile(run.out);

        ::kill(run.pid, signalNumber);
        // 0, not 128 + the signal: the command catches each of these signals and exits normally.
        EXPECT_EQ(ExitStatus(run.pid), 0) << ReadFile(run.err);
        const std::string all = ReadFile(run.out);
        EXPECT_NE(all.find("  stopped\n"), std::string::npos) << all;
        // Only the curl download counts; the refused /secret request is not a fetch.
        EXPECT_NE(all.find("The whole file was fetched 1 time."), std::string::npos) << all;
        EXPECT_TRUE(PortFree(PortOf(url)));
    }
}

// With --timeout 1 the command ends by itself, so ExitStatus can wait without a signal; --light
// draws for a light ground, read back with lightGround true.
TEST(SendCommand, EndsByItselfAfterItsTimeWithACodeForALightTerminal) {
    const fs::path file = test::Scratch() / "short.ogg";
    test::WriteFile(file, "ogg");
    const Started run = Start(
        {"send", file.string(), "--bind", "127.0.0.1", "--timeout", "1", "--light"}, "timeout");
    EXPECT_EQ(ExitStatus(run.pid), 0) << ReadFile(run.err);
    const std::string printed = ReadFile(run.out);
    const std::string url = LineStarting(printed, "http://127.0.0.1:");
    ASSERT_FALSE(url.empty()) << printed;
    EXPECT_EQ(test::DecodeHalfBlocks(printed, true), url) << printed;
    EXPECT_NE(printed.find("stopped: its time (1 s) is up"), std::string::npos) << printed;
    EXPECT_NE(printed.find("No phone fetched the whole file."), std::string::npos) << printed;
    EXPECT_TRUE(PortFree(PortOf(url)));
}

TEST(SendCommand, RefusedCommandLinesAndFailures) {
    const fs::path file = test::Scratch() / "tone.m4r";
    test::WriteFile(file, "tone");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* words;
    };
    const std::string f = file.string();
    const Case cases[] = {
        {{"send"}, 2, "no file given"},
        {{"send", f, "--port"}, 2, "option --port needs a value"},
        {{"send", f, "--port", "70000"}, 2, "the port must be a number from 1 to 65535"},
        {{"send", f, "--timeout", "0"}, 2, "the timeout must be from 1 to 86400 seconds"},
        {{"send", f, "--timeout", "ten"}, 2, "the timeout must be from 1 to 86400 seconds"},
        {{"send", f, "--serial", "X"}, 2, "--serial, --as and --set-default go with --adb"},
        {{"send", f, "--adb", "--as", "doorbell"}, 2, "--as takes ringtone, notification or alarm"},
        {{"send", f, "--adb", "--bind", "127.0.0.1"}, 2, "--bind and --port do not go with --adb"},
        {{"send", f, f}, 2, "one file at a time"},
        {{"send", f, "--verbose"}, 2, "unknown option '--verbose'"},
        {{"send", (test::Scratch() / "missing.m4r").string(), "--bind", "127.0.0.1"},
         1,
         "there is no file"},
        {{"send", f, "--bind", "192.0.2.1"}, 1, "192.0.2.1 is not an address of this computer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        // Every case reuses the name "refused" and so the same files, which is why each is read
        // right after its own run ends.
        const Started run = Start(c.args, "refused");
        EXPECT_EQ(ExitStatus(run.pid), c.status);
        EXPECT_NE(ReadFile(run.err).find(c.words), std::string::npos) << ReadFile(run.err);
    }
    // --help exits 0 and writes its usage to standard output.
    const Started help = Start({"send", "--help"}, "help");
    EXPECT_EQ(ExitStatus(help.pid), 0);
    EXPECT_NE(ReadFile(help.out).find("Usage: chimewright send FILE"), std::string::npos);
    EXPECT_NE(ReadFile(help.out).find("iPhone:"), std::string::npos);
}

// In a network namespace of its own the machine has no default route.
TEST(SendCommand, SaysSoWhenThereIsNoNetwork) {
    const fs::path file = test::Scratch() / "tone.m4r";
    test::WriteFile(file, "tone");
    // unshare -n needs root or user namespaces; without them the test is skipped, not failed.
    if (Capture("unshare -n true 2>/dev/null").status != 0)
        GTEST_SKIP() << "unshare -n is not allowed here (it needs root or user namespaces)";
    const test::Captured run =
        Capture("unshare -n " + Quoted(CHIMEWRIGHT) + " send " + Quoted(file.string()) + " 2>&1");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("no network: this computer has no route to a local network"),
              std::string::npos)
        << run.out;
}

TEST(SendCommand, PushesThroughAdb) {
    const fs::path file = test::Scratch() / "alarm.ogg";
    test::WriteFile(file, "alarm bytes");
    {
        // One attached device, serial R58M123, in the "device" state; the block ends this fake
        // before the empty one is made.
        test::FakeAdbServer fake(test::FakeScenario{{{"R58M123", "device"}}});
        ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(fake.Port()).c_str(), 1);
        const Started run =
            Start({"send", file.string(), "--adb", "--as", "alarm", "--set-default"}, "adb");
        EXPECT_EQ(ExitStatus(run.pid), 0) << ReadFile(run.err);
        const std::string printed = ReadFile(run.out);
        EXPECT_NE(printed.find("It is on the phone R58M123 as /sdcard/Alarms/alarm.ogg."),
                  std::string::npos)
            << printed;
        EXPECT_NE(printed.find("It is now the phone's default alarm sound."), std::string::npos)
            << printed;
        // at() throws when nothing was pushed to that path, which fails the test.
        EXPECT_EQ(fake.Files().at("/sdcard/Alarms/alarm.ogg"), "alarm bytes");
    }
    test::FakeAdbServer empty(test::FakeScenario{});
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(empty.Port()).c_str(), 1);
    const Started run = Start({"send", file.string(), "--adb"}, "adb-none");
    // A scenario with no devices: the push fails with status 1 and says so on standard error.
    EXPECT_EQ(ExitStatus(run.pid), 1);
    EXPECT_NE(ReadFile(run.err).find("chimewright send: no Android phone is attached"),
              std::string::npos)
        << ReadFile(run.err);
}

}  // namespace
}  // namespace chime::send
