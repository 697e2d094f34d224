/*
 * Parses the words after "send" into a SendCommand, then either serves the file over HTTP with its
 * address shown as a QR code, or pushes it onto a phone through adb. Both paths create a
 * StopSwitch and hold a StopOnSignals for their whole run, so SIGINT, SIGTERM and SIGHUP write a
 * byte to the switch's pipe through the file-scope stopFd. While serving, the server's threads
 * hand events to an EventQueue, and the main thread polls the queue's pipe and the switch
 * together, asks the server to stop once the switch is thrown, and prints each event until an
 * Ended event arrives or poll fails. A refused command line returns kSendUsage, a failed start or
 * push kSendFailed, and everything else kSendOk.
 */
#include "send_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>

#include "adb_push.h"
#include "file_server.h"
#include "local_address.h"
#include "program.h"
#include "qr.h"

namespace chime {

namespace {

using send::StopSwitch;

// Printed to standard output by --help, followed by kPhoneSteps; the exit statuses it lists are
// kSendOk, kSendFailed and kSendUsage.
constexpr const char* kUsage =
    "Usage: chimewright send FILE [--bind ADDRESS] [--port N] [--timeout SECONDS] [--light]\n"
    "  or:  chimewright send FILE --adb [--serial SERIAL] [--as KIND] [--set-default]\n"
    "Sends FILE, a ringtone, to a phone.\n"
    "\n"
    "The first form serves FILE to a phone on the same network (the same Wi-Fi) over HTTP:\n"
    "at one address with a token no one can guess, read-only, for a limited time. It prints\n"
    "the address as a QR code for the phone's camera and in words, and tells each time a\n"
    "phone fetches the file. It serves the file as it is when it starts.\n"
    "\n"
    "  --bind ADDRESS     this computer's address to serve on (default: that of the\n"
    "                     network with the default route)\n"
    "  --port N           the port (default: a free one)\n"
    "  --timeout SECONDS  stop after this long: 600 (10 minutes) unless given, 1 to 86400\n"
    "  --light            draw the QR code for a terminal with a light background\n"
    "\n"
    "The second form copies FILE onto an Android phone attached by USB with USB debugging\n"
    "on, through the adb program (Debian's adb package), into the phone's Ringtones folder\n"
    "(or Notifications, Alarms) and its list of sounds.\n"
    "\n"
    "  --adb              copy over USB with adb\n"
    "  --serial SERIAL    the phone, when several are attached ('adb devices' lists them)\n"
    "  --as KIND          ringtone (the default), notification or alarm\n"
    "  --set-default      make it the phone's default ringtone (notification, alarm)\n"
    "\n"
    "  -h, --help         display this help and exit\n"
    "  --                 end of the options: FILE may then start with '-'\n"
    "\n"
    "Exit status: 0 when the file was served until the end (Ctrl-C, SIGTERM, SIGHUP or the\n"
    "timeout) or copied onto the phone, 1 when it could not be, 2 for a refused command line.\n";

constexpr const char* kPhoneSteps =
    "On the phone:\n"
    "  Android: scan the code with the camera (or a QR reader app) and open the link; the\n"
    "    browser saves the file, usually in Downloads. Then Settings, Sound (or Sound and\n"
    "    vibration), Ringtone, and add it there (\"+\", \"My sounds\" or \"From files\").\n"
    "  iPhone: scan the code with the Camera and open the link in Safari, which downloads\n"
    "    the file into Files (Downloads). iOS takes no ringtone from Files by itself: in\n"
    "    GarageBand (free from Apple) bring it into a song from the loop browser's Files tab,\n"
    "    then in My Songs touch and hold the song, Share, Ringtone; or connect the iPhone to\n"
    "    a computer and drag the .m4r onto it in Finder or iTunes. It then shows in Settings,\n"
    "    Sounds & Haptics, Ringtone.\n"
    "  The menus' names differ between makers and versions: these steps have not been tried\n"
    "  on every phone and version.\n";

// The message and a pointer to --help go to standard error, and the status is kSendUsage (2), the
// one the usage text gives for a refused command line.
int Refuse(const std::string& why) {
    std::fprintf(stderr,
                 "chimewright send: %s\nTry 'chimewright send --help' for more information.\n",
                 why.c_str());
    return kSendUsage;
}

// One parsed command line of either form; push.file is only filled in at the end of Parse, once
// the file is known.
struct SendCommand {
    std::string file;
    std::string bind;
    // 0 lets the server pick a free port; ParsePort never yields 0, so a nonzero value means
    // --port was given.
    int port = 0;
    // 600 seconds is the default in the usage text, which Duration shows as "10 minutes".
    double timeoutSeconds = 600;
    bool light = false;
    bool adb = false;
    bool help = false;
    send::AdbPushRequest push;
    bool adbOnly = false;  // an option of the second form was given
};

// strtol takes the longest decimal prefix, so any trailing character leaves end off the
// terminating zero and the text is refused: "80x" fails, "0" and "65536" fail the range, and "
// +80" (leading blanks and a sign are accepted by strtol) gives 80.
bool ParsePort(const std::string& text, int& port, std::string& error) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 1 || value > 65535) {
        error = "the port must be a number from 1 to 65535: '" + text + "'";
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

// strtod also accepts forms such as "1e3" (1000) or "0x10" (16). isfinite is what turns away
// "nan", since both range comparisons are false for a NaN and would let it through.
bool ParseTimeout(const std::string& text, double& seconds, std::string& error) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 1 || value > 86400) {
        error = "the timeout must be from 1 to 86400 seconds: '" + text + "'";
        return false;
    }
    seconds = value;
    return true;
}

// Matching is exact and case-sensitive; "Alarm" is refused.
bool ParseKind(const std::string& text, send::ToneKind& kind, std::string& error) {
    if (text == "ringtone") {
        kind = send::ToneKind::Ringtone;
    } else if (text == "notification") {
        kind = send::ToneKind::Notification;
    } else if (text == "alarm") {
        kind = send::ToneKind::Alarm;
    } else {
        error = "--as takes ringtone, notification or alarm: '" + text + "'";
        return false;
    }
    return true;
}

// Options and the file may come in any order, and a later option of the same name overwrites an
// earlier one. On any refusal, error holds the message and the result is empty.
std::optional<SendCommand> Parse(const std::vector<std::string>& args, std::string& error) {
    SendCommand c;
    bool options = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next word whatever it looks like, so "--bind --port" makes "--port" the
        // address. Incrementing i also makes the loop skip the value.
        const auto value = [&](std::string& into) {
            if (i + 1 == args.size()) {
                error = "option " + a + " needs a value";
                return false;
            }
            into = args[++i];
            return true;
        };
        std::string v;
        // A word is the file after "--", when it is empty, when it does not start with '-', or
        // when it is "-" alone; a second such word is refused.
        if (!options || a.empty() || a[0] != '-' || a == "-") {
            if (!c.file.empty()) {
                error = "one file at a time: '" + a + "' too";
                return std::nullopt;
            }
            c.file = a;
        } else if (a == "--") {
            options = false;
        } else if (a == "-h" || a == "--help") {
            c.help = true;
        } else if (a == "--bind") {
            if (!value(c.bind)) return std::nullopt;
        } else if (a == "--port") {
            if (!value(v) || !ParsePort(v, c.port, error)) return std::nullopt;
        } else if (a == "--timeout") {
            if (!value(v) || !ParseTimeout(v, c.timeoutSeconds, error)) return std::nullopt;
        } else if (a == "--light") {
            c.light = true;
        } else if (a == "--adb") {
            c.adb = true;
        } else if (a == "--serial") {
            if (!value(c.push.serial)) return std::nullopt;
            c.adbOnly = true;
        } else if (a == "--as") {
            if (!value(v) || !ParseKind(v, c.push.kind, error)) return std::nullopt;
            c.adbOnly = true;
        } else if (a == "--set-default") {
            c.push.makeDefault = true;
            c.adbOnly = true;
        } else {
            error = "unknown option '" + a + "'";
            return std::nullopt;
        }
    }
    // Help is answered before the checks below, but unknown options and bad values have already
    // been refused in the loop above.
    if (c.help) return c;
    if (c.file.empty()) {
        error = "no file given";
        return std::nullopt;
    }
    // --serial, --as or --set-default without --adb is refused, so the serving form never carries
    // push settings it would ignore.
    if (c.adbOnly && !c.adb) {
        error = "--serial, --as and --set-default go with --adb";
        return std::nullopt;
    }
    // Since a given --port is never 0, any --port together with --adb is refused here.
    if (c.adb && (!c.bind.empty() || c.port != 0)) {
        error = "--bind and --port do not go with --adb";
        return std::nullopt;
    }
    c.push.file = c.file;
    return c;
}

// The signals' stop: the handler can reach only a descriptor.
volatile sig_atomic_t stopFd = -1;

// Only async-signal-safe work: one write(2) to the switch's pipe. errno is saved and restored
// because write may change it under the code that was interrupted. A negative stopFd means no
// StopOnSignals is alive, and the signal is then dropped.
void OnStopSignal(int) {
    const int saved = errno;
    const char byte = 1;
    if (stopFd >= 0) {
        const ssize_t n = ::write(stopFd, &byte, 1);
        (void)n;
    }
    errno = saved;
}

// SIGINT, SIGTERM and SIGHUP throw the switch for as long as this lives.
class StopOnSignals {
  public:
    // stopFd is set before the handlers go in, so a signal arriving at once already finds the
    // descriptor. SA_RESTART resumes most interrupted calls; poll in Serve may still return EINTR,
    // which its loop treats as a wake-up. The earlier dispositions are kept for the destructor.
    explicit StopOnSignals(const StopSwitch& stop) {
        stopFd = stop.WriteFd();
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int i = 0; i < 3; ++i)
            ::sigaction(kSignals[i], &action, &earlier_[i]);
    }
    // The earlier handlers come back first and only then is stopFd cleared, the reverse of the
    // constructor.
    ~StopOnSignals() {
        for (int i = 0; i < 3; ++i)
            ::sigaction(kSignals[i], &earlier_[i], nullptr);
        stopFd = -1;
    }
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

  private:
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction earlier_[3];
};

// Declared ahead because Bytes uses it before its definition.
std::string Grouped(int64_t count);

// Singular only for exactly 1: 1 gives "1 byte", 1234 gives "1,234 bytes".
std::string Bytes(int64_t count) {
    return Grouped(count) + (count == 1 ? " byte" : " bytes");
}

// Local wall-clock time as "HH:MM:SS", 8 characters plus the terminating zero, within the 16-byte
// buffer. localtime_r fills a local tm rather than a shared one.
std::string Now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// A comma goes before each digit that has a multiple of three digits after it. For 1234567 (7
// digits) that happens at i = 1 (6 left) and i = 4 (3 left), giving "1,234,567"; 123 gets none,
// since i = 0 is skipped.
std::string Grouped(int64_t count) {
    const std::string digits = std::to_string(count);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

// HEAD requests are told apart first. A range is shown inclusive: first 0 with length 1000 of a
// 4000-byte file reads "bytes 0 to 999 of 4,000". A broken-off fetch reports sent as an upper
// bound.
std::string Describe(const send::Fetched& f, int64_t size) {
    const std::string who = f.client.empty() ? "a client" : f.client;
    if (f.headOnly) return who + " asked about the file (HEAD)";
    const std::string span = f.wholeFile
                                 ? "the whole file"
                                 : "bytes " + Grouped(f.first) + " to " +
                                       Grouped(f.first + f.length - 1) + " of " + Grouped(size);
    if (f.complete) return who + " fetched " + span + " (" + Bytes(f.length) + ")";
    return who + " broke off fetching " + span + " after at most " + Bytes(f.sent) + " of " +
           Grouped(f.length);
}

// Whole minutes are shown as minutes (600 gives "10 minutes", 60 gives "1 minute"); anything else
// is shown in seconds by %g, so 90 gives "90 s" and 1.5 gives "1.5 s".
std::string Duration(double seconds) {
    if (seconds >= 60 && std::fmod(seconds, 60) == 0) {
        const int minutes = static_cast<int>(seconds / 60);
        return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
    }
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// Flushing after each line makes every event show at once, even when standard output is a pipe or
// a file.
void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Events from the server's threads, read on the main thread.
class EventQueue {
  public:
    // Both ends are non-blocking: a writer on a server thread never blocks on a full pipe, and
    // Take's drain loop stops once the pipe is empty. If pipe2 fails, both ends stay -1.
    EventQueue() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            readEnd_ = ends[0];
            writeEnd_ = ends[1];
        }
    }
    ~EventQueue() {
        ::close(readEnd_);
        ::close(writeEnd_);
    }
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Any thread.
    void Push(const send::SendEvent& event) {
        {
            // The event goes in under the lock before the wake-up byte is written, so a reader
            // woken by the byte finds it.
            const std::lock_guard<std::mutex> lock(lock_);
            events_.push_back(event);
        }
        const char byte = 1;
        const ssize_t n = ::write(writeEnd_, &byte, 1);  // a full pipe wakes the reader anyway
        (void)n;
    }
    // Main thread.
    std::deque<send::SendEvent> Take() {
        // The wake-up bytes are drained before the events are taken. An event pushed in between is
        // still taken now, and its byte only causes one extra, empty wake-up. The other order
        // could drain the byte of an event taken later, leaving it waiting with nothing to wake
        // the poll.
        char drain[64];
        while (::read(readEnd_, drain, sizeof drain) > 0) {
        }
        const std::lock_guard<std::mutex> lock(lock_);
        // Hands over every queued event and leaves the queue empty, in one step under the lock.
        return std::exchange(events_, {});
    }
    int Fd() const { return readEnd_; }

  private:
    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::mutex lock_;
    std::deque<send::SendEvent> events_;
};

// Without --bind, the address comes from DefaultBindAddress, and failing that the command fails
// before anything is served. The switch and the signal handling are in place before the server
// starts.
int Serve(const SendCommand& command) {
    std::string bind = command.bind;
    if (bind.empty()) {
        send::Expected<std::string> address = send::DefaultBindAddress();
        if (!address) {
            std::fprintf(stderr, "chimewright send: %s\n", address.error().c_str());
            return kSendFailed;
        }
        bind = *address;
    }
    StopSwitch stop;
    const StopOnSignals signals(stop);
    // Declared before server so that it outlives it: the server's callback holds a reference to
    // the queue, and locals are destroyed in reverse order.
    EventQueue queue;
    send::ServeOptions options;
    options.file = command.file;
    options.bindAddress = bind;
    options.port = command.port;
    // Seconds to whole milliseconds, rounded: 1.5 gives 1500 ms, 600 gives 600000 ms.
    options.lifetime = std::chrono::milliseconds(std::llround(command.timeoutSeconds * 1000));
    auto server = send::FileServer::Start(
        options, [&queue](const send::SendEvent& event) { queue.Push(event); });
    if (!server) {
        std::fprintf(stderr, "chimewright send: %s\n", server.error().c_str());
        return kSendFailed;
    }
    const std::string& url = (*server)->Url();
    const send::Expected<send::QrMatrix> code = send::MakeQr(url);
    if (!code) {
        std::fprintf(stderr, "chimewright send: %s\n", code.error().c_str());
        return kSendFailed;
    }
    std::printf("Serving %s (%s) on this network for %s; Ctrl-C stops.\n",
                (*server)->FileName().c_str(), Bytes((*server)->FileSize()).c_str(),
                Duration(command.timeoutSeconds).c_str());
    std::printf("Scan the code with the phone's camera, or open the address in its browser:\n\n");
    std::printf("%s\n%s\n\n", send::DrawHalfBlocks(*code, command.light).c_str(), url.c_str());
    // rfind at 0 is a prefix test, so any 127.x.y.z address as well as ::1 (bare or in brackets)
    // gets the warning, though serving goes on.
    if (bind.rfind("127.", 0) == 0 || bind == "::1" || bind == "[::1]") {
        std::printf(
            "(%s is this computer only: a phone cannot reach it. --bind takes this "
            "computer's address on the Wi-Fi.)\n\n",
            bind.c_str());
    }
    std::printf("%s\n", kPhoneSteps);
    std::fflush(stdout);

    // Counts only complete, whole-file GET fetches; ranges, HEAD requests and broken-off fetches
    // are printed but not counted.
    int wholeFetches = 0;
    for (bool ended = false; !ended;) {
        // No timeout: the server's own time limit arrives as an Ended event through the queue, and
        // a signal arrives through the switch's descriptor.
        pollfd watch[2] = {{queue.Fd(), POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
        // EINTR falls through to read the queue. Any other poll error leaves the loop and goes
        // straight to the summary, still with kSendOk.
        if (::poll(watch, 2, -1) < 0 && errno != EINTR) break;
        // A thrown switch only asks the server to stop. The loop keeps going until the server
        // reports Ended, so events queued before it are still printed.
        if (watch[1].revents != 0) (*server)->Stop();  // Ended follows in the queue
        for (const send::SendEvent& event : queue.Take()) {
            if (const auto* f = std::get_if<send::Fetched>(&event)) {
                if (f->complete && f->wholeFile && !f->headOnly) ++wholeFetches;
                Say(Now() + "  " + Describe(*f, (*server)->FileSize()));
            } else if (const auto* r = std::get_if<send::Refused>(&event)) {
                Say(Now() + "  refused" + (r->client.empty() ? "" : " " + r->client) + ": " +
                    r->why);
            } else if (const auto* e = std::get_if<send::Ended>(&event)) {
                Say(Now() + "  stopped" +
                    (e->timedOut ? ": its time (" + Duration(command.timeoutSeconds) + ") is up"
                                 : ""));
                ended = true;
            }
        }
    }
    // The summary is printed however the loop ended.
    Say(wholeFetches == 0 ? "No phone fetched the whole file."
                          : "The whole file was fetched " + std::to_string(wholeFetches) +
                                (wholeFetches == 1 ? " time." : " times."));
    return kSendOk;
}

// PushWithAdb gets the switch, so Ctrl-C during a slow adb run ends it; each step it reports is
// printed with "..." as it starts.
int Push(const SendCommand& command) {
    StopSwitch stop;
    const StopOnSignals signals(stop);
    send::Expected<send::AdbPushed> pushed =
        send::PushWithAdb(command.push, stop, [](const std::string& step) { Say(step + "..."); });
    if (!pushed) {
        std::fprintf(stderr, "chimewright send: %s\n", pushed.error().c_str());
        return kSendFailed;
    }
    Say("It is on the phone " + pushed->serial + " as " + pushed->phonePath + ".");
    // An empty mediaUri means the copy succeeded but the phone's media store has not listed it;
    // this is not a failure.
    if (pushed->mediaUri.empty()) {
        Say("The phone has not listed it among its sounds yet; it does after its next media "
            "scan (a restart makes one).");
    } else {
        Say("The phone lists it among its sounds (" + pushed->mediaUri + ").");
    }
    if (pushed->madeDefault)
        Say(std::string("It is now the phone's default ") +
            (command.push.kind == send::ToneKind::Ringtone       ? "ringtone."
             : command.push.kind == send::ToneKind::Notification ? "notification sound."
                                                                 : "alarm sound."));
    return kSendOk;
}

}  // namespace

// The same text that --help and the serving form print.
const char* PhoneSteps() {
    return kPhoneSteps;
}

// Help goes to standard output with status 0, ahead of the choice between the two forms.
int RunSendCommand(const std::vector<std::string>& args) {
    std::string error;
    const std::optional<SendCommand> command = Parse(args, error);
    if (!command) return Refuse(error);
    if (command->help) {
        std::printf("%s\n%s", kUsage, kPhoneSteps);
        return kSendOk;
    }
    return command->adb ? Push(*command) : Serve(*command);
}

}  // namespace chime
