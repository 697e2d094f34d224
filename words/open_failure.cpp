/*
 * Turns a failed opening into a reason the user reads. OpenFailureReason looks at the path first,
 * so what lies there (missing, a link loop, a folder, a special file, empty) wins over the
 * engine's code. Only for a non-empty regular file does the engine's code choose between memory,
 * permission and an unreadable format. LinkLoopOf and KindOfSpecialFile give the words for a loop
 * and for special files.
 */
#include "open_failure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "engine.h"
#include "out_of_memory.h"

namespace chime {

// Tests the mode bits in turn; a regular file matches none and gets "".
std::string KindOfSpecialFile(mode_t mode) {
    if (S_ISCHR(mode)) return "a device";
    if (S_ISBLK(mode)) return "a block device (a disk)";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "";
}

std::string LinkLoopOf(const std::string& path) {
    namespace fs = std::filesystem;
    std::vector<fs::path> seen;
    fs::path at = path;
    // Each link's target as it is written, resolved against the folder the link is in.
    for (int hop = 0; hop < 64; ++hop) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(at, ec).lexically_normal();
        // The chain starts at the first repeated path, so a → b → a names only the loop, not the
        // links that lead into it.
        for (size_t i = 0; i < seen.size(); ++i) {
            if (seen[i] != absolute) continue;
            std::string chain;
            for (size_t j = i; j < seen.size(); ++j)
                chain += seen[j].filename().string() + " \u2192 ";
            return chain + absolute.filename().string();
        }
        seen.push_back(absolute);
        struct stat st {};
        // A path that cannot be examined, or is not a link, ends the search with no loop.
        if (::lstat(absolute.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "";
        const fs::path to = fs::read_symlink(absolute, ec);
        if (ec) return "";
        at = to.is_absolute() ? to : absolute.parent_path() / to;
    }
    return "";
}

std::string OpenFailureReason(const std::string& path, int engineError) {
    if (path.empty()) return "there is no such file (it may have been moved or deleted)";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // errno is kept at once, before LinkLoopOf's own calls can change it.
        const int error = errno;
        if (error == ELOOP) {
            const std::string loop = LinkLoopOf(path);
            return "it is a symbolic link that leads round in a loop" +
                   (loop.empty() ? std::string() : " (" + loop + ")") + ", not a sound file";
        }
        if (error == ENAMETOOLONG) return "its path is too long for the system";
        if (error == EACCES) return "it cannot be read: you have no permission to reach it";
        return "there is no such file (it may have been moved or deleted)";
    }
    if (S_ISDIR(st.st_mode)) return "it is a folder, not a sound file";
    if (!S_ISREG(st.st_mode))
        return "it is " + KindOfSpecialFile(st.st_mode) + ", not a sound file";
    if (st.st_size == 0) return "the file is empty";
    if (engineError == BASS_ERROR_MEM) return std::string(kNotEnoughMemory) + " to open it";
    // access also catches a file that this process may not read whatever code the engine gave.
    if (engineError == BASS_ERROR_FILEOPEN || ::access(path.c_str(), R_OK) != 0) {
        return "it cannot be read: you have no permission to read it";
    }
    return "it is not a sound file that Chimewright can read";
}

}  // namespace chime
