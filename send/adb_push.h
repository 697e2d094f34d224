#pragma once
// Puts a ringtone onto an Android phone attached by USB, through Debian's adb program (which
// does all the talking to the phone): into its Ringtones, Notifications or Alarms folder, into
// its media store, and, when asked, in place as its default sound. Called from one thread, which
// it keeps until done; the stop may be thrown from any other, or from a signal handler.

#include <chrono>
#include <functional>
#include <string>

#include "expected.h"
#include "program.h"

namespace chime::send {

enum class ToneKind { Ringtone, Notification, Alarm };

struct AdbPushRequest {
    std::string file;
    std::string serial;  // which phone; may be empty when only one is attached
    ToneKind kind = ToneKind::Ringtone;
    bool makeDefault = false;
    // How long the phone's media store is given to list the file once it is asked to.
    std::chrono::milliseconds listingWait = std::chrono::seconds(10);
};

struct AdbPushed {
    std::string serial;
    std::string phonePath;  // where the file now lies on the phone
    std::string mediaUri;   // its media store entry; empty when the phone has not listed it yet
    bool madeDefault = false;
};

// Each step is told in a few words as it starts ("Copying ... onto the phone"). A failure says
// in a user's words what went wrong and what to do: adb not installed, no phone, one that has
// not allowed this computer, several and no serial, no room on the phone.
Expected<AdbPushed> PushWithAdb(const AdbPushRequest& request, const StopSwitch& stop,
                                const std::function<void(const std::string&)>& tell);

// The folder under /sdcard for a kind of tone, and the system setting of its default.
const char* FolderFor(ToneKind kind);
const char* SettingFor(ToneKind kind);

}  // namespace chime::send
