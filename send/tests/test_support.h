#pragma once
// What the sending library's tests share: a folder of their own, running a command and keeping
// what it printed, waiting for a condition, and reading a QR code drawn in half blocks back
// with zbarimg.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace chime::send::test {

// A new empty folder for this test process, removed at its end.
std::filesystem::path Scratch();

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);

struct Captured {
    int status = -1;
    std::string out;
};
// Runs command with /bin/sh; its standard output (and standard error with 2>&1 in it).
Captured Capture(const std::string& command);

std::string Quoted(const std::string& text);

// Waits until done() holds, looking again every few milliseconds; false when guard passes
// first (a guard against a hang, never a measure of speed).
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds guard = std::chrono::seconds(60));

// The text of a QR code drawn with U+2580, U+2584, U+2588 and spaces (the lines of drawing that
// hold only those), made into a picture and read by zbarimg. lightGround: the blocks stand for
// the dark modules. Empty when no code is read.
std::string DecodeHalfBlocks(const std::string& drawing, bool lightGround);

}  // namespace chime::send::test
