// The faac program's failures: each says why and leaves nothing at the output path, a full
// disk among them; a stopped run keeps the old file.

#include <gtest/gtest.h>

#include "faac_runner.h"

namespace chime::faac {
namespace {

struct FailureCase {
    const char* name;
    std::vector<std::string> args;  // "OUT" stands for the output path
    std::function<Bytes()> input;
    int exitCode;
    const char* message;  // a part of what it says
    bool targetMayExist;  // false where the path cannot name a file
};

class Failure : public testing::TestWithParam<FailureCase> {};

// Each failure says why, exits non-zero and leaves nothing at the output path; a file that was
// there stays as it was.
TEST_P(Failure, LeavesNoFileAndKeepsAnOldOne) {
    const FailureCase& c = GetParam();
    for (const bool existing : {false, true}) {
        if (existing && !c.targetMayExist) continue;
        SCOPED_TRACE(existing ? "with an existing file" : "with no file");
        TempFolder folder;
        fs::create_directory(folder / "sub");
        const std::string output = folder / "x.m4r";
        if (existing) WriteText(output, "precious");
        std::vector<std::string> args;
        for (const auto& arg : c.args)
            args.push_back(arg == "OUT" ? output : arg);
        for (auto& arg : args) {
            if (arg.starts_with("FOLDER/")) arg = folder / arg.substr(7);
        }

        const RunResult run = RunFaac(args, c.input());
        EXPECT_EQ(run.exitCode, c.exitCode) << run.messages;
        EXPECT_NE(run.messages.find(c.message), std::string::npos) << run.messages;
        EXPECT_TRUE(run.messages.starts_with("faac: ")) << run.messages;
        if (c.exitCode == 2) {
            EXPECT_NE(run.messages.find("usage: faac"), std::string::npos);
        }
        if (existing) {
            EXPECT_EQ(folder.Names(), (std::vector<std::string>{"sub", "x.m4r"}));
            EXPECT_EQ(ReadText(output), "precious");
        } else {
            EXPECT_EQ(folder.Names(), std::vector<std::string>{"sub"});
            EXPECT_TRUE(fs::is_empty(folder / "sub"));
        }
    }
}

Bytes GoodInput() {
    return test::MakeWave(Params(kS16, 44100, 2), test::Sines(4410, 2, 44100));
}

Bytes HeaderOnly(DataSize size) {
    return test::MakeWave(Params(kS16, 44100, 2, size), {});
}

const std::vector<std::string> kOut{"-w", "--mpeg-vers", "4", "-o", "OUT", "-"};

INSTANTIATE_TEST_SUITE_P(
    Faac, Failure,
    testing::Values(
        FailureCase{"folder_missing",
                    {"-o", "FOLDER/none/x.m4r", "-"},
                    GoodInput,
                    1,
                    "cannot write",
                    false},
        FailureCase{"output_is_a_folder", {"-o", "FOLDER/sub", "-"}, GoodInput, 1, "folder", false},
        FailureCase{"empty_input", kOut, [] { return Bytes{}; }, 1, "input is empty", true},
        FailureCase{"random_bytes", kOut,
                    [] {
                        Bytes bytes(100000);
                        uint32_t x = 99;
                        for (auto& b : bytes)
                            b = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
                        return bytes;
                    },
                    1, "not a WAVE stream", true},
        FailureCase{"header_cut_short", kOut,
                    [] {
                        Bytes bytes = GoodInput();
                        bytes.resize(30);
                        return bytes;
                    },
                    1, "cut short", true},
        FailureCase{"no_samples_size_zero", kOut, [] { return HeaderOnly(DataSize::kZero); }, 1,
                    "no samples", true},
        FailureCase{"no_samples_size_announced", kOut,
                    [] { return HeaderOnly(DataSize::kOversize); }, 1, "no samples", true},
        // A stream cut off before the length its header announced is not a whole ringtone.
        FailureCase{"input_shorter_than_announced", kOut,
                    [] {
                        return test::MakeWave(Params(kS16, 44100, 2, DataSize::kOversize),
                                              test::Sines(30011, 2, 44100));
                    },
                    1, "ended after 30011 of the 60272 sample frames its WAVE header announced",
                    true},
        FailureCase{"less_than_one_sample", kOut,
                    [] {
                        Bytes bytes = HeaderOnly(DataSize::kOpen);
                        bytes.insert(bytes.end(), {1, 2, 3});
                        return bytes;
                    },
                    1, "no samples", true},
        FailureCase{"unsupported_format", kOut,
                    [] {
                        Bytes bytes = GoodInput();
                        bytes[34] = 24;  // bits per sample
                        return bytes;
                    },
                    1, "unsupported sample format", true},
        FailureCase{
            "too_many_channels", kOut,
            [] { return test::MakeWave(Params(kS16, 44100, 65), test::Sines(100, 65, 44100)); }, 1,
            "65 channels", true},
        FailureCase{"mpeg_version_2",
                    {"--mpeg-vers", "2", "-o", "OUT", "-"},
                    GoodInput,
                    2,
                    "--mpeg-vers 2",
                    true},
        FailureCase{"unknown_option",
                    {"-b", "128", "-o", "OUT", "-"},
                    GoodInput,
                    2,
                    "unknown option '-b'",
                    true},
        FailureCase{"no_output", {"-w", "-"}, GoodInput, 2, "no output file", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder on a file system of its own, 1 MB small, while this lives.
class SmallDisk {
  public:
    SmallDisk() {
        if (::geteuid() != 0) {
            why_ = "mounting a small file system needs root";
            return;
        }
        const std::string command = "mount -t tmpfs -o size=1m tmpfs '" + folder_ / "" + "' 2>&1";
        mounted_ = std::system(command.c_str()) == 0;
        if (!mounted_) why_ = "mount -t tmpfs was refused here";
    }
    ~SmallDisk() {
        if (mounted_) std::system(("umount '" + (folder_ / "") + "'").c_str());
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const TempFolder& folder() const { return folder_; }

  private:
    TempFolder folder_;
    bool mounted_ = false;
    std::string why_;
};

// A known length is encoded as it comes, with no copy of the input on the disk; a full disk says
// so, names the folder and how much room is wanted, and leaves nothing.
TEST(Faac, NeedsNoMoreDiskThanTheOutputAndSaysWhenItIsFull) {
    SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string output = disk.folder() / "x.m4r";
    const std::string folder = fs::canonical(disk.folder() / "").string();
    struct Case {
        const char* name;
        int seconds;
        DataSize size;
        bool fits;
    };
    for (const Case& c :
         {Case{"known length, 5 MB of input", 30, DataSize::kExact, true},
          Case{"output larger than the disk", 90, DataSize::kExact, false},
          // Held in memory while it is short, its length learnt at its end.
          Case{"unknown length, no copy of it on the disk", 30, DataSize::kOpen, true}}) {
        SCOPED_TRACE(c.name);
        const int64_t frames = int64_t{c.seconds} * 44100;
        const RunResult run =
            RunFaac({"-o", output, "-"},
                    test::MakeWave(Params(kS16, 44100, 2, c.size), test::Sines(frames, 2, 44100)));
        if (c.fits) {
            ASSERT_EQ(run.exitCode, 0) << run.messages;
            EXPECT_EQ(Decode(output).frames(), frames);
            EXPECT_EQ(disk.folder().Names(), std::vector<std::string>{"x.m4r"});
            fs::remove(output);
        } else {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_NE(run.messages.find("the disk is full: there is not enough room in " + folder +
                                        " for the output, which needs about "),
                      std::string::npos)
                << run.messages;
            EXPECT_EQ(disk.folder().Names(), std::vector<std::string>{});
        }
    }
}

// The size of the file in folder whose name holds part, -1 while there is none.
int64_t SizeOfFileNamed(const TempFolder& folder, const std::string& part) {
    for (const std::string& name : folder.Names()) {
        std::error_code ec;
        const auto size = fs::file_size(folder / name, ec);
        if (name.find(part) != std::string::npos && !ec) return static_cast<int64_t>(size);
    }
    return -1;
}

// The files that process pid holds open that have no name any more (a scratch copy made
// unnamed, or removed after it was opened), but the one its messages go to (Child's).
std::vector<std::string> UnnamedFilesOf(pid_t pid) {
    std::vector<std::string> unnamed;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.find("(deleted)") != std::string::npos &&
            target.find("faac-test-stderr-") == std::string::npos) {
            unnamed.push_back(target);
        }
    }
    return unnamed;
}

// An input longer than RIFF's 32-bit sizes can state (announced as RF64, as the export announces
// a span past 4 GB), and one of unknown length longer than what is held in memory to learn its
// length, are coded as they arrive at every length: the output grows while the input still
// comes, and no copy of the input is kept anywhere. The first ends sooner than announced and
// leaves nothing; the second decodes to its length, and at most one AAC frame's padding after
// it in FFmpeg, which plays the last frame whole.
TEST(Faac, LongInputsAreCodedAsTheyArrive) {
    struct Case {
        const char* name;
        WaveParams params;
        const char* mostHeldBytes;  // the program's bound for an input of unknown length
        bool completes;
    };
    WaveParams past4Gb = Params(kS16, 44100, 2, DataSize::kRf64);
    past4Gb.rf64Announced = int64_t{5} << 30;
    const Case cases[] = {
        {"RF64 announcing 5 GB", past4Gb, nullptr, false},
        {"unknown length past what is held", Params(kS16, 44100, 2, DataSize::kOpen), "200000",
         true},
    };
    constexpr int64_t kFrames = 10 * 44100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string output = folder / "x.m4r";
        if (c.mostHeldBytes != nullptr)
            ::setenv("CHIMEWRIGHT_FAAC_MOST_HELD_BYTES", c.mostHeldBytes, 1);
        Child child({"-o", output, "-"});
        ::unsetenv("CHIMEWRIGHT_FAAC_MOST_HELD_BYTES");
        ASSERT_TRUE(child.started());
        const Bytes whole = test::MakeWave(c.params, test::Sines(kFrames, 2, 44100));
        const size_t cut = whole.size() * 4 / 5;
        child.Feed(Bytes(whole.begin(), whole.begin() + cut));
        // What has arrived is coded and written (the muxer writes in blocks of 64 KiB) before
        // the rest comes.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (SizeOfFileNamed(folder, ".part-") < 64 * 1024 &&
               std::chrono::steady_clock::now() < guard) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GE(SizeOfFileNamed(folder, ".part-"), 64 * 1024) << child.Messages();
        EXPECT_EQ(UnnamedFilesOf(child.pid()), std::vector<std::string>{});
        EXPECT_EQ(folder.Names().size(), 1u);
        child.Feed(Bytes(whole.begin() + cut, whole.end()));
        child.CloseInput();
        const int status = child.Wait();
        if (!c.completes) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << child.Messages();
            EXPECT_NE(child.Messages().find("ended after 441000 of the 1342177280 sample frames"),
                      std::string::npos)
                << child.Messages();
            EXPECT_EQ(folder.Names(), std::vector<std::string>{});
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.Messages();
        const Decoded decoded = Decode(output);
        EXPECT_EQ(decoded.length, kFrames);
        EXPECT_GE(decoded.frames(), kFrames);
        EXPECT_LT(decoded.frames(), kFrames + 1024);
        EXPECT_EQ(folder.Names(), std::vector<std::string>{"x.m4r"});
    }
}

// Stopping the program (a cancelled export) removes its partial file and keeps the old one.
TEST(Faac, StoppedRunLeavesTheOldFile) {
    TempFolder folder;
    const std::string output = folder / "x.m4r";
    WriteText(output, "precious");
    Child child({"-o", output, "-"});
    ASSERT_TRUE(child.started());
    const Bytes whole =
        test::MakeWave(Params(kS16, 44100, 2, DataSize::kOpen), test::Sines(44100, 2, 44100));
    child.Feed(Bytes(whole.begin(), whole.begin() + whole.size() / 2));

    // The partial file appears before the program reads its input; waiting for it (with a
    // generous bound) makes sure the stop comes while it is at work.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (folder.Names().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(folder.Names().size(), 2u) << "no partial file appeared";
    ::kill(child.pid(), SIGTERM);
    const int status = child.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"x.m4r"});
    EXPECT_EQ(ReadText(output), "precious");
}

}  // namespace
}  // namespace chime::faac
