/*
 * Helpers for the sending tests: a scratch folder per test process, reading and writing whole
 * files, running shell commands and keeping their standard output, polling until a condition
 * holds, and reading a half-block QR drawing back. DecodeHalfBlocks builds on the others: it turns
 * the drawing into a PGM picture in Scratch() and reads it with zbarimg through Capture and
 * Quoted.
 */
#include "test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace chime::send::test {

namespace fs = std::filesystem;

namespace {

// The process id in the name keeps test processes running at once apart. remove_all first clears a
// folder left by an earlier process that had the same id.
struct ScratchFolder {
    fs::path path;
    ScratchFolder() {
        path = fs::temp_directory_path() / ("chimewright-send-" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~ScratchFolder() {
        // An error_code, so a failed removal at exit cannot throw from a destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

}  // namespace

fs::path Scratch() {
    // A function-local static: made at the first call and removed when the program exits.
    static ScratchFolder folder;
    return folder.path;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the caller goes on.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as empty, so polling ReadFile before the command has written
// anything just sees "".
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

Captured Capture(const std::string& command) {
    Captured captured;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return captured;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        captured.out.append(buffer, n);
    const int status = ::pclose(pipe);
    // -1 both when popen fails and when the shell was ended by a signal.
    captured.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return captured;
}

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds guard) {
    const auto until = std::chrono::steady_clock::now() + guard;
    // done() is checked before the clock, so a condition that already holds returns at once.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string DecodeHalfBlocks(const std::string& drawing, bool lightGround) {
    const std::string upper = "\xE2\x96\x80", lower = "\xE2\x96\x84", full = "\xE2\x96\x88";
    // Each character two modules: its upper and its lower half, drawn or not.
    std::vector<std::vector<bool>> rows;
    std::istringstream lines(drawing);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<bool> top, bottom;
        bool onlyBlocks = !line.empty();
        for (size_t i = 0; i < line.size() && onlyBlocks;) {
            if (line[i] == ' ') {
                top.push_back(false);
                bottom.push_back(false);
                ++i;
                continue;
            }
            const std::string glyph = line.substr(i, 3);
            if (glyph != upper && glyph != lower && glyph != full) onlyBlocks = false;
            top.push_back(glyph == upper || glyph == full);
            bottom.push_back(glyph == lower || glyph == full);
            i += 3;
        }
        if (!onlyBlocks) {
            // Lines before the drawing are skipped, but once a run of block lines has begun, the
            // first other line ends it, so text printed after the code is not taken in.
            if (!rows.empty()) break;  // the drawing is one run of such lines
            continue;
        }
        rows.push_back(top);
        rows.push_back(bottom);
    }
    if (rows.empty()) return {};
    // A grey picture, four pixels a module, dark modules black.
    constexpr int kScale = 4;
    const size_t width = rows.front().size();
    const fs::path picture = Scratch() / ("code-" + std::to_string(rows.size()) + ".pgm");
    std::ofstream out(picture, std::ios::binary);
    out << "P5 " << width * kScale << " " << rows.size() * kScale << " 255\n";
    for (const std::vector<bool>& row : rows) {
        std::string pixels;
        for (size_t x = 0; x < width; ++x) {
            const bool drawn = x < row.size() && row[x];
            // On a dark ground the blocks are light, so an undrawn cell, and any padding past a
            // short row, is a dark module.
            const bool dark = lightGround ? drawn : !drawn;
            pixels.append(kScale, dark ? '\0' : '\xFF');
        }
        // Each module becomes kScale by kScale pixels: a 33-module row is 132 pixels wide and
        // written 4 times.
        for (int k = 0; k < kScale; ++k)
            out << pixels;
    }
    out.close();
    Captured read =
        Capture("zbarimg --quiet --raw --nodbus " + Quoted(picture.string()) + " 2>/dev/null");
    while (!read.out.empty() && read.out.back() == '\n')
        read.out.pop_back();
    // zbarimg exits nonzero when it finds no code, which gives "".
    return read.status == 0 ? read.out : std::string();
}

}  // namespace chime::send::test
