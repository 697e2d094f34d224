#include "encoder_process.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "encoder.h"

extern char** environ;

namespace chime {
namespace {

bool IsExecutable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string Search(const std::string& name, const std::string& programFolder) {
    if (name.find('/') != std::string::npos) return IsExecutable(name) ? name : std::string();
    if (!programFolder.empty() && IsExecutable(programFolder + "/" + name)) {
        return programFolder + "/" + name;
    }
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (IsExecutable(candidate)) return candidate;
        start = end + 1;
    }
    return {};
}

struct SpawnRequest {
    const char* program = nullptr;
    char* const* argv = nullptr;
    int inputFd = -1;
    int errorFd = -1;
    bool done = false;
    pid_t pid = -1;
    int error = 0;
};

// In the child between fork and exec: only async-signal-safe calls. Never returns.
[[noreturn]] void BecomeProgram(const SpawnRequest& r, pid_t parent, int reportFd) {
    int error = 0;
    // The death signal follows the thread that forked, which lives as long as this program.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) error = errno;
    // This program may have died before the signal was set up: then nobody would send it.
    if (error == 0 && ::getppid() != parent) error = ESRCH;
    // Copies above the standard descriptors first, so that no dup2 below overwrites a source.
    const int input = error == 0 ? ::fcntl(r.inputFd, F_DUPFD_CLOEXEC, 3) : -1;
    const int errors = error == 0 ? ::fcntl(r.errorFd, F_DUPFD_CLOEXEC, 3) : -1;
    const int nothing = error == 0 ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    if (error == 0 && (input < 0 || errors < 0 || nothing < 0)) error = errno;
    if (error == 0 && (::dup2(input, 0) < 0 || ::dup2(nothing, 1) < 0 || ::dup2(errors, 2) < 0)) {
        error = errno;
    }
    if (error == 0) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(r.program, r.argv, environ);
        error = errno;
    }
    [[maybe_unused]] const ssize_t n = ::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

void Spawn(SpawnRequest& r) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        r.error = errno;
        return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) BecomeProgram(r, parent, report[1]);
    ::close(report[1]);
    if (pid < 0) {
        r.error = errno;
        ::close(report[0]);
        return;
    }
    // The report pipe closes unread on a successful exec; otherwise it carries the errno.
    int error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.error = error;
        return;
    }
    r.pid = pid;
}

// Every program is forked by one thread that is never ended: the death signal set in the child
// is sent when the forking thread ends, not only when the process does.
class Spawner {
  public:
    Spawner() {
        std::thread([this] { Run(); }).detach();
    }
    void Submit(SpawnRequest& r) {
        std::unique_lock lock(mutex_);
        queue_.push_back(&r);
        wake_.notify_all();
        wake_.wait(lock, [&r] { return r.done; });
    }

  private:
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            SpawnRequest* r = queue_.front();
            queue_.pop_front();
            lock.unlock();
            Spawn(*r);
            lock.lock();
            r->done = true;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<SpawnRequest*> queue_;
};

Spawner& TheSpawner() {
    // Never destroyed: its thread runs until the program ends.
    static Spawner* spawner = new Spawner;
    return *spawner;
}

// "" when it cannot be read. By read(2), not a stream: a process that ends while its /proc file
// is read fails the read with ESRCH, which a stream's buffer throws out of an iterator.
std::string ReadSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            text.clear();
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Adds one process's counters; false when it is gone. state receives its state letter.
bool AddProcess(pid_t pid, ProcessWork& work, char& state) {
    const std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold anything; the fields follow its last parenthesis.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    state = '?';
    uint64_t ticks = 0;
    for (int i = 3; i <= 17 && (fields >> field); ++i) {
        if (i == 3) state = field.empty() ? '?' : field[0];
        if (i >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);
    }
    work.cpuTicks += ticks;
    std::istringstream io(ReadSmallFile("/proc/" + std::to_string(pid) + "/io"));
    std::string line;
    while (std::getline(io, line)) {
        if (line.starts_with("rchar:") || line.starts_with("wchar:")) {
            work.ioBytes += std::strtoull(line.c_str() + 6, nullptr, 10);
        }
    }
    return true;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    // The children of every thread of it; a plain program has one thread.
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream list(ReadSmallFile(task.path().string() + "/children"));
        for (pid_t child; list >> child;)
            children.push_back(child);
    }
    return children;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\\') {
            size_t n = 1;
            while (i + n < line.size() && line[i + n] == '\\')
                ++n;
            const bool beforeQuote = i + n < line.size() && line[i + n] == '"';
            word.append(beforeQuote ? n / 2 : n, '\\');
            // An odd run escapes the quote; after an even one the quote groups, next round.
            if (beforeQuote && n % 2 == 1) word.push_back(line[i + n++]);
            i += n - 1;
        } else if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
            word.push_back(line[++i]);
        } else if (c == '"') {
            quoted = !quoted;
        } else {
            word.push_back(c);
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

std::string FindProgram(const std::string& name, const std::string& programFolder) {
    if (name.empty()) return {};
    std::string found = Search(name, programFolder);
    if (found.empty() && name.size() > 4 &&
        ::strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0) {
        found = Search(name.substr(0, name.size() - 4), programFolder);
    }
    return found;
}

std::string OwnFolder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string();
}

pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& words, int inputFd,
                   int errorFd, int& error) {
    std::vector<char*> argv;
    std::vector<std::string> copies = words;
    for (auto& w : copies)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    SpawnRequest r{program.c_str(), argv.data(), inputFd, errorFd};
    TheSpawner().Submit(r);
    error = r.error;
    return r.pid;
}

ProcessWork ReadProcessWork(pid_t pid) {
    ProcessWork work;
    char state = '?';
    if (!AddProcess(pid, work, state) || state == 'Z' || state == 'X') {
        work.ended = true;
        return work;
    }
    work.stopped = state == 'T' || state == 't';
    work.runnable = state == 'R';
    // Its descendants, a bounded number of them: a wrapper script's encoder does the work.
    std::vector<pid_t> pending = ChildrenOf(pid);
    for (size_t seen = 0; !pending.empty() && seen < 64; ++seen) {
        const pid_t child = pending.back();
        pending.pop_back();
        char childState = '?';
        if (!AddProcess(child, work, childState)) continue;
        work.runnable = work.runnable || childState == 'R';
        for (const pid_t grandchild : ChildrenOf(child))
            pending.push_back(grandchild);
    }
    return work;
}

}  // namespace chime
