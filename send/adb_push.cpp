/*
 * Copies a local file onto an Android phone through the adb program, gets the phone's media store
 * to list it, and when asked makes it the default sound. PushWithAdb checks the file and that adb
 * is on the path, picks the phone with ChoosePhone, then runs mkdir, push, a media scan broadcast,
 * a polling media store query and settings put/get in that order. Every call goes through one Adb
 * object; ChoosePhone lists devices before Choose fixes a serial, and each later call carries "-s
 * serial". Adb::Shell reads each command's exit status from a marker echoed after it.
 */
#include "adb_push.h"

#include <sys/stat.h>

#include <poll.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

namespace chime::send {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The limit on each adb run; only the copy itself is given the longer limit below.
constexpr milliseconds kStepLimit = seconds(30);
constexpr milliseconds kPushLimit = seconds(300);
// Printed after each command on the phone with its exit status: the shell of an older phone
// gives adb no status of its own.
constexpr const char* kStatusMark = "chimewright-status:";

// Wraps the text in single quotes for the phone's shell; each quote inside becomes '\'' (close,
// escaped quote, reopen), so it's turns into 'it'\''s'.
std::string ShellQuoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Quotes for SQL by doubling each quote inside: it's becomes 'it''s'.
std::string SqlQuoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c;
        if (c == '\'') quoted += '\'';
    }
    return quoted + "'";
}

// The unsigned char cast keeps isspace defined for bytes above 127; text that is all whitespace
// comes back empty.
std::string Trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    return text.substr(start);
}

// The last line that says something.
std::string LastLine(const std::string& text) {
    std::istringstream lines(text);
    std::string line, last;
    // Lines are trimmed first, so a trailing carriage return or blank line never counts; the
    // result is empty when no line has any text.
    while (std::getline(lines, line))
        if (!Trimmed(line).empty()) last = Trimmed(line);
    return last;
}

std::string UriPath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : path) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || std::string_view("/-._~").find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[b >> 4];
            encoded += kHex[b & 0x0F];
        }
    }
    return encoded;
}

struct Device {
    std::string serial;
    std::string state;
};

// adb lists one "serial<TAB>state" per line; its header line and lines without a tab, such as
// blank lines or daemon start messages, are skipped.
std::vector<Device> ParseDevices(const std::string& listing) {
    std::vector<Device> devices;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.rfind("List of devices", 0) == 0) continue;
        devices.push_back({line.substr(0, tab), Trimmed(line.substr(tab + 1))});
    }
    return devices;
}

std::string Serials(const std::vector<Device>& devices) {
    std::string list;
    for (const Device& d : devices)
        list += (list.empty() ? "" : ", ") + d.serial;
    return list;
}

// The words for a phone that adb lists but cannot use; empty for one that is ready.
std::string StateProblem(const Device& device) {
    const std::string& s = device.state;
    const std::string phone = "the phone " + device.serial;
    // Only "device" counts as ready; every other state yields a message.
    if (s == "device") return {};
    if (s == "unauthorized")
        return phone +
               " has not allowed this computer yet: unlock it, answer \"Allow USB "
               "debugging?\" with Allow, and try again";
    if (s == "offline") return phone + " is offline: unplug it, plug it in again and try again";
    // A prefix match, since adb follows "no permissions" with more words.
    if (s.rfind("no permissions", 0) == 0)
        return "this computer has no permission to use " + phone + " (adb says: " + s + ")";
    if (s == "authorizing" || s == "connecting")
        return phone + " is still connecting: wait a moment and try again";
    return phone + " is not ready (adb says it is in state \"" + s + "\"): start it normally";
}

class Adb {
  public:
    // Only a reference to the stop is kept, so the switch must outlive this object.
    Adb(const StopSwitch& stop) : stop_(stop) {}

    // The arguments are taken by value to prepend "adb" and, once Choose has set a serial, "-s
    // serial": {"devices"} runs as adb devices before choosing, {"push", f, p} as adb -s X push f
    // p after.
    Expected<ProgramRun> Run(std::vector<std::string> args, milliseconds limit = kStepLimit) {
        args.insert(args.begin(), "adb");
        if (!serial_.empty()) args.insert(args.begin() + 1, {"-s", serial_});
        return RunProgram(args, stop_, limit);
    }

    // A command line run by the phone's shell: what it printed, and its status.
    struct ShellRun {
        int status = -1;
        std::string out;
    };
    Expected<ShellRun> Shell(const std::string& command) {
        // The marker and $? are printed after the command, so the status is the last thing in the
        // output; rfind takes the last marker even if the command printed one earlier.
        Expected<ProgramRun> run = Run({"shell", command + "; echo " + kStatusMark + "$?"});
        if (!run) return Failure{run.error()};
        ShellRun shell;
        const size_t mark = run->out.rfind(kStatusMark);
        // Without a marker the status stays -1, so callers testing status != 0 treat it as a
        // failure, and stderr is kept in out for the message.
        if (mark == std::string::npos) {
            shell.out = run->out + run->err;
            return shell;
        }
        shell.out = run->out.substr(0, mark);
        // atoi reads the digits after the marker and stops at the newline echo adds.
        shell.status = std::atoi(run->out.c_str() + mark + std::strlen(kStatusMark));
        return shell;
    }

    void Choose(std::string serial) { serial_ = std::move(serial); }

  private:
    const StopSwitch& stop_;
    std::string serial_;
};

// The media store's entry of the file at phonePath; nullopt while it has none.
std::optional<std::string> FindEntry(Adb& adb, const std::string& name, const std::string& folder,
                                     std::string& problem) {
    // Matches the exact file name whose stored path contains "/folder/"; the whole clause then
    // goes to the shell as one quoted argument.
    const std::string where =
        "_display_name=" + SqlQuoted(name) + " AND _data LIKE " + SqlQuoted("%/" + folder + "/%");
    Expected<Adb::ShellRun> query = adb.Shell(
        "content query --uri content://media/external/audio/media --projection _id "
        "--where " +
        ShellQuoted(where));
    if (!query) {
        problem = query.error();
        return std::nullopt;
    }
    // "Row: 0 _id=57"; the newest entry where there are several.
    long newest = -1;
    std::istringstream rows(query->out);
    std::string line;
    while (std::getline(rows, line)) {
        const size_t at = line.find("_id=");
        if (line.rfind("Row:", 0) != 0 || at == std::string::npos) continue;
        newest = std::max(newest, std::atol(line.c_str() + at + 4));
    }
    // No row, or a query adb could not run, both give nullopt.
    if (newest < 0) return std::nullopt;
    return "content://media/external/audio/media/" + std::to_string(newest);
}

// Waits for the phone to list the file, minding the stop.
std::optional<std::string> WaitForEntry(Adb& adb, const std::string& name,
                                        const std::string& folder, milliseconds wait,
                                        const StopSwitch& stop) {
    // The store is queried at least once even when the wait is zero.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string problem;
    for (;;) {
        if (std::optional<std::string> entry = FindEntry(adb, name, folder, problem)) return entry;
        if (std::chrono::steady_clock::now() >= deadline || stop.Thrown()) return std::nullopt;
        // The phone lists a file in its own time; ask again a little later.
        pollfd watch{stop.Fd(), POLLIN, 0};
        ::poll(&watch, 1, 500);
    }
}

Expected<Device> ChoosePhone(Adb& adb, const std::string& serial) {
    // Runs before Choose, so the listing is not limited to one serial.
    Expected<ProgramRun> listing = adb.Run({"devices"});
    if (!listing) return Failure{listing.error()};
    if (listing->status != 0)
        return Failure{"adb could not list the phones: " + LastLine(listing->err + listing->out)};
    const std::vector<Device> devices = ParseDevices(listing->out);
    if (devices.empty())
        return Failure{
            "no Android phone is attached: connect it with a USB cable and turn on "
            "USB debugging (Settings, Developer options)"};
    // A given serial must be listed and ready; without one, exactly one phone must be listed, and
    // two listed fail even if only one of them is ready.
    if (!serial.empty()) {
        const auto found = std::find_if(devices.begin(), devices.end(),
                                        [&](const Device& d) { return d.serial == serial; });
        if (found == devices.end())
            return Failure{"no phone with serial " + serial +
                           " is attached (attached: " + Serials(devices) + ")"};
        if (const std::string problem = StateProblem(*found); !problem.empty())
            return Failure{problem};
        return *found;
    }
    if (devices.size() > 1)
        return Failure{"several phones are attached (" + Serials(devices) +
                       "): choose one with --serial"};
    if (const std::string problem = StateProblem(devices.front()); !problem.empty())
        return Failure{problem};
    return devices.front();
}

// The words for a copy that failed, from adb's own.
std::string PushProblem(const std::string& said, const std::string& name, int64_t bytes) {
    if (said.find("No space left") != std::string::npos ||
        said.find("ENOSPC") != std::string::npos) {
        // Size in KB rounded up: 1500 bytes gives (1500 + 1023) / 1024 = 2.
        return "the phone has no room for " + name + " (" + std::to_string((bytes + 1023) / 1024) +
               " KB): free some space on it and try again";
    }
    return "the file could not be copied onto the phone: " + LastLine(said);
}

}  // namespace

// Ringtone breaks to the last return, so it and any value outside the three cases get "Ringtones".
const char* FolderFor(ToneKind kind) {
    switch (kind) {
        case ToneKind::Notification:
            return "Notifications";
        case ToneKind::Alarm:
            return "Alarms";
        case ToneKind::Ringtone:
            break;
    }
    return "Ringtones";
}

// As in FolderFor, Ringtone and any other value fall through to "ringtone".
const char* SettingFor(ToneKind kind) {
    switch (kind) {
        case ToneKind::Notification:
            return "notification_sound";
        case ToneKind::Alarm:
            return "alarm_alert";
        case ToneKind::Ringtone:
            break;
    }
    return "ringtone";
}

Expected<AdbPushed> PushWithAdb(const AdbPushRequest& request, const StopSwitch& stop,
                                const std::function<void(const std::string&)>& tell) {
    namespace fs = std::filesystem;
    std::error_code error;
    // An absolute path keeps the file's name and the pushed copy independent of the working
    // directory; stat follows links, and S_ISREG then refuses folders and devices.
    const fs::path file = fs::absolute(request.file, error);
    struct stat info {};
    if (error || ::stat(file.c_str(), &info) != 0)
        return Failure{"there is no file " + request.file};
    if (!S_ISREG(info.st_mode)) return Failure{request.file + " is not a regular file"};
    if (FindOnPath("adb").empty())
        return Failure{
            "adb is not installed: install Debian's adb package (sudo apt-get install "
            "adb) and try again"};

    Adb adb(stop);
    Expected<Device> phone = ChoosePhone(adb, request.serial);
    if (!phone) return Failure{phone.error()};
    // From here every adb call names this phone.
    adb.Choose(phone->serial);
    const std::string name = file.filename().string();
    const std::string folder = FolderFor(request.kind);
    AdbPushed pushed;
    pushed.serial = phone->serial;
    // The phone's path is built from the kind's folder and the local file's name.
    pushed.phonePath = "/sdcard/" + folder + "/" + name;

    tell("Copying " + name + " onto the phone " + phone->serial + " into /sdcard/" + folder);
    // mkdir -p also succeeds when the folder is already there.
    Expected<Adb::ShellRun> made = adb.Shell("mkdir -p " + ShellQuoted("/sdcard/" + folder));
    if (!made) return Failure{made.error()};
    if (made->status != 0)
        return Failure{"cannot make the folder /sdcard/" + folder +
                       " on the phone: " + LastLine(made->out)};
    // The copy is the one step given kPushLimit, as its time grows with the file's size.
    Expected<ProgramRun> copy = adb.Run({"push", file.string(), pushed.phonePath}, kPushLimit);
    if (!copy) return Failure{copy.error()};
    if (copy->status != 0) return Failure{PushProblem(copy->err + copy->out, name, info.st_size)};

    tell("Asking the phone to list it among its sounds");
    // Older phones take a file in when told of it; newer ones list what adb copies by themselves,
    // and ignore this.
    Expected<Adb::ShellRun> scan =
        adb.Shell("am broadcast -a android.intent.action.MEDIA_SCANNER_SCAN_FILE -d " +
                  ShellQuoted("file://" + UriPath(pushed.phonePath)));
    // Only a failure to run adb stops here; the broadcast's own status is not checked, since newer
    // phones ignore it.
    if (!scan) return Failure{scan.error()};
    const std::optional<std::string> entry =
        WaitForEntry(adb, name, folder, request.listingWait, stop);
    // Checked after the wait, so a stop thrown meanwhile fails the push even if an entry was
    // found.
    if (stop.Thrown()) return Failure{"stopped"};
    if (entry) pushed.mediaUri = *entry;
    // Without makeDefault a missing entry is no failure: mediaUri just stays empty.
    if (!request.makeDefault) return pushed;
    if (!entry) {
        return Failure{"the phone has not listed " + name +
                       " among its sounds, so it cannot be made the default; it is on the phone "
                       "in /sdcard/" +
                       folder + ": choose it in Settings, Sound"};
    }

    const std::string setting = SettingFor(request.kind);
    tell("Making it the phone's " + setting);
    Expected<Adb::ShellRun> put =
        adb.Shell("settings put system " + setting + " " + ShellQuoted(*entry));
    if (!put) return Failure{put.error()};
    // The setting is read back to confirm it took.
    Expected<Adb::ShellRun> check = adb.Shell("settings get system " + setting);
    if (!check) return Failure{check.error()};
    // A put with no status marker (-1) fails here too; Trimmed drops the newline settings get
    // prints.
    if (put->status != 0 || Trimmed(check->out) != *entry) {
        return Failure{"the phone did not take " + name + " as its " + setting + " (it says: " +
                       LastLine(put->out + check->out) + "); choose it in Settings, Sound"};
    }
    pushed.madeDefault = true;
    return pushed;
}

}  // namespace chime::send
