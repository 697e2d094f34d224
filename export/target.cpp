#include "target.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "engine.h"
#include "open_failure.h"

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

// Why a path is too long for the system, for a message: the whole, or one of its names.
std::string TooLong(const std::string& path) {
    if (path.size() >= PATH_MAX) {
        return "the path is too long (" + std::to_string(path.size()) +
               " characters; the system takes at most " + std::to_string(PATH_MAX - 1) + ")";
    }
    for (const fs::path& name : fs::path(path)) {
        if (name.native().size() > NAME_MAX) {
            return "the name \"" + name.native().substr(0, 40) + "...\" in it is too long (" +
                   std::to_string(name.native().size()) + " bytes; the system takes at most " +
                   std::to_string(NAME_MAX) + ")";
        }
    }
    return "the path is too long for the system";
}

// A path as a message shows it: one far longer than a line, by its two ends.
std::string Shown(const std::string& path) {
    std::string shown = "\"";
    if (path.size() <= 200) {
        shown += path;
    } else {
        shown.append(path, 0, 60).append("...").append(path, path.size() - 60, 60);
    }
    return shown += '"';
}

}  // namespace

std::string InputProblem(const std::string& input) {
    struct stat st {};
    const bool loop = ::stat(input.c_str(), &st) != 0 && errno == ELOOP;
    if (!loop && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || st.st_mode == 0)) return "";
    return OpenFailureReason(input, BASS_ERROR_FILEOPEN);
}

bool PlanOutput(const std::string& input, const std::string& output, OutputPlan& plan,
                std::string& error) {
    plan = {};
    const std::string quoted = Shown(output);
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
    } else if (errno == ELOOP) {
        // Written through, the loop would be replaced by a file: it is named instead.
        const std::string loop = LinkLoopOf(output);
        error = "Cannot save the ringtone as " + quoted +
                ": it is a symbolic link that leads round in a loop" +
                (loop.empty() ? std::string() : " (" + loop + ")") + ", and is left alone.";
        return false;
    } else if (errno == ENAMETOOLONG) {
        error = "Cannot save the ringtone as " + quoted + ": " + TooLong(output) + ".";
        return false;
    } else {
        file = FollowLinks(output);  // a link to a file yet to be made makes that file
    }
    const fs::path folder = FolderOf(file);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) {
        const std::string shownFolder = Shown(folder.string());
        if (errno == ENAMETOOLONG) {
            error = "Cannot save the ringtone as " + quoted + ": " + TooLong(file.string()) + ".";
        } else if (errno == EACCES) {
            error = "Cannot save the ringtone as " + quoted +
                    ": you have no permission to reach the folder " + shownFolder + ".";
        } else if (errno == ENOTDIR) {
            error = "Cannot save the ringtone as " + quoted + ": a part of the folder " +
                    shownFolder + " is not a folder.";
        } else {
            error = "Cannot save the ringtone as " + quoted + ": the folder " + shownFolder +
                    " does not exist.";
        }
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

void RemoveOrphanedTemporaries(const HeldFolder& folder) {
    if (!folder.Held()) return;
    static const std::string kEncoderFallback = ".faac-part-";
    for (const std::string& name : folder.NamesStarting(".")) {
        const long pid = TemporaryOwner(name);
        const bool fallback = name.rfind(kEncoderFallback, 0) == 0;
        if (pid <= 0 && !fallback) continue;
        // Only a regular file can be an export's; a lock on it can be had only while no one
        // else holds one.
        const int fd =
            ::openat(folder.Fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        if (fd < 0) continue;
        FileLock lock(fd);
        if (!lock.Held() || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const bool ownerGone = !fallback && !ProcessExists(static_cast<pid_t>(pid));
        const bool untouched = std::time(nullptr) - st.st_mtime >= kUnlockedTemporaryGraceSeconds;
        if (!ownerGone && !untouched) continue;
        // Removed while the lock is held, so that no export can take it up meanwhile.
        ::unlinkat(folder.Fd(), name.c_str(), 0);
    }
}

void RemoveOrphanedTemporaries(const std::string& folder) {
    RemoveOrphanedTemporaries(HeldFolder(folder));
}

HeldFolder::HeldFolder(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path_(path) {}

HeldFolder::~HeldFolder() {
    if (fd_ >= 0) ::close(fd_);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

bool HeldFolder::StillThere() const {
    struct stat mine {
    }, there{};
    return fd_ >= 0 && ::fstat(fd_, &mine) == 0 && ::stat(path_.c_str(), &there) == 0 &&
           mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

std::string HeldFolder::PathOf(const std::string& name) const {
    return "/proc/self/fd/" + std::to_string(fd_) + "/" + name;
}

std::vector<std::string> HeldFolder::NamesStarting(const std::string& start) const {
    std::vector<std::string> names;
    if (fd_ < 0) return names;
    // A descriptor of the listing's own: closedir closes it, and reading moves its place.
    const int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return names;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, start.c_str(), start.size()) == 0) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    return names;
}

FileLock FileLock::Open(const HeldFolder& folder, const std::string& name) {
    return FileLock(
        ::openat(folder.Fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

}  // namespace chime
