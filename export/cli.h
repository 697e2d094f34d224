#pragma once
// `chimewright export`: the export from the command line, with no window and no display.

#include <optional>
#include <string>
#include <vector>

#include "job.h"

namespace chime {

// Exit codes: success, a failed export, a command line that was refused, a cancelled export
// (as a shell reports a program ended by Ctrl-C).
inline constexpr int kExportOk = 0;
inline constexpr int kExportFailed = 1;
inline constexpr int kExportUsage = 2;
inline constexpr int kExportCancelled = 130;

// The warning for a ringtone longer than an iPhone takes, with its length in enough decimals to
// show that it is longer.
std::string RingtoneLengthWarning(double seconds);

// A time on the command line: seconds with decimals ("75.5"), or minutes and seconds ("1:15.5").
std::optional<double> ParseSeconds(const std::string& text);

struct ExportCommand {
    bool help = false;
    bool snap = false;  // the start and end go to the nearest rising zero crossing
    ExportRequest request;
};
// Parses the arguments after "export". False, with the reason in error, when they are refused.
bool ParseExportCommand(const std::vector<std::string>& args, ExportCommand& command,
                        std::string& error);
std::string ExportUsage();

// Runs the export that the arguments after "export" ask for; returns the exit code.
int RunExportCommand(const std::vector<std::string>& args);
// Runs an export whose command line has been parsed (its span may have been set in frames since).
int RunExportCommand(ExportCommand command);

}  // namespace chime
