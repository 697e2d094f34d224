#pragma once
// A stand-in for the adb server that the real adb program talks to (its host protocol on a
// local port, chosen by ANDROID_ADB_SERVER_PORT): it lists the phones of a scenario, takes the
// files that adb pushes through its sync service and answers the shell commands that the push
// runs as a phone would, keeping all of it for the test to check. It plays each failure a phone
// can give: none attached, unauthorised, offline, several, no room, no listing, no setting.

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace chime::send::test {

struct FakePhone {
    std::string serial;
    std::string state = "device";  // as adb devices shows it: device, unauthorized, offline...
};

struct FakeScenario {
    std::vector<FakePhone> phones;
    bool noRoom = false;        // a push fails as a full phone's does
    bool listsFiles = true;     // the media store lists a pushed file once asked to
    bool takesSettings = true;  // settings put changes the setting
};

class FakeAdbServer {
  public:
    explicit FakeAdbServer(FakeScenario scenario);
    ~FakeAdbServer();
    FakeAdbServer(const FakeAdbServer&) = delete;
    FakeAdbServer& operator=(const FakeAdbServer&) = delete;

    int Port() const { return port_; }
    // Every service asked for ("host:devices", "shell:...", "sync:"), in order.
    std::vector<std::string> Services();
    // The command lines run on the phone's shell, as adb sent them (less the push's status
    // mark).
    std::vector<std::string> ShellCommands();
    // The files pushed, by their path on the phone.
    std::map<std::string, std::string> Files();
    std::map<std::string, std::string> Settings();

  private:
    void Serve();
    void Handle(int fd);
    bool Sync(int fd);
    std::string Shell(const std::string& command, int& status);

    FakeScenario scenario_;
    int listenFd_ = -1;
    int stopRead_ = -1;
    int stopWrite_ = -1;
    int port_ = 0;
    std::string version_;  // what the client expects of its server ("0029")
    std::mutex lock_;
    std::vector<std::string> services_;
    std::vector<std::string> commands_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> settings_;
    bool scanned_ = false;
    std::thread thread_;
};

}  // namespace chime::send::test
