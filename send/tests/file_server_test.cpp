// The file server through a real client (curl) and raw sockets on 127.0.0.1: the bytes exact,
// ranges, HEAD, every refusal with the server serving on, the silent client, the connection
// limit, the lifetime and the file as it was at the start.
#include "file_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <vector>

#include "test_support.h"

namespace chime::send {
namespace {

namespace fs = std::filesystem;
using test::Capture;
using test::Quoted;
using test::WaitFor;

// The events a server tells, kept for the test's thread.
class Events {
  public:
    SendEventHandler Handler() {
        // The handler takes lock_, so it may run on another thread than All.
        return [this](const SendEvent& event) {
            const std::lock_guard<std::mutex> lock(lock_);
            events_.push_back(event);
        };
    }
    std::vector<SendEvent> All() {
        // A copy, so callers iterate without holding the lock.
        const std::lock_guard<std::mutex> lock(lock_);
        return events_;
    }
    template <typename T>
    std::vector<T> Of() {
        std::vector<T> found;
        for (const SendEvent& e : All())
            if (const T* t = std::get_if<T>(&e)) found.push_back(*t);
        return found;
    }
    // Whether a refusal holds words.
    bool Refused(const std::string& words) {
        for (const send::Refused& r : Of<send::Refused>())
            if (r.why.find(words) != std::string::npos) return true;
        return false;
    }
    // For failure messages: refusals first, then fetches as "fetched first+length", e.g. "fetched
    // 1000+1000".
    std::string Text() {
        std::string text;
        for (const send::Refused& r : Of<send::Refused>())
            text += "refused " + r.client + ": " + r.why + "\n";
        for (const Fetched& f : Of<Fetched>())
            text += "fetched " + std::to_string(f.first) + "+" + std::to_string(f.length) + "\n";
        return text;
    }

  private:
    std::mutex lock_;
    std::vector<SendEvent> events_;
};

// The same seed gives the same bytes; each test has its own seed, so its file differs from the
// others'. The cast keeps the low byte, so all 256 values occur.
std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

struct Served {
    Events events;
    std::unique_ptr<FileServer> server;
};

std::unique_ptr<Served> Serve(const fs::path& file, ServeOptions options = {}) {
    auto served = std::make_unique<Served>();
    options.file = file.string();
    options.bindAddress = "127.0.0.1";
    Expected<std::unique_ptr<FileServer>> server =
        FileServer::Start(options, served->events.Handler());
    EXPECT_TRUE(server) << server.error();
    if (!server) return nullptr;
    served->server = std::move(*server);
    return served;
}

// curl's answer: the status, the headers and the body (into a file).
struct Answer {
    int status = 0;
    std::string headers;
    std::string body;
};
Answer Curl(const std::string& url, const std::string& options = "") {
    // count gives each call its own body and headers files. -w prints only the status code on
    // stdout, which atoi reads: 0 when curl gets no answer. options goes into the command line
    // unquoted, so callers quote their own arguments.
    static int count = 0;
    const fs::path body = test::Scratch() / ("body-" + std::to_string(++count));
    const fs::path headers = test::Scratch() / ("headers-" + std::to_string(count));
    const test::Captured run =
        Capture("curl -sS --max-time 60 -o " + Quoted(body.string()) + " -D " +
                Quoted(headers.string()) + " -w '%{http_code}' " + options + " " + Quoted(url));
    Answer answer;
    answer.status = std::atoi(run.out.c_str());
    answer.headers = test::ReadFile(headers);
    answer.body = test::ReadFile(body);
    return answer;
}

bool HasHeader(const Answer& a, const std::string& line) {
    // The trailing CRLF keeps "Content-Length: 3" from matching "Content-Length: 300000".
    return a.headers.find(line + "\r\n") != std::string::npos;
}

// A connection of our own, for what curl will not send.
class Raw {
  public:
    explicit Raw(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // connected_ is false when nothing listens on the port.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval guard{60, 0};  // against a hang only
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    }
    ~Raw() { ::close(fd_); }
    bool Connected() const { return connected_; }
    void Send(const std::string& bytes) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        (void)n;
    }
    // Everything until the server closes the connection.
    std::string ReadToEnd() {
        std::string got;
        char buffer[4096];
        ssize_t n = 0;
        // The loop ends at 0 for a close or at -1 for an error or the receive timeout; only a
        // close or a reset counts as closed, so a timeout leaves Closed() false.
        while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
            got.append(buffer, static_cast<size_t>(n));
        closed_ = n == 0 || errno == ECONNRESET;
        return got;
    }
    bool Closed() const { return closed_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

bool PortFree(int port) {
    // Nothing answers on the port when a connection to it is refused.
    return !Raw(port).Connected();
}

TEST(FileServer, ServesTheBytesExactlyWithRangesAndHead) {
    // The ö, apostrophe and space test both file names: the plain one puts one underscore for the
    // ö, and filename* percent-encodes the ö's two UTF-8 bytes, the apostrophe and the space.
    const fs::path file = test::Scratch() / "Tön's tone.m4r";
    const std::string bytes = RandomBytes(300000, 1);
    test::WriteFile(file, bytes);
    const auto served = Serve(file);
    ASSERT_TRUE(served);
    const std::string& url = served->server->Url();
    EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(served->server->Port()) + "/", 0), 0u);
    EXPECT_EQ(served->server->FileSize(), 300000);

    const Answer whole = Curl(url);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == bytes) << "the body differs from the file";
    EXPECT_TRUE(HasHeader(whole, "Content-Type: audio/x-m4r")) << whole.headers;
    EXPECT_TRUE(HasHeader(whole,
                          "Content-Disposition: attachment; filename=\"T_n's tone.m4r\"; "
                          "filename*=UTF-8''T%C3%B6n%27s%20tone.m4r"))
        << whole.headers;
    EXPECT_TRUE(HasHeader(whole, "Accept-Ranges: bytes")) << whole.headers;
    EXPECT_TRUE(HasHeader(whole, "Content-Length: 300000")) << whole.headers;

    struct Range {
        const char* asked;
        int status;
        int64_t first;
        int64_t length;
    };
    // "-5" asks for the last five bytes, 300000 - 5 = 299995; "299990-" runs to the end, 10 bytes;
    // "250000-999999" is cut at the end to 50000 bytes.
    const Range ranges[] = {
        {"0-0", 206, 0, 1},
        {"1000-1999", 206, 1000, 1000},
        {"299990-", 206, 299990, 10},
        {"-5", 206, 299995, 5},
        {"250000-999999", 206, 250000, 50000},
        {"0-1,5-6", 200, 0, 300000},  // several ranges: the whole file
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.asked);
        const Answer part = Curl(url, std::string("-r ") + r.asked);
        EXPECT_EQ(part.status, r.status);
        EXPECT_TRUE(part.body == bytes.substr(r.first, r.length)) << part.body.size();
        if (r.status == 206) {
            // The range's last byte is first + length - 1, e.g. 1000-1999 for 1000 bytes from
            // 1000.
            EXPECT_TRUE(HasHeader(part, "Content-Range: bytes " + std::to_string(r.first) + "-" +
                                            std::to_string(r.first + r.length - 1) + "/300000"))
                << part.headers;
        }
    }
    // A first byte at the file's size is past its end: 416 with the size alone.
    const Answer past = Curl(url, "-r 300000-");
    EXPECT_EQ(past.status, 416);
    EXPECT_TRUE(HasHeader(past, "Content-Range: bytes */300000")) << past.headers;
    // A resumed download of another version of the file gets the whole of this one.
    const Answer resumed = Curl(url, "-r 100- -H 'If-Range: \"not-this-file\"'");
    EXPECT_EQ(resumed.status, 200);
    EXPECT_TRUE(resumed.body == bytes);
    // The tag from the whole file's headers, up to its CRLF; sent back in If-Range it matches, so
    // the range is served.
    std::string tag = whole.headers.substr(whole.headers.find("ETag: ") + 6);
    tag = tag.substr(0, tag.find("\r\n"));
    const Answer sameFile = Curl(url, "-r 100- -H " + Quoted("If-Range: " + tag));
    EXPECT_EQ(sameFile.status, 206);
    EXPECT_TRUE(sameFile.body == bytes.substr(100));

    const Answer head = Curl(url, "-I");
    EXPECT_EQ(head.status, 200);
    // A HEAD answer carries the headers but none of the file's bytes.
    EXPECT_EQ(head.body.find(bytes.substr(0, 64)), std::string::npos);
    EXPECT_TRUE(HasHeader(head, "Content-Length: 300000")) << head.headers;
    EXPECT_TRUE(HasHeader(head, "Content-Type: audio/x-m4r")) << head.headers;

    // Each answer told once it ended: what and how much.
    ASSERT_TRUE(WaitFor([&] { return served->events.Of<Fetched>().size() == 10; }))
        << served->events.Text();
    // Ten fetches: the whole file, six ranges, the resumed one, the same-file one and HEAD; the
    // 416 answer is told as a refusal instead. Index 2 is the 1000-1999 range, as 0 is the whole
    // file and 1 is "0-0".
    const std::vector<Fetched> fetched = served->events.Of<Fetched>();
    EXPECT_TRUE(fetched[0].wholeFile && fetched[0].complete && !fetched[0].headOnly);
    EXPECT_EQ(fetched[0].sent, 300000);
    EXPECT_EQ(fetched[0].client, "127.0.0.1");
    EXPECT_FALSE(fetched[2].wholeFile);
    EXPECT_EQ(fetched[2].first, 1000);
    EXPECT_EQ(fetched[2].sent, 1000);
    EXPECT_TRUE(fetched.back().headOnly);
    EXPECT_EQ(fetched.back().sent, 0);
    EXPECT_TRUE(served->events.Refused("past the file's end"));
}

TEST(FileServer, RefusesEverythingElseAndServesOn) {
    const fs::path file = test::Scratch() / "ring.ogg";
    const std::string bytes = RandomBytes(5000, 2);
    test::WriteFile(file, bytes);
    const auto served = Serve(file);
    ASSERT_TRUE(served);
    const std::string url = served->server->Url();
    // root is the URL without its last part, the token; token keeps its leading slash.
    const std::string root = url.substr(0, url.rfind('/'));
    std::string wrongToken = url;
    // The last character becomes 'A' or 'B', whichever it was not, so the token always differs.
    wrongToken.back() = wrongToken.back() == 'A' ? 'B' : 'A';
    const std::string token = url.substr(url.rfind('/'));

    struct Case {
        const char* what;
        std::string curlOptions;
        std::string url;
        int status;
        const char* logged;
    };
    const Case cases[] = {
        {"another path", "", root + "/favicon.ico", 404, "another path (/favicon.ico)"},
        {"the root", "", root + "/", 404, "another path (/)"},
        {"a wrong token", "", wrongToken, 404, "a wrong token"},
        {"the token in lower case", "",
         root + "/" +
             [&] {
                 // The token is compared with its case.
                 std::string t = token.substr(1);
                 for (char& c : t)
                     c = static_cast<char>(std::tolower(c));
                 return t;
             }(),
         404, "a wrong token"},
        {"the token and more", "", url + "/x", 404, "another path"},
        {"a path climbing out", "--path-as-is", root + "/../../etc/passwd", 404, "another path"},
        {"POST", "-X POST -d x", url, 405, "the method POST"},
        {"PUT", "-X PUT -d x", url, 405, "the method PUT"},
        {"DELETE", "-X DELETE", url, 405, "the method DELETE"},
        {"OPTIONS", "-X OPTIONS", url, 405, "the method OPTIONS"},
        {"a GET that sends data", "-X GET -d something", url, 400, "sends data"},
        {"a request line of 20 KB", "", url + "?" + std::string(20000, 'a'), 414,
         "request line too long"},
        {"headers of 20 KB", "-H " + Quoted("X-Big: " + std::string(20000, 'b')), url, 431,
         "headers too large"},
        {"200 headers",
         [] {
             std::string many;
             for (int i = 0; i < 200; ++i)
                 many += " -H 'X-Header-" + std::to_string(i) + ": " + std::string(80, 'c') + "'";
             return many;
         }(),
         url, 431, "headers too large"},
    };
    // After each refusal the whole file is still served, and the server never ends.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer refused = Curl(c.url, c.curlOptions);
        EXPECT_EQ(refused.status, c.status);
        EXPECT_TRUE(refused.body.find(bytes.substr(0, 64)) == std::string::npos);
        EXPECT_TRUE(WaitFor([&] { return served->events.Refused(c.logged); }))
            << served->events.Text();
        if (c.status == 405) {
            EXPECT_TRUE(HasHeader(refused, "Allow: GET, HEAD")) << refused.headers;
        }
        // And the file is served on.
        const Answer fine = Curl(url);
        EXPECT_EQ(fine.status, 200);
        EXPECT_TRUE(fine.body == bytes);
    }
    EXPECT_TRUE(served->events.Of<Ended>().empty());
}

// Bytes that are no HTTP at all, and a request cut off half way: refused or dropped, and the
// server goes on.
TEST(FileServer, SurvivesGarbage) {
    const fs::path file = test::Scratch() / "ring.mp3";
    test::WriteFile(file, RandomBytes(1000, 3));
    ServeOptions options;
    // One second of idle limit, so a request left unfinished is ended quickly.
    options.idleLimit = std::chrono::seconds(1);
    const auto served = Serve(file, options);
    ASSERT_TRUE(served);
    const int port = served->server->Port();
    for (const std::string& garbage :
         {std::string("\x00\x01\x02\r\n\r\n", 7), std::string("GET\r\n\r\n"),
          std::string("GET / HTTP/9.9\r\n\r\n"), std::string("G E T / HTTP/1.1\r\n\r\n"),
          std::string("GET /x HTTP/1.1\r\nHost: a\r\nBad header line\r\n\r\n"),
          RandomBytes(3000, 4)}) {
        Raw raw(port);
        ASSERT_TRUE(raw.Connected());
        raw.Send(garbage);  // and nothing more: the server ends each by itself
        const std::string answer = raw.ReadToEnd();
        EXPECT_TRUE(raw.Closed());
        // Only that no success came back: a refusal or no answer at all both pass.
        EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
    }
    EXPECT_EQ(Curl(served->server->Url()).status, 200);
}

TEST(FileServer, ClosesAClientThatSendsNothing) {
    const fs::path file = test::Scratch() / "ring.m4a";
    test::WriteFile(file, RandomBytes(1000, 5));
    ServeOptions options;
    options.idleLimit = std::chrono::seconds(1);
    const auto served = Serve(file, options);
    ASSERT_TRUE(served);
    Raw silent(served->server->Port());
    ASSERT_TRUE(silent.Connected());
    // halfway sends part of a request line and nothing more; both connections get no answer and
    // are closed once the one second runs out, and the refusal names that limit.
    Raw halfway(served->server->Port());
    halfway.Send("GET /");
    EXPECT_EQ(silent.ReadToEnd(), "");
    EXPECT_TRUE(silent.Closed());
    EXPECT_EQ(halfway.ReadToEnd(), "");
    EXPECT_TRUE(halfway.Closed());
    EXPECT_TRUE(WaitFor([&] { return served->events.Refused("sent no request for 1 s"); }))
        << served->events.Text();
    EXPECT_EQ(Curl(served->server->Url()).status, 200);
}

TEST(FileServer, RefusesConnectionsPastTheLimit) {
    const fs::path file = test::Scratch() / "ring.m4r";
    const std::string bytes = RandomBytes(1000, 6);
    test::WriteFile(file, bytes);
    ServeOptions options;
    options.idleLimit = std::chrono::seconds(120);  // the sixteen stay while the test needs them
    const auto served = Serve(file, options);
    ASSERT_TRUE(served);
    std::vector<std::unique_ptr<Raw>> held;
    // Sixteen connections, all idle, each holding one of the server's places.
    for (int i = 0; i < 16; ++i) {
        held.push_back(std::make_unique<Raw>(served->server->Port()));
        ASSERT_TRUE(held.back()->Connected());
    }
    // The seventeenth is closed as it comes; the connections before it are taken first.
    Raw seventeenth(served->server->Port());
    // No bytes come back: the seventeenth is closed without an answer.
    EXPECT_EQ(seventeenth.ReadToEnd(), "");
    EXPECT_TRUE(seventeenth.Closed());
    EXPECT_TRUE(served->events.Refused("past the 16 that may be open at once"))
        << served->events.Text();
    // One of the sixteen is still served.
    held.front()->Send("GET " + served->server->Url().substr(served->server->Url().rfind('/')) +
                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = held.front()->ReadToEnd();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u);
    // The body is the answer's last bytes, after the status line and headers.
    EXPECT_EQ(answer.substr(answer.size() - bytes.size()), bytes);
    held.clear();
    // Once they are gone, the next comes in.
    EXPECT_TRUE(WaitFor([&] { return Curl(served->server->Url()).status == 200; }));
}

TEST(FileServer, EndsAfterItsLifetimeAndFreesThePort) {
    const fs::path file = test::Scratch() / "ring.m4r";
    test::WriteFile(file, RandomBytes(1000, 7));
    ServeOptions options;
    // A lifetime of 300 ms ends the server without any call; Ended says it timed out.
    options.lifetime = std::chrono::milliseconds(300);
    const auto served = Serve(file, options);
    ASSERT_TRUE(served);
    Raw open(served->server->Port());  // a connection open at the end is closed too
    ASSERT_TRUE(WaitFor([&] { return !served->events.Of<Ended>().empty(); }));
    EXPECT_TRUE(served->events.Of<Ended>().front().timedOut);
    EXPECT_TRUE(PortFree(served->server->Port()));
    EXPECT_EQ(open.ReadToEnd(), "");
    // Stop after the server has ended tells no second Ended.
    served->server->Stop();  // nothing more to tell
    EXPECT_EQ(served->events.Of<Ended>().size(), 1u);
}

TEST(FileServer, StopsWhenAskedAndFreesThePort) {
    const fs::path file = test::Scratch() / "ring.m4r";
    test::WriteFile(file, RandomBytes(1000, 8));
    const auto served = Serve(file);
    ASSERT_TRUE(served);
    const int port = served->server->Port();
    EXPECT_EQ(Curl(served->server->Url()).status, 200);
    // Stop tells one Ended that did not time out, and a second Stop tells nothing.
    served->server->Stop();
    ASSERT_EQ(served->events.Of<Ended>().size(), 1u);
    EXPECT_FALSE(served->events.Of<Ended>().front().timedOut);
    EXPECT_TRUE(PortFree(port));
    served->server->Stop();
    EXPECT_EQ(served->events.Of<Ended>().size(), 1u);
    // The same port can be served on again at once.
    ServeOptions again;
    // Serving again on the same port at once shows the first server let it go.
    again.port = port;
    const auto second = Serve(file, again);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->server->Port(), port);
}

TEST(FileServer, ServesTheFileAsItWasAtTheStart) {
    const fs::path file = test::Scratch() / "changing.m4r";
    const std::string before = RandomBytes(70000, 9);
    test::WriteFile(file, before);
    const auto served = Serve(file);
    ASSERT_TRUE(served);
    // Rewritten in place, shortened, then replaced by another file and removed.
    test::WriteFile(file, RandomBytes(90000, 10));
    EXPECT_TRUE(Curl(served->server->Url()).body == before);
    fs::resize_file(file, 10);
    EXPECT_TRUE(Curl(served->server->Url(), "-r 60000-").body == before.substr(60000));
    const fs::path other = test::Scratch() / "other";
    test::WriteFile(other, "other");
    fs::rename(other, file);
    EXPECT_TRUE(Curl(served->server->Url()).body == before);
    fs::remove(file);
    EXPECT_TRUE(Curl(served->server->Url()).body == before);
}

TEST(FileServer, SaysWhyItCannotStart) {
    const fs::path folder = test::Scratch() / "start";
    fs::create_directories(folder);
    test::WriteFile(folder / "ring.m4r", "bytes");
    test::WriteFile(folder / "empty.m4r", "");
    { std::ofstream huge(folder / "huge.m4r"); }
    fs::resize_file(folder / "huge.m4r", kLargestFile + 1);  // sparse: no disk taken
    // A port that another program holds.
    const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
    const int busyPort = ntohs(address.sin_port);

    struct Case {
        const char* what;
        fs::path file;
        std::string bind;
        int port;
        const char* words;
    };
    const Case cases[] = {
        {"no file", folder / "missing.m4r", "127.0.0.1", 0, "there is no file"},
        {"a folder", folder, "127.0.0.1", 0, "is a folder"},
        {"an empty file", folder / "empty.m4r", "127.0.0.1", 0, "is empty"},
        {"a huge file", folder / "huge.m4r", "127.0.0.1", 0, "too large to send (more than 64 MB)"},
        {"not an address", folder / "ring.m4r", "my-phone", 0, "is not an IP address"},
        {"not this machine's", folder / "ring.m4r", "192.0.2.1", 0,
         "not an address of this computer"},
        {"a port in use", folder / "ring.m4r", "127.0.0.1", busyPort,
         "is in use by another program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServeOptions options;
        options.file = c.file.string();
        options.bindAddress = c.bind;
        options.port = c.port;
        // An empty handler, since no server is expected to start.
        const Expected<std::unique_ptr<FileServer>> server = FileServer::Start(options, {});
        ASSERT_FALSE(server);
        EXPECT_NE(server.error().find(c.words), std::string::npos) << server.error();
    }
    ::close(busy);
}

}  // namespace
}  // namespace chime::send
