#include "qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace chime::send {
namespace {

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Expected<QrMatrix> MakeQr(std::string_view text) {
    const std::string zeroEnded(text);
    if (zeroEnded.find('\0') != std::string::npos)
        return Failure{"a QR code cannot hold this text (it has a zero byte)"};
    // Case-sensitive, and split into the most compact modes (byte, alphanumeric, numeric) by the
    // library itself.
    errno = 0;
    const std::unique_ptr<QRcode, QrFree> code(
        QRcode_encodeString(zeroEnded.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code && errno == ENOMEM) throw std::bad_alloc();
    if (!code) {
        return Failure{std::string("the address does not fit a QR code: ") +
                       (errno != 0 ? std::strerror(errno) : "unknown reason")};
    }
    const int size = code->width;
    std::vector<uint8_t> dark(static_cast<size_t>(size) * static_cast<size_t>(size));
    for (size_t i = 0; i < dark.size(); ++i)
        dark[i] = code->data[i] & 1;  // the lowest bit is the module's colour
    return QrMatrix(size, std::move(dark));
}

std::string DrawHalfBlocks(const QrMatrix& code, bool lightGround) {
    static constexpr const char* kGlyphs[4] = {
        " ",             // neither half drawn
        "\xE2\x96\x80",  // U+2580: the upper half
        "\xE2\x96\x84",  // U+2584: the lower half
        "\xE2\x96\x88",  // U+2588: both
    };
    const int from = -kQuietModules;
    const int to = code.Size() + kQuietModules;  // one past the last row and column
    std::string drawing;
    for (int y = from; y < to; y += 2) {
        for (int x = from; x < to; ++x) {
            // A last line with one row of modules takes quiet zone for its lower half.
            const bool upper = code.Dark(x, y) == lightGround;
            const bool lower = y + 1 < to ? code.Dark(x, y + 1) == lightGround : !lightGround;
            drawing += kGlyphs[(upper ? 1 : 0) + (lower ? 2 : 0)];
        }
        drawing += '\n';
    }
    return drawing;
}

}  // namespace chime::send
