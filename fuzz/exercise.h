#pragma once
// Drives the engine over one file the way the program does and checks what must always hold.

#include <cstddef>
#include <cstdint>
#include <string>

namespace chime::fuzz {

// Opens path as a measured decoding stream (float samples when choice is odd) and checks that
// pulling delivers exactly its length, that seeks inside it land where asked and deliver what
// is left, and that levels stay in range; then pulls it through a decoding mixer. Returns the
// first rule that did not hold, or "" (also when the file does not open, which is allowed).
std::string Exercise(const std::string& path, unsigned choice);

// The choice the fuzz target makes for an input: a hash of a few of its bytes, so that an input
// replayed later seeks to the same places.
unsigned ChoiceOf(const uint8_t* data, size_t size);

}  // namespace chime::fuzz
