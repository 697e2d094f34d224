/*
 * Plays the adb server's side of its host protocol on a loopback port. One background thread
 * accepts one connection at a time, reads each length-prefixed service request and answers it from
 * the scenario. A transport request picks a phone and keeps the connection open for the next
 * request. Shell commands and sync pushes are answered and recorded under lock_, so the test's
 * thread can copy the services, commands, files and settings through the accessors while the
 * thread runs. The destructor wakes the poll through the stop pipe and joins the thread before it
 * closes the descriptors.
 */
#include "fake_adb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "test_support.h"

namespace chime::send::test {
namespace {

// The suffix a push appends to a shell command so that its exit status follows the output; Handle
// strips it before running the command and appends the status line it asks for.
constexpr const char* kStatusMark = "; echo chimewright-status:$?";

// Loops because recv may return fewer bytes than asked. Returns false on an error, on the receive
// timeout that Serve sets, or when the peer closes before size bytes have come.
bool ReadExactly(int fd, void* into, size_t size) {
    auto* bytes = static_cast<char*>(into);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, bytes + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// MSG_NOSIGNAL keeps a client that has gone from raising SIGPIPE; on any error the rest of the
// bytes is dropped without a word.
void SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// The host protocol's four hex digits of length, e.g. 26 gives "001a"; lengths up to 0xffff fit.
std::string Hex4(size_t n) {
    char text[8];
    std::snprintf(text, sizeof text, "%04zx", n);
    return text;
}

// The host protocol's answers: OKAY or FAIL, each with a length-prefixed text where it has one.
void Okay(int fd, const std::string* payload = nullptr) {
    // Without a payload only the four letters go out, which is what the shell and sync answers
    // send before their own streams.
    SendAll(fd, "OKAY" + (payload ? Hex4(payload->size()) + *payload : std::string()));
}
void Fail(int fd, const std::string& why) {
    SendAll(fd, "FAIL" + Hex4(why.size()) + why);
}

// The sync protocol's frames: four letters and a little-endian length.
std::string Frame(const char* id, uint32_t length) {
    // E.g. Frame("OKAY", 0) is "OKAY" and four zero bytes; a length of 300 is sent as the bytes
    // 0x2c, 0x01, 0, 0.
    std::string frame(id, 4);
    for (int i = 0; i < 4; ++i)
        frame += static_cast<char>((length >> (8 * i)) & 0xFF);
    return frame;
}

// A single-quoted word of a shell command line, as sh reads it.
std::string Unquoted(const std::string& word) {
    // Hands the word to printf on a shell command line, so the shell's own quoting rules remove
    // the quotes and give the bare value.
    const Captured read = Capture("printf '%s' " + word);
    return read.out;
}

}  // namespace

FakeAdbServer::FakeAdbServer(FakeScenario scenario) : scenario_(std::move(scenario)) {
    // The client checks its server's version and replaces a server of another: answer with its
    // own ("Android Debug Bridge version 1.0.41" wants 41).
    const Captured version = Capture("adb version 2>/dev/null");
    // "version 1.0." is 12 characters, so atoi starts at the number: "version 1.0.41" gives 41,
    // written "%04x" as "0029". With no adb or no match, 41 is used.
    const size_t at = version.out.find("version 1.0.");
    const int number = at == std::string::npos ? 41 : std::atoi(version.out.c_str() + at + 12);
    char text[8];
    std::snprintf(text, sizeof text, "%04x", number);
    version_ = text;

    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname reads
    // it back for Port().
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The pipe serves only to wake Serve's poll from the destructor.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        stopRead_ = ends[0];
        stopWrite_ = ends[1];
    }
    // Started last, so the thread finds listenFd_, stopRead_ and version_ already set.
    thread_ = std::thread([this] { Serve(); });
}

FakeAdbServer::~FakeAdbServer() {
    const char byte = 1;
    // The byte makes stopRead_ readable; Serve sees it only between connections, so join waits for
    // the connection in hand, at most its 30 s receive timeout while it is blocked reading.
    const ssize_t n = ::write(stopWrite_, &byte, 1);
    (void)n;
    thread_.join();
    ::close(listenFd_);
    ::close(stopRead_);
    ::close(stopWrite_);
}

std::vector<std::string> FakeAdbServer::Services() {
    // Each accessor returns a copy made under lock_, since the serving thread appends to the same
    // containers.
    const std::lock_guard<std::mutex> lock(lock_);
    return services_;
}
std::vector<std::string> FakeAdbServer::ShellCommands() {
    const std::lock_guard<std::mutex> lock(lock_);
    return commands_;
}
std::map<std::string, std::string> FakeAdbServer::Files() {
    const std::lock_guard<std::mutex> lock(lock_);
    return files_;
}
std::map<std::string, std::string> FakeAdbServer::Settings() {
    const std::lock_guard<std::mutex> lock(lock_);
    return settings_;
}

void FakeAdbServer::Serve() {
    for (;;) {
        pollfd watch[2] = {{listenFd_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
        // A failed poll, such as one cut by a signal, is retried. The stop pipe is checked before
        // the listening socket, so a stop wins over a waiting client.
        if (::poll(watch, 2, -1) < 0) continue;
        if (watch[1].revents != 0) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval guard{30, 0};  // a client that stops talking does not hold the fake forever
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        // Connections are handled one after another on this thread; others wait in the listen
        // backlog.
        Handle(fd);
        ::close(fd);
    }
}

void FakeAdbServer::Handle(int fd) {
    for (;;) {
        char length[5] = {};
        // Each request is four hex digits of length and then the service; the fifth byte stays NUL
        // so strtoul reads only the digits, e.g. "000c" as 12. Digits that are not hex give 0, an
        // empty service, and the "unknown service" answer.
        if (!ReadExactly(fd, length, 4)) return;
        std::string service(std::strtoul(length, nullptr, 16), '\0');
        if (!ReadExactly(fd, service.data(), service.size())) return;
        {
            const std::lock_guard<std::mutex> lock(lock_);
            services_.push_back(service);
        }
        // Only a transport request loops for another request on the same connection; every other
        // answer returns, and Serve closes the socket.
        if (service == "host:version") {
            Okay(fd, &version_);
            return;
        }
        if (service == "host:devices" || service == "host:devices-l") {
            std::string listing;
            for (const FakePhone& phone : scenario_.phones)
                listing += phone.serial + "\t" + phone.state + "\n";
            Okay(fd, &listing);
            return;
        }
        // Matches any service ending in "features", host-wide or scoped to a device, and answers
        // with an empty list.
        if (service.size() >= 8 && service.compare(service.size() - 8, 8, "features") == 0) {
            const std::string none;  // an older phone: no shell protocol v2, no stat v2
            Okay(fd, &none);
            return;
        }
        if (service.rfind("host:tport:", 0) == 0 || service.rfind("host:transport", 0) == 0) {
            const FakePhone* chosen = nullptr;
            const size_t serialAt = service.find("serial:");
            // For "host:transport:ABC" the first colon from index 5 is the one after "transport"
            // (index 14), so the serial is "ABC"; for "host:tport:serial:ABC" the text after
            // "serial:" is used. Other forms fall to the one-phone rules below.
            const size_t colon = service.find(':', 5);
            if (serialAt != std::string::npos || service.rfind("host:transport:", 0) == 0) {
                const std::string serial =
                    service.substr(serialAt != std::string::npos ? serialAt + 7 : colon + 1);
                for (const FakePhone& phone : scenario_.phones)
                    if (phone.serial == serial) chosen = &phone;
                if (!chosen) return Fail(fd, "device '" + serial + "' not found");
            } else if (scenario_.phones.empty()) {
                return Fail(fd, "no devices/emulators found");
            } else if (scenario_.phones.size() > 1) {
                return Fail(fd, "more than one device/emulator");
            } else {
                chosen = &scenario_.phones.front();
            }
            // An unauthorised phone is told apart before every other state that is not "device".
            if (chosen->state == "unauthorized") return Fail(fd, "device unauthorized.");
            if (chosen->state != "device") return Fail(fd, "device offline");
            // tport answers with the transport's id; the older transport without.
            SendAll(fd, service.rfind("host:tport:", 0) == 0 ? "OKAY" + std::string(8, '\1')
                                                             : std::string("OKAY"));
            // The connection now belongs to the chosen phone and carries its next request, shell:
            // or sync:.
            continue;
        }
        if (service.rfind("shell:", 0) == 0) {
            std::string command = service.substr(6);
            const size_t mark = command.rfind(kStatusMark);
            // The mark counts only at the very end of the command; "ls" with the mark becomes
            // "ls", and the reply gets the status line with 127.
            const bool marked =
                mark != std::string::npos && mark + std::strlen(kStatusMark) == command.size();
            if (marked) command.erase(mark);
            int status = 0;
            const std::string output = Shell(command, status);
            Okay(fd);
            SendAll(fd, output + (marked ? "chimewright-status:" + std::to_string(status) + "\n"
                                         : std::string()));
            return;
        }
        if (service == "sync:") {
            Okay(fd);
            // Sync requests follow one another until QUIT, an error or an unknown request ends the
            // session.
            while (Sync(fd)) {
            }
            return;
        }
        return Fail(fd, "unknown service " + service);
    }
}

bool FakeAdbServer::Sync(int fd) {
    unsigned char header[8];
    if (!ReadExactly(fd, header, 8)) return false;
    const std::string id(reinterpret_cast<char*>(header), 4);
    const uint32_t length =
        header[4] | (header[5] << 8) | (header[6] << 16) | (static_cast<uint32_t>(header[7]) << 24);
    if (id == "QUIT") return false;
    std::string argument(length, '\0');
    if (!ReadExactly(fd, argument.data(), length)) return false;
    if (id == "STAT") {
        SendAll(fd, "STAT" + std::string(12, '\0'));  // nothing there yet
        return true;
    }
    if (id != "SEND") return false;
    // The SEND argument is the path, a comma and the mode; the text before the last comma is the
    // path, and with no comma the whole argument is used.
    const std::string path = argument.substr(0, argument.rfind(','));
    std::string bytes;
    // The file comes as DATA chunks until DONE, whose length field is not used.
    for (;;) {
        unsigned char chunk[8];
        if (!ReadExactly(fd, chunk, 8)) return false;
        const std::string kind(reinterpret_cast<char*>(chunk), 4);
        const uint32_t size =
            chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) | (static_cast<uint32_t>(chunk[7]) << 24);
        if (kind == "DONE") break;
        if (kind != "DATA") return false;
        std::string data(size, '\0');
        if (!ReadExactly(fd, data.data(), size)) return false;
        bytes += data;
    }
    // The data is read to the end before the FAIL, so the client gets it in answer to DONE, as
    // from a full phone; nothing is kept, and the session stays open.
    if (scenario_.noRoom) {
        const std::string why = "write failed: No space left on device";
        SendAll(fd, Frame("FAIL", static_cast<uint32_t>(why.size())) + why);
        return true;
    }
    {
        const std::lock_guard<std::mutex> lock(lock_);
        // A second push to the same path replaces the earlier bytes.
        files_[path] = bytes;
    }
    SendAll(fd, Frame("OKAY", 0));
    return true;
}

std::string FakeAdbServer::Shell(const std::string& command, int& status) {
    // The lock is held for the whole call, since it reads and writes scanned_, files_ and
    // settings_ that the accessors copy.
    const std::lock_guard<std::mutex> lock(lock_);
    commands_.push_back(command);
    status = 0;
    if (command.rfind("mkdir -p ", 0) == 0) return {};
    if (command.rfind("am broadcast ", 0) == 0) {
        scanned_ = true;
        return "Broadcasting: Intent { act=android.intent.action.MEDIA_SCANNER_SCAN_FILE }\n"
               "Broadcast completed: result=0\n";
    }
    if (command.rfind("content query ", 0) == 0) {
        // A row is found only when the scenario lists files, a broadcast has come and at least one
        // file was pushed; otherwise the phone's answer for no match.
        if (scenario_.listsFiles && scanned_ && !files_.empty()) return "Row: 0 _id=57\n";
        return "No result found.\n";
    }
    const std::string put = "settings put system ";
    if (command.rfind(put, 0) == 0) {
        const std::string rest = command.substr(put.size());
        const size_t space = rest.find(' ');
        if (scenario_.takesSettings)
            settings_[rest.substr(0, space)] = Unquoted(rest.substr(space + 1));
        return {};
    }
    const std::string get = "settings get system ";
    if (command.rfind(get, 0) == 0) {
        const auto found = settings_.find(command.substr(get.size()));
        return (found == settings_.end() ? std::string("null") : found->second) + "\n";
    }
    // Any other command fails as sh does for an unknown program: status 127 and the first word in
    // the message.
    status = 127;
    return "/system/bin/sh: " + command.substr(0, command.find(' ')) +
           ": inaccessible or not found\n";
}

}  // namespace chime::send::test
