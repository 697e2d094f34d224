// The words of a failed opening, from what the engine says when it is asked to open each kind
// of thing that is not a song, and from the codes it gives for what cannot be made here.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine.h"
#include "fixtures.h"
#include "open_failure.h"

namespace chime::test {
namespace {

namespace fs = std::filesystem;

// The engine's own error code when it is asked to open path as the window asks.
int EngineErrorOpening(const std::string& path) {
    const HSTREAM h = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (h == 0) return BASS_ErrorGetCode();
    BASS_StreamFree(h);
    return BASS_OK;
}

TEST(OpenFailure, EachThingThatIsNotASongIsToldApart) {
    const fs::path folder = Scratch("open failure");
    fs::remove_all(folder);
    fs::create_directories(folder / "a folder.mp3");
    std::ofstream(folder / "empty.mp3").close();
    std::ofstream(folder / "text.mp3") << "no sound in here";
    std::ofstream(folder / "locked.mp3") << "no sound in here either";
    fs::permissions(folder / "locked.mp3", fs::perms::none);
    struct Case {
        std::string path;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"", "there is no such file (it may have been moved or deleted)"},
        {(folder / "no such file.mp3").string(),
         "there is no such file (it may have been moved or deleted)"},
        {(folder / "a folder.mp3").string(), "it is a folder, not a sound file"},
        {(folder / "empty.mp3").string(), "the file is empty"},
        {(folder / "text.mp3").string(), "it is not a sound file that Chimewright can read"},
    };
    // Whoever may read anything reads a file of no permissions too.
    if (::geteuid() != 0) {
        cases.push_back({(folder / "locked.mp3").string(),
                         "it cannot be read: you have no permission to read it"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const int error = EngineErrorOpening(c.path);
        EXPECT_NE(error, BASS_OK);
        EXPECT_EQ(OpenFailureReason(c.path, error), c.reason);
    }
}

// A file there and readable that the engine still could not open, or had no memory for.
TEST(OpenFailure, TheEnginesCodeSpeaksForAFileThatIsThere) {
    const std::string text = Scratch("open failure text.mp3");
    std::ofstream(text) << "no sound in here";
    EXPECT_EQ(OpenFailureReason(text, BASS_ERROR_FILEOPEN),
              "it cannot be read: you have no permission to read it");
    EXPECT_EQ(OpenFailureReason(text, BASS_ERROR_MEM), "there is not enough memory to open it");
    EXPECT_EQ(OpenFailureReason(text, BASS_ERROR_FILEFORM),
              "it is not a sound file that Chimewright can read");
    // What lies at the path comes first: a folder is a folder whatever the engine said.
    EXPECT_EQ(OpenFailureReason(fs::path(text).parent_path().string(), BASS_ERROR_MEM),
              "it is a folder, not a sound file");
}

// Paths that are no file a song could be in are named for what they are, never as a file the
// user may not read, whatever the engine said of them (opening a FIFO would wait for a writer).
TEST(OpenFailure, SpecialFilesLoopsAndLongPathsAreNamed) {
    const fs::path folder = Scratch("open failure special");
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder / "pipe.mp3").c_str(), 0644), 0);
    fs::create_symlink("b.mp3", folder / "a.mp3");
    fs::create_symlink("a.mp3", folder / "b.mp3");
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {(folder / "pipe.mp3").string(), "it is a FIFO (named pipe), not a sound file"},
        {"/dev/null", "it is a device, not a sound file"},
        {"/dev/zero", "it is a device, not a sound file"},
        {(folder / "a.mp3").string(),
         "it is a symbolic link that leads round in a loop (a.mp3 \u2192 b.mp3 \u2192 a.mp3), not "
         "a "
         "sound file"},
        {(folder / std::string(5000, 'x')).string() + ".mp3",
         "its path is too long for the system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        for (const int error : {BASS_ERROR_FILEOPEN, BASS_ERROR_FILEFORM})
            EXPECT_EQ(OpenFailureReason(c.path, error), c.reason);
    }
}

}  // namespace
}  // namespace chime::test
