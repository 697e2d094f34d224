#pragma once
// The arguments of the window's form of the command line (a song to open, Qt's own options,
// help and the version), read alike by the command and by the window's program it starts.

#include <optional>
#include <string>
#include <vector>

namespace chime {

struct WindowCommand {
    bool help = false;
    bool version = false;
    std::optional<std::string> file;
    std::vector<char*> qtArgs;  // the program's name and Qt's options, for Qt alone
};

// False, with the reason in error, when they are refused.
bool ParseWindowCommand(int argc, char** argv, WindowCommand& command, std::string& error);

}  // namespace chime
