#pragma once
// chimewright send: the file served to a phone over the local network (its address as a QR code
// on standard output), or pushed onto an Android phone through adb. Run on the program's main
// thread; it catches SIGINT, SIGTERM and SIGHUP while it runs.

#include <string>
#include <vector>

namespace chime {

constexpr int kSendOk = 0;
constexpr int kSendFailed = 1;
constexpr int kSendUsage = 2;

// args are the words after "send". Returns the program's exit status.
int RunSendCommand(const std::vector<std::string>& args);

// What to do on the phone once the file is there, a few lines for each kind of phone.
const char* PhoneSteps();

}  // namespace chime
