#pragma once
// Serves one file over HTTP on the local network for a limited time, at one address with an
// unguessable token, read-only, through libmicrohttpd. What it promises is in README.md beside
// this file.
//
// Threads: Start, Url and the other getters, and Stop are called from the thread that owns the
// server (the command's main thread, a window's UI thread). The events are delivered on the
// server's own threads, one at a time and in order; a handler must return soon and must not
// call Stop (a window posts the event to its own thread and acts there).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "expected.h"

namespace chime::send {

// A file larger than this is no ringtone and is not served.
constexpr int64_t kLargestFile = 64 * 1024 * 1024;

struct ServeOptions {
    std::string file;
    // An IPv4 or IPv6 address of this machine (DefaultBindAddress() gives the usual one).
    std::string bindAddress;
    int port = 0;  // 0: a free one
    // The server ends by itself after this time.
    std::chrono::milliseconds lifetime = std::chrono::minutes(10);
    // A connection that sends nothing for this long is closed (whole seconds).
    std::chrono::seconds idleLimit{10};
    // Connections open at once; one more is closed as it comes.
    int connectionLimit = 16;
};

// A request for the file that was answered: the whole file or a range of it, or its headers
// only (HEAD). Told once the answer has ended.
struct Fetched {
    std::string client;  // the client's address
    bool headOnly = false;
    bool wholeFile = true;  // not a range
    int64_t first = 0;      // the range's first byte
    int64_t length = 0;     // the bytes the answer carries
    int64_t sent = 0;       // how many of them went out (at most length)
    bool complete = false;  // the answer went out whole
};

// A request or a connection that was refused; the server goes on serving.
struct Refused {
    std::string client;  // empty where the library does not tell it
    std::string why;
};

// The server has stopped and its port is free.
struct Ended {
    bool timedOut = false;  // its lifetime ran out (rather than a Stop)
};

using SendEvent = std::variant<Fetched, Refused, Ended>;
using SendEventHandler = std::function<void(const SendEvent&)>;

class FileServer {
  public:
    // Reads the file (so that what is served is the file as it is now, whatever happens to it
    // on disk meanwhile), binds the address and starts serving. A failure says why in a
    // user's words: the file missing, unreadable, empty or too large, the address not this
    // machine's, the port taken.
    static Expected<std::unique_ptr<FileServer>> Start(const ServeOptions& options,
                                                       SendEventHandler onEvent);
    // Stops (as Stop does).
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    // The address to give the phone: http://ADDRESS:PORT/TOKEN.
    const std::string& Url() const;
    // The file's name as it is offered for saving, and its size.
    const std::string& FileName() const;
    int64_t FileSize() const;
    int Port() const;

    // Stops serving, closes every connection and frees the port; Ended (not timed out) is told
    // unless the server had ended already. Returns once all of that is done; once is enough.
    void Stop();

    struct State;

  private:
    explicit FileServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace chime::send
