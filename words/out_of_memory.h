#pragma once
// Running out of memory, told apart from other failures, so that every part of the program says
// it in the same words rather than ending with an exception it did not expect.

#include <exception>

namespace chime {

// The words, to begin a sentence or follow a colon.
inline constexpr const char* kNotEnoughMemory = "there is not enough memory";

// Whether e means that the system had no memory for what was asked: an allocation that failed,
// or a thread that could not be made (its stack is memory too). Free-threaded.
bool IsOutOfMemory(const std::exception& e);

}  // namespace chime
