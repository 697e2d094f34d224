#include "mp4_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace chime::faac {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint64_t Be64(const uint8_t* p) {
    return uint64_t{Be32(p)} << 32 | Be32(p + 4);
}
void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void PutBe64(uint8_t* p, uint64_t v) {
    PutBe32(p, static_cast<uint32_t>(v >> 32));
    PutBe32(p + 4, static_cast<uint32_t>(v));
}

// A box of the file: a container's children are boxes of their own, anything else is kept as
// its bytes. A container may hold a few bytes of its own before its children ('meta' its
// version and flags).
struct Box {
    std::string type;
    Bytes payload;  // a leaf's content, or a container's bytes before its children
    std::vector<Box> children;
    bool container = false;

    Box* Child(const std::string& t) {
        for (Box& b : children)
            if (b.type == t) return &b;
        return nullptr;
    }
};

// The containers on the way to what is read or changed here, and the bytes each holds before
// its children.
std::optional<size_t> ContainerPrefix(const std::string& type) {
    for (const char* t : {"moov", "trak", "mdia", "minf", "stbl", "edts", "udta", "ilst"})
        if (type == t) return 0;
    if (type == "meta") return 4;
    return std::nullopt;
}

bool ParseBoxes(const uint8_t* data, size_t size, std::vector<Box>& out, int depth = 0) {
    if (depth > 8) return false;
    for (size_t at = 0; at < size;) {
        if (size - at < 8) return false;
        uint64_t length = Be32(data + at);
        size_t header = 8;
        if (length == 1) {
            if (size - at < 16) return false;
            length = Be64(data + at + 8);
            header = 16;
        } else if (length == 0) {
            length = size - at;
        }
        if (length < header || length > size - at) return false;
        Box box;
        box.type.assign(reinterpret_cast<const char*>(data + at + 4), 4);
        const uint8_t* body = data + at + header;
        const size_t bodySize = length - header;
        if (const auto prefix = ContainerPrefix(box.type); prefix && *prefix <= bodySize) {
            box.container = true;
            box.payload.assign(body, body + *prefix);
            if (!ParseBoxes(body + *prefix, bodySize - *prefix, box.children, depth + 1))
                return false;
        } else {
            box.payload.assign(body, body + bodySize);
        }
        out.push_back(std::move(box));
        at += length;
    }
    return true;
}

void Serialize(const Box& box, Bytes& out) {
    const size_t start = out.size();
    out.resize(start + 8);
    std::memcpy(out.data() + start + 4, box.type.data(), 4);
    out.insert(out.end(), box.payload.begin(), box.payload.end());
    for (const Box& child : box.children)
        Serialize(child, out);
    PutBe32(out.data() + start, static_cast<uint32_t>(out.size() - start));
}

Box Leaf(const std::string& type, Bytes payload) {
    Box box;
    box.type = type;
    box.payload = std::move(payload);
    return box;
}

Box Container(const std::string& type, Bytes prefix = {}) {
    Box box = Leaf(type, std::move(prefix));
    box.container = true;
    return box;
}

// A free-form iTunes tag: "----" holding its mean, its name and its text.
Box FreeFormTag(const std::string& name, const std::string& text) {
    const auto with = [](Bytes head, const std::string& s) {
        head.insert(head.end(), s.begin(), s.end());
        return head;
    };
    Box tag = Container("----");
    tag.children.push_back(Leaf("mean", with({0, 0, 0, 0}, "com.apple.iTunes")));
    tag.children.push_back(Leaf("name", with({0, 0, 0, 0}, name)));
    // Type 1: UTF-8 text.
    tag.children.push_back(Leaf("data", with({0, 0, 0, 1, 0, 0, 0, 0}, text)));
    return tag;
}

// The time scale and duration of an 'mvhd' or 'mdhd' box.
bool ReadTimes(const Box& box, uint32_t& scale, uint64_t& duration) {
    const Bytes& p = box.payload;
    if (p.empty()) return false;
    const bool wide = p[0] == 1;
    const size_t at = wide ? 4 + 16 : 4 + 8;
    if (p.size() < at + (wide ? 12 : 8)) return false;
    scale = Be32(p.data() + at);
    duration = wide ? Be64(p.data() + at + 4) : Be32(p.data() + at + 4);
    return scale > 0;
}

// The first entry of an 'elst' box: its duration in the movie's time scale and where it starts
// in the media's.
bool ReadEdit(const Box& box, uint64_t& duration, int64_t& mediaTime) {
    const Bytes& p = box.payload;
    if (p.size() < 8 || Be32(p.data() + 4) < 1) return false;
    const bool wide = p[0] == 1;
    if (p.size() < 8 + (wide ? 20u : 12u)) return false;
    duration = wide ? Be64(p.data() + 8) : Be32(p.data() + 8);
    mediaTime = wide ? static_cast<int64_t>(Be64(p.data() + 16))
                     : static_cast<int32_t>(Be32(p.data() + 12));
    return mediaTime >= 0;
}

// Moves every chunk offset of the track's 'stco' or 'co64' by shift; false when one would no
// longer fit.
bool ShiftOffsets(Box& table, uint64_t shift) {
    Bytes& p = table.payload;
    if (p.size() < 8) return false;
    const bool wide = table.type == "co64";
    const uint32_t count = Be32(p.data() + 4);
    const size_t entry = wide ? 8 : 4;
    if (p.size() < 8 + count * entry) return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* at = p.data() + 8 + i * entry;
        if (wide) {
            PutBe64(at, Be64(at) + shift);
        } else {
            const uint64_t moved = Be32(at) + shift;
            if (moved > UINT32_MAX) return false;
            PutBe32(at, static_cast<uint32_t>(moved));
        }
    }
    return true;
}

// Reads or writes the whole of size bytes at a place in the file, through interruptions and
// short transfers; an end of file before that is an I/O error.
template <typename Byte, typename Transfer>
bool WholeAt(Transfer transfer, int fd, Byte* data, size_t size, off_t at) {
    while (size > 0) {
        const ssize_t n = transfer(fd, data, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= n;
        at += n;
    }
    return true;
}

bool ReadAt(int fd, uint8_t* data, size_t size, off_t at) {
    return WholeAt(::pread, fd, data, size, at);
}

bool WriteAt(int fd, const uint8_t* data, size_t size, off_t at) {
    return WholeAt(::pwrite, fd, data, size, at);
}

// Where a top-level box lies in the file.
struct Place {
    std::string type;
    off_t at = 0;
    off_t size = 0;
};

bool TopLevelBoxes(int fd, std::vector<Place>& boxes, std::string& error) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = std::string("cannot read the output back: ") + std::strerror(errno);
        return false;
    }
    for (off_t at = 0; at < info.st_size;) {
        uint8_t head[16];
        if (info.st_size - at < 8 || !ReadAt(fd, head, 8, at)) {
            error = "the output's boxes cannot be read";
            return false;
        }
        uint64_t size = Be32(head);
        if (size == 1) {
            if (info.st_size - at < 16 || !ReadAt(fd, head + 8, 8, at + 8)) {
                error = "the output's boxes cannot be read";
                return false;
            }
            size = Be64(head + 8);
        } else if (size == 0) {
            size = info.st_size - at;
        }
        if (size < 8 || size > static_cast<uint64_t>(info.st_size - at)) {
            error = "the output's boxes do not add up";
            return false;
        }
        boxes.push_back(
            {std::string(reinterpret_cast<char*>(head + 4), 4), at, static_cast<off_t>(size)});
        at += static_cast<off_t>(size);
    }
    return true;
}

// The note from the audio track's edit list and media duration, in samples of its media.
bool NoteOf(Box& moov, GaplessNote& note, std::string& error) {
    Box* mvhd = moov.Child("mvhd");
    Box* trak = moov.Child("trak");
    Box* mdia = trak != nullptr ? trak->Child("mdia") : nullptr;
    Box* mdhd = mdia != nullptr ? mdia->Child("mdhd") : nullptr;
    Box* edts = trak != nullptr ? trak->Child("edts") : nullptr;
    Box* elst = edts != nullptr ? edts->Child("elst") : nullptr;
    uint32_t movieScale = 0, mediaScale = 0;
    uint64_t movieDuration = 0, mediaDuration = 0, editDuration = 0;
    int64_t mediaTime = 0;
    if (mvhd == nullptr || mdhd == nullptr || elst == nullptr ||
        !ReadTimes(*mvhd, movieScale, movieDuration) ||
        !ReadTimes(*mdhd, mediaScale, mediaDuration) || !ReadEdit(*elst, editDuration, mediaTime)) {
        error = "the output has no edit list to take its priming from";
        return false;
    }
    note.priming = mediaTime;
    note.length = static_cast<int64_t>((editDuration * mediaScale + movieScale / 2) / movieScale);
    note.padding =
        std::max<int64_t>(0, static_cast<int64_t>(mediaDuration) - note.priming - note.length);
    return true;
}

// The tag list of moov, made where it is missing.
Box& TagList(Box& moov) {
    Box* udta = moov.Child("udta");
    if (udta == nullptr) {
        moov.children.push_back(Container("udta"));
        udta = &moov.children.back();
    }
    Box* meta = udta->Child("meta");
    if (meta == nullptr) {
        udta->children.push_back(Container("meta", {0, 0, 0, 0}));
        meta = &udta->children.back();
        // The handler that says the tags are iTunes'.
        meta->children.push_back(
            Leaf("hdlr", {0,   0,   0,   0, 0, 0, 0, 0, 'm', 'd', 'i', 'r', 'a',
                          'p', 'p', 'l', 0, 0, 0, 0, 0, 0,   0,   0,   0}));
    }
    Box* ilst = meta->Child("ilst");
    if (ilst == nullptr) {
        meta->children.push_back(Container("ilst"));
        ilst = &meta->children.back();
    }
    return *ilst;
}

}  // namespace

std::string GaplessText(const GaplessNote& note) {
    char text[160];
    std::snprintf(text, sizeof text, " 00000000 %08" PRIX32 " %08" PRIX32 " %016" PRIX64,
                  static_cast<uint32_t>(note.priming), static_cast<uint32_t>(note.padding),
                  static_cast<uint64_t>(note.length));
    std::string out = text;
    for (int i = 0; i < 8; ++i)
        out += " 00000000";
    return out;
}

bool ArrangeForPlayers(int fd, std::string& error, GaplessNote* noted) {
    // The failure of a read or write, in words, with errno kept for the caller.
    const auto failed = [&error](const char* what) {
        const int cause = errno;
        error = std::string(what) + ": " + std::strerror(cause);
        errno = cause;
        return false;
    };
    std::vector<Place> boxes;
    if (!TopLevelBoxes(fd, boxes, error)) return false;
    const Place* mdat = nullptr;
    const Place* moovPlace = nullptr;
    for (const Place& p : boxes) {
        if (p.type == "mdat" && mdat == nullptr) mdat = &p;
        if (p.type == "moov") moovPlace = &p;
    }
    if (mdat == nullptr || moovPlace == nullptr || moovPlace != &boxes.back() ||
        moovPlace->at < mdat->at) {
        error = "the output is not laid out as the muxer lays it out";
        return false;
    }
    Bytes raw(moovPlace->size);
    if (!ReadAt(fd, raw.data(), raw.size(), moovPlace->at))
        return failed("cannot read the output back");
    std::vector<Box> parsed;
    if (!ParseBoxes(raw.data(), raw.size(), parsed) || parsed.size() != 1) {
        error = "the output's sample table cannot be read";
        return false;
    }
    Box& moov = parsed[0];
    GaplessNote note;
    if (!NoteOf(moov, note, error)) return false;
    if (noted != nullptr) *noted = note;
    TagList(moov).children.push_back(FreeFormTag("iTunSMPB", GaplessText(note)));

    Bytes arranged;
    Serialize(moov, arranged);
    // Everything from the audio on moves up by the sample table's size, the table in front.
    const uint64_t shift = arranged.size();
    for (Box& trak : moov.children) {
        if (trak.type != "trak") continue;
        Box* mdia = trak.Child("mdia");
        Box* minf = mdia != nullptr ? mdia->Child("minf") : nullptr;
        Box* stbl = minf != nullptr ? minf->Child("stbl") : nullptr;
        Box* table = stbl != nullptr ? stbl->Child("stco") : nullptr;
        if (table == nullptr && stbl != nullptr) table = stbl->Child("co64");
        if (table == nullptr || !ShiftOffsets(*table, shift)) {
            error = "the output's chunk offsets cannot be moved";
            return false;
        }
    }
    arranged.clear();
    Serialize(moov, arranged);

    // From the end back, so that nothing is overwritten before it has been copied.
    const off_t from = mdat->at;
    std::vector<uint8_t> buffer(1 << 20);
    for (off_t end = moovPlace->at; end > from;) {
        const off_t n = std::min<off_t>(static_cast<off_t>(buffer.size()), end - from);
        end -= n;
        if (!ReadAt(fd, buffer.data(), n, end)) return failed("cannot read the output back");
        if (!WriteAt(fd, buffer.data(), n, end + static_cast<off_t>(shift)))
            return failed("cannot write the output");
    }
    if (!WriteAt(fd, arranged.data(), arranged.size(), from))
        return failed("cannot write the output");
    return true;
}

}  // namespace chime::faac
