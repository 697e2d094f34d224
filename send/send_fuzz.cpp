// Fuzzing of the file server's request handling (libFuzzer): any bytes as a request, sent to a
// live server over the loopback, with "@T" standing for the file's path with its token so that
// the serving path (ranges, HEAD, the headers) is reached too; and the header pieces the server
// works out itself, on any text. What must hold: every answer is HTTP, the file's bytes go out
// only to a request that named the token, the server keeps serving, and the pieces keep their
// bounds and never put a line break into a header.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "file_server.h"
#include "http_parts.h"

namespace {

using chime::send::FileServer;

constexpr int64_t kFileSize = 4000;

void Check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

FileServer& Server() {
    static std::unique_ptr<FileServer> server = [] {
        char path[] = "/tmp/chimewright-send-fuzz-XXXXXX";
        const int fd = ::mkstemp(path);
        std::string bytes(kFileSize, '\0');
        for (int64_t i = 0; i < kFileSize; ++i)
            bytes[i] = static_cast<char>('a' + i % 26);
        Check(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == kFileSize, "the file written");
        ::close(fd);
        chime::send::ServeOptions options;
        options.file = path;
        options.bindAddress = "127.0.0.1";
        options.lifetime = std::chrono::hours(24);
        options.idleLimit = std::chrono::seconds(1);
        auto started = FileServer::Start(options, {});
        ::unlink(path);  // served from memory
        Check(started.ok(), "the server started");
        return std::move(*started);
    }();
    return *server;
}

// The request sent and everything answered until the server closed the connection.
std::string Exchange(const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(Server().Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
          "the server takes connections");
    timeval guard{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may close on a bad request before it has read all
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[8192];
    ssize_t n = 0;
    // Acknowledged at once, so that the server's next write is not held back for the client's
    // delayed acknowledgement (40 ms a time on Linux, which would make fuzzing crawl).
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<size_t>(n));
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
    ::close(fd);
    return answer;
}

void FuzzRequest(std::string_view input) {
    const std::string& url = Server().Url();
    const std::string path = url.substr(url.find('/', 7));
    std::string request;
    bool named = false;
    for (size_t i = 0; i < input.size(); ++i) {
        if (input.compare(i, 2, "@T") == 0) {
            request += path;
            named = true;
            ++i;
        } else {
            request += input[i];
        }
    }
    // Ended as a request's headers end: the library waits out a request cut off half way until
    // its idle limit (the unit tests show that), which would leave the fuzzer idle too.
    const std::string answer = Exchange(request + "\r\n\r\n");
    if (answer.empty()) return;  // closed without an answer (a connection that said nothing)
    Check(answer.rfind("HTTP/1.", 0) == 0, "an answer is HTTP");
    const bool served = answer.compare(9, 3, "200") == 0 || answer.compare(9, 3, "206") == 0;
    Check(!served || named, "the file goes only to its token");
    Check(answer.find("abcdefghijklmnop") == std::string::npos || named,
          "no byte of the file without the token");
}

void FuzzPieces(std::string_view input) {
    for (const int64_t size : {int64_t{1}, int64_t{1000}}) {
        const chime::send::ByteRange range = chime::send::ParseByteRange(input, size);
        if (range.kind == chime::send::ByteRange::Kind::Part)
            Check(range.first >= 0 && range.first <= range.last && range.last < size,
                  "a range lies in the file");
    }
    const std::string disposition = chime::send::AttachmentDisposition(input);
    for (const char c : disposition)
        Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "a header value is one line");
    const std::string shown = chime::send::Printable(input, 80);
    Check(shown.size() <= 80 * 4 + 3, "a shown text is bounded");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 64 * 1024) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The first byte chooses: mostly requests to the server, now and then the pieces alone.
    if (data[0] % 8 == 0)
        FuzzPieces(input);
    else
        FuzzRequest(input);
    return 0;
}
