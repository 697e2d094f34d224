/*
 * Reads the window's command line in one pass. Help and version end the reading at once. Qt's
 * options, with their values, go into qtArgs after the program's name. Any other argument is the
 * one song to open, and "--" makes every later argument a song name.
 */
#include "window_command.h"

#include <string_view>

namespace chime {
namespace {

// Qt's own options (QGuiApplication and QApplication take them out of argv) and whether each
// takes a value.
struct QtOption {
    std::string_view name;
    bool takesValue;
};
constexpr QtOption kQtOptions[] = {
    {"-platform", true},        {"-platformpluginpath", true},
    {"-platformtheme", true},   {"-plugin", true},
    {"-qwindowgeometry", true}, {"-qwindowicon", true},
    {"-qwindowtitle", true},    {"-session", true},
    {"-style", true},           {"-stylesheet", true},
    {"-display", true},         {"-geometry", true},
    {"-reverse", false},        {"-widgetcount", false},
    {"-nograb", false},         {"-dograb", false},
    {"-sync", false},
};

// Returns null when the part before any '=' names none of Qt's options.
const QtOption* FindQtOption(std::string_view arg) {
    // "-style=fusion" is the same as "-style fusion".
    const std::string_view name = arg.substr(0, arg.find('='));
    for (const QtOption& option : kQtOptions) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

}  // namespace

bool ParseWindowCommand(int argc, char** argv, WindowCommand& command, std::string& error) {
    // qtArgs holds pointers into argv, not copies, so argv must outlive the command.
    command.qtArgs.assign(argv, argv + 1);
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
            continue;
        }
        // Help returns before later arguments are checked, so "-h --bogus" is accepted.
        if (options && (arg == "-h" || arg == "--help")) {
            command.help = true;
            return true;
        }
        if (options && arg == "--version") {
            command.version = true;
            return true;
        }
        // A lone "-" has size 1 and falls through to be taken as a file name.
        if (options && arg.size() > 1 && arg[0] == '-') {
            const QtOption* qt = FindQtOption(arg);
            if (!qt) {
                error = "unknown option '" + arg + "'";
                return false;
            }
            command.qtArgs.push_back(argv[i]);
            // "-style=fusion" carries its value, while "-style fusion" also takes the next
            // argument, even one starting with '-'.
            if (qt->takesValue && arg.find('=') == std::string::npos) {
                if (i + 1 == argc) {
                    error = "option " + arg + " needs a value";
                    return false;
                }
                command.qtArgs.push_back(argv[++i]);
            }
            continue;
        }
        if (command.file) {
            error = "only one song can be opened at a time: '" + arg + "'";
            return false;
        }
        command.file = arg;
    }
    return true;
}

}  // namespace chime
