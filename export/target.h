#pragma once
// What lies at the paths an export reads and writes, looked at before anything is written: the
// song is never the target, only regular files are replaced (a link to one is written through),
// and the temporaries that crashed exports left beside a target are removed, while those of
// running exports, which hold a lock on them, stay. Free-threaded.

#include <sys/types.h>

#include <string>
#include <vector>

namespace chime {

// The song as input: "" when it may be opened, else why not (it exists and is a device, a FIFO
// or a socket, which a decoder would block on or misread, or it is a symbolic link that leads
// round in a loop).
std::string InputProblem(const std::string& input);

// Where an export's file goes.
struct OutputPlan {
    std::string file;          // the regular file to create or replace, links followed
    bool exists = false;       // it is there already
    mode_t mode = 0;           // its permission bits when it is (kept by the replacement)
    bool sameAsInput = false;  // it is the song itself (refused)
};

// Looks at the output before the export starts. False, with the reason in error, when it cannot
// be written: a folder or a special file at the path, a missing or unwritable folder, or the song
// itself (then plan.sameAsInput is set).
bool PlanOutput(const std::string& input, const std::string& output, OutputPlan& plan,
                std::string& error);

// The name start of this process's temporaries: ".chimewright-<pid>-".
std::string TemporaryPrefix();

// A folder held open: the files an export makes in it are found by their names in it wherever
// the folder is moved meanwhile, and however long its path is.
class HeldFolder {
  public:
    HeldFolder() = default;
    // Opens the folder at path; Held() is false, with errno set, when it cannot be.
    explicit HeldFolder(const std::string& path);
    ~HeldFolder();
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    bool Held() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // The path it was opened by.
    const std::string& Path() const { return path_; }
    // Whether that path still names this folder (it was not moved, removed or replaced).
    bool StillThere() const;
    // A short path that names the file name in this folder wherever the folder is now.
    std::string PathOf(const std::string& name) const;
    // The names in it that start with start (none when it cannot be read).
    std::vector<std::string> NamesStarting(const std::string& start) const;

  private:
    int fd_ = -1;
    std::string path_;
};

// An exclusive lock (flock) on a file, held as long as this lives: it tells a running export's
// temporary from a crashed one's, even where the process id cannot (an export on another machine
// into a shared folder, a process id that was given to another process since). The encoder
// locks its part files the same way.
class FileLock {
  public:
    FileLock() = default;
    // Locks the file that fd (ours from now on) is open on; Held() is false when that fails.
    explicit FileLock(int fd);
    // Opens the regular file at path (or named name in folder) and locks it.
    static FileLock Open(const std::string& path);
    static FileLock Open(const HeldFolder& folder, const std::string& name);
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool Held() const { return fd_ >= 0; }
    // Lets go of the lock.
    void Release();

  private:
    int fd_ = -1;
};

// How long a temporary that no one holds a lock on, of a process id that names a live process,
// is left alone: the moment between an export creating its file and locking it, or its encoder
// putting the finished file in its place and the export locking that. Older, it is a crashed
// export's whose process id names another process now.
inline constexpr int kUnlockedTemporaryGraceSeconds = 60;

// Removes the temporaries (".chimewright-<pid>-*.m4r") and the encoder's part files beside them
// ("<temporary>.part-*") in folder that no one holds a lock on, and whose process no longer exists
// or that have not changed for kUnlockedTemporaryGraceSeconds. A locked one stays, whatever its
// process id says. The encoder's part files of the name it falls back to where a target's name
// leaves no room for its own (".faac-part-*"), which name no process, are removed once no one
// holds a lock on them and they have not changed for that long.
void RemoveOrphanedTemporaries(const HeldFolder& folder);
void RemoveOrphanedTemporaries(const std::string& folder);

}  // namespace chime
