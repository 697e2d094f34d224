#pragma once
// What lies at the paths an export reads and writes, looked at before anything is written: the
// song is never the target, only regular files are replaced (a link to one is written through),
// and the temporaries that crashed exports left beside a target are removed. Free-threaded.

#include <sys/types.h>

#include <string>

namespace chime {

// What is at a path that is not a regular file, in a user's words ("a FIFO (named pipe)"); ""
// for a regular file or nothing at all.
std::string KindOfSpecialFile(mode_t mode);

// The song as input: "" when it may be opened, else why not (it exists and is a device, a FIFO
// or a socket, which a decoder would block on or misread).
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

// Removes the temporaries (".chimewright-<pid>-*.m4r") and the encoder's part files beside them
// ("<temporary>.part-*") in folder whose process no longer exists. Those of live processes stay.
void RemoveOrphanedTemporaries(const std::string& folder);

}  // namespace chime
