#pragma once
// `chimewright export`: the export from the command line, with no window and no display.

#include <atomic>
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
    bool haveStart = false;
    bool haveEnd = false;
    // The span is the one the suggestion finds best (--auto), of lengthSeconds when given.
    bool autoSpan = false;
    std::optional<double> lengthSeconds;
    ExportRequest request;
};
// Parses the arguments after "export". False, with the reason in error, when they are refused.
bool ParseExportCommand(const std::vector<std::string>& args, ExportCommand& command,
                        std::string& error);
std::string ExportUsage();
// Says why a command line of the command ("export", "suggest") was refused; returns the exit
// code for it.
int RefuseCommandLine(const std::string& command, const std::string& why);

// From now on SIGINT, SIGTERM and SIGHUP cancel the command-line export (or the suggestion that
// --auto runs before it): called first thing, before any work, so that a signal that comes at
// once is answered too. One that was pending while they were blocked is answered now; one that
// the program was started to ignore (nohup) stays ignored. Main thread, before any other thread
// starts.
void CatchCancelSignals();
// Any thread: set once one of them has come (a stop for work that watches one).
const std::atomic<bool>& CancelSignalled();
// Says that the export was cancelled; returns the exit code for it.
int ReportCancelled();
// Says that there was not enough memory for the export and nothing was saved; returns the exit
// code for a failure.
int ReportOutOfMemory();

// Runs an export whose command line has been parsed (its span may have been set in frames since);
// returns the exit code.
int RunExportCommand(ExportCommand command);

}  // namespace chime
