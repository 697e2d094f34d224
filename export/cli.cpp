/*
 * Turns the export subcommand's words into an ExportRequest and runs it. ParseExportCommand scans
 * the words against kExportOptions, hands each option to TakeOption, whose small parsers check
 * numbers, times and cut-offs, and then checks how the options combine. RunExportCommand installs
 * the cancel-signal handlers, starts a BackgroundExport and polls it every 20 ms. It passes a
 * caught signal on as a cancel and draws progress on a terminal. At the end it prints the level
 * work and the file's facts, or the failure, and returns the exit status.
 */
#include "cli.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "background.h"
#include "option_scan.h"

namespace chime {
namespace {

// Printed after a failure that the job itself judges a usage error (a bad span, or an output that
// is the input); RefuseCommandLine prints its own hint.
constexpr const char* kHint = "Try 'chimewright export --help' for more information.";

// A decimal number: digits, an optional fraction; nothing else, and nothing too large for a
// double (a 400-digit number is no time).
std::optional<double> ParseDecimal(const std::string& text) {
    // Only digits and at most one dot, where the first and last dot must be the same one, and not
    // a lone dot. "1.2.3" is refused (dots at 1 and 3); "5." gives 5 and ".5" gives 0.5.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.') || text == ".") {
        return std::nullopt;
    }
    const double value = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<double> ParseSignedDecimal(const std::string& text) {
    // The sign is stripped and the rest must be an unsigned decimal, so "--3" and "+-1" are
    // refused; "-0" gives negative zero.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        const auto value = ParseDecimal(text.substr(1));
        if (!value) return std::nullopt;
        return text[0] == '-' ? -*value : *value;
    }
    return ParseDecimal(text);
}

std::optional<int> ParseCount(const std::string& text) {
    // At most 9 digits, so atoi cannot overflow an int: 999999999 is well under 2147483647.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::atoi(text.c_str());
}

// A cut-off in hertz: "8000", "8k", "8.5k" or "120Hz".
std::optional<double> ParseHertz(std::string text) {
    // "8.5kHz" loses "Hz", then "k" sets the scale: 8.5 * 1000 = 8500. A bare "kHz" leaves an
    // empty text, which ParseDecimal refuses.
    if (text.size() > 2 && (text.ends_with("Hz") || text.ends_with("hz"))) {
        text.resize(text.size() - 2);
    }
    double scale = 1;
    if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
        scale = 1000;
        text.pop_back();
    }
    const auto value = ParseDecimal(text);
    if (!value) return std::nullopt;
    return *value * scale;
}

// Set by the stop signals' handler; lock-free, so that the handler may store to it.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnInterrupt(int) {
    // Relaxed is enough: the flag carries no other data, and the main loop only polls it.
    interrupted.store(true, std::memory_order_relaxed);
}

// What normalize and the limiter did, for the user; the limiter's words agree with the decoded
// true peak that the line of facts gives.
void PrintLevelWork(const ExportJob& job) {
    // The settings as the job applied them, including the span's measured loudness, which is NaN
    // when it could not be measured.
    const EffectSettings used = job.EffectsUsed();
    if (used.normalizeOn) {
        if (std::isfinite(used.spanLoudnessLufs)) {
            std::printf("Normalize: the span measures %.1f LUFS; gain %+.1f dB for %.1f LUFS\n",
                        used.spanLoudnessLufs, GainDbOf(used), used.normalizeTargetLufs);
        } else {
            std::printf("Normalize: the span's loudness could not be measured; gain 0 dB\n");
        }
        if (!job.LoudnessNote().empty()) std::printf("Normalize: %s\n", job.LoudnessNote().c_str());
    }
    if (!job.LimiterInChain()) return;
    const double peak = job.Facts().truePeakDbtp;
    // Written as a negation so that a NaN peak, which compares false, counts as under the limit.
    const bool under = !(peak > kTruePeakLimitDbtp);
    const int64_t limited = job.LimitedFrames();
    // The share of the span that the limiter touched: 13230 limited frames of 1323000 give 1.0%. A
    // span of zero frames gives 0 rather than a division by zero.
    const double share = job.SpanFrames() > 0 ? 100.0 * static_cast<double>(limited) /
                                                    static_cast<double>(job.SpanFrames())
                                              : 0;
    char lowered[128] = "";
    // Only a ceiling the job lowered below the default is mentioned, as a clause inside whichever
    // limiter line follows.
    if (job.CeilingDbtp() < kLimiterCeilingDbtp) {
        std::snprintf(lowered, sizeof lowered,
                      " (its ceiling lowered to %.1f dBTP: the encoder lifted the peaks)",
                      job.CeilingDbtp());
    }
    // Four lines, from two facts: whether the limiter acted at all, and whether the written file
    // decodes under the true-peak limit.
    if (limited > 0 && under) {
        std::printf("Limiter: held the peaks under -1 dBTP over %.1f%% of the ringtone%s\n", share,
                    lowered);
    } else if (limited > 0) {
        std::printf(
            "Limiter: acted over %.1f%% of the ringtone%s, yet the file decodes at "
            "%.1f dBTP\n",
            share, lowered, peak);
    } else if (under) {
        std::printf("Limiter: not needed (the peaks stay under -1 dBTP)\n");
    } else {
        std::printf("Limiter: not needed by the mix, yet the file decodes at %.1f dBTP\n", peak);
    }
}

}  // namespace

std::optional<double> ParseSeconds(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return ParseDecimal(text);
    const auto minutes = ParseCount(text.substr(0, colon));
    // The seconds of "m:ss" are two digits, with an optional fraction.
    const std::string rest = text.substr(colon + 1);
    // rest[2] must be the fraction's dot, so a third digit is refused. A second colon in rest is
    // refused later by ParseDecimal.
    if (!minutes || rest.size() < 2 || !std::isdigit(static_cast<unsigned char>(rest[0])) ||
        !std::isdigit(static_cast<unsigned char>(rest[1])) || (rest.size() > 2 && rest[2] != '.')) {
        return std::nullopt;
    }
    const auto seconds = ParseDecimal(rest);
    if (!seconds || *seconds >= 60) return std::nullopt;
    return *minutes * 60.0 + *seconds;
}

std::string RingtoneLengthWarning(double seconds) {
    return "the ringtone is " + SecondsApart(seconds, kRingtoneLimitSeconds, 1) +
           " long; an iPhone takes ringtones of at most " + std::to_string(kRingtoneLimitSeconds) +
           " s (alert tones " + std::to_string(kAlertToneLimitSeconds) + " s)";
}

std::string ExportUsage() {
    return "usage: chimewright export INPUT -o OUTPUT --start TIME --end TIME [options]\n"
           "   or: chimewright export INPUT -o OUTPUT --auto [--length SECONDS] [options]\n"
           "\n"
           "Makes an iPhone ringtone (AAC in MP4, .m4r, 44.1 kHz stereo, 256 kb/s) of the span\n"
           "of INPUT from --start to --end, checks it, and saves it as OUTPUT, replacing a file\n"
           "of that name only once the new one is complete. TIME is seconds, with decimals if\n"
           "need be (75.5), or minutes and seconds (1:15.5). An iPhone takes ringtones of at\n"
           "most 40 s (alert tones 30 s); a longer span is written with a warning.\n"
           "\n"
           "  -o, --output OUTPUT   the ringtone file to write\n"
           "  --start TIME          where the ringtone starts in the song\n"
           "  --end TIME            where it ends (after the start, within the song)\n"
           "  --auto                the span that 'chimewright suggest' finds best, in place\n"
           "                        of --start and --end (the span is said on standard error)\n"
           "  --length SECONDS      with --auto, the span's length: 30 unless given (1 to 600),\n"
           "                        never longer than the song\n"
           "  --snap                move the start and the end to the nearest rising zero\n"
           "                        crossing within 10 ms, so that the ringtone does not click\n"
           "Effects (none unless asked):\n"
           "  --fade-in SECONDS     fade in from silence over the first SECONDS\n"
           "  --fade-out SECONDS    fade out to silence over the last SECONDS\n"
           "  --gain DB             change the level by DB decibels, -12 to 12\n"
           "  --high-pass HZ        cut the lows below HZ (20 to 20000; 120, 8000 or 8k)\n"
           "  --low-pass HZ         cut the highs above HZ (the same)\n"
           "  --normalize [LUFS]    set the gain so that the ringtone's loudness is LUFS\n"
           "                        (EBU R128; -40 to -5, default -16), in place of --gain\n"
           "The gain and normalize keep the true peak at or below -1 dBTP with a limiter.\n"
           "Tags (written when given):\n"
           "  --title TEXT  --artist TEXT  --album TEXT  --genre TEXT  --year TEXT\n"
           "  -h, --help            show this help\n"
           "\n"
           "On success it prints the facts of the file it wrote and exits 0; a failed export\n"
           "exits 1 and leaves no file; a refused command line exits 2 (the output is never\n"
           "the song itself); an export cancelled by Ctrl-C or SIGTERM exits 130.\n"
           "Example:\n"
           "  chimewright export song.mp3 -o ring.m4r --start 1:05 --end 1:35 --fade-out 3\n";
}

namespace {

// The values index kExportOptions and are what ScanOptions reports as an option's spec. kTitle to
// kYear must stay consecutive and in this order for TakeOption's table of tag fields.
enum ExportOption : size_t {
    kOutput,
    kStart,
    kEnd,
    kAuto,
    kLength,
    kSnap,
    kFadeIn,
    kFadeOut,
    kGain,
    kHighPass,
    kLowPass,
    kNormalize,
    kTitle,
    kArtist,
    kAlbum,
    kGenre,
    kYear,
    kHelp,
};

using Takes = OptionSpec::Takes;
// In the order of ExportOption.
constexpr OptionSpec kExportOptions[] = {
    {"output", 'o', Takes::Value}, {"start", 0, Takes::Value},
    {"end", 0, Takes::Value},      {"auto", 0, Takes::Nothing},
    {"length", 0, Takes::Value},   {"snap", 0, Takes::Nothing},
    {"fade-in", 0, Takes::Value},  {"fade-out", 0, Takes::Value},
    {"gain", 0, Takes::Value},     {"high-pass", 0, Takes::Value},
    {"low-pass", 0, Takes::Value}, {"normalize", 0, Takes::OptionalValue},
    {"title", 0, Takes::Value},    {"artist", 0, Takes::Value},
    {"album", 0, Takes::Value},    {"genre", 0, Takes::Value},
    {"year", 0, Takes::Value},     {"help", 'h', Takes::Nothing},
};

// Normalize's target may be left out; a word after it is its target when it is a number.
bool NormalizeTarget(size_t spec, const std::string& word) {
    // "--normalize -14" takes -14 as its target, since it parses as a signed decimal; "--normalize
    // song.mp3" does not parse, so normalize gets no value.
    return spec == kNormalize && ParseSignedDecimal(word).has_value();
}

// One option's value into the command; false, with error set, when it is refused.
bool TakeOption(const ScannedOption& option, ExportCommand& command, std::string& error) {
    ExportRequest& r = command.request;
    // An option that takes no value sees an empty text here, and bad() quotes the value as given.
    const std::string value = option.value.value_or("");
    auto bad = [&](const char* what) {
        error = "option " + option.name + ": '" + value + "' is not " + what;
        return false;
    };
    switch (option.spec) {
        case kOutput:
            // An empty name, as from -o "", is refused here rather than later.
            if (value.empty()) return bad("a file name");
            r.output = value;
            break;
        case kStart:
        case kEnd: {
            // Start and end share one parser. The have flags record that each was given, which
            // ParseExportCommand needs before it can compare them.
            const auto t = ParseSeconds(value);
            if (!t) return bad("a time (seconds, or m:ss)");
            (option.spec == kStart ? r.startSeconds : r.endSeconds) = *t;
            (option.spec == kStart ? command.haveStart : command.haveEnd) = true;
            break;
        }
        case kAuto:
            command.autoSpan = true;
            break;
        case kLength: {
            const auto t = ParseSeconds(value);
            // ParseSeconds also allows m:ss here, so "1:00" gives 60; anything outside 1 to 600 is
            // refused.
            if (!t || *t < 1.0 || *t > 600.0) {
                error = "the length must be from 1 to 600 seconds: '" + value + "'";
                return false;
            }
            command.lengthSeconds = *t;
            break;
        }
        case kSnap:
            command.snap = true;
            break;
        case kFadeIn:
        case kFadeOut: {
            const auto t = ParseDecimal(value);
            // Zero and negative fades are refused, as is any fade above 3600 s.
            if (!t || *t <= 0 || *t > 3600) return bad("a length in seconds above 0");
            const bool in = option.spec == kFadeIn;
            (in ? r.effects.fadeInOn : r.effects.fadeOutOn) = true;
            (in ? r.effects.fadeInSeconds : r.effects.fadeOutSeconds) = *t;
            break;
        }
        case kGain: {
            const auto db = ParseSignedDecimal(value);
            if (!db || *db < -12 || *db > 12) return bad("a gain in decibels from -12 to 12");
            r.effects.gainOn = true;
            r.effects.gainDb = *db;
            break;
        }
        case kHighPass:
        case kLowPass: {
            const auto hz = ParseHertz(value);
            // The range is checked after scaling, so "8k" passes as 8000 and "25k" fails as 25000.
            if (!hz || *hz < kLowestCutoffHz || *hz > kHighestCutoffHz) {
                return bad("a cut-off in hertz from 20 to 20000 (120, 8000, 8k)");
            }
            const bool high = option.spec == kHighPass;
            (high ? r.effects.highPassOn : r.effects.lowPassOn) = true;
            (high ? r.effects.highCutHz : r.effects.lowCutHz) = *hz;
            break;
        }
        case kNormalize:
            r.effects.normalizeOn = true;
            // Without a value, the target stays at the request's default; with one, it must lie
            // from -40 to -5 LUFS.
            if (option.value) {
                const auto target = ParseSignedDecimal(value);
                if (!target || *target < -40 || *target > -5) {
                    return bad("a loudness in LUFS from -40 to -5");
                }
                r.effects.normalizeTargetLufs = *target;
            }
            break;
        case kTitle:
        case kArtist:
        case kAlbum:
        case kGenre:
        case kYear: {
            // Any tag option turns tags on, even with empty text.
            r.tags.on = true;
            // The fields follow the enum's order, so the offset from kTitle picks the field:
            // kAlbum - kTitle = 2, the album.
            std::string* fields[] = {&r.tags.title, &r.tags.artist, &r.tags.album, &r.tags.genre,
                                     &r.tags.year};
            *fields[option.spec - kTitle] = value;
            break;
        }
        case kHelp:
            command.help = true;
            break;
    }
    return true;
}

}  // namespace

bool ParseExportCommand(const std::vector<std::string>& args, ExportCommand& command,
                        std::string& error) {
    // Reset each call, so nothing from an earlier parse survives.
    command = {};
    ExportRequest& r = command.request;
    r.effects.fadeInOn = false;  // no effect unless asked
    ScannedWords words;
    // Splits the words into options and operands; a word it refuses has already set error.
    if (!ScanOptions(args, kExportOptions, NormalizeTarget, words, error)) return false;
    bool haveOutput = false;
    for (const ScannedOption& option : words.options) {
        if (!TakeOption(option, command, error)) return false;
        // Help ends the parse at once, skipping later options and every check below. An option
        // refused before --help still fails the parse.
        if (command.help) return true;
        haveOutput = haveOutput || option.spec == kOutput;
    }
    // The checks run in order and the first that fails sets error, so only one problem is reported
    // at a time.
    if (words.operands.size() > 1) {
        error = "only one song can be exported at a time: '" + words.operands[1] + "'";
        return false;
    }
    if (!words.operands.empty()) r.input = words.operands.front();
    if (r.input.empty()) {
        error = "no song given";
    } else if (!haveOutput) {
        error = "no output file given (-o OUTPUT)";
    } else if (r.effects.gainOn && r.effects.normalizeOn) {
        // Normalize sets the gain itself: the two would contradict each other.
        error = "--gain and --normalize cannot go together: normalize sets the gain itself";
    } else if (command.autoSpan && (command.haveStart || command.haveEnd)) {
        error = "--auto takes the place of --start and --end";
    } else if (command.lengthSeconds && !command.autoSpan) {
        error = "--length is the length of the span that --auto finds; give --auto with it";
    } else if (command.autoSpan) {
        // Both successful paths set checkSongLength. The auto path returns before the start and
        // end are compared, since it has none.
        r.checkSongLength = true;
        return true;
    } else if (!command.haveStart || !command.haveEnd) {
        error = "give both --start and --end (or --auto)";
    } else if (r.startSeconds >= r.endSeconds) {
        error = "the start must come before the end";
    } else if (r.endSeconds - r.startSeconds < kShortestSpanSeconds - 1e-9) {
        error = "the ringtone must be at least 1 ms long";
    } else {
        r.checkSongLength = true;
        return true;
    }
    return false;
}

int RefuseCommandLine(const std::string& command, const std::string& why) {
    std::fprintf(stderr, "chimewright %s: %s\nTry 'chimewright %s --help' for more information.\n",
                 command.c_str(), why.c_str(), command.c_str());
    // The same usage status that the job's usage failures map to in RunExportCommand.
    return kExportUsage;
}

void CatchCancelSignals() {
    // The handlers are installed once per process; later calls return at once.
    static bool caught = false;
    if (caught) return;
    caught = true;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    // An empty mask blocks no other signal during the handler. The zeroed flags leave out
    // SA_RESTART, so a call the signal interrupts returns EINTR.
    sigemptyset(&action.sa_mask);
    sigset_t stops;
    sigemptyset(&stops);
    // SIGHUP cancels too, as when the terminal is closed.
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        ::sigaction(signalNumber, nullptr, &before);
        // Started to ignore it (nohup, a background job of a shell): it stays ignored.
        if (before.sa_handler == SIG_IGN) continue;
        ::sigaction(signalNumber, &action, nullptr);
        // Only signals that were given the handler are unblocked; an ignored one stays as it was.
        sigaddset(&stops, signalNumber);
    }
    // Started with them blocked, the program would not hear a cancel at all; one that came
    // meanwhile is delivered here, to the handler.
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

// Gives other code read access to the flag that the handler sets.
const std::atomic<bool>& CancelSignalled() {
    return interrupted;
}

int ReportCancelled() {
    std::fprintf(stderr, "chimewright export: %s\n", kExportCancelledMessage);
    return kExportCancelled;
}

int ReportOutOfMemory() {
    // Nothing allocated here: there may be no memory left for anything.
    std::fprintf(stderr, "chimewright export: %s\n", kExportOutOfMemoryMessage);
    return kExportFailed;
}

int RunExportCommand(ExportCommand command) {
    if (command.help) {
        std::fputs(ExportUsage().c_str(), stdout);
        return kExportOk;
    }
    // Ctrl-C cancels: nothing is left behind.
    CatchCancelSignals();
    // A signal caught before this point cancels before any work starts or BASS is set up.
    if (interrupted.load(std::memory_order_relaxed)) return ReportCancelled();
    ExportRequest& request = command.request;

    // Said of the span that will be written (snapped, and known to lie in the song) before any
    // of it is encoded, so that a long span is not found out only at its end.
    request.snap = command.snap;
    // The job calls this once its span is settled. It only warns; an over-long span is still
    // written.
    request.spanSettled = [](double seconds) {
        if (seconds > kRingtoneLimitSeconds) {
            std::fprintf(stderr, "chimewright export: warning: %s\n",
                         RingtoneLengthWarning(seconds).c_str());
        }
    };
    BASS_Init(0, 44100, 0, nullptr, nullptr);  // the silent device: the export plays nothing
    int status = kExportOk;
    {
        // On a thread of its own, so that a signal is answered whatever the job is waiting for.
        BackgroundExport exporting(request);
        exporting.Start();
        // Progress is drawn only on a terminal, so redirected standard error does not collect
        // carriage-return lines.
        const bool showProgress = ::isatty(STDERR_FILENO) == 1;
        // Shown from the first block on, after the warning (said before any block is pulled).
        int shown = 0;
        // Each 20 ms wake checks the signal flag and the progress. Calling Cancel again on later
        // wakes does nothing once the interrupter has started or the job has ended.
        while (!exporting.WaitForEnd(20)) {
            if (interrupted.load(std::memory_order_relaxed)) exporting.Cancel();
            if (showProgress && exporting.Progress() != shown) {
                shown = exporting.Progress();
                // The carriage return redraws the same line; %3d keeps its width from 0% to 100%.
                std::fprintf(stderr, "\rExporting: %3d%%", shown);
            }
        }
        // The 15 spaces cover "Exporting: 100%", which is 15 characters, and leave the cursor at
        // the line's start.
        if (showProgress && shown > 0) std::fputs("\r               \r", stderr);
        const ExportJob& job = exporting.Job();
        // Done is the only success; any other state reports the job's message and maps its failure
        // to a status.
        if (job.GetState() == ExportJob::State::Done) {
            PrintLevelWork(job);
            std::printf("%s\n", DescribeRingtone(request.output, job.Facts()).c_str());
        } else {
            std::fprintf(stderr, "chimewright export: %s\n", job.Message().c_str());
            const ExportFailure failure = job.Failure();
            // Cancelled gives the cancel status. A bad span or an output that is the input gives
            // the usage status with the hint. Every other failure gives the failure status,
            // matching the exit codes the help names.
            status = failure == ExportFailure::Cancelled ? kExportCancelled
                     : failure == ExportFailure::BadSpan || failure == ExportFailure::SameAsInput
                         ? kExportUsage
                         : kExportFailed;
            if (status == kExportUsage) std::fprintf(stderr, "%s\n", kHint);
        }
    }
    // Freed on every path that reached BASS_Init, after the export's threads have been joined.
    BASS_Free();
    return status;
}

}  // namespace chime
