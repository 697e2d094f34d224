#pragma once

#include <memory>
#include <string>
#include <utility>

namespace chime::faac {

// The output is written into a temporary file beside the target ("TARGET.part-XXXXXX") and
// renamed over the target only once it is complete, so that a failed run leaves no partial
// file and never destroys a file that was already there. The temporary file is locked (flock)
// for as long as it is in use, so that the clean-up of a program that finds it later (the
// export's, of what crashed runs left) can tell it is not left over. Everything is done by name
// within the target's folder, held open from the start: the part file is found and removed
// however long the folder's path, and wherever the folder is moved meanwhile.
class PartFile {
  public:
    // Creates the temporary file; on failure error says why the target cannot be written.
    static std::unique_ptr<PartFile> Create(const std::string& target, std::string& error);
    ~PartFile();  // removes the temporary file unless it was committed
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    int fd() const { return fd_; }
    // The folder's descriptor and the temporary file's name in it, for a signal handler to
    // remove it with (unlinkat).
    int folderFd() const { return folderFd_; }
    const std::string& name() const { return name_; }
    // Closes the temporary file and renames it over the target.
    bool Commit(std::string& error);

  private:
    PartFile(std::string targetName, std::string name, int folderFd, int fd, int lockFd)
        : targetName_(std::move(targetName)),
          name_(std::move(name)),
          folderFd_(folderFd),
          fd_(fd),
          lockFd_(lockFd) {}

    std::string targetName_;
    std::string name_;
    int folderFd_;
    int fd_;
    int lockFd_;  // a descriptor of its own for the lock, which outlasts fd_ until the rename
    bool committed_ = false;
};

// The folder of path, made absolute when it can be.
std::string AbsoluteFolderOf(const std::string& path);

}  // namespace chime::faac
