#pragma once
// A QR code of a text (libqrencode), as a matrix of modules that a window can paint, and drawn
// for a terminal with half-block characters. Free-threaded.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"

namespace chime::send {

// The modules of a QR code, without its quiet zone: size by size, row by row.
class QrMatrix {
  public:
    QrMatrix(int size, std::vector<uint8_t> dark) : size_(size), dark_(std::move(dark)) {}
    int Size() const { return size_; }
    // Whether the module at column x, row y is dark; outside the code (the quiet zone) it is
    // light.
    bool Dark(int x, int y) const {
        return x >= 0 && y >= 0 && x < size_ && y < size_ && dark_[y * size_ + x] != 0;
    }

  private:
    int size_;
    std::vector<uint8_t> dark_;
};

// The code of text at error correction level M (a phone reads it off a screen at a slant).
Expected<QrMatrix> MakeQr(std::string_view text);

// The modules around a code that a reader needs clear.
constexpr int kQuietModules = 4;

// The code drawn in lines of text, two rows of modules to a line, with U+2580 (upper half),
// U+2584 (lower half), U+2588 (full block) and spaces, and a quiet zone of kQuietModules all
// round. The blocks stand for the light modules, since a terminal draws its characters light on
// a dark ground; lightGround draws the dark modules instead, for a terminal with a light ground.
// Each line ends with '\n'.
std::string DrawHalfBlocks(const QrMatrix& code, bool lightGround = false);

}  // namespace chime::send
