/*
 * Builds the HTTP pieces that the file server decides for itself, each from its arguments alone
 * with no shared state: a random token written in hexadecimal, a comparison whose work does not
 * depend on where two strings differ, the reading of a single-range Range header against the
 * file's size, and the Content-Disposition, media type and printable forms of names. The helpers
 * in the unnamed namespace serve these. Trimmed strips spaces and tabs, Count reads a bare decimal
 * count, Utf8Length checks one UTF-8 sequence, and IsAttrChar picks the bytes that filename*= may
 * carry unescaped.
 */
#include "http_parts.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

namespace chime::send {
namespace {

// Indexed by a nibble from 0 to 15; the same upper-case digits serve the token, the %XX escapes
// and the \xNN escapes.
constexpr char kHex[] = "0123456789ABCDEF";

// Returns a view into the caller's text, so the result lives only as long as that text does.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Digits only, and no more than fit a signed 64-bit count with room to spare.
std::optional<int64_t> Count(std::string_view digits) {
    // Eighteen digits stay below 10^18, well inside int64_t's range, so the loop below cannot
    // overflow; a longer count is refused even when it has leading zeros.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The length of the UTF-8 sequence that starts at text[i], or 0 where none does.
size_t Utf8Length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t point = 0;
    if (lead < 0x80) return 1;
    // Example: bytes C3 A9 give a lead of C3, length 2 and point 0x03, then (0x03 << 6) | 0x29 =
    // 0xE9, which is at least 0x80, so 2 is returned. C1 A9 decodes to 0x69, which is below 0x80,
    // so it is rejected as overlong.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of text is refused here, and this check also keeps the loop
    // below from reading past the end.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        point = (point << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and points past Unicode's end are not UTF-8.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // kLeast is indexed by length and holds the smallest point that each length may carry.
    if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

// RFC 8187's attr-char: what a filename*= value carries as it stands.
bool IsAttrChar(unsigned char c) {
    // AttachmentDisposition writes every byte outside this set as %XX.
    return std::isalnum(c) != 0 ||
           std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string NewToken() {
    unsigned char bits[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked for, or be interrupted by a signal, so the loop
    // gathers bytes until all 16 are filled; any error other than EINTR gives the empty string.
    while (got < sizeof bits) {
        const ssize_t n = ::getrandom(bits + got, sizeof bits - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        got += static_cast<size_t>(n);
    }
    std::string token;
    // Each byte becomes two digits, high nibble first: 0x3A gives "3A", so 16 bytes give 32
    // characters.
    for (const unsigned char b : bits) {
        token += kHex[b >> 4];
        token += kHex[b & 0x0F];
    }
    return token;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    // Every byte of b is looked at whatever a holds; a shorter a is read as zeros past its end.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    // With a = "AB" and b = "ABC", the length mismatch already sets difference to 1, and the third
    // step compares 0 with 'C'; the number of steps follows b's length alone.
    for (size_t i = 0; i < b.size(); ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ static_cast<unsigned char>(b[i]));
    }
    // Keeps the compiler from ending the loop at the first difference.
    volatile unsigned char result = difference;
    return result == 0;
}

// Examples with size 1000: "bytes=0-499" gives Part 0..499, "bytes=500-" gives 500..999,
// "bytes=-200" gives 800..999, and "bytes=900-5000" is clipped to 900..999. "bytes=1000-" and
// "bytes=-0" are Unsatisfiable, while "bytes=5-2", "bytes=0-1,5-9" and anything that does not
// parse give Whole.
ByteRange ParseByteRange(std::string_view header, int64_t size) {
    ByteRange whole;
    std::string_view text = Trimmed(header);
    // Fewer than six characters cannot hold both "bytes" and '='.
    if (text.size() < 6) return whole;
    // The unit is compared without regard to case, so "Bytes=" is accepted too.
    std::string unit(text.substr(0, 5));
    std::transform(unit.begin(), unit.end(), unit.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (unit != "bytes") return whole;
    text = Trimmed(text.substr(5));
    if (text.empty() || text.front() != '=') return whole;
    text = Trimmed(text.substr(1));
    // A comma means a list of ranges, which is answered with the whole file.
    if (text.find(',') != std::string_view::npos) return whole;
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view from = Trimmed(text.substr(0, dash));
    const std::string_view to = Trimmed(text.substr(dash + 1));

    // part starts out as the file's whole span, so an open end such as "500-" keeps last at size -
    // 1.
    ByteRange part{ByteRange::Kind::Part, 0, size - 1};
    if (from.empty()) {
        // The last n bytes.
        const std::optional<int64_t> suffix = Count(to);
        if (!suffix) return whole;
        if (*suffix == 0) return {ByteRange::Kind::Unsatisfiable, 0, 0};
        // A suffix longer than the file clamps to byte 0, so "-5000" on 1000 bytes gives all 1000
        // bytes.
        part.first = std::max<int64_t>(0, size - *suffix);
        return part;
    }
    const std::optional<int64_t> first = Count(from);
    if (!first) return whole;
    if (!to.empty()) {
        const std::optional<int64_t> last = Count(to);
        if (!last || *last < *first) return whole;
        part.last = std::min(*last, size - 1);
    }
    // This check comes after last is clipped: a first byte at or past the end makes the range
    // unsatisfiable, while a last byte past the end only shortens the part.
    if (*first >= size) return {ByteRange::Kind::Unsatisfiable, 0, 0};
    part.first = *first;
    return part;
}

// Walks name one UTF-8 sequence at a time, or one byte where no valid sequence starts, and builds
// two forms side by side. For example, "Café.m4r" gives filename="Caf_.m4r" and
// filename*=UTF-8''Caf%C3%A9.m4r.
std::string AttachmentDisposition(std::string_view name) {
    std::string fallback;
    std::string encoded;
    bool plain = true;
    bool utf8 = true;
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const size_t length = Utf8Length(name, i);
        if (length == 0) utf8 = false;
        const size_t step = std::max<size_t>(length, 1);
        // One stand-in for each character (or stray byte) that the quoted fallback cannot hold.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%') {
            fallback += static_cast<char>(c);
        } else {
            fallback += '_';
            plain = false;
        }
        for (size_t k = i; k < i + step; ++k) {
            const unsigned char b = static_cast<unsigned char>(name[k]);
            if (IsAttrChar(b)) {
                encoded += static_cast<char>(b);
            } else {
                encoded += '%';
                encoded += kHex[b >> 4];
                encoded += kHex[b & 0x0F];
            }
        }
        i += step;
    }
    std::string value = "attachment; filename=\"" + fallback + "\"";
    // A name that is not UTF-8 cannot be given as UTF-8: its fallback alone stands.
    if (!plain && utf8) value += "; filename*=UTF-8''" + encoded;
    return value;
}

std::string MediaTypeFor(std::string_view name) {
    // Only the text from the last dot on is compared, and in lower case, so "Song.M4R" matches
    // .m4r.
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string extension(name.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    struct Kind {
        const char* extension;
        const char* type;
    };
    // An iPhone ringtone is AAC in MP4 under its own extension; freedesktop.org's shared MIME
    // database names it audio/x-m4r.
    static constexpr Kind kKinds[] = {
        {".m4r", "audio/x-m4r"}, {".m4a", "audio/mp4"},   {".ogg", "audio/ogg"},
        {".oga", "audio/ogg"},   {".opus", "audio/ogg"},  {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},   {".flac", "audio/flac"}, {".aac", "audio/aac"},
    };
    for (const Kind& kind : kKinds)
        if (extension == kind.extension) return kind.type;
    return "application/octet-stream";
}

std::string Printable(std::string_view text, size_t limit) {
    std::string shown;
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, so a \x that the client sent can never be mistaken for one
        // written here.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 0x0F];
        }
    }
    // limit counts input bytes, not output characters: with limit 4, "a\nbcd" gives "a\x0Abc...".
    if (text.size() > limit) shown += "...";
    return shown;
}

}  // namespace chime::send
