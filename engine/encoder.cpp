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

#include "channel.h"
#include "encoder_process.h"
#include "sample_convert.h"

namespace chime {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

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

std::atomic<int> stallMilliseconds{15000};

void AppendWord(std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (c == '\\') {
            size_t n = 0;
            while (i + n < line.size() && line[i + n] == '\\')
                ++n;
            inWord = true;
            if (i + n < line.size() && line[i + n] == '"') {
                word.append(n / 2, '\\');
                if (n % 2 == 1) {
                    word.push_back('"');
                    i += n + 1;
                } else {
                    i += n;  // the quote groups, below
                }
            } else {
                word.append(n, '\\');
                i += n;
            }
        } else if (c == '"') {
            inWord = true;
            if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                word.push_back('"');
                i += 2;
            } else {
                quoted = !quoted;
                ++i;
            }
        } else if (IsBlank(c) && !quoted) {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
            ++i;
        } else {
            word.push_back(c);
            inWord = true;
            ++i;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

std::string FindProgram(const std::string& name, const std::string& programFolder) {
    if (name.empty()) return {};
    std::string found = Search(name, programFolder);
    if (found.empty() && name.size() > 4) {
        std::string ext = name.substr(name.size() - 4);
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (ext == ".exe") found = Search(name.substr(0, name.size() - 4), programFolder);
    }
    return found;
}

std::string OwnFolder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string();
}

std::unique_ptr<Encoder> Encoder::Start(const std::string& commandLine, std::string& error,
                                        bool& missing) {
    missing = false;
    // A program that dies must not take this one with it: writes then fail with EPIPE.
    static const bool ignorePipe = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignorePipe;

    std::vector<std::string> words = SplitCommandLine(commandLine);
    if (words.empty()) {
        error = "empty command line";
        return nullptr;
    }
    const std::string program = FindProgram(words[0], OwnFolder());
    if (program.empty()) {
        error = "program not found: " + words[0];
        missing = true;
        return nullptr;
    }
    int input[2];
    int errors[2];
    if (::pipe2(input, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        ::close(input[0]);
        ::close(input[1]);
        return nullptr;
    }
    int spawnError = 0;
    const pid_t pid = SpawnProgram(program, words, input[0], errors[1], spawnError);
    ::close(input[0]);
    ::close(errors[1]);
    if (pid < 0) {
        error = std::string("cannot start ") + program + ": " + std::strerror(spawnError);
        ::close(input[1]);
        ::close(errors[0]);
        return nullptr;
    }
    std::unique_ptr<Encoder> e(new Encoder());
    e->pid_ = pid;
    e->input_ = input[1];
    ::fcntl(e->input_, F_SETFL, ::fcntl(e->input_, F_GETFL) | O_NONBLOCK);
    e->deactivated_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    e->active_.store(true, std::memory_order_release);
    Encoder* self = e.get();
    const int errorFd = errors[0];
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
    e->wake_ = wake[1];
    const int wakeFd = wake[0];
    // Keeps the last words the program writes. A process the program leaves behind may hold
    // the pipe open for ever, so once the program has been reaped, Reap wakes this up and
    // it takes what is there and ends.
    e->errorReader_ = std::thread([self, errorFd, wakeFd] {
        char buffer[1024];
        auto keep = [self, &buffer](ssize_t n) {
            std::lock_guard lock(self->mutex_);
            self->errorTail_.append(buffer, static_cast<size_t>(n));
            if (self->errorTail_.size() > 4096) {
                self->errorTail_.erase(0, self->errorTail_.size() - 4096);
            }
        };
        while (true) {
            pollfd fds[2] = {{errorFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(fds, wakeFd >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) {
                const ssize_t n = ::read(errorFd, buffer, sizeof buffer);
                if (n > 0) {
                    keep(n);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                break;  // every writer has gone
            }
            if (fds[1].revents != 0) {
                ::fcntl(errorFd, F_SETFL, ::fcntl(errorFd, F_GETFL) | O_NONBLOCK);
                ssize_t n;
                while ((n = ::read(errorFd, buffer, sizeof buffer)) > 0)
                    keep(n);
                break;
            }
        }
        ::close(errorFd);
        if (wakeFd >= 0) ::close(wakeFd);
    });
    e->watcher_ = std::thread([self] { self->Watch(); });
    return e;
}

void Encoder::SetStallMilliseconds(int ms) {
    stallMilliseconds.store(ms, std::memory_order_relaxed);
}
int Encoder::StallMilliseconds() {
    return stallMilliseconds.load(std::memory_order_relaxed);
}

Encoder::~Encoder() {
    Stop();
    {
        std::lock_guard lock(watchMutex_);
        watchEnd_ = true;
    }
    watchWake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    if (errorReader_.joinable()) errorReader_.join();
    if (wake_ >= 0) ::close(wake_);
    if (deactivated_ >= 0) ::close(deactivated_);
}

void Encoder::Deactivate() {
    active_.store(false, std::memory_order_release);
    if (deactivated_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(deactivated_, &one, sizeof one);
    }
}

void Encoder::Signal(int signalNumber) {
    std::lock_guard lock(pidMutex_);
    if (!reaped_) ::kill(pid_, signalNumber);
}

void Encoder::Watch() {
    using Clock = std::chrono::steady_clock;
    ProcessWork last;
    uint64_t lastTaken = 0;
    auto lastProgress = Clock::now();
    auto askedAt = Clock::now();
    bool asked = false;
    bool killed = false;
    std::unique_lock lock(watchMutex_);
    while (!watchEnd_) {
        watchWake_.wait_for(lock, std::chrono::milliseconds(100));
        if (watchEnd_) break;
        ProcessWork work;
        {
            std::lock_guard pid(pidMutex_);
            if (reaped_) break;
            work = ReadProcessWork(pid_);
        }
        if (work.ended) break;  // to be reaped; nothing left to judge
        const auto now = Clock::now();
        if (asked) {
            // A stuck program had its grace time to clean up.
            if (!killed && now - askedAt >= std::chrono::milliseconds(kAbortGraceMilliseconds)) {
                Signal(SIGKILL);
                killed = true;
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
        {
            std::lock_guard result(mutex_);
            if (failure_.empty()) failure_ = why;
            stuck_ = true;
            writeFailed_ = writeFailed_ || !inputClosed_.load(std::memory_order_acquire);
        }
        Deactivate();
        // Asked first, so that it can remove what it began; a stopped program is woken for it.
        Signal(SIGTERM);
        Signal(SIGCONT);
        asked = true;
        askedAt = now;
    }
}

void Encoder::Fail(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = why;
    writeFailed_ = true;
}

bool Encoder::Write(const uint8_t* data, size_t bytes) {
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
            // Deactivated from another thread (a stop, an abort, or the watcher finding the
            // program stuck): give up at once.
            if (!Active()) return false;
            // As long as the program makes progress the wait goes on; the watcher judges it.
            writerWaiting_.store(true, std::memory_order_release);
            pollfd p[2] = {{input_, POLLOUT, 0}, {deactivated_, POLLIN, 0}};
            ::poll(p, deactivated_ >= 0 ? 2 : 1, 1000);
            writerWaiting_.store(false, std::memory_order_release);
            continue;
        }
        Fail(errno == EPIPE ? "the encoder ended before it took all data"
                            : std::string("cannot write to the encoder: ") + std::strerror(errno));
        Deactivate();
        return false;
    }
    return true;
}

bool Encoder::WriteHeader(int rate, int channels, bool isFloat, int64_t dataBytes) {
    const uint32_t sampleBytes = isFloat ? 4 : 2;
    // A writer into a pipe that cannot know the length leaves the sizes open (all bits set),
    // which readers take as "to the end of the stream".
    const bool open = dataBytes < 0 || dataBytes > int64_t{0xFFFFFFFF} - 36;
    std::string h = "RIFF";
    AppendWord(h, open ? 0xFFFFFFFF : static_cast<uint32_t>(dataBytes + 36), 4);
    h += "WAVEfmt ";
    AppendWord(h, 16, 4);
    AppendWord(h, isFloat ? 3 : 1, 2);  // IEEE float or PCM
    AppendWord(h, static_cast<uint32_t>(channels), 2);
    AppendWord(h, static_cast<uint32_t>(rate), 4);
    AppendWord(h, static_cast<uint32_t>(rate * channels) * sampleBytes, 4);
    AppendWord(h, static_cast<uint32_t>(channels) * sampleBytes, 2);
    AppendWord(h, sampleBytes * 8, 2);
    h += "data";
    AppendWord(h, open ? 0xFFFFFFFF : static_cast<uint32_t>(dataBytes), 4);
    return Write(reinterpret_cast<const uint8_t*>(h.data()), h.size());
}

void Encoder::CloseInput() {
    // A Write that waits on a full pipe sees this at once and lets go of the input.
    Deactivate();
    std::lock_guard writing(inputMutex_);
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
        inputClosed_.store(true, std::memory_order_release);
    }
}

bool Encoder::Reap(int ms) {
    {
        std::lock_guard lock(mutex_);
        if (waited_) return true;
    }
    int status = 0;
    bool reaped = false;  // false when it was waited for elsewhere: its status is not ours
    for (int waited = 0;; waited += 5) {
        pid_t r;
        int waitError = 0;
        {
            // Once reaped, the pid may be given to another process: nothing signals it after.
            std::lock_guard pid(pidMutex_);
            r = ::waitpid(pid_, &status, WNOHANG);
            if (r < 0) waitError = errno;
            if (r == pid_ || (r < 0 && waitError != EINTR)) reaped_ = true;
        }
        if (r == pid_) {
            reaped = true;
            break;
        }
        if (r < 0 && waitError != EINTR) break;
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The program has ended; what it left running may hold the error pipe open for ever, so
    // the reader takes what is there and ends.
    if (wake_ >= 0) {
        const char nudge = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &nudge, 1);
    }
    if (errorReader_.joinable()) errorReader_.join();
    std::lock_guard lock(mutex_);
    waited_ = true;
    exited_ = reaped && WIFEXITED(status);
    exitCode_ = exited_ ? WEXITSTATUS(status) : -1;
    return true;
}

bool Encoder::Finished(int ms) {
    // A look (ms 0) never waits behind a stop that is under way.
    std::unique_lock stopping(stopMutex_, std::defer_lock);
    if (ms == 0) {
        if (!stopping.try_lock()) return false;
    } else {
        stopping.lock();
    }
    return Reap(ms);
}

void Encoder::EndProgram(int politeMs, int graceMs, const char* why, bool asFailedWrite) {
    if (Reap(politeMs)) return;
    // Asked politely first, the program can remove what it had begun to write; a stopped one
    // is woken to do so.
    Signal(SIGTERM);
    Signal(SIGCONT);
    if (!Reap(graceMs)) {
        Signal(SIGKILL);
        Reap(INT_MAX);
    }
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = why;
    writeFailed_ = writeFailed_ || asFailedWrite;
}

void Encoder::Stop() {
    CloseInput();
    // One stop at a time; a later one finds the first one's result.
    std::lock_guard stopping(stopMutex_);
    EndProgram(kFinishMilliseconds, kAbortGraceMilliseconds,
               "the encoder did not finish and was stopped", true);
}

void Encoder::Abort(int graceMs) {
    CloseInput();
    std::lock_guard stopping(stopMutex_);
    {
        std::lock_guard lock(mutex_);
        if (waited_) return;
    }
    EndProgram(0, graceMs, "the encoder was stopped before the end of its data", false);
}

BASS_ENCODE_RESULT Encoder::Result() const {
    BASS_ENCODE_RESULT r{};
    std::lock_guard lock(mutex_);
    r.running = waited_ ? FALSE : TRUE;
    r.exited = exited_ ? TRUE : FALSE;
    r.exitcode = exitCode_;
    r.writefailed = writeFailed_ ? TRUE : FALSE;
    r.stuck = stuck_ ? TRUE : FALSE;
    // The program's own last words say most; our reason stands when it said nothing, and a
    // stuck program's last words are older than the reason it was stopped for.
    std::string text = stuck_ ? std::string() : errorTail_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.size() >= sizeof r.message) text = text.substr(text.size() - (sizeof r.message - 1));
    if (text.empty()) text = failure_;
    std::snprintf(r.message, sizeof r.message, "%s", text.c_str());
    return r;
}

namespace {

// The encoder's routine: the channel's block, as 16-bit samples when asked, to the program.
// Hands bytes to the program, no more than its limit.
void Hand(EncoderRecord& r, const uint8_t* data, size_t bytes) {
    if (r.left >= 0) {
        bytes = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bytes), r.left));
        r.left -= static_cast<int64_t>(bytes);
    }
    if (bytes > 0) r.encoder->Write(data, bytes);
}

void EncodeDsp(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    auto* r = static_cast<EncoderRecord*>(user);
    if (!r->toInt) {
        Hand(*r, static_cast<const uint8_t*>(buffer), length);
        return;
    }
    const float* in = static_cast<const float*>(buffer);
    const size_t n = length / sizeof(float);
    r->scratch.resize(n);
    FloatTo16(in, r->scratch.data(), static_cast<ptrdiff_t>(n));
    Hand(*r, reinterpret_cast<const uint8_t*>(r->scratch.data()), n * 2);
}

}  // namespace

void EndEncoder(EncoderRecord& r, const std::shared_ptr<Channel>& channel, EncoderEnd how) {
    // A pull waiting on the program's full pipe lets go of the channel's lock at once.
    r.encoder->Deactivate();
    if (channel) {
        std::lock_guard lock(channel->mutex());
        channel->RemoveDsp(r.dsp);
    }
    switch (how) {
        case EncoderEnd::Finish:
            r.encoder->CloseInput();
            break;
        case EncoderEnd::Stop:
            r.encoder->Stop();
            break;
        case EncoderEnd::Abort:
            r.encoder->Abort();
            break;
    }
}

int EncoderTable::Start(Channel& channel, const char* commandLine, DWORD flags, int64_t limit,
                        HENCODE handle, HDSP dsp) {
    std::string why;
    auto record = std::make_shared<EncoderRecord>();
    bool missing = false;
    record->encoder = Encoder::Start(commandLine, why, missing);
    if (!record->encoder) return missing ? BASS_ERROR_FILEOPEN : BASS_ERROR_CREATE;
    record->channel = channel.Handle();
    record->dsp = dsp;
    record->toInt = channel.IsFloat() && (flags & BASS_ENCODE_FP_16BIT);
    record->left = limit;
    if (!(flags & BASS_ENCODE_NOHEAD)) {
        record->encoder->WriteHeader(channel.Rate(), channel.Channels(),
                                     channel.IsFloat() && !record->toInt, limit);
    }
    bool released = false;
    {
        std::lock_guard lock(channel.mutex());
        released = channel.Released();
        // The lowest priority: the encoder takes the data after every other routine.
        if (!released) channel.AddDsp(dsp, EncodeDsp, record.get(), INT_MIN);
    }
    if (released) {
        // Freed meanwhile: the program is waited for without the channel's lock.
        record->encoder->Stop();
        return BASS_ERROR_HANDLE;
    }
    std::lock_guard lock(mutex_);
    records_.emplace(handle, std::move(record));
    return BASS_OK;
}

std::shared_ptr<EncoderRecord> EncoderTable::Find(HENCODE handle) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(handle);
    return it == records_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<EncoderRecord>> EncoderTable::Of(DWORD channel) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<EncoderRecord>> out;
    for (const auto& [h, r] : records_) {
        if (r->channel == channel) out.push_back(r);
    }
    return out;
}

std::vector<std::shared_ptr<EncoderRecord>> EncoderTable::For(DWORD handle) const {
    if (auto r = Find(handle)) return {std::move(r)};
    return Of(handle);
}

void EncoderTable::EndAll(const std::shared_ptr<Channel>& channel) {
    for (auto& r : Of(channel->Handle())) {
        EndEncoder(*r, channel, EncoderEnd::Stop);
        std::lock_guard lock(mutex_);
        std::erase_if(records_, [&r](const auto& kv) { return kv.second == r; });
    }
}

void EncoderTable::Clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace chime
