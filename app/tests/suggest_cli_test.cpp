// `chimewright suggest` and `chimewright export --auto` as a user runs them, on a song made
// here whose choruses are known: the spans printed, the exit codes and messages, the export.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures.h"
#include "synth.h"

namespace chime::test {
namespace {

namespace fs = std::filesystem;

// Filled from one run: status is -1 when the program did not exit normally, out is its standard
// output and err is what it wrote to its error stream.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with the arguments, with no display of any kind in its environment.
Outcome Chimewright(const std::string& args) {
    // The program is looked for in the same folder as this test binary, which /proc/self/exe names
    // on Linux.
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    const std::string errFile = Scratch("suggest-cli-stderr.txt");
    // The arguments go into the shell line as given, so callers wrap paths in single quotes. The
    // error stream is redirected to a scratch file because popen reads only standard output.
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" +
                                (bin / "chimewright").string() + "' " + args + " 2>'" + errFile +
                                "'";
    Outcome o;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    // Reads standard output to its end before pclose, so a program that writes a lot cannot block
    // on a full pipe.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        o.out.append(buffer, n);
    const int status = ::pclose(pipe);
    // A program killed by a signal gives -1, which matches no expected code.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Every call writes to the same error file and the redirect overwrites it, so err holds only
    // this run's messages.
    o.err = FileText(errFile);
    return o;
}

// Verse, chorus, verse, chorus, bridge, chorus at 120 beats a minute.
MadeSong Song() {
    SongPlan plan{120, 1.0, 0, "VCVCBC", {}};
    plan.styles = {{'V', {62, {0, 5, 3, 4}, 1, 0.45, Drums::Kick, 12}},
                   {'C', {57, {3, 4, 0, 0}, 5, 0.8, Drums::Busy, 17}},
                   {'B', {64, {1, 4}, 2, 0.5, Drums::Kick, 8}}};
    // The plan has three choruses, which is why the first test expects a reason saying the chorus
    // "comes back 3 times".
    return MakeSong(plan, 3, 22050);
}

struct Line {
    double start = 0, end = 0;
    std::string reason;
};

// Each line is read as a start, an end and then the rest of the line as the reason, after leading
// spaces. A line that does not parse keeps 0 and 0.
std::vector<Line> Lines(const std::string& out) {
    std::vector<Line> lines;
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
        Line l;
        std::istringstream fields(text);
        fields >> l.start >> l.end;
        std::getline(fields >> std::ws, l.reason);
        lines.push_back(l);
    }
    return lines;
}

TEST(SuggestCommand, PrintsTheChorusFirstAndExportsIt) {
    const MadeSong song = Song();
    const std::string path = Scratch("suggest-cli-song.wav");
    WriteWav(path, song);

    Outcome o = Chimewright("suggest '" + path + "'");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<Line> lines = Lines(o.out);
    ASSERT_GE(lines.size(), 1u);
    ASSERT_LE(lines.size(), 3u);
    for (const Line& l : lines) {
        EXPECT_LE(l.end - l.start, 30.0 + 1e-3) << o.out;
        EXPECT_FALSE(l.reason.empty());
    }
    // This is the first span's largest overlap with any chorus. For example, a span from 10 to 30
    // and a chorus from 12 to 40 give min(30, 40) - max(10, 12) = 18, which meets 0.8 × 20 = 16.
    double inside = 0;
    for (const auto& [letter, span] : song.sections)
        if (letter == 'C')
            inside = std::max(
                inside, std::min(lines[0].end, span.second) - std::max(lines[0].start, span.first));
    EXPECT_GE(inside, 0.8 * (lines[0].end - lines[0].start)) << o.out;
    EXPECT_NE(lines[0].reason.find("comes back 3 times"), std::string::npos) << o.out;

    o = Chimewright("suggest '" + path + "' --length 20");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<Line> shorter = Lines(o.out);
    ASSERT_GE(shorter.size(), 1u);
    EXPECT_LE(shorter[0].end - shorter[0].start, 20.0 + 1e-3);
    EXPECT_GT(shorter[0].end - shorter[0].start, 15.0);

    const fs::path ring = Scratch("suggest-cli-ring.m4r");
    // Removed first, so that the file existing afterwards shows this run's export made it.
    fs::remove(ring);
    o = Chimewright("export '" + path + "' -o '" + ring.string() + "' --auto");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::exists(ring));
    EXPECT_NE(o.err.find("the span"), std::string::npos) << o.err;
}

TEST(SuggestCommand, RefusalsAndFailures) {
    const std::string missing = Scratch("suggest-cli-missing.wav");
    fs::remove(missing);
    const std::string song = Scratch("suggest-cli-song.wav");
    struct Case {
        std::string args;
        int status;
        const char* message;
    };
    // Usage refusals exit with 2 and failures on a missing song exit with 1. In every case
    // standard output must stay empty.
    const Case cases[] = {
        {"suggest", 2, "a song is needed"},
        {"suggest '" + song + "' --length", 2, "needs a value"},
        {"suggest '" + song + "' --length 0", 2, "from 1 to 600"},
        {"suggest '" + song + "' --length abc", 2, "from 1 to 600"},
        {"suggest '" + song + "' '" + song + "'", 2, "one song at a time"},
        {"suggest --bogus '" + song + "'", 2, "unknown option '--bogus'"},
        {"suggest '" + song + "' -x", 2, "unknown option '-x'"},
        {"suggest '" + missing + "'", 1, "chimewright suggest:"},
        {"export '" + song + "' -o x.m4r --auto --start 3", 2, "takes the place of"},
        {"export '" + missing + "' -o x.m4r --auto", 1, "chimewright export:"},
    };
    // The song file may be left from the other test; it is written here when this test runs on its
    // own.
    if (!fs::exists(song)) WriteWav(song, Song());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome o = Chimewright(c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_TRUE(o.out.empty()) << o.out;
    }
    // Help is printed to standard output and exits with 0, unlike the refusals above.
    const Outcome help = Chimewright("suggest --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: chimewright suggest SONG"), std::string::npos);
    // The export's own help tells of the suggested span.
    const Outcome exportHelp = Chimewright("export --help");
    EXPECT_EQ(exportHelp.status, 0);
    for (const char* option : {"--auto", "--length SECONDS"})
        EXPECT_NE(exportHelp.out.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace chime::test
