#pragma once
// Why a song could not be opened, in the words the user reads wherever an opening fails.

#include <string>

namespace chime {

// From what lies at the path and the engine's error code of the failed opening: it is missing, a
// folder, empty, not readable, there was not enough memory, or it is not a sound file that can be
// read. Without a full stop, to end a sentence that names the file. Free-threaded.
std::string OpenFailureReason(const std::string& path, int engineError);

}  // namespace chime
