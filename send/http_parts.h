#pragma once
// The small pieces of HTTP that the file server decides itself (the request's parsing is
// libmicrohttpd's): the token and its comparison, the byte range asked for, and the headers that
// name the file and its kind. Free-threaded: plain functions of their arguments.

#include <cstdint>
#include <string>
#include <string_view>

namespace chime::send {

// 128 bits from the system's random source, as 32 upper-case hexadecimal digits (upper case so
// that a QR code holds the address's tail in its compact alphanumeric mode). Empty when the
// random source fails.
std::string NewToken();

// Equality that takes the same time whatever the first differing byte: the time of a refusal
// tells a guesser nothing about how much of the token was right.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// What a request's Range header asks of a file of size bytes.
struct ByteRange {
    enum class Kind {
        Whole,          // no range, or one that must be ignored (malformed, several ranges)
        Part,           // the bytes first..last, inclusive
        Unsatisfiable,  // a range that lies wholly past the end (answered 416)
    };
    Kind kind = Kind::Whole;
    int64_t first = 0;
    int64_t last = 0;
};
// header is the Range header's value (empty when there is none); size is at least 1. A range
// list of more than one range is answered with the whole file, which a server may do.
ByteRange ParseByteRange(std::string_view header, int64_t size);

// The Content-Disposition value that makes a browser save the file under name: an ASCII
// fallback in filename= and, where the name is more than plain ASCII, the UTF-8 name in
// filename*= (RFC 6266 and its RFC 8187 encoding).
std::string AttachmentDisposition(std::string_view name);

// The media type of a file by its extension (".m4r", ".ogg", ...); an unknown kind is
// application/octet-stream.
std::string MediaTypeFor(std::string_view name);

// A client's words (a path, a method) made safe to print: printable ASCII kept, every other
// byte as \xNN, cut at limit bytes with "..." after.
std::string Printable(std::string_view text, size_t limit = 80);

}  // namespace chime::send
