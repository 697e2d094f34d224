#pragma once
// Why a song could not be opened, in the words the user reads wherever an opening fails.

#include <sys/types.h>

#include <string>

namespace chime {

// What is at a path that is neither a regular file nor a folder, in a user's words ("a FIFO (named
// pipe)", "a device"); "" for a regular file, a folder or nothing at all.
std::string KindOfSpecialFile(mode_t mode);

// The chain of symbolic links from path round to where it repeats, in a user's words
// ("a.m4r → b.m4r → a.m4r"); "" when path leads round in no loop.
std::string LinkLoopOf(const std::string& path);

// From what lies at the path and the engine's error code of the failed opening: it is missing, a
// folder, a FIFO, a device or a socket, a symbolic link that leads round in a loop, a path too
// long for the system, empty, not readable, there was not enough memory, or it is not a sound
// file that can be read. Without a full stop, to end a sentence that names the file.
// Free-threaded.
std::string OpenFailureReason(const std::string& path, int engineError);

}  // namespace chime
