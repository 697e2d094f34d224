// The encoder hand-over: the command line, finding the program, what the program receives, and
// programs that are missing, die or stop reading.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "encoder.h"
#include "engine.h"
#include "fixtures.h"

namespace chime::test {
namespace {

namespace fs = std::filesystem;

// Each case pairs a line with the words SplitCommandLine must return, so a changed quoting rule
// shows up as the failing line printed beside it.
TEST(CommandLine, SplitsByTheWindowsRules) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    // Traced: `a\\b` keeps both backslashes because no quote follows them; four backslashes then a
    // quote give two backslashes and open a quoted part (`\\c d`); three backslashes then a quote
    // give one backslash and a literal quote (`\"q`); `""` inside a quoted part is one literal
    // quote; an empty line gives no words.
    const Case cases[] = {
        {"faac.exe -w --mpeg-vers 4 -o \"C:/My Music/out file.m4r\" -",
         {"faac.exe", "-w", "--mpeg-vers", "4", "-o", "C:/My Music/out file.m4r", "-"}},
        {"a --title \"He said \\\"hi\\\"\" b", {"a", "--title", "He said \"hi\"", "b"}},
        {"a --title \"   \" b", {"a", "--title", "   ", "b"}},
        {"a \"\" b", {"a", "", "b"}},
        {"  a\t\tb  ", {"a", "b"}},
        {"a\\\\b \\\\\\\\\"c d\" e", {"a\\\\b", "\\\\c d", "e"}},
        {"a \\\\\\\"q", {"a", "\\\"q"}},
        {"x\"y z\"w", {"xy zw"}},
        {"\"in \"\"quotes\"\" here\"", {"in \"quotes\" here"}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

// FindProgram looks in the given folder before the PATH folders, drops a trailing ".exe" in any
// case while keeping the base name's case, skips files without execute permission and returns ""
// when nothing matches.
TEST(CommandLine, FindsTheProgramBesideUsFirstThenOnThePath) {
    const fs::path root = Scratch("programs");
    fs::remove_all(root);
    // Both folders get a "tool", so getting the own folder's copy proves it is searched first.
    fs::create_directories(root / "own");
    fs::create_directories(root / "path");
    for (const fs::path& p : {root / "own" / "tool", root / "path" / "tool",
                              root / "path" / "other", root / "path" / "plain.txt"}) {
        // Only the permission bits matter here; the script body is never run.
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), p.filename() == "plain.txt" ? 0644 : 0755);
    }
    // getenv may return null, which becomes an empty PATH on restore; the checks below are
    // EXPECTs, so the restore is always reached.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (root / "path").c_str(), 1);
    const std::string own = (root / "own").string();
    EXPECT_EQ(FindProgram("tool", own), own + "/tool");
    // The ".exe" suffix is dropped before the search.
    EXPECT_EQ(FindProgram("tool.exe", own), own + "/tool");
    EXPECT_EQ(FindProgram("TOOL.EXE", own), "");  // names are case-sensitive here
    // ".EXE" is dropped even in capitals; "other" exists only on PATH, so the PATH copy is
    // returned.
    EXPECT_EQ(FindProgram("other.EXE", own), (root / "path" / "other").string());
    // plain.txt exists on PATH but has mode 0644, so it is not a program.
    EXPECT_EQ(FindProgram("plain.txt", own), "");
    EXPECT_EQ(FindProgram("missing.exe", own), "");
    // A full path comes back unchanged.
    EXPECT_EQ(FindProgram((root / "path" / "other").string(), own),
              (root / "path" / "other").string());
    ::setenv("PATH", oldPath.c_str(), 1);
}

// A mixer of 44.1 kHz stereo 16-bit samples over a generated source of the given seconds.
struct Chain {
    HSTREAM source = 0;
    HSTREAM mixer = 0;
    // The generated file is float at 48 kHz; the mixer resamples it to 44.1 kHz stereo and, with
    // BASS_MIXER_END, stops being active when the source ends, which is what ends Drain. The
    // cached name uses tenths of seconds: 1.5 s gives "chain-15.wav".
    explicit Chain(double seconds, DWORD mixerFlags = 0) {
        const std::string path =
            Made("chain-" + std::to_string(static_cast<int>(seconds * 10)) + ".wav",
                 "-f lavfi -i \"" + std::string(kToneGraph) +
                     ":s=48000:d=" + std::to_string(seconds) + "\" -c:a pcm_f32le");
        source = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0,
                                       BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_MIXER_END | mixerFlags);
        BASS_Mixer_StreamAddChannel(mixer, source, BASS_MIXER_DOWNMIX | BASS_STREAM_AUTOFREE);
    }
    // Only the mixer is freed here; the source was added with BASS_STREAM_AUTOFREE. Tests that
    // free the mixer early set it to 0 first.
    ~Chain() { BASS_StreamFree(mixer); }
    // Pulls to the end in 1024-byte blocks, as the export does.
    std::vector<uint8_t> Drain() {
        std::vector<uint8_t> all;
        uint8_t block[1024];
        // The loop ends on the mixer going inactive, on a 0 return, or on 0xFFFFFFFF, the error
        // value, which is also flagged so an error cannot pass as a short song.
        while (BASS_ChannelIsActive(mixer) == BASS_ACTIVE_PLAYING) {
            const DWORD got = BASS_ChannelGetData(mixer, block, sizeof block);
            EXPECT_NE(got, 0xFFFFFFFFu);
            if (got == 0xFFFFFFFF || got == 0) break;
            all.insert(all.end(), block, block + got);
        }
        return all;
    }
};

// Little-endian read at a byte offset; the top byte is widened to uint32_t before the 24-bit shift
// so a byte of 0xFF cannot overflow int. Callers check the size first: there is no bounds check.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// Runs once on a 16-bit mixer and once on a float mixer; cat copies its input to a file untouched,
// so the file holds exactly what the encoder handed over.
TEST(EncoderHandOver, TheProgramReceivesAWaveHeaderAndEveryBlockAfterTheRoutines) {
    for (const DWORD mixerFlags : {DWORD{0}, BASS_SAMPLE_FLOAT}) {
        // The same path serves both passes, so it is removed first to keep an earlier file from
        // passing the checks.
        const std::string received = Scratch("received data.wav");
        fs::remove(received);
        Chain chain(1.5, mixerFlags);
        // The single quotes keep the space in the file name inside one shell word.
        const std::string command = "sh -c \"cat > '" + received + "'\"";
        const HENCODE encoder =
            BASS_Encode_Start(chain.mixer, command.c_str(), BASS_ENCODE_FP_16BIT, nullptr, nullptr);
        ASSERT_NE(encoder, 0u);
        EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_PLAYING);
        // A routine set after the encoder, at priority 0, still runs before it.
        const HDSP halve = BASS_ChannelSetDSP(
            chain.mixer,
            [](HDSP, DWORD channel, void* buffer, DWORD length, void*) {
                BASS_CHANNELINFO info{};
                BASS_ChannelGetInfo(channel, &info);
                // The routine reads the channel's own flags to pick the sample size, so one
                // routine serves both passes: length is in bytes, hence length/4 floats or
                // length/2 int16 values.
                if (info.flags & BASS_SAMPLE_FLOAT) {
                    for (DWORD i = 0; i < length / 4; ++i)
                        static_cast<float*>(buffer)[i] *= 0.5f;
                } else {
                    for (DWORD i = 0; i < length / 2; ++i)
                        static_cast<int16_t*>(buffer)[i] /= 2;
                }
            },
            nullptr, 0);
        ASSERT_NE(halve, 0u);
        if (mixerFlags & BASS_SAMPLE_FLOAT) {
            // Values a float chain can hold that a plain cast gets wrong: each must clip to
            // its own side on the way to the program.
            BASS_ChannelSetDSP(
                chain.mixer,
                [](HDSP, DWORD, void* buffer, DWORD length, void*) {
                    static const float odd[] = {INFINITY, -INFINITY, 1e20f, -1e20f,
                                                1.5f,     -1.5f,     NAN,   0.99999f};
                    float* f = static_cast<float*>(buffer);
                    // Overwrites at most the first 8 floats of each buffer, fewer if the buffer is
                    // shorter, so each block carries the extreme values.
                    for (DWORD i = 0; i < length / 4 && i < 8; ++i)
                        f[i] = odd[i];
                },
                nullptr, 0);
        }
        const std::vector<uint8_t> pulled = chain.Drain();
        // result.running is checked false right after, so Stop returns only once the program has
        // ended.
        ASSERT_TRUE(BASS_Encode_Stop(encoder));
        BASS_ENCODE_RESULT result{};
        ASSERT_TRUE(BASS_Encode_GetResult(encoder, &result));
        EXPECT_FALSE(result.running);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitcode, 0);
        EXPECT_FALSE(result.writefailed);

        std::ifstream in(received, std::ios::binary);
        const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
        // At least a full 44-byte header must arrive before any field is read.
        ASSERT_GE(file.size(), 44u);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
        EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(Le16(file, 20), 1);       // PCM
        EXPECT_EQ(Le16(file, 22), 2);       // channels
        EXPECT_EQ(Le32(file, 24), 44100u);  // rate
        // Byte rate: 44100 frames x 2 channels x 2 bytes = 176400.
        EXPECT_EQ(Le32(file, 28), 44100u * 4);
        EXPECT_EQ(Le16(file, 32), 4);
        // 16 bits in both passes, since the float pass is converted.
        EXPECT_EQ(Le16(file, 34), 16);
        EXPECT_EQ(std::string(file.begin() + 36, file.begin() + 40), "data");
        EXPECT_EQ(Le32(file, 40), 0xFFFFFFFFu) << "a pipe's length is left open";
        const std::vector<uint8_t> data(file.begin() + 44, file.end());
        if (mixerFlags & BASS_SAMPLE_FLOAT) {
            // Float data reach the program as 16-bit samples.
            ASSERT_EQ(data.size(), pulled.size() / 2);
            const float* f = reinterpret_cast<const float*>(pulled.data());
            const int16_t* s = reinterpret_cast<const int16_t*>(data.data());
            for (size_t i = 0; i < data.size() / 2; ++i) {
                // Expected16 gives the sample each float must become; ASSERT stops at the first
                // mismatch and prints its index and value.
                ASSERT_EQ(s[i], Expected16(f[i])) << i << " " << f[i];
            }
        } else {
            // Without conversion the bytes after the routines are handed over as they are.
            EXPECT_EQ(data, pulled);
        }
        // mixerFlags is nonzero only in the float pass, whose frames are 8 bytes against 4; 1.5 x
        // 44100 = 66150.
        EXPECT_EQ(pulled.size() / (mixerFlags ? 8 : 4), 66150u);  // 1.5 s at 44.1 kHz
    }
}

// An absent key and an empty value both give "", so a check cannot tell them apart.
std::string Tag(AVDictionary* d, const char* key) {
    const AVDictionaryEntry* e = av_dict_get(d, key, nullptr, 0);
    return e != nullptr ? e->value : "";
}

// faac.exe is found through FindProgram's ".exe" dropping; the output path and tags carry quotes,
// an ampersand and a blank album to test the hand-over of awkward words through to the tags.
TEST(EncoderHandOver, TheStandInEncoderWritesARingtone) {
    ASSERT_FALSE(FindProgram("faac.exe", OwnFolder()).empty())
        << "the faac program is not beside the tests";
    const fs::path folder = Scratch("ring tones");
    fs::create_directories(folder);
    const std::string out = (folder / "My \"Song\".m4r").string();
    fs::remove(out);
    Chain chain(3);
    std::string quoted;
    // Each quote is escaped for the splitter: My "Song".m4r becomes My \"Song\".m4r.
    for (const char c : out)
        quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    const std::string command =
        "faac.exe -w --mpeg-vers 4 --title \"Quote \\\"this\\\" & that\""
        " --artist \"Two Words\" --album \"   \" --genre Chime --year 2026"
        " -o \"" +
        quoted + "\" -";
    const HENCODE encoder =
        BASS_Encode_Start(chain.mixer, command.c_str(), BASS_ENCODE_FP_16BIT, nullptr, nullptr);
    ASSERT_NE(encoder, 0u);
    const std::vector<uint8_t> pulled = chain.Drain();
    ASSERT_TRUE(BASS_Encode_Stop(encoder));
    BASS_ENCODE_RESULT result{};
    ASSERT_TRUE(BASS_Encode_GetResult(encoder, &result));
    // On failure the program's message is printed.
    ASSERT_EQ(result.exitcode, 0) << result.message;

    AVFormatContext* format = nullptr;
    ASSERT_EQ(avformat_open_input(&format, out.c_str(), nullptr, nullptr), 0) << out;
    ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
    // The brand is a four-character code, hence the trailing space.
    EXPECT_EQ(Tag(format->metadata, "major_brand"), "M4A ");
    EXPECT_EQ(Tag(format->metadata, "title"), "Quote \"this\" & that");
    EXPECT_EQ(Tag(format->metadata, "artist"), "Two Words");
    // A word of three spaces survives as the tag's value.
    EXPECT_EQ(Tag(format->metadata, "album"), "   ");
    EXPECT_EQ(Tag(format->metadata, "genre"), "Chime");
    EXPECT_EQ(Tag(format->metadata, "date"), "2026");
    ASSERT_EQ(format->nb_streams, 1u);
    const AVCodecParameters* par = format->streams[0]->codecpar;
    EXPECT_EQ(par->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(par->profile, FF_PROFILE_AAC_LOW);
    EXPECT_EQ(par->sample_rate, 44100);
    EXPECT_EQ(par->ch_layout.nb_channels, 2);
    avformat_close_input(&format);
    // Decoded back through the engine, the file is exactly as long as what was handed over.
    const HSTREAM back = BASS_MP4_StreamCreateFile(FALSE, out.c_str(), 0, 0,
                                                   BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    ASSERT_NE(back, 0u);
    EXPECT_EQ(BASS_ChannelGetLength(back, BASS_POS_BYTE), static_cast<QWORD>(pulled.size()));
    // Decoding everything must give the same count as the reported length.
    EXPECT_EQ(PullAll(back).size(), pulled.size());
    BASS_StreamFree(back);
}

// Start fails with BASS_ERROR_FILEOPEN when no program is found and BASS_ERROR_CREATE when the
// file is found but cannot be started.
TEST(EncoderHandOver, MissingDeadAndStalledProgramsNeverStopThePull) {
    // Missing: nothing starts.
    {
        Chain chain(1);
        EXPECT_EQ(BASS_Encode_Start(chain.mixer, "no-such-encoder.exe -w -", BASS_ENCODE_FP_16BIT,
                                    nullptr, nullptr),
                  0u);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
        // Found, but not a program that can run.
        const fs::path junk = Scratch("not a program");
        // The execute bit is set, so only the start of the program can fail.
        std::ofstream(junk) << "\x7f\x01 no such format";
        ::chmod(junk.c_str(), 0755);
        const std::string command = "\"" + junk.string() + "\" -";
        EXPECT_EQ(
            BASS_Encode_Start(chain.mixer, command.c_str(), BASS_ENCODE_FP_16BIT, nullptr, nullptr),
            0u);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_CREATE);
    }
    // Dead at once, one that never reads (stuck once it has made no progress for the stall
    // time, then stopped: it would sleep for ten minutes), and one that takes the first 70000
    // bytes and ends while megabytes are still to come: the pull runs to the end all the same
    // without waiting on the program (or dying of a broken pipe), the encoder turns inactive,
    // and what happened can be learned.
    const DWORD stall = BASS_GetConfig(BASS_CONFIG_ENCODE_STALL);
    // 300 ms, which the stuck case's message reports as "0.3 s".
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_ENCODE_STALL, 300));
    struct Case {
        const char* command;
        double seconds;
        bool exits;
        int code;
        const char* message;
        bool stuck;
    };
    for (const Case& c : {
             // The message is the program's error output; 3 is its exit code.
             Case{"sh -c \"echo gone >&2; exit 3\"", 2, true, 3, "gone", false},
             Case{"sleep 600", 2, false, -1, "the encoder made no progress for 0.3 s", true},
             Case{"sh -c \"head -c 70000 > /dev/null\"", 20, true, 0,
                  "the encoder ended before it took all data", false},
         }) {
        Chain chain(c.seconds);
        const HENCODE encoder =
            BASS_Encode_Start(chain.mixer, c.command, BASS_ENCODE_FP_16BIT, nullptr, nullptr);
        ASSERT_NE(encoder, 0u) << c.command;
        const std::vector<uint8_t> pulled = chain.Drain();
        // Every case yields the whole song: 2 s gives 352800 bytes.
        EXPECT_EQ(pulled.size(), static_cast<size_t>(c.seconds * 44100) * 4) << c.command;
        EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_STOPPED) << c.command;
        // Stopped through the channel handle; the results are still read through the encoder
        // handle.
        ASSERT_TRUE(BASS_Encode_Stop(chain.mixer));
        BASS_ENCODE_RESULT result{};
        ASSERT_TRUE(BASS_Encode_GetResult(encoder, &result));
        // Every case fails a write: the first exits at once, the second is stopped as stuck, the
        // third closes its input early.
        EXPECT_TRUE(result.writefailed) << c.command;
        EXPECT_EQ(result.exited, c.exits ? TRUE : FALSE);
        EXPECT_EQ(result.exitcode, c.code) << c.command;
        EXPECT_STREQ(result.message, c.message) << c.command;
        EXPECT_EQ(result.stuck, c.stuck ? TRUE : FALSE) << c.command;
    }
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_ENCODE_STALL, stall));
}

TEST(EncoderHandOver, StoppingNeverWaitsOnLeftoversAndTwoStopsAgree) {
    // A process the encoder leaves behind keeps its error pipe open; stopping does not wait for
    // it: the leftover still runs when the stop has returned. Two stops at once (by encoder and
    // by channel) both see the program's own exit.
    for (const bool leftover : {true, false}) {
        // The background sleep keeps the error pipe open after sh exits; its odd duration makes it
        // findable in the process list. Without it, the short sleep keeps sh alive past the end of
        // its input.
        const char* command = leftover ? "sh -c \"sleep 600.25 & cat > /dev/null; exit 3\""
                                       : "sh -c \"cat > /dev/null; sleep 0.05; exit 3\"";
        Chain chain(0.5);
        const HENCODE encoder =
            BASS_Encode_Start(chain.mixer, command, BASS_ENCODE_FP_16BIT, nullptr, nullptr);
        ASSERT_NE(encoder, 0u);
        chain.Drain();
        // This stop by channel races the stop by encoder below; only the encoder stop's return
        // value is checked.
        std::thread other([&chain] { BASS_Encode_Stop(chain.mixer); });
        ASSERT_TRUE(BASS_Encode_Stop(encoder));
        other.join();
        BASS_ENCODE_RESULT result{};
        ASSERT_TRUE(BASS_Encode_GetResult(encoder, &result));
        EXPECT_TRUE(result.exited) << command;
        EXPECT_EQ(result.exitcode, 3) << command;
        if (!leftover) continue;
        pid_t left = -1;
        for (const ProcessInfo& p : Processes()) {
            // Each argument ends in a NUL, so this matches only the argv "sleep" "600.25".
            if (p.arguments == std::string("sleep") + '\0' + "600.25" + '\0') left = p.pid;
        }
        EXPECT_GT(left, 0) << "the stop waited for the leftover to end";
        // Killed so it does not outlive the test.
        if (left > 0) ::kill(left, SIGKILL);
    }
}

TEST(EncoderHandOver, ALimitIsAnnouncedInTheHeaderAndNoByteMoreIsHandedOver) {
    const std::string received = Scratch("received limited.wav");
    fs::remove(received);
    Chain chain(1.5);
    const std::string command = "sh -c \"cat > '" + received + "'\"";
    // The header then announces 44100 data bytes and a RIFF size of 36 + 44100 = 44136, in a file
    // of 44144 bytes.
    const QWORD limit = 44100;  // a quarter second of 16-bit stereo, less than the 1.5 s pulled
    const HENCODE encoder = BASS_Encode_StartLimit(chain.mixer, command.c_str(),
                                                   BASS_ENCODE_FP_16BIT, nullptr, nullptr, limit);
    ASSERT_NE(encoder, 0u);
    const std::vector<uint8_t> pulled = chain.Drain();
    ASSERT_TRUE(BASS_Encode_Stop(encoder));
    const std::string text = FileText(received);
    const std::vector<uint8_t> file(text.begin(), text.end());
    ASSERT_EQ(file.size(), 44 + limit);
    EXPECT_EQ(Le32(file, 4), 36 + limit);
    EXPECT_EQ(Le32(file, 40), limit);
    // The handed-over bytes are the first `limit` bytes of the 264600 pulled.
    EXPECT_TRUE(std::equal(file.begin() + 44, file.end(), pulled.begin()));
    // -1 becomes the largest QWORD, which is rejected.
    EXPECT_EQ(BASS_Encode_StartLimit(chain.mixer, command.c_str(), 0, nullptr, nullptr, -1), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
}

TEST(EncoderHandOver, FinishReturnsAtOnceAndTheResultTellsWhenTheProgramHasEnded) {
    Chain chain(0.5);
    // It finishes its output once the test lets it, long after its input has ended.
    const fs::path go = Scratch("finish may end");
    fs::remove(go);
    // The program polls every 10 ms for the file, then writes "done" to its error output and exits
    // with 4.
    const std::string command = "sh -c \"cat > /dev/null; while [ ! -e '" + go.string() +
                                "' ]; do sleep 0.01; done; echo done >&2; exit 4\"";
    const HENCODE encoder =
        BASS_Encode_Start(chain.mixer, command.c_str(), BASS_ENCODE_FP_16BIT, nullptr, nullptr);
    ASSERT_NE(encoder, 0u);
    chain.Drain();
    ASSERT_TRUE(BASS_Encode_Finish(encoder));
    // Finish returns with the encoder already inactive while the program still runs.
    EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_STOPPED);
    BASS_ENCODE_RESULT result{};
    ASSERT_TRUE(BASS_Encode_GetResult(encoder, &result));
    EXPECT_TRUE(result.running) << "the program is still finishing its output";
    // Creating the file lets the program end.
    std::ofstream(go) << "go";
    const auto started = std::chrono::steady_clock::now();
    // Polls up to 120 s as a hang guard only.
    while (result.running &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(120)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(BASS_Encode_GetResult(encoder, &result));
    }
    EXPECT_FALSE(result.running);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitcode, 4);
    EXPECT_FALSE(result.writefailed);
    EXPECT_STREQ(result.message, "done");
}

TEST(EncoderHandOver, AbortLetsTheProgramCleanUpAndKillsOneThatWillNotStop) {
    // faac removes its part file when asked to stop; nothing of the output is left.
    {
        const fs::path folder = Scratch("aborted export");
        fs::remove_all(folder);
        fs::create_directories(folder);
        Chain chain(20);
        const std::string command =
            "faac.exe -w --mpeg-vers 4 -o \"" + (folder / "out.m4r").string() + "\" -";
        const HENCODE encoder =
            BASS_Encode_Start(chain.mixer, command.c_str(), BASS_ENCODE_FP_16BIT, nullptr, nullptr);
        ASSERT_NE(encoder, 0u);
        uint8_t block[1024];
        // 400 blocks are 409600 bytes, about 2.3 s at 176400 bytes a second, enough for faac to be
        // writing its part file.
        for (int i = 0; i < 400; ++i)
            ASSERT_NE(BASS_ChannelGetData(chain.mixer, block, sizeof block), 0xFFFFFFFFu);
        ASSERT_TRUE(BASS_Encode_Abort(encoder));
        BASS_ENCODE_RESULT result{};
        ASSERT_TRUE(BASS_Encode_GetResult(encoder, &result));
        EXPECT_FALSE(result.running);
        EXPECT_FALSE(result.exited) << "it ended by the signal, not by completing its output";
        EXPECT_TRUE(fs::is_empty(folder)) << "the part file is gone";
        // The pull goes on without the encoder.
        EXPECT_EQ(BASS_ChannelGetData(chain.mixer, block, sizeof block), sizeof block);
    }
    // A program that ignores the request is killed after the grace time.
    {
        Chain chain(0.5);
        // An ignored signal stays ignored across exec, so the sleep that replaces sh ignores
        // SIGTERM too and only the kill after the grace time ends it.
        const HENCODE encoder = BASS_Encode_Start(
            chain.mixer, "sh -c \"trap '' TERM; cat > /dev/null; exec sleep 600\"",
            BASS_ENCODE_FP_16BIT, nullptr, nullptr);
        ASSERT_NE(encoder, 0u);
        chain.Drain();
        // Aborted through the channel handle.
        ASSERT_TRUE(BASS_Encode_Abort(chain.mixer));
        BASS_ENCODE_RESULT result{};
        ASSERT_TRUE(BASS_Encode_GetResult(encoder, &result));
        EXPECT_FALSE(result.running);
        EXPECT_FALSE(result.exited);
        EXPECT_STREQ(result.message, "the encoder was stopped before the end of its data");
    }
}

TEST(EncoderHandOver, NoCallWaitsOnAStuckProgram) {
    // One that stops reading: the pull gives up on it as stuck after the stall time (set to 1 s
    // here); one that closes its input and runs on: a stop asks it to end, then kills it. Each
    // would sleep for ten minutes, so a call that waited on it would run into the hang guard.
    const DWORD stall = BASS_GetConfig(BASS_CONFIG_ENCODE_STALL);
    // 15000 ms is checked as the default before it is changed.
    EXPECT_EQ(stall, 15000u) << "the default";
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_ENCODE_STALL, 1000));
    for (const bool reads : {false, true}) {
        // With reads false, "sleep 600" never reads and is found stuck; with reads true the shell
        // closes its input and sleeps on, so only the stop ends it and stuck is not checked.
        const char* command = reads ? "sh -c \"exec 0<&-; exec sleep 600\"" : "sleep 600";
        Chain chain(5);
        const HENCODE encoder =
            BASS_Encode_Start(chain.mixer, command, BASS_ENCODE_FP_16BIT, nullptr, nullptr);
        ASSERT_NE(encoder, 0u);
        chain.Drain();
        ASSERT_TRUE(BASS_Encode_Stop(encoder));
        BASS_ENCODE_RESULT result{};
        ASSERT_TRUE(BASS_Encode_GetResult(encoder, &result));
        EXPECT_FALSE(result.running);
        EXPECT_FALSE(result.exited) << command;
        if (!reads) {
            EXPECT_TRUE(result.stuck) << command;
        }
        // The mixer is freed inside each pass, and zeroed so the destructor is then handed 0.
        BASS_StreamFree(chain.mixer);
        chain.mixer = 0;
    }
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_ENCODE_STALL, stall));
}

// Leaving the block frees the mixer, which stops the encoder and lets go of its handle: stop and
// result calls then fail, and IsActive reports stopped.
TEST(EncoderHandOver, StaleHandlesFail) {
    HENCODE encoder = 0;
    {
        Chain chain(1);
        encoder = BASS_Encode_Start(chain.mixer, "sh -c \"cat > /dev/null\"", BASS_ENCODE_FP_16BIT,
                                    nullptr, nullptr);
        ASSERT_NE(encoder, 0u);
    }
    // Freeing the channel stopped the encoder and let go of it.
    EXPECT_FALSE(BASS_Encode_Stop(encoder));
    EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_STOPPED);
    BASS_ENCODE_RESULT result{};
    EXPECT_FALSE(BASS_Encode_GetResult(encoder, &result));
    // A start on handle 0 fails with BASS_ERROR_HANDLE.
    EXPECT_EQ(BASS_Encode_Start(0, "sh -c true", 0, nullptr, nullptr), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

}  // namespace
}  // namespace chime::test
