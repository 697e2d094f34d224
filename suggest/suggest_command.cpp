#include "suggest_command.h"

#include <cstdio>
#include <optional>

#include "cli.h"
#include "engine.h"
#include "formats.h"
#include "levels.h"
#include "open_failure.h"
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

int Refuse(const std::string& command, const std::string& why) {
    std::fprintf(stderr, "chimewright %s: %s\nTry 'chimewright %s --help' for more information.\n",
                 command.c_str(), why.c_str(), command.c_str());
    return kSuggestUsage;
}

// The length after --length, taken out of args; nullopt when it is refused (error says why).
std::optional<double> TakeLength(std::vector<std::string>& args, std::string& error) {
    double length = kDefaultSuggestSeconds;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--length") continue;
        if (i + 1 == args.size()) {
            error = "option --length needs a value";
            return std::nullopt;
        }
        const std::optional<double> value = ParseSeconds(args[i + 1]);
        if (!value || *value < 1.0 || *value > 600.0) {
            error = "the length must be from 1 to 600 seconds: '" + args[i + 1] + "'";
            return std::nullopt;
        }
        length = *value;
        args.erase(args.begin() + i, args.begin() + i + 2);
        --i;
    }
    return length;
}

}  // namespace

bool SuggestForFile(const std::string& path, double lengthSeconds,
                    std::vector<SpanSuggestion>& spans, int& rate, std::string& error) {
    CreateFn* create = PreviewCreateFor(ExtensionOf(path));
    if (!create) create = BASS_StreamCreateFile;
    const HSTREAM stream = create(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (stream == 0) {
        error = OpenFailureReason(path, BASS_ErrorGetCode());
        return false;
    }
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(stream, &info);
    const QWORD bytes = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    // The levels are measured too, as in the window, at a scale that fits the song.
    const uint32_t perColumn = static_cast<uint32_t>(std::max<QWORD>(
        1, (bytes == static_cast<QWORD>(-1) ? 0 : bytes) / WaveLevels::kColumns + 1));
    WaveLevels levels;
    FeatureSink sink;
    {
        WaveScan scan(levels);
        scan.SetSink(&sink);
        scan.Start(stream, perColumn);
        scan.Wait();
    }
    if (!sink.Ready() || sink.Features().totalFrames == 0) {
        error = "no sound could be read from '" + path + "'";
        return false;
    }
    rate = sink.Features().rate;
    spans = SuggestSpans(sink.Features(), lengthSeconds);
    return true;
}

std::string DescribeSpan(const SpanSuggestion& span, int rate) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f\t%.3f\t", static_cast<double>(span.startFrame) / rate,
                  static_cast<double>(span.endFrame) / rate);
    return text + span.reason;
}

int RunSuggestCommand(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    for (const std::string& a : args) {
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return kSuggestOk;
        }
    }
    std::string error;
    const std::optional<double> length = TakeLength(args, error);
    if (!length) return Refuse("suggest", error);
    // An option is named as such wherever it stands; after "--" a song may start with '-'.
    std::vector<std::string> songs;
    bool options = true;
    for (const std::string& a : args) {
        if (options && a == "--") {
            options = false;
        } else if (options && a.size() > 1 && a[0] == '-') {
            return Refuse("suggest", "unknown option '" + a + "'");
        } else {
            songs.push_back(a);
        }
    }
    if (songs.empty()) return Refuse("suggest", "a song is needed");
    if (songs.size() > 1) return Refuse("suggest", "one song at a time: '" + songs[1] + "'");
    args = songs;

    BASS_Init(0, 44100, 0, nullptr, nullptr);  // the silent device: nothing is played
    std::vector<SpanSuggestion> spans;
    int rate = 0;
    const bool read = SuggestForFile(args[0], *length, spans, rate, error);
    BASS_Free();
    if (!read) {
        std::fprintf(stderr, "chimewright suggest: %s\n", error.c_str());
        return kSuggestFailed;
    }
    for (const SpanSuggestion& span : spans)
        std::printf("%s\n", DescribeSpan(span, rate).c_str());
    return kSuggestOk;
}

bool WantsAutoExport(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--auto") return true;
    return false;
}

int RunAutoExportCommand(const std::vector<std::string>& given) {
    std::vector<std::string> args;
    for (const std::string& a : given) {
        if (a == "--start" || a == "--end")
            return Refuse("export", "--auto takes the place of --start and --end");
        if (a != "--auto") args.push_back(a);
    }
    std::string error;
    const std::optional<double> length = TakeLength(args, error);
    if (!length) return Refuse("export", error);
    // The export's own parser checks the rest and names the song; the span comes later.
    ExportCommand command;
    std::vector<std::string> probe = args;
    probe.insert(probe.end(), {"--start", "0", "--end", "1"});
    if (!ParseExportCommand(probe, command, error)) return Refuse("export", error);
    if (command.help) return RunExportCommand(probe);

    BASS_Init(0, 44100, 0, nullptr, nullptr);
    std::vector<SpanSuggestion> spans;
    int rate = 0;
    const bool read = SuggestForFile(command.request.input, *length, spans, rate, error);
    BASS_Free();
    if (!read || spans.empty()) {
        std::fprintf(stderr, "chimewright export: %s\n", error.c_str());
        return kSuggestFailed;
    }
    std::fprintf(stderr, "chimewright export: the span %s\n", DescribeSpan(spans[0], rate).c_str());
    // The span goes over in frames of the song, as the suggestion found it.
    ExportRequest& request = command.request;
    request.frames = ExportRequest::Frames{spans[0].startFrame, spans[0].endFrame};
    request.startSeconds = static_cast<double>(spans[0].startFrame) / rate;
    request.endSeconds = static_cast<double>(spans[0].endFrame) / rate;
    return RunExportCommand(std::move(command));
}

}  // namespace chime
