// Chimewright: makes iPhone ringtones from a span of a song.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "encoder.h"
#include "out_of_memory.h"
#include "send_command.h"
#include "suggest_command.h"
#include "window_command.h"

namespace {

constexpr int kUsageError = 2;

void PrintUsage() {
    std::printf(
        "Usage: chimewright [OPTION]... [FILE]\n"
        "  or:  chimewright export INPUT -o OUTPUT --start TIME --end TIME [OPTION]...\n"
        "  or:  chimewright export INPUT -o OUTPUT --auto [--length SECONDS] [OPTION]...\n"
        "  or:  chimewright suggest SONG [--length SECONDS]\n"
        "  or:  chimewright send FILE [--bind ADDRESS] [--port N] [--timeout SECONDS]\n"
        "  or:  chimewright send FILE --adb [--serial SERIAL] [--as KIND] [--set-default]\n"
        "Makes iPhone ringtones from a span of a song.\n"
        "\n"
        "The first form opens the window; a FILE named opens in it as if it had been dropped\n"
        "on it, whatever its extension. Qt's own options, such as -platform NAME or\n"
        "-style NAME, are passed on to Qt.\n"
        "\n"
        "  -h, --help     display this help and exit\n"
        "      --version  output version information and exit\n"
        "      --         end of the options: a FILE may then start with '-'\n"
        "\n"
        "The other forms, chimewright export, suggest and send, need no window and no\n"
        "display: suggest prints the spans of SONG that would make the best ringtone, best\n"
        "first (see chimewright suggest --help); send gives a ringtone to a phone, over the\n"
        "local network with a QR code or through adb (see chimewright send --help).\n"
        "\n");
    // The export's own help after its usage line (given above already): its description,
    // then its options under a heading.
    const std::string exportHelp = chime::ExportUsage();
    const size_t description = exportHelp.find("\n\n");
    const size_t options =
        description == std::string::npos ? description : exportHelp.find("\n\n", description + 2);
    if (options == std::string::npos) {
        std::printf("%s", exportHelp.c_str());
        return;
    }
    std::printf("%s\n\nExport options:\n%s",
                exportHelp.substr(description + 2, options - description - 2).c_str(),
                exportHelp.c_str() + options + 2);
}

void PrintVersion() {
    std::printf("chimewright %s\n", CHIMEWRIGHT_VERSION);
}

int Refuse(const std::string& why) {
    std::fprintf(stderr, "chimewright: %s\nTry 'chimewright --help' for more information.\n",
                 why.c_str());
    return kUsageError;
}

// chimewright export: the span given, or the one the suggestion finds best.
int Export(const std::vector<std::string>& args) {
    chime::ExportCommand command;
    std::string error;
    if (!chime::ParseExportCommand(args, command, error))
        return chime::RefuseCommandLine("export", error);
    if (command.autoSpan && !command.help) return chime::RunAutoExportCommand(std::move(command));
    return chime::RunExportCommand(std::move(command));
}

// Runs a command of the command line. Out of memory anywhere in it (what it began has been
// undone on the way here), it says so in its words and fails; nothing else is caught.
template <typename Run>
int Guarded(Run run, void (*sayOutOfMemory)(), int failed) {
    try {
        return run();
    } catch (const std::exception& e) {
        if (!chime::IsOutOfMemory(e)) throw;
        sayOutOfMemory();
        return failed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string form = argc > 1 ? argv[1] : "";
    // The export from the command line needs no window, and no display.
    if (form == "export") {
        // Before any work: a cancel that comes at once is answered as one that comes later.
        chime::CatchCancelSignals();
        return Guarded([&] { return Export(std::vector<std::string>(argv + 2, argv + argc)); },
                       [] { chime::ReportOutOfMemory(); }, chime::kExportFailed);
    }
    // So does the suggestion of a song's best part.
    if (form == "suggest") {
        return Guarded(
            [&] {
                return chime::RunSuggestCommand(std::vector<std::string>(argv + 2, argv + argc));
            },
            [] {
                std::fprintf(stderr, "chimewright suggest: %s to read the song.\n",
                             chime::kNotEnoughMemory);
            },
            chime::kSuggestFailed);
    }
    // Nor does sending a ringtone to a phone.
    if (form == "send") {
        return Guarded(
            [&] { return chime::RunSendCommand(std::vector<std::string>(argv + 2, argv + argc)); },
            [] {
                std::fprintf(stderr, "chimewright send: %s to send the file; nothing was sent.\n",
                             chime::kNotEnoughMemory);
            },
            chime::kSendFailed);
    }
    // Help, the version and a refused command line need no display either.
    chime::WindowCommand command;
    std::string error;
    if (!chime::ParseWindowCommand(argc, argv, command, error)) return Refuse(error);
    if (command.help) {
        PrintUsage();
        return 0;
    }
    if (command.version) {
        PrintVersion();
        return 0;
    }

    // The window is a program of its own beside this one, so that the forms above start without
    // loading the window's libraries. It takes the same arguments, and this process's place.
    const std::string folder = chime::OwnFolder();
    const std::string window =
        folder.empty() ? "chimewright-window" : folder + "/chimewright-window";
    ::execv(window.c_str(), argv);
    std::fprintf(stderr, "chimewright: cannot start the window (%s): %s\n", window.c_str(),
                 std::strerror(errno));
    return 1;
}
