/*
 * Builds and caches test audio files by running ffmpeg or mpcenc through the shell, and gives
 * tests helpers to inspect the engine: draining a decoding stream, predicting 16-bit conversions,
 * reading processes from /proc and following another thread's file offset. Made and MadeMusepack
 * both go through Once, which writes to a per-process temporary name and renames it into the cache
 * folder, so a fixture is built only when its name is absent. TestDeviceEngine holds the
 * CHIMEWRIGHT_AUDIO variable and the engine's initialisation for its lifetime, and FileReading
 * keeps a duplicated descriptor whose offset it reports.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace chime::test {
namespace fs = std::filesystem;

namespace {

// The folder is created on every call, so any helper may be the first one a test runs.
fs::path Folder() {
    fs::path folder(CHIME_FIXTURE_CACHE);
    fs::create_directories(folder);
    return folder;
}

// Makes target once: the maker writes a temporary file that is renamed into place, so test
// processes running side by side never see a half-written file.
std::string Once(const std::string& name, const std::string& makeCommandWithOut) {
    const fs::path target = Folder() / name;
    if (fs::exists(target)) return target.string();
    // The temporary name ends with name, so it keeps the extension ffmpeg takes its output format
    // from when no -f is given; the pid keeps parallel processes from writing one temporary file.
    const fs::path temp = Folder() / ("tmp-" + std::to_string(::getpid()) + "-" + name);
    std::string command = makeCommandWithOut;
    // Every OUT becomes the quoted temporary path; in MadeMusepack OUT.mpc becomes
    // '/cache/tmp-123-x.mpc'.mpc, which the shell joins into one word.
    for (size_t at; (at = command.find("OUT")) != std::string::npos;) {
        command.replace(at, 3, "'" + temp.string() + "'");
    }
    if (!Run(command)) throw std::runtime_error("could not make fixture: " + command);
    // If another process renamed its own copy first, this rename replaces that one.
    fs::rename(temp, target);
    return target.string();
}

}  // namespace

bool Run(const std::string& command) {
    // std::system gives 0 only when the shell ran and the command exited 0, so a missing tool
    // fails like a failed run.
    return std::system(command.c_str()) == 0;
}

std::string Made(const std::string& name, const std::string& ffmpegArgs) {
    // -nostdin keeps ffmpeg off the terminal's input; -y lets it write over a temporary file left
    // by an earlier run.
    return Once(name, "ffmpeg -nostdin -v error -y " + ffmpegArgs + " OUT");
}

std::string MadeMusepack(const std::string& name, double seconds) {
    // The WAV is named by its duration, so Musepack fixtures of the same length share one source
    // file.
    const std::string wav = Made("mpc-source-" + std::to_string(seconds) + ".wav",
                                 "-f lavfi -i \"" + std::string(kToneGraph) +
                                     ":s=44100:d=" + std::to_string(seconds) + "\"");
    // mpcenc asks before overwriting and then spins on a closed input: always --overwrite.
    return Once(name, "mpcenc --silent --overwrite '" + wav +
                          "' OUT.mpc >/dev/null 2>&1 && mv OUT.mpc OUT");
}

std::string Shared(const std::string& name) {
    const fs::path path = fs::path(CHIME_SHARED_FIXTURES) / name;
    // An empty path tells callers the folder or the file is absent.
    return fs::exists(path) ? path.string() : std::string();
}

std::string Scratch(const std::string& name) {
    return (Folder() / name).string();
}

std::vector<uint8_t> PullAll(HSTREAM stream, DWORD block) {
    std::vector<uint8_t> all;
    std::vector<uint8_t> buffer(block);
    while (true) {
        const DWORD got = BASS_ChannelGetData(stream, buffer.data(), block);
        // BASS_ChannelGetData returns 0xFFFFFFFF (-1 as a DWORD) on failure, which includes the
        // stream's end; an empty read also ends the pull.
        if (got == 0xFFFFFFFF || got == 0) break;
        // Only the got bytes are kept, so a short last block adds no stale data.
        all.insert(all.end(), buffer.begin(), buffer.begin() + got);
    }
    return all;
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator's order is unspecified; sorting makes lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {

// The contents of a small file of /proc; "" when it cannot be read (its process has gone).
std::string ProcText(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    // A read may return less than the whole file, so it loops until 0 (end) or -1 (error).
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

std::optional<ProcessInfo> ReadProcess(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    const std::string stat = ProcText(folder + "/stat");
    // The name in parentheses may contain ')' or spaces, so fields are taken after the last ')':
    // in "42 (a) b) S 7", state is at close+2 and the parent pid starts at close+4.
    const size_t close = stat.rfind(')');
    // An empty read (process gone) or a line too short for both fields gives nothing instead of
    // reading past the end.
    if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.state = stat[close + 2];
    info.parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    info.arguments = ProcText(folder + "/cmdline");
    return info;
}

}  // namespace

std::optional<ProcessInfo> Process(pid_t pid) {
    std::optional<ProcessInfo> info = ReadProcess(pid);
    // Zombies still appear in /proc but count as ended here.
    if (info && info->state == 'Z') return std::nullopt;
    return info;
}

std::vector<ProcessInfo> Processes() {
    std::vector<ProcessInfo> all;
    std::error_code ec;
    // The error_code overload keeps a failure to open /proc from throwing. Zombies are included
    // here, unlike in Process.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit names are processes; entries such as self are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto info = ReadProcess(static_cast<pid_t>(std::atol(name.c_str())))) {
            all.push_back(std::move(*info));
        }
    }
    return all;
}

bool HasEnded(pid_t pid) {
    return !Process(pid).has_value();
}

int16_t Expected16(float sample) {
    if (!std::isfinite(sample)) return 0;
    const double scaled = static_cast<double>(sample) * 32768.0;
    // 1.0 scales to 32768.0 and gives 32767; -1.0 gives -32768.
    if (scaled >= 32767.0) return 32767;
    if (scaled <= -32768.0) return -32768;
    double whole = std::floor(scaled);
    const double rest = scaled - whole;
    // Ties go to even: 2.5 stays 2, 3.5 becomes 4, and -2.5 (floor -3, rest 0.5, odd) becomes -2.
    if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2.0) != 0)) whole += 1;
    return static_cast<int16_t>(whole);
}

int MaxDifference16(const uint8_t* a, const uint8_t* b, size_t bytes) {
    const auto* x = reinterpret_cast<const int16_t*>(a);
    const auto* y = reinterpret_cast<const int16_t*>(b);
    int worst = 0;
    for (size_t i = 0; i < bytes / 2; ++i)
        worst = std::max(worst, std::abs(x[i] - y[i]));
    return worst;
}

TestDeviceEngine::TestDeviceEngine() {
    const char* was = std::getenv("CHIMEWRIGHT_AUDIO");
    hadChoice_ = was != nullptr;
    if (hadChoice_) chosen_ = was;
    ::setenv("CHIMEWRIGHT_AUDIO", "manual", 1);
    // A failed init is recorded, not thrown; Started reports it.
    started_ = BASS_Init(-1, 44100, 0, nullptr, nullptr) != FALSE;
}

TestDeviceEngine::~TestDeviceEngine() {
    if (started_) BASS_Free();
    if (hadChoice_) {
        ::setenv("CHIMEWRIGHT_AUDIO", chosen_.c_str(), 1);
    } else {
        ::unsetenv("CHIMEWRIGHT_AUDIO");
    }
}

bool Advance(DWORD milliseconds, DWORD period, DWORD flags) {
    return BASS_TestDeviceAdvance(milliseconds, period, flags) != FALSE;
}

FileReading::~FileReading() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileReading::WaitFor(const std::function<bool(const std::string&)>& matches, int64_t from,
                          int64_t to, int open, std::chrono::seconds hangGuard) {
    const auto guard = std::chrono::steady_clock::now() + hangGuard;
    while (std::chrono::steady_clock::now() < guard) {
        std::vector<int> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
            const fs::path target = fs::read_symlink(entry.path(), ec);
            if (!ec && matches(target.string())) {
                found.push_back(std::atoi(entry.path().filename().c_str()));
            }
        }
        for (const int fd : found) {
            if (static_cast<int>(found.size()) < open) break;
            // The duplicate shares the open file's offset with the original, so its lseek follows
            // the reader and keeps working after the reader closes.
            const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (copy < 0) continue;
            // The descriptor may have been closed and its number given to another file since
            // it was listed.
            const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(copy), ec);
            const off_t at = ::lseek(copy, 0, SEEK_CUR);
            // A position outside [from, to) closes the copy and the search goes on; from 0, to
            // 4096 takes a reader still in its first 4 KiB.
            if (!ec && matches(target.string()) && at >= from && at < to) {
                fd_ = copy;
                return true;
            }
            ::close(copy);
        }
        std::this_thread::yield();
    }
    return false;
}

int64_t FileReading::Position() const {
    // lseek by 0 from SEEK_CUR reads the shared offset without moving it.
    return fd_ >= 0 ? static_cast<int64_t>(::lseek(fd_, 0, SEEK_CUR)) : -1;
}

}  // namespace chime::test
