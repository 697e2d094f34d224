#pragma once
// `chimewright suggest` and `chimewright export --auto`: the best part of a song found from the
// command line, with no window and no display.

#include <atomic>
#include <string>
#include <vector>

#include "cli.h"
#include "structure.h"

namespace chime {

// Exit codes: success, a song that could not be read, a command line that was refused.
inline constexpr int kSuggestOk = 0;
inline constexpr int kSuggestFailed = 1;
inline constexpr int kSuggestUsage = 2;

// Opens path, reads it once through the waveform's scan and returns the spans (best first)
// and the song's rate; false, with the reason in error, when it cannot be read, or once stop
// is set (checked often, the opening included). Throws std::bad_alloc when there is not
// enough memory for it, also where that was found on the scan's thread. Needs BASS_Init first.
bool SuggestForFile(const std::string& path, double lengthSeconds,
                    std::vector<SpanSuggestion>& spans, int& rate, std::string& error,
                    const std::atomic<bool>* stop = nullptr);

// One line of the command's output: start and end in seconds, then the reason.
std::string DescribeSpan(const SpanSuggestion& span, int rate);

// Runs the arguments after "suggest"; returns the exit code.
int RunSuggestCommand(const std::vector<std::string>& args);
// Runs an export asked for with --auto: the span is the best suggestion. Returns the exit code
// as RunExportCommand does (130 for a cancel during the suggestion too).
int RunAutoExportCommand(ExportCommand command);

}  // namespace chime
