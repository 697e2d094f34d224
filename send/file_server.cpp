#include "file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "http_parts.h"

namespace chime::send {

namespace {

// The memory of one connection: its request line and headers, and the answer's buffer. A
// request whose line or headers pass what is left of it is refused by the library (414, 431).
constexpr size_t kConnectionMemory = 16 * 1024;
// The block in which an answer's bytes are handed to the library.
constexpr size_t kBlockBytes = 32 * 1024;

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// A file descriptor that closes itself.
class OwnedFd {
  public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// The file's bytes as they are now, read through one descriptor to its end.
Expected<std::vector<char>> ReadWhole(const std::string& path) {
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.Get() < 0) {
        const int error = errno;
        if (error == ENOENT) return Failure{"there is no file " + path};
        if (error == EACCES) return Failure{"cannot read " + path + ": permission denied"};
        return Failure{"cannot open " + path + ": " + ErrnoText(error)};
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0)
        return Failure{"cannot read " + path + ": " + ErrnoText(errno)};
    if (S_ISDIR(info.st_mode)) return Failure{path + " is a folder, not a file"};
    if (!S_ISREG(info.st_mode)) return Failure{path + " is not a regular file"};
    const std::string tooLarge = path + " is too large to send (more than " +
                                 std::to_string(kLargestFile / (1024 * 1024)) +
                                 " MB): a ringtone is far smaller";
    if (info.st_size > kLargestFile) return Failure{tooLarge};
    std::vector<char> bytes(static_cast<size_t>(info.st_size));
    size_t got = 0;
    for (;;) {
        // Read on past the size seen: a file that grew meanwhile is taken as it is at the end.
        if (got == bytes.size()) {
            if (bytes.size() > static_cast<size_t>(kLargestFile)) return Failure{tooLarge};
            bytes.resize(bytes.size() + 64 * 1024);
        }
        const ssize_t n = ::read(fd.Get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failure{"cannot read " + path + ": " + ErrnoText(errno)};
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    if (bytes.size() > static_cast<size_t>(kLargestFile)) return Failure{tooLarge};
    if (bytes.empty()) return Failure{path + " is empty: there is nothing to send"};
    return bytes;
}

// A socket bound to the address and port and listening, or why not.
struct Listening {
    int fd = -1;
    int port = 0;
    bool ipv6 = false;
    std::string host;  // as it stands in a URL
};

Expected<Listening> Listen(std::string address, int port) {
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    sockaddr_storage storage{};
    socklen_t length = 0;
    Listening listening;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
        listening.host = address;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
        listening.ipv6 = true;
        listening.host = "[" + address + "]";
    } else {
        return Failure{"'" + address + "' is not an IP address (such as 192.168.1.20)"};
    }
    OwnedFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) return Failure{"cannot open a network socket: " + ErrnoText(errno)};
    const int on = 1;
    // A port that an earlier run used is taken again at once rather than after its lingering
    // connections end; Linux still refuses a port that another program listens on.
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listening.ipv6) ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        const int error = errno;
        const std::string portText = std::to_string(port);
        if (error == EADDRINUSE)
            return Failure{"port " + portText +
                           " is in use by another program: choose another "
                           "with --port, or leave --port out for a free one"};
        if (error == EADDRNOTAVAIL) return Failure{address + " is not an address of this computer"};
        if (error == EACCES)
            return Failure{"port " + portText +
                           " is reserved for the system: choose one above 1023"};
        return Failure{"cannot listen on " + address + " port " + portText + ": " +
                       ErrnoText(error)};
    }
    if (::listen(fd.Get(), 32) != 0)
        return Failure{"cannot listen on " + address + ": " + ErrnoText(errno)};
    socklen_t bound = sizeof storage;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&storage), &bound);
    listening.port = ntohs(listening.ipv6 ? v6->sin6_port : v4->sin_port);
    listening.fd = fd.Release();
    return listening;
}

std::string AddressText(const sockaddr* address) {
    if (!address) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
    } else if (address->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                    sizeof text);
    }
    return text;
}

std::string ClientOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info ? AddressText(info->client_addr) : std::string();
}

// One answer that carries bytes of the file: where it reads and how far it got. Owned by the
// answer's response and by the request at once; the last of the two to let go frees it.
struct Answer {
    const std::vector<char>* bytes = nullptr;
    Fetched fetched;
    int owners = 2;  // the response and the request; both live on the library's one thread
};

void LetGo(Answer* answer) {
    if (--answer->owners == 0) delete answer;
}

// What the server keeps of a connection while it is open.
struct ConnectionNote {
    std::string client;
    std::chrono::steady_clock::time_point opened;
    int requests = 0;
};

}  // namespace

struct FileServer::State {
    std::string url;
    std::string path;  // "/TOKEN"
    std::string name;
    std::string mediaType;
    std::string disposition;
    std::string etag;
    std::vector<char> bytes;
    int port = 0;
    int connectionLimit = 16;
    std::chrono::milliseconds lifetime{};
    std::chrono::seconds idleLimit{};

    SendEventHandler onEvent;
    std::mutex eventLock;  // one event at a time

    MHD_Daemon* daemon = nullptr;
    // Touched only on the library's thread, which runs every callback below.
    int openConnections = 0;

    std::thread watcher;
    std::mutex stopLock;
    std::condition_variable stopAsked;
    bool stopping = false;  // guarded by stopLock

    void Tell(SendEvent event) {
        const std::lock_guard<std::mutex> lock(eventLock);
        if (onEvent) onEvent(event);
    }
    void Refuse(std::string client, std::string why) {
        Tell(Refused{std::move(client), std::move(why)});
    }

    MHD_Result Respond(MHD_Connection* connection, const char* url, const char* method,
                       size_t uploadBytes, void** request);
    MHD_Result Serve(MHD_Connection* connection, bool head, const std::string& client,
                     void** request);
    void Watch();
};

namespace {

MHD_Result Queue(MHD_Connection* connection, unsigned status, MHD_Response* response) {
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// A refusal: a status with an empty body, and the connection closed after it.
MHD_Result Deny(MHD_Connection* connection, unsigned status, const char* allow = nullptr) {
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!response) return MHD_NO;
    if (allow) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    return Queue(connection, status, response);
}

ssize_t ReadAnswer(void* cls, uint64_t position, char* buffer, size_t room) {
    auto* answer = static_cast<Answer*>(cls);
    const int64_t at = static_cast<int64_t>(position);
    const int64_t left = answer->fetched.length - at;
    if (left <= 0) return MHD_CONTENT_READER_END_OF_STREAM;
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(room)));
    std::memcpy(buffer, answer->bytes->data() + answer->fetched.first + at, n);
    answer->fetched.sent = std::max<int64_t>(answer->fetched.sent, at + static_cast<int64_t>(n));
    return static_cast<ssize_t>(n);
}

void FreeAnswer(void* cls) {
    LetGo(static_cast<Answer*>(cls));
}

}  // namespace

MHD_Result FileServer::State::Respond(MHD_Connection* connection, const char* url,
                                      const char* method, size_t uploadBytes, void** request) {
    const std::string client = ClientOf(connection);
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!get && !head) {
        Refuse(client, "the method " + Printable(method, 24) + " (only GET and HEAD are served)");
        return Deny(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "GET, HEAD");
    }
    const std::string_view asked(url);
    if (!ConstantTimeEqual(asked, path)) {
        // A path of the token's shape is a guess at it; anything else asks for another file.
        const bool tokenShaped =
            asked.size() == path.size() &&
            asked.find_first_not_of("0123456789ABCDEFabcdef", 1) == std::string_view::npos;
        Refuse(client, std::string(tokenShaped ? "a wrong token" : "another path") + " (" +
                           Printable(asked) + ")");
        return Deny(connection, MHD_HTTP_NOT_FOUND);
    }
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const bool hasBody = uploadBytes > 0 || (length && std::strcmp(length, "0") != 0) ||
                         MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                     MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
    if (hasBody) {
        Refuse(client, "a request that sends data (nothing is taken in)");
        return Deny(connection, MHD_HTTP_BAD_REQUEST);
    }
    return Serve(connection, head, client, request);
}

MHD_Result FileServer::State::Serve(MHD_Connection* connection, bool head,
                                    const std::string& client, void** request) {
    const int64_t size = static_cast<int64_t>(bytes.size());
    const char* rangeHeader =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
    const char* ifRange =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_RANGE);
    ByteRange range;
    // A range asked of another version of the file (a resumed download) gets the whole file.
    if (rangeHeader && (!ifRange || etag == ifRange)) range = ParseByteRange(rangeHeader, size);

    if (range.kind == ByteRange::Kind::Unsatisfiable) {
        Refuse(client, "a range past the file's end (" + Printable(rangeHeader) + ")");
        MHD_Response* response =
            MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (!response) return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE,
                                ("bytes */" + std::to_string(size)).c_str());
        return Queue(connection, MHD_HTTP_RANGE_NOT_SATISFIABLE, response);
    }
    auto* answer = new Answer;
    answer->bytes = &bytes;
    answer->fetched.client = client;
    answer->fetched.headOnly = head;
    answer->fetched.wholeFile = range.kind == ByteRange::Kind::Whole;
    answer->fetched.first = answer->fetched.wholeFile ? 0 : range.first;
    answer->fetched.length = answer->fetched.wholeFile ? size : range.last - range.first + 1;
    MHD_Response* response = MHD_create_response_from_callback(
        static_cast<uint64_t>(answer->fetched.length), kBlockBytes, ReadAnswer, answer, FreeAnswer);
    if (!response) {
        delete answer;
        return MHD_NO;
    }
    // The request's own hold on the answer, let go of when the request ends.
    *request = answer;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, mediaType.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_DISPOSITION, disposition.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    unsigned status = MHD_HTTP_OK;
    if (!answer->fetched.wholeFile) {
        status = MHD_HTTP_PARTIAL_CONTENT;
        const std::string contentRange = "bytes " + std::to_string(range.first) + "-" +
                                         std::to_string(range.last) + "/" + std::to_string(size);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, contentRange.c_str());
    }
    return Queue(connection, status, response);
}

}  // namespace chime::send

namespace chime::send {
namespace {

using State = FileServer::State;

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char* /*version*/, const char* /*uploadData*/, size_t* uploadBytes,
                     void** request) {
    // Every request is answered at its first call, once its headers are in.
    if (*request) return MHD_NO;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info && info->socket_context)
        ++static_cast<ConnectionNote*>(info->socket_context)->requests;
    // Nothing may escape into the library: out of memory, the connection is closed unanswered.
    try {
        return static_cast<State*>(cls)->Respond(connection, url, method, *uploadBytes, request);
    } catch (const std::bad_alloc&) {
        return MHD_NO;
    }
}

void OnRequestEnded(void* cls, MHD_Connection* /*connection*/, void** request,
                    MHD_RequestTerminationCode how) {
    auto* answer = static_cast<Answer*>(*request);
    if (!answer) return;
    *request = nullptr;
    answer->fetched.complete = how == MHD_REQUEST_TERMINATED_COMPLETED_OK;
    if (answer->fetched.complete && !answer->fetched.headOnly)
        answer->fetched.sent = answer->fetched.length;
    static_cast<State*>(cls)->Tell(answer->fetched);
    LetGo(answer);
}

void OnConnection(void* cls, MHD_Connection* connection, void** socketContext,
                  MHD_ConnectionNotificationCode code) {
    auto* state = static_cast<State*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        ++state->openConnections;
        // Out of memory, the connection goes without its note (and is not told of when silent).
        *socketContext = new (std::nothrow)
            ConnectionNote{ClientOf(connection), std::chrono::steady_clock::now(), 0};
        return;
    }
    --state->openConnections;
    const std::unique_ptr<ConnectionNote> note(static_cast<ConnectionNote*>(*socketContext));
    *socketContext = nullptr;
    if (!note || note->requests > 0) return;
    // The library closes a silent connection without a word; one that never made a request and
    // lasted the idle limit was such a one. (A browser that opens a connection ahead and closes
    // it unused sooner is no refusal.)
    const auto lasted = std::chrono::steady_clock::now() - note->opened;
    if (lasted >= state->idleLimit - std::chrono::milliseconds(250)) {
        state->Refuse(note->client, "a connection that sent no request for " +
                                        std::to_string(state->idleLimit.count()) + " s (closed)");
    }
}

MHD_Result OnAccept(void* cls, const sockaddr* address, socklen_t /*length*/) {
    auto* state = static_cast<State*>(cls);
    if (state->openConnections < state->connectionLimit) return MHD_YES;
    state->Refuse(AddressText(address), "a connection past the " +
                                            std::to_string(state->connectionLimit) +
                                            " that may be open at once");
    return MHD_NO;
}

// What the library itself refuses (a request line or headers too long, a malformed request, a
// client silent too long) it says in its own words.
void OnLibraryMessage(void* cls, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    // The refusals it answers itself, in short; the first sign of one too large for the memory
    // of its connection is followed by its answer, which says it.
    if (message.find("Not enough memory in pool") != std::string::npos) return;
    // A client that closes a connection of its own before a request (browsers open some ahead)
    // was refused nothing.
    if (message.find("closed by remote side") != std::string::npos) return;
    if (message.find("response code is 414") != std::string::npos) {
        message = "a request line too long (answered 414)";
    } else if (message.find("response code is 431") != std::string::npos) {
        message = "request headers too large (answered 431)";
    } else if (message.find("response code is 400") != std::string::npos) {
        message = "a malformed request (answered 400)";
    } else {
        message = "the HTTP library: " + Printable(message, 200);
    }
    static_cast<State*>(cls)->Refuse({}, message);
}

// A strong tag of the bytes served (FNV-1a), so that a resumed download can tell whether its
// first part came from the same file.
std::string TagOf(const std::vector<char>& bytes) {
    uint64_t hash = 1469598103934665603ull;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char text[24];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace

void FileServer::State::Watch() {
    const auto deadline = std::chrono::steady_clock::now() + lifetime;
    std::unique_lock<std::mutex> lock(stopLock);
    const bool asked = stopAsked.wait_until(lock, deadline, [this] { return stopping; });
    lock.unlock();
    MHD_stop_daemon(daemon);
    daemon = nullptr;
    Tell(Ended{!asked});
}

Expected<std::unique_ptr<FileServer>> FileServer::Start(const ServeOptions& options,
                                                        SendEventHandler onEvent) {
    Expected<std::vector<char>> bytes = ReadWhole(options.file);
    if (!bytes) return Failure{bytes.error()};
    if (options.port < 0 || options.port > 65535)
        return Failure{"the port must be from 1 to 65535: " + std::to_string(options.port)};
    const std::string token = NewToken();
    if (token.empty())
        return Failure{"cannot draw a token from the system's random source: " + ErrnoText(errno)};
    Expected<Listening> listening = Listen(options.bindAddress, options.port);
    if (!listening) return Failure{listening.error()};

    auto state = std::make_unique<State>();
    state->bytes = std::move(*bytes);
    state->name = std::filesystem::path(options.file).filename().string();
    state->mediaType = MediaTypeFor(state->name);
    state->disposition = AttachmentDisposition(state->name);
    state->etag = TagOf(state->bytes);
    state->path = "/" + token;
    state->port = listening->port;
    state->url = "http://" + listening->host + ":" + std::to_string(listening->port) + state->path;
    state->connectionLimit = options.connectionLimit;
    state->lifetime = options.lifetime;
    state->idleLimit = options.idleLimit;
    state->onEvent = std::move(onEvent);

    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG;
    if (listening->ipv6) flags |= MHD_USE_IPv6;
    State* cls = state.get();
    state->daemon = MHD_start_daemon(
        flags, 0, OnAccept, cls, OnRequest, cls,                           //
        MHD_OPTION_EXTERNAL_LOGGER, OnLibraryMessage, cls,                 //
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listening->fd),  //
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(options.connectionLimit * 2 + 8),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(options.idleLimit.count()),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,  //
        MHD_OPTION_NOTIFY_COMPLETED, OnRequestEnded, cls,       //
        MHD_OPTION_NOTIFY_CONNECTION, OnConnection, cls,        //
        MHD_OPTION_STRICT_FOR_CLIENT, 1,                        //
        MHD_OPTION_END);
    if (!state->daemon) {
        // Its thread could not be made: out of memory, which the caller says in its words.
        if (errno == ENOMEM || errno == EAGAIN) throw std::bad_alloc();
        // The library may or may not have closed the socket it was given by then; a descriptor
        // left open is safer than closing one that another thread may have been given since.
        return Failure{"cannot start the HTTP server on " + options.bindAddress};
    }
    try {
        state->watcher = std::thread([cls] { cls->Watch(); });
    } catch (...) {
        // No thread to stop it: the library's own must not outlive the state it serves.
        MHD_stop_daemon(state->daemon);
        throw;
    }
    return std::unique_ptr<FileServer>(new FileServer(std::move(state)));
}

FileServer::FileServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

FileServer::~FileServer() {
    Stop();
}

void FileServer::Stop() {
    {
        const std::lock_guard<std::mutex> lock(state_->stopLock);
        state_->stopping = true;
    }
    state_->stopAsked.notify_all();
    if (state_->watcher.joinable()) state_->watcher.join();
}

const std::string& FileServer::Url() const {
    return state_->url;
}
const std::string& FileServer::FileName() const {
    return state_->name;
}
int64_t FileServer::FileSize() const {
    return static_cast<int64_t>(state_->bytes.size());
}
int FileServer::Port() const {
    return state_->port;
}

}  // namespace chime::send
