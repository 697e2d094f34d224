// chimewright-window: the window of Chimewright, started by the chimewright command (which
// needs no window library for its other forms and so starts quicker) with the same arguments.

#include <cstdio>
#include <string>

#include "application.h"
#include "mainwindow.h"
#include "out_of_memory.h"
#include "stop_signals.h"
#include "window_command.h"

namespace {

// The name the desktop entry and the icon are installed under.
constexpr const char* kDesktopFileName = "example.corvane.Chimewright";

// The window, until it is closed (by the user, or by SIGTERM, SIGINT or SIGHUP: then caught).
int RunWindow(chime::WindowCommand& command, int& caught) {
    // Qt sees its own options only, so that a song's name is never taken for one of them.
    int qtArgc = static_cast<int>(command.qtArgs.size());
    command.qtArgs.push_back(nullptr);
    chime::Application app(qtArgc, command.qtArgs.data());
    chime::Application::setApplicationVersion(CHIMEWRIGHT_VERSION);
    // Lets the window system match the windows to the installed menu entry and its icon.
    chime::Application::setDesktopFileName(kDesktopFileName);
    chime::Tfrmmain frmmain;
    if (!frmmain.FormCreate()) return 0;
    frmmain.show();
    // A file named on the command line opens as a dropped one does, whatever its extension.
    if (command.file) frmmain.OpenNamed(QString::fromLocal8Bit(command.file->c_str()));
    return chime::RunUntilClosed(frmmain, caught);
}

}  // namespace

int main(int argc, char** argv) {
    chime::WindowCommand command;
    std::string error;
    if (!chime::ParseWindowCommand(argc, argv, command, error)) {
        std::fprintf(stderr, "chimewright: %s\n", error.c_str());
        return 2;
    }
    int caught = 0;
    int status = 0;
    try {
        status = RunWindow(command, caught);
    } catch (const std::exception& e) {
        // Out of memory where no window is there to say so (starting, or closing down).
        if (!chime::IsOutOfMemory(e)) throw;
        std::fprintf(stderr, "chimewright: %s to run the window.\n", chime::kNotEnoughMemory);
        return 1;
    }
    // SIGTERM, SIGINT or SIGHUP closed the window: once everything is shut down and freed, the
    // program ends by that signal, as its starter expects.
    chime::EndBySignal(caught);
    return status;
}
