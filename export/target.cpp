#include "target.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

namespace chime {
namespace fs = std::filesystem;

namespace {

// The folder a path lies in, "." for a bare name.
fs::path FolderOf(const fs::path& path) {
    const fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Follows a chain of symbolic links to what the last one names, whether that exists or not.
fs::path FollowLinks(fs::path path) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::error_code ec;
        const fs::path to = fs::read_symlink(path, ec);
        if (ec) break;
        path = to.is_absolute() ? to : FolderOf(path) / to;
    }
    return path;
}

bool SamePath(const std::string& a, const std::string& b) {
    std::error_code ea, eb;
    const fs::path ca = fs::weakly_canonical(fs::absolute(a, ea), ea);
    const fs::path cb = fs::weakly_canonical(fs::absolute(b, eb), eb);
    return !ea && !eb && ca == cb;
}

bool ProcessExists(pid_t pid) {
    // EPERM: it exists and belongs to another user.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::string KindOfSpecialFile(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "a socket";
    return "";
}

std::string InputProblem(const std::string& input) {
    struct stat st {};
    if (::stat(input.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return "";
    return "it is not a regular file (it is " + KindOfSpecialFile(st.st_mode) + ")";
}

bool PlanOutput(const std::string& input, const std::string& output, OutputPlan& plan,
                std::string& error) {
    plan = {};
    const std::string quoted = "\"" + output + "\"";
    if (output.empty()) {
        error = "No output file was given.";
        return false;
    }
    struct stat st {};
    if (output.back() == '/') {
        // A folder's name: whether it is there says what is wrong.
        if (::stat(output.c_str(), &st) != 0) {
            error = "Cannot save the ringtone as " + quoted + ": the folder does not exist.";
        } else {
            error = "Cannot save the ringtone as " + quoted + ": that is a folder.";
        }
        return false;
    }
    fs::path file = output;
    if (::stat(output.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            error = "Cannot save the ringtone as " + quoted + ": that is " +
                    KindOfSpecialFile(st.st_mode) + ", not a regular file, and is left alone.";
            return false;
        }
        struct stat song {};
        if ((::stat(input.c_str(), &song) == 0 && song.st_dev == st.st_dev &&
             song.st_ino == st.st_ino) ||
            SamePath(input, output)) {
            plan.sameAsInput = true;
            error = "Cannot save the ringtone as " + quoted +
                    ": that is the song itself, which would be lost. Choose another name.";
            return false;
        }
        // Marked read-only by its owner: kept, as the mark asks (whoever could replace it).
        if ((st.st_mode & 0222) == 0) {
            error = "Cannot save the ringtone as " + quoted +
                    ": that file is read-only, and is left alone.";
            return false;
        }
        std::error_code ec;
        // Through a link: the file it points to is replaced and the link stays.
        const fs::path real = fs::canonical(output, ec);
        if (!ec) file = real;
        plan.exists = true;
        plan.mode = st.st_mode & 07777;
    } else {
        file = FollowLinks(output);  // a link to a file yet to be made makes that file
    }
    const fs::path folder = FolderOf(file);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) {
        error = "Cannot save the ringtone as " + quoted + ": the folder \"" + folder.string() +
                "\" does not exist.";
        return false;
    }
    if (!S_ISDIR(dir.st_mode)) {
        error = "Cannot save the ringtone as " + quoted + ": \"" + folder.string() +
                "\" is not a folder.";
        return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        error =
            "Cannot write to the folder \"" + folder.string() + "\": " + std::strerror(errno) + ".";
        return false;
    }
    plan.file = file.string();
    return true;
}

std::string TemporaryPrefix() {
    return ".chimewright-" + std::to_string(::getpid()) + "-";
}

FileLock::FileLock(int fd) : fd_(fd) {
    if (fd_ < 0) return;
    int r;
    while ((r = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0) Release();
}

FileLock FileLock::Open(const std::string& path) {
    return FileLock(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

FileLock::~FileLock() {
    Release();
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void FileLock::Release() {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
    fd_ = -1;
}

namespace {

// The process id in a temporary's name (".chimewright-<pid>-XXXXXX.m4r", or that followed by
// ".part-XXXXXX"), or 0 when the name is not one of ours.
long TemporaryOwner(const std::string& name) {
    static const std::string kStart = ".chimewright-";
    if (name.rfind(kStart, 0) != 0) return 0;
    const size_t digits = kStart.size();
    const size_t dash = name.find('-', digits);
    if (dash == std::string::npos || dash == digits ||
        name.find_first_not_of("0123456789", digits) != dash) {
        return 0;
    }
    const size_t dot = name.find(".m4r", dash);
    if (dot == std::string::npos ||
        (dot + 4 != name.size() && name.compare(dot + 4, 6, ".part-") != 0)) {
        return 0;
    }
    return std::strtol(name.c_str() + digits, nullptr, 10);
}

}  // namespace

void RemoveOrphanedTemporaries(const std::string& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const long pid = TemporaryOwner(entry.path().filename().string());
        if (pid <= 0) continue;
        // Only a regular file can be an export's; a lock on it can be had only while no one
        // else holds one.
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        if (fd < 0) continue;
        FileLock lock(fd);
        if (!lock.Held() || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const bool ownerGone = !ProcessExists(static_cast<pid_t>(pid));
        const bool untouched = std::time(nullptr) - st.st_mtime >= kUnlockedTemporaryGraceSeconds;
        if (!ownerGone && !untouched) continue;
        // Removed while the lock is held, so that no export can take it up meanwhile.
        std::error_code removeError;
        fs::remove(entry.path(), removeError);
    }
}

}  // namespace chime
