/*
 * Runs an outside program to its end and collects what it writes, with a stop switch that another
 * thread can throw to cut the run short. StopSwitch is a pipe: Throw writes a byte into it, Thrown
 * polls it without waiting, and RunProgram watches its read end. RunProgram spawns the child with
 * its input from /dev/null and its output and errors going into pipes. It then polls those pipes,
 * the switch and a pidfd for the child's end, until both pipes are closed, the deadline passes or
 * the switch is thrown. In those last two cases it ends the child with EndProgram.
 */
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Passed to posix_spawnp so that the child inherits this process's environment.
extern char** environ;

namespace chime::send {
namespace {

// Skips ends still at -1, so a pipe that was never made is not closed.
void CloseBoth(int ends[2]) {
    for (int i = 0; i < 2; ++i)
        if (ends[i] >= 0) ::close(ends[i]);
}

// Ends the program: asked first, then told.
void EndProgram(pid_t pid) {
    ::kill(pid, SIGTERM);
    // SIGTERM gets 50 checks 10 ms apart, about half a second, before SIGKILL is sent; the last
    // waitpid reaps the child either way.
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        ::usleep(10 * 1000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

StopSwitch::StopSwitch() {
    int ends[2];
    // The pipe is non-blocking so that Throw never waits on a full pipe, and close-on-exec keeps
    // spawned programs from inheriting it.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        readEnd_ = ends[0];
        writeEnd_ = ends[1];
    }
}

StopSwitch::~StopSwitch() {
    if (readEnd_ >= 0) ::close(readEnd_);
    if (writeEnd_ >= 0) ::close(writeEnd_);
}

void StopSwitch::Throw() const {
    const char byte = 1;
    const ssize_t n = ::write(writeEnd_, &byte, 1);  // a full pipe is thrown already
    (void)n;
}

// The timeout of zero only asks whether a byte is waiting, without reading it, so once thrown the
// switch stays thrown.
bool StopSwitch::Thrown() const {
    pollfd watch{readEnd_, POLLIN, 0};
    return ::poll(&watch, 1, 0) > 0;
}

// An empty PATH entry means the current folder, and a fixed list is used when PATH is unset;
// returns the first executable candidate, or empty when there is none.
std::string FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        // Past the last colon, find gives npos, which min turns into the end; start = end + 1 then
        // exceeds the size and ends the loop.
        const size_t end = std::min(folders.find(':', start), folders.size());
        std::string folder = folders.substr(start, end - start);
        if (folder.empty()) folder = ".";
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

Expected<ProgramRun> RunProgram(const std::vector<std::string>& argv, const StopSwitch& stop,
                                std::chrono::milliseconds limit) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        CloseBoth(out);
        return Failure{std::string("cannot start ") + argv[0] + ": " + std::strerror(errno)};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's input is /dev/null, so any read it makes ends at once.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int started = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (started != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return Failure{"cannot start " + argv[0] + ": " + std::strerror(started)};
    }

    ProgramRun run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The program's end is watched as well as its output: a server that it leaves behind (adb
    // starts one) may hold the output open for much longer.
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd watch[4] = {
        {out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {stop.Fd(), POLLIN, 0}, {ended, POLLIN, 0}};
    std::string* into[2] = {&run.out, &run.err};
    int open = 2;
    bool gone = false;
    std::string why;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // limit is reported in whole seconds, rounded down.
            why = argv[0] + " did not finish within " + std::to_string(limit.count() / 1000) + " s";
            break;
        }
        // Once it has ended, what it wrote is in the pipes already: read it without waiting.
        const int ready = ::poll(watch, 4, gone ? 0 : static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            why = std::string("cannot follow ") + argv[0] + ": " + std::strerror(errno);
            break;
        }
        // A poll interrupted by a signal goes round again and works out the time left afresh.
        if (ready < 0) continue;
        // The switch is checked before any output is read, so a throw wins over output that is
        // waiting.
        if (watch[2].revents != 0) {
            why = "stopped";
            break;
        }
        if (watch[3].revents != 0) {
            gone = true;
            watch[3].fd = -1;  // poll skips it from now on
        }
        for (int i = 0; i < 2; ++i) {
            if (watch[i].fd < 0) continue;
            if (watch[i].revents == 0) {
                // A zero-timeout poll that finds nothing after the child has gone means this pipe
                // is drained.
                if (gone && ready == 0) {
                    ::close(watch[i].fd);  // drained; a server it left may hold it open
                    watch[i].fd = -1;
                    --open;
                }
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(watch[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(watch[i].fd);
                watch[i].fd = -1;
                --open;
            }
        }
    }
    if (ended >= 0) ::close(ended);
    for (int i = 0; i < 2; ++i)
        if (watch[i].fd >= 0) ::close(watch[i].fd);
    // On a timeout, a stop or a poll error the child may still be running, so it is ended and
    // reaped before the failure is returned; the output gathered so far is dropped.
    if (!why.empty()) {
        EndProgram(pid);
        return Failure{why};
    }
    int status = 0;
    // Retries when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that ended by a signal reports -1 in place of an exit code.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace chime::send
