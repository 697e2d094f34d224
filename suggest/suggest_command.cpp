/*
 * Opens a song file, reads it once through a waveform scan into a feature sink, and asks
 * SuggestSpansForLengths for the spans of a single length. SuggestForFile opens the stream with a
 * creator picked by the file's extension, or BASS_StreamCreateFile when none is given. It polls
 * the scan every 10 ms until it ends or stop is set, then turns the gathered features into spans.
 * RunSuggestCommand and RunAutoExportCommand each call BASS_Init before SuggestForFile and
 * BASS_Free after it, on the exception path too. The first prints every span; the second passes
 * the first span's frames to RunExportCommand.
 */
#include "suggest_command.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <optional>
#include <thread>

#include "cli.h"
#include "engine.h"
#include "formats.h"
#include "levels.h"
#include "open_failure.h"
#include "option_scan.h"
#include "scan.h"
#include "song_features.h"

namespace chime {

namespace {

constexpr const char* kUsage =
    "Usage: chimewright suggest SONG [--length SECONDS]\n"
    "Prints the spans of SONG that would make the best ringtone, best first, one a line:\n"
    "its start and end in seconds, and why.\n"
    "\n"
    "  --length SECONDS  the span's length, 30 unless given (1 to 600); never longer than\n"
    "                    the song\n"
    "  -h, --help        display this help and exit\n"
    "  --                end of the options: SONG may then start with '-'\n"
    "\n"
    "chimewright export SONG -o OUTPUT --auto [--length SECONDS] exports the best of them.\n";

enum SuggestOption : size_t { kLength, kHelp };
constexpr OptionSpec kSuggestOptions[] = {
    {"length", 0, OptionSpec::Takes::Value},
    {"help", 'h', OptionSpec::Takes::Nothing},
};

// The length a --length word gives; nullopt when it is refused (error says why).
std::optional<double> LengthOf(const std::string& word, std::string& error) {
    // A word that does not parse gets the same message as one out of range. The bounds are
    // inclusive, so 1 and 600 pass while 0.5 and 601 are refused.
    const std::optional<double> value = ParseSeconds(word);
    if (!value || *value < 1.0 || *value > 600.0) {
        error = "the length must be from 1 to 600 seconds: '" + word + "'";
        return std::nullopt;
    }
    return value;
}

}  // namespace

bool SuggestForFile(const std::string& path, double lengthSeconds,
                    std::vector<SpanSuggestion>& spans, int& rate, std::string& error,
                    const std::atomic<bool>* stop) {
    // A null creator means the extension has no creator of its own, and the generic BASS file
    // stream is used instead.
    CreateFn* create = PreviewCreateFor(ExtensionOf(path));
    if (!create) create = BASS_StreamCreateFile;
    // Some kinds are decoded whole to be opened: a stop ends that too.
    BASS_SetThreadStop(stop);
    const HSTREAM stream = create(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    // BASS_ErrorGetCode reports the last BASS call on this thread, so it is read right after the
    // create and before any other BASS call can replace it.
    const int openError = BASS_ErrorGetCode();
    BASS_SetThreadStop(nullptr);
    if (stream == 0) {
        // A memory failure is rethrown as std::bad_alloc so that callers treat it as out of
        // memory, not as an unreadable file.
        if (openError == BASS_ERROR_MEM) throw std::bad_alloc();
        error = OpenFailureReason(path, openError);
        return false;
    }
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(stream, &info);
    // BASS_ChannelGetLength returns -1 when the length is unknown. That case counts as 0 bytes,
    // giving one byte a column; otherwise, for example, 10·kColumns+3 bytes gives 11 bytes a
    // column.
    const QWORD bytes = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    // The levels are measured too, as in the window, at a scale that fits the song.
    const uint32_t perColumn = static_cast<uint32_t>(std::max<QWORD>(
        1, (bytes == static_cast<QWORD>(-1) ? 0 : bytes) / WaveLevels::kColumns + 1));
    WaveLevels levels;
    FeatureSink sink;
    {
        // The scan lives in its own block so that it is stopped and destroyed before the sink's
        // features are read below.
        WaveScan scan(levels);
        scan.SetSink(&sink);
        scan.Start(stream, perColumn);
        while (scan.Running() && !(stop != nullptr && stop->load())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Stop runs both when the scan ended by itself and when stop was set.
        scan.Stop();
        // Out of memory on the scan's thread is out of memory here.
        if (scan.OutOfMemory()) throw std::bad_alloc();
    }
    // A stopped scan may leave partial features, so a stop is reported before those features are
    // looked at.
    if (stop != nullptr && stop->load()) {
        error = "stopped";
        return false;
    }
    if (!sink.Ready() || sink.Features().totalFrames == 0) {
        error = "no sound could be read from '" + path + "'";
        return false;
    }
    rate = sink.Features().rate;
    // One length gives one list. The outer list is empty only if stop was already set, a case
    // handled below.
    std::vector<std::vector<SpanSuggestion>> all =
        SuggestSpansForLengths(sink.Features(), {lengthSeconds}, stop);
    if (stop != nullptr && stop->load()) {
        error = "stopped";
        return false;
    }
    // An empty outer list still counts as success, with no spans.
    spans = all.empty() ? std::vector<SpanSuggestion>{} : std::move(all.front());
    return true;
}

std::string DescribeSpan(const SpanSuggestion& span, int rate) {
    char text[64];
    // Frames become seconds with three decimals, tab-separated: startFrame 441000 and endFrame
    // 1764000 at rate 44100 print "10.000\t40.000\t" followed by the reason.
    std::snprintf(text, sizeof text, "%.3f\t%.3f\t", static_cast<double>(span.startFrame) / rate,
                  static_cast<double>(span.endFrame) / rate);
    return text + span.reason;
}

int RunSuggestCommand(const std::vector<std::string>& args) {
    ScannedWords words;
    std::string error;
    if (!ScanOptions(args, kSuggestOptions, nullptr, words, error))
        return RefuseCommandLine("suggest", error);
    double length = kDefaultSuggestSeconds;
    // Options are handled in the order given. Help prints and exits at once, and when --length
    // repeats, the last value wins.
    for (const ScannedOption& option : words.options) {
        if (option.spec == kHelp) {
            std::fputs(kUsage, stdout);
            return kSuggestOk;
        }
        // The only other option is kLength, which takes a value, so option.value is read without a
        // check.
        const std::optional<double> given = LengthOf(*option.value, error);
        if (!given) return RefuseCommandLine("suggest", error);
        length = *given;
    }
    if (words.operands.empty()) return RefuseCommandLine("suggest", "a song is needed");
    if (words.operands.size() > 1)
        return RefuseCommandLine("suggest", "one song at a time: '" + words.operands[1] + "'");
    const std::string& song = words.operands.front();

    std::vector<SpanSuggestion> spans;
    int rate = 0;
    bool read = false;
    BASS_Init(0, 44100, 0, nullptr, nullptr);  // the silent device: nothing is played
    // Any exception frees BASS before it is rethrown, so each BASS_Init is paired with exactly one
    // BASS_Free.
    try {
        read = SuggestForFile(song, length, spans, rate, error);
    } catch (...) {
        BASS_Free();  // out of memory, said by the caller
        throw;
    }
    BASS_Free();
    if (!read) {
        std::fprintf(stderr, "chimewright suggest: %s\n", error.c_str());
        return kSuggestFailed;
    }
    for (const SpanSuggestion& span : spans)
        std::printf("%s\n", DescribeSpan(span, rate).c_str());
    return kSuggestOk;
}

int RunAutoExportCommand(ExportCommand command) {
    // A cancel during the suggestion is a cancel of the export.
    CatchCancelSignals();
    // A cancel that arrived before any work skips opening the song.
    if (CancelSignalled().load()) return ReportCancelled();
    const double length = command.lengthSeconds.value_or(kDefaultSuggestSeconds);
    std::vector<SpanSuggestion> spans;
    int rate = 0;
    std::string error;
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    bool read = false;
    try {
        read =
            SuggestForFile(command.request.input, length, spans, rate, error, &CancelSignalled());
    } catch (...) {
        BASS_Free();
        throw;
    }
    BASS_Free();
    // A cancel is checked first, so it is reported as a cancel even when the suggestion failed
    // because of it.
    if (CancelSignalled().load()) return ReportCancelled();
    if (!read || spans.empty()) {
        std::fprintf(stderr, "chimewright export: %s\n", error.c_str());
        return kSuggestFailed;
    }
    std::fprintf(stderr, "chimewright export: the span %s\n", DescribeSpan(spans[0], rate).c_str());
    // The span goes over in frames of the song, as the suggestion found it.
    ExportRequest& request = command.request;
    // The exact frames are passed on, and the seconds are derived from the same span: frames
    // 220500 to 1543500 at 44100 give 5.0 to 35.0 s.
    request.frames = ExportRequest::Frames{spans[0].startFrame, spans[0].endFrame};
    request.startSeconds = static_cast<double>(spans[0].startFrame) / rate;
    request.endSeconds = static_cast<double>(spans[0].endFrame) / rate;
    return RunExportCommand(std::move(command));
}

}  // namespace chime
