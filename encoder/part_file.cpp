#include "part_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace chime::faac {
namespace {

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates a file of a name not yet taken in the folder: start followed by six letters or digits,
// with the usual permissions of a new file. Returns its descriptor and stores its name.
int CreateUnique(int folderFd, const std::string& start, std::string& name) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = start;
        for (int i = 0; i < 6; ++i)
            name += kLetters[random() % (sizeof kLetters - 1)];
        const int fd =
            ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

std::unique_ptr<PartFile> PartFile::Create(const std::string& target, std::string& error) {
    if (target.empty()) {
        error = "no path given";
        return nullptr;
    }
    struct stat info {};
    if (target.back() == '/' || (::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
        error = "it is a folder";
        return nullptr;
    }
    const int folderFd = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    const std::string targetName = NameOf(target);
    // A name near the length limit leaves no room for the suffix; a short name in the same
    // folder still allows the rename (and the export's clean-up knows it).
    const std::string start =
        targetName.size() + 12 <= NAME_MAX ? targetName + ".part-" : ".faac-part-";
    std::string name;
    const int fd = CreateUnique(folderFd, start, name);
    if (fd < 0) {
        error = std::strerror(errno);
        ::close(folderFd);
        return nullptr;
    }
    // Locked as long as this runs; where locks are not supported it goes on without one.
    const int lockFd = ::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (lockFd >= 0) ::flock(lockFd, LOCK_EX | LOCK_NB);
    return std::unique_ptr<PartFile>(new PartFile(targetName, name, folderFd, fd, lockFd));
}

PartFile::~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlinkat(folderFd_, name_.c_str(), 0);
    if (lockFd_ >= 0) ::close(lockFd_);  // after the unlink: never seen unlocked and left
    ::close(folderFd_);
}

bool PartFile::Commit(std::string& error) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (::renameat(folderFd_, name_.c_str(), folderFd_, targetName_.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    committed_ = true;
    return true;
}

std::string AbsoluteFolderOf(const std::string& path) {
    const std::string folder = FolderOf(path);
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) return folder;
    std::string absolute = resolved;
    std::free(resolved);
    return absolute;
}

}  // namespace chime::faac
