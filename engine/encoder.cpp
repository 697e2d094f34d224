#include "encoder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>

#include "encoder_process.h"
#include "engine.h"

namespace chime {
namespace {

void AppendWord(std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

Result<std::unique_ptr<EncoderProcess>> EncoderProcess::Start(
    const std::vector<std::string>& words) {
    // A program that dies must not take this one with it: writes then fail with EPIPE.
    [[maybe_unused]] static const auto ignorePipe = ::signal(SIGPIPE, SIG_IGN);

    if (words.empty()) return Error{BASS_ERROR_CREATE, "empty command line"};
    const std::string program = FindProgram(words[0], OwnFolder());
    if (program.empty()) return Error{BASS_ERROR_FILEOPEN, "program not found: " + words[0]};
    int input[2];
    int errors[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return Error{BASS_ERROR_CREATE, std::strerror(errno)};
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(input[0]);
        ::close(input[1]);
        return Error{BASS_ERROR_CREATE, std::strerror(error)};
    }
    int spawnError = 0;
    const pid_t pid = SpawnProgram(program, words, input[0], errors[1], spawnError);
    ::close(input[0]);
    ::close(errors[1]);
    if (pid < 0) {
        ::close(input[1]);
        ::close(errors[0]);
        return Error{BASS_ERROR_CREATE,
                     "cannot start " + program + ": " + std::strerror(spawnError)};
    }
    std::unique_ptr<EncoderProcess> e(new EncoderProcess());
    e->pid_ = pid;
    e->input_ = input[1];
    ::fcntl(e->input_, F_SETFL, ::fcntl(e->input_, F_GETFL) | O_NONBLOCK);
    e->deactivated_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    e->active_.store(true, std::memory_order_release);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
    e->wake_ = wake[1];
    EncoderProcess* self = e.get();
    e->monitor_ = std::thread(
        [self, errorFd = errors[0], wakeFd = wake[0]] { self->Monitor(errorFd, wakeFd); });
    return e;
}

void EncoderProcess::Monitor(int errorFd, int wakeFd) {
    using Clock = std::chrono::steady_clock;
    char buffer[1024];
    auto keep = [this, &buffer](ssize_t n) {
        std::lock_guard lock(mutex_);
        errorTail_.append(buffer, static_cast<size_t>(n));
        if (errorTail_.size() > 4096) errorTail_.erase(0, errorTail_.size() - 4096);
    };
    ProcessWork last;
    uint64_t lastTaken = 0;
    auto lastLook = Clock::now();
    auto lastProgress = lastLook;
    std::optional<Clock::time_point> askedAt;  // when the program was found stuck
    bool judging = true;                       // until the program has ended
    while (errorFd >= 0 || judging) {
        pollfd fds[2] = {{errorFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) {
            // Reaped: a process the program left behind may hold the error pipe open for ever,
            // so what is there is taken, and the watch ends.
            ::fcntl(errorFd, F_SETFL, ::fcntl(errorFd, F_GETFL) | O_NONBLOCK);
            for (ssize_t n; (n = ::read(errorFd, buffer, sizeof buffer)) > 0;)
                keep(n);
            break;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(errorFd, buffer, sizeof buffer);
            if (n > 0) keep(n);
            if (n == 0 || (n < 0 && errno != EINTR)) {
                ::close(errorFd);  // every writer has gone
                errorFd = -1;
            }
        }
        const auto now = Clock::now();
        if (!judging || now - lastLook < std::chrono::milliseconds(100)) continue;
        lastLook = now;
        ProcessWork work;
        {
            std::lock_guard pid(pidMutex_);
            work = reaped_ ? ProcessWork{.ended = true} : ReadProcessWork(pid_);
        }
        judging = !work.ended;  // an ended one is to be reaped: nothing is left to judge
        if (!judging) continue;
        if (askedAt) {
            // A stuck program had its grace time to clean up.
            if (now - *askedAt >= std::chrono::milliseconds(kAbortGraceMilliseconds)) {
                Signal(SIGKILL);
            }
            continue;
        }
        // Only a program that is waited for is judged: while no write waits on it, the data
        // it has not had is this side's to give.
        const bool waitedFor = writerWaiting_.load(std::memory_order_acquire) ||
                               inputClosed_.load(std::memory_order_acquire);
        const uint64_t taken = taken_.load(std::memory_order_relaxed);
        const bool progressed =
            taken != lastTaken || (!work.stopped && (work.runnable || !work.SameWork(last)));
        last = work;
        lastTaken = taken;
        if (!waitedFor || progressed) {
            lastProgress = now;
            continue;
        }
        const int stall = StallMilliseconds();
        if (now - lastProgress < std::chrono::milliseconds(stall)) continue;
        char why[96];
        std::snprintf(why, sizeof why, "the encoder made no progress for %g s", stall / 1000.0);
        Fail(why, !inputClosed_.load(std::memory_order_acquire), true);
        Deactivate();
        // Asked first, so that it can remove what it began; a stopped program is woken for it.
        Signal(SIGTERM);
        Signal(SIGCONT);
        askedAt = now;
    }
    if (errorFd >= 0) ::close(errorFd);
    if (wakeFd >= 0) ::close(wakeFd);
}

EncoderProcess::~EncoderProcess() {
    Stop();
    if (monitor_.joinable()) monitor_.join();
    if (wake_ >= 0) ::close(wake_);
    if (deactivated_ >= 0) ::close(deactivated_);
}

void EncoderProcess::Deactivate() {
    active_.store(false, std::memory_order_release);
    if (deactivated_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(deactivated_, &one, sizeof one);
    }
}

void EncoderProcess::Signal(int signalNumber) {
    std::lock_guard lock(pidMutex_);
    if (!reaped_) ::kill(pid_, signalNumber);
}

void EncoderProcess::Fail(const std::string& why, bool writeFailed, bool stuck) {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = why;
    writeFailed_ = writeFailed_ || writeFailed;
    stuck_ = stuck_ || stuck;
}

bool EncoderProcess::Write(const uint8_t* data, size_t bytes) {
    std::lock_guard writing(inputMutex_);
    if (!Active() || input_ < 0) return false;
    while (bytes > 0) {
        const ssize_t n = ::write(input_, data, bytes);
        if (n > 0) {
            data += n;
            bytes -= static_cast<size_t>(n);
            taken_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // Deactivated from another thread (a stop, an abort, or the monitor finding the
            // program stuck): give up at once.
            if (!Active()) return false;
            // As long as the program makes progress the wait goes on; the monitor judges it.
            writerWaiting_.store(true, std::memory_order_release);
            pollfd p[2] = {{input_, POLLOUT, 0}, {deactivated_, POLLIN, 0}};
            ::poll(p, deactivated_ >= 0 ? 2 : 1, 1000);
            writerWaiting_.store(false, std::memory_order_release);
            continue;
        }
        Fail(errno == EPIPE ? "the encoder ended before it took all data"
                            : std::string("cannot write to the encoder: ") + std::strerror(errno),
             true);
        Deactivate();
        return false;
    }
    return true;
}

bool EncoderProcess::WriteHeader(int rate, int channels, bool isFloat, int64_t dataBytes) {
    const uint32_t sampleBytes = isFloat ? 4 : 2;
    // A writer into a pipe that cannot know the length leaves the sizes open (all bits set),
    // which readers take as "to the end of the stream". A length past RIFF's 32 bits is stated
    // as RF64 does: the 32-bit sizes all bits set, the true ones in a 'ds64' chunk before 'fmt '.
    const bool open = dataBytes < 0;
    const bool large = !open && dataBytes > int64_t{0xFFFFFFFF} - 36;
    std::string h = large ? "RF64" : "RIFF";
    AppendWord(h, open || large ? 0xFFFFFFFF : static_cast<uint32_t>(dataBytes + 36), 4);
    h += "WAVE";
    if (large) {
        const uint64_t riffBytes = static_cast<uint64_t>(dataBytes) + 72;  // what follows "RF64"
        const uint64_t frames = static_cast<uint64_t>(dataBytes) / (channels * sampleBytes);
        h += "ds64";
        AppendWord(h, 28, 4);
        for (const uint64_t size : {riffBytes, static_cast<uint64_t>(dataBytes), frames}) {
            AppendWord(h, static_cast<uint32_t>(size), 4);
            AppendWord(h, static_cast<uint32_t>(size >> 32), 4);
        }
        AppendWord(h, 0, 4);  // no table of other chunks' sizes
    }
    h += "fmt ";
    AppendWord(h, 16, 4);
    AppendWord(h, isFloat ? 3 : 1, 2);  // IEEE float or PCM
    AppendWord(h, static_cast<uint32_t>(channels), 2);
    AppendWord(h, static_cast<uint32_t>(rate), 4);
    AppendWord(h, static_cast<uint32_t>(rate * channels) * sampleBytes, 4);
    AppendWord(h, static_cast<uint32_t>(channels) * sampleBytes, 2);
    AppendWord(h, sampleBytes * 8, 2);
    h += "data";
    AppendWord(h, open || large ? 0xFFFFFFFF : static_cast<uint32_t>(dataBytes), 4);
    return Write(reinterpret_cast<const uint8_t*>(h.data()), h.size());
}

void EncoderProcess::CloseInput() {
    // A Write that waits on a full pipe sees this at once and lets go of the input.
    Deactivate();
    std::lock_guard writing(inputMutex_);
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
        inputClosed_.store(true, std::memory_order_release);
    }
}

bool EncoderProcess::Reap(int ms) {
    {
        std::lock_guard lock(mutex_);
        if (waited_) return true;
    }
    int status = 0;
    bool reaped = false;  // false when it was waited for elsewhere: its status is not ours
    for (int waited = 0;; waited += 5) {
        {
            // Once reaped, the pid may be given to another process: nothing signals it after.
            std::lock_guard pid(pidMutex_);
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            reaped = r == pid_;
            if (reaped || (r < 0 && errno != EINTR)) {
                reaped_ = true;
                break;
            }
        }
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The program has ended; what it left running may hold the error pipe open for ever, so
    // the monitor takes what is there and ends.
    if (wake_ >= 0) {
        const char nudge = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &nudge, 1);
    }
    if (monitor_.joinable()) monitor_.join();
    std::lock_guard lock(mutex_);
    waited_ = true;
    exited_ = reaped && WIFEXITED(status);
    exitCode_ = exited_ ? WEXITSTATUS(status) : -1;
    return true;
}

bool EncoderProcess::Finished(int ms) {
    // A look (ms 0) never waits behind a stop that is under way.
    std::unique_lock stopping(stopMutex_, std::defer_lock);
    if (ms == 0) {
        if (!stopping.try_lock()) return false;
    } else {
        stopping.lock();
    }
    return Reap(ms);
}

void EncoderProcess::EndProgram(int politeMs, int graceMs, const char* why, bool asFailedWrite) {
    if (Reap(politeMs)) return;
    // Asked politely first, the program can remove what it had begun to write; a stopped one
    // is woken to do so.
    Signal(SIGTERM);
    Signal(SIGCONT);
    if (!Reap(graceMs)) {
        Signal(SIGKILL);
        Reap(INT_MAX);
    }
    Fail(why, asFailedWrite);
}

void EncoderProcess::Stop() {
    CloseInput();
    // One stop at a time; a later one finds the first one's result.
    std::lock_guard stopping(stopMutex_);
    EndProgram(kFinishMilliseconds, kAbortGraceMilliseconds,
               "the encoder did not finish and was stopped", true);
}

void EncoderProcess::Abort(int graceMs) {
    CloseInput();
    std::lock_guard stopping(stopMutex_);
    EndProgram(0, graceMs, "the encoder was stopped before the end of its data", false);
}

EncoderResult EncoderProcess::Outcome() {
    Finished(0);
    std::lock_guard lock(mutex_);
    EncoderResult r{!waited_, exited_, exitCode_, writeFailed_, stuck_, {}};
    // A stuck program's last words are older than the reason it was stopped for.
    r.message = stuck_ ? std::string() : errorTail_;
    while (!r.message.empty() && (r.message.back() == '\n' || r.message.back() == '\r'))
        r.message.pop_back();
    if (r.message.empty()) r.message = failure_;
    return r;
}

}  // namespace chime
