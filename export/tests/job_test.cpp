// Exports end to end: exact length and alignment for every rate, channel count and kind, and the
// effects in the file; the failures, each reported and each leaving an existing file of the
// target's name as it was and nothing else behind; a cancelled export.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "export_fixtures.h"
#include "fixtures.h"
#include "formats.h"
#include "job.h"

namespace chime::test {
namespace {

// A quiet tone with one full-scale sample at 2.5 s on every channel, 6 s long unless said.
std::string ClickFile(int rate, int channels, const std::string& ext, const std::string& codec,
                      const std::string& seconds = "6") {
    std::string graph = "aevalsrc=";
    for (int c = 0; c < channels; ++c) {
        graph += (c ? "|" : "") + std::string("0.05*sin(2*PI*300*t)+0.9*eq(n\\," +
                                              std::to_string(rate * 5 / 2) + ")");
    }
    const std::string name = "export-click-" + std::to_string(rate) + "-" +
                             std::to_string(channels) + (seconds == "6" ? "" : "-" + seconds) + ext;
    return Made(name, "-f lavfi -i \"" + graph + ":s=" + std::to_string(rate) + ":d=" + seconds +
                          "\" " + codec);
}

size_t LoudestFrame(const std::vector<float>& stereo) {
    size_t best = 0;
    for (size_t i = 0; i < stereo.size(); ++i) {
        if (std::fabs(stereo[i]) > std::fabs(stereo[best])) best = i;
    }
    return best / 2;
}

struct Layout {
    int rate;
    int channels;
};
void PrintTo(const Layout& l, std::ostream* os) {
    *os << l.rate << " Hz, " << l.channels << " channels";
}
class Layouts : public Engine, public ::testing::WithParamInterface<Layout> {};

TEST_P(Layouts, TheSpanComesOutExactlyAndInPlace) {
    const Layout l = GetParam();
    const std::string song = ClickFile(l.rate, l.channels, ".wav", "-c:a pcm_s16le");
    const fs::path folder = Folder();
    ExportJob job(Request(song, folder / "ring.m4r", 1, 4));
    RunToEnd(job);
    ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    EXPECT_EQ(job.Facts().frames, 3 * 44100);
    EXPECT_EQ(job.Facts().rate, 44100);
    EXPECT_EQ(job.Facts().channels, 2);
    EXPECT_EQ(job.Facts().brand, "M4A ");
    EXPECT_EQ(job.Facts().codec, "AAC-LC");
    EXPECT_EQ(test::FilesIn(folder), std::vector<std::string>{"ring.m4r"});
    const std::vector<float> heard = DecodeStereo((folder / "ring.m4r").string());
    ASSERT_EQ(heard.size(), 3u * 44100 * 2);
    // The click at 2.5 s of the song is 1.5 s into the ringtone, to the sample: neither the
    // mixer's rate conversion nor the encoder's priming moves it.
    EXPECT_NEAR(static_cast<double>(LoudestFrame(heard)), 1.5 * 44100, 1) << l.rate;
}

INSTANTIATE_TEST_SUITE_P(Export, Layouts,
                         ::testing::Values(Layout{22050, 1}, Layout{44100, 2}, Layout{48000, 2},
                                           Layout{96000, 6}, Layout{44100, 6}, Layout{96000, 1}),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) + "Hz" +
                                    std::to_string(info.param.channels) + "ch";
                         });

// With the gain on, the limiter's look-ahead must not move the sound: the click of the song at
// 2.5 s lies where the plain export puts it, also a few frames before the span's end, and a
// span up to the song's end is complete.
struct GainAlignCase {
    const char* name;
    double start, end;  // of the span, seconds
    double gainDb;
};
class GainAlign : public Engine, public ::testing::WithParamInterface<GainAlignCase> {};

TEST_P(GainAlign, TheLimiterDelaysNothingInTheFile) {
    const GainAlignCase c = GetParam();
    const std::string song = ClickFile(44100, 2, ".wav", "-c:a pcm_s16le");
    const fs::path folder = Folder();
    ExportRequest r = Request(song, folder / "ring.m4r", c.start, c.end);
    r.effects.gainOn = true;
    r.effects.gainDb = c.gainDb;
    ExportJob job(r);
    RunToEnd(job);
    ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    const int64_t frames = std::llround((c.end - c.start) * 44100);
    EXPECT_EQ(job.Facts().frames, frames);
    const std::vector<float> heard = DecodeStereo((folder / "ring.m4r").string());
    ASSERT_EQ(heard.size(), static_cast<size_t>(frames * 2));
    const double click = (2.5 - c.start) * 44100;
    EXPECT_NEAR(static_cast<double>(LoudestFrame(heard)), click, 1);
    // The click itself is there, at its gain against the plain export's.
    ExportRequest plain = Request(song, folder / "plain.m4r", c.start, c.end);
    ExportJob plainJob(plain);
    RunToEnd(plainJob);
    ASSERT_EQ(plainJob.GetState(), ExportJob::State::Done) << plainJob.Message();
    const std::vector<float> plainHeard = DecodeStereo((folder / "plain.m4r").string());
    ASSERT_EQ(plainHeard.size(), heard.size());
    EXPECT_EQ(LoudestFrame(plainHeard), LoudestFrame(heard));
    // And the gain is the one asked for: the song's steady 300 Hz tone over the span's first 0.9 s
    // (the click's own peak, coded in the file's last frame, comes out up to 2 dB apart from one
    // level to the next at 256 kb/s).
    const size_t before = 44100 * 9 / 10;
    const double tone = Amplitude(heard, 0, 0, before, 300);
    const double plainTone = Amplitude(plainHeard, 0, 0, before, 300);
    EXPECT_NEAR(20 * std::log10(tone / plainTone), c.gainDb, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Export, GainAlign,
    ::testing::Values(GainAlignCase{"Middle", 1, 4, -3},
                      // 20 frames after the click: the last frames hold the span's last samples
                      GainAlignCase{"NearTheEnd", 1.5, 2.5 + 20 / 44100.0, -3},
                      GainAlignCase{"ToTheSongsEnd", 2, 6, -3}),
    [](const auto& info) { return std::string(info.param.name); });

struct Kind {
    const char* name;   // the file's name
    const char* codec;  // ffmpeg arguments; "" for a file from the shared fixtures
    double start;
    double end;
};
void PrintTo(const Kind& k, std::ostream* os) {
    *os << k.name;
}
class Kinds : public Engine, public ::testing::WithParamInterface<Kind> {};

TEST_P(Kinds, EveryKindGivesTheExactSpan) {
    const Kind k = GetParam();
    const std::string name = k.name;
    const std::string ext = name.substr(name.find('.'));
    std::string song;
    if (std::string(k.codec).empty()) {
        song = Shared(name);
        if (song.empty()) GTEST_SKIP() << "../shared/fixtures is absent";
    } else if (ext == ".mpc") {
        song = MadeMusepack("export-tone.mpc", 6);
    } else {
        // No whole number of milliseconds long, nor of the mixer's frames at 96 kHz.
        song = ClickFile(ext == ".wav" ? 96000 : 48000, 2, ext, k.codec, "6.0071");
    }
    const fs::path folder = Folder();
    ExportJob job(Request(song, folder / "ring.m4r", k.start, k.end));
    RunToEnd(job);
    ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    EXPECT_EQ(job.Facts().frames, std::llround((k.end - k.start) * 44100));

    // To the song's last sample: its exact length as the engine measures it, and that length
    // as printed in milliseconds (rounded either way).
    const HSTREAM measured = ExportCreateFor(ExtensionOf(song))(
        FALSE, song.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    ASSERT_NE(measured, 0u);
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(measured, &info);
    const int64_t songFrames = BASS_ChannelGetLength(measured, BASS_POS_BYTE) / (2 * info.chans);
    const double songEnd = static_cast<double>(songFrames) / info.freq;
    BASS_StreamFree(measured);
    const double start = std::max(0.0, std::floor(songEnd) - 2);
    const int64_t startFrame = static_cast<int64_t>(start * info.freq);
    const int64_t toTheEnd = ((songFrames - startFrame) * 44100 + info.freq - 1) / info.freq;
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.3f", songEnd);
    for (const double end : {songEnd, std::atof(printed)}) {
        ExportRequest r = Request(song, folder / "end.m4r", start, end);
        r.checkSongLength = true;
        ExportJob toEnd(r);
        RunToEnd(toEnd);
        ASSERT_EQ(toEnd.GetState(), ExportJob::State::Done) << end << ": " << toEnd.Message();
        EXPECT_NEAR(static_cast<double>(toEnd.Facts().frames), static_cast<double>(toTheEnd),
                    end == songEnd ? 0 : 0.0005 * 44100)
            << end;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Export, Kinds,
    ::testing::Values(Kind{"a.mp3", "-c:a libmp3lame -b:a 192k", 2, 4.5},
                      Kind{"a.ogg", "-c:a libvorbis", 2, 4.5}, Kind{"a.flac", "-c:a flac", 2, 4.5},
                      Kind{"a.m4a", "-c:a aac -b:a 128k", 2, 4.5},
                      Kind{"a.aac", "-c:a aac -f adts", 2, 4.5},
                      Kind{"a.wma", "-c:a wmav2", 2, 4.5}, Kind{"a.ac3", "-c:a ac3", 2, 4.5},
                      Kind{"a.mpc", "x", 2, 4.5}, Kind{"tone.ape", "", 0.25, 1.25},
                      Kind{"a.mka", "-c:a flac", 2, 4.5},
                      Kind{"a.webm", "-c:a libopus -b:a 128k", 2, 4.5},
                      Kind{"a.opus", "-c:a libopus -b:a 128k", 2, 4.5},
                      Kind{"a.wav", "-c:a pcm_s16le", 2, 4.5}, Kind{"song.xm", "", 2, 4.5}),
    [](const auto& info) {
        std::string n = info.param.name;
        return n.substr(n.find('.') + 1);
    });

TEST_F(Engine, TheEffectsAreInTheFile) {
    // 300 Hz and 8 kHz at 0.25 each, whole numbers of periods in every 0.1 s.
    const std::string song =
        Made("export-two-tones.wav",
             "-f lavfi -i \"aevalsrc=0.25*sin(2*PI*300*t)+0.25*sin(2*PI*8000*t)|"
             "0.25*sin(2*PI*300*t)+0.25*sin(2*PI*8000*t):s=44100:d=8\" "
             "-c:a pcm_s16le");
    const fs::path folder = Folder();
    ExportRequest r = Request(song, folder / "ring.m4r", 1, 5);
    r.effects.gainOn = true;
    r.effects.gainDb = -6;
    r.effects.fadeInOn = true;
    r.effects.fadeInSeconds = 1;
    r.effects.fadeOutOn = true;
    r.effects.fadeOutSeconds = 1;
    r.effects.lowPassOn = true;
    r.effects.lowCutHz = 2205;
    ExportJob job(r);
    RunToEnd(job);
    ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    const std::vector<float> heard = DecodeStereo((folder / "ring.m4r").string());
    ASSERT_EQ(heard.size(), 4u * 44100 * 2);
    const size_t tenth = 4410;
    // In the middle: the low tone at -6 dB (and the cut-off's own slight lift), the high tone
    // cut by the low-pass.
    const double low = Amplitude(heard, 0, 2 * 44100, tenth, 300);
    const double high = Amplitude(heard, 0, 2 * 44100, tenth, 8000);
    EXPECT_NEAR(20 * std::log10(low / 0.25), -6.0, 0.5);
    EXPECT_LT(20 * std::log10(high / 0.25), -25.0);
    // The ramps: silent at the ends, half way up 0.5 s in and half way down 0.5 s before the
    // end.
    const double full = low;
    EXPECT_LT(Amplitude(heard, 0, 0, 441, 300), 0.06 * full);
    EXPECT_NEAR(Amplitude(heard, 0, 44100 / 2 - tenth / 2, tenth, 300) / full, 0.5, 0.05);
    EXPECT_NEAR(Amplitude(heard, 1, 7 * 44100 / 2 - tenth / 2, tenth, 300) / full, 0.5, 0.05);
    float tail = 0;
    for (size_t i = heard.size() - 2 * 44; i < heard.size(); ++i)
        tail = std::max(tail, std::fabs(heard[i]));
    EXPECT_LT(tail, 0.01f) << "the fade-out reaches silence at the end point";
}

// A stand-in for the encoder program: a shell script of the given body.
std::string Program(const std::string& name, const std::string& body) {
    const fs::path path = Scratch("export-program-" + name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
}

TEST_F(Engine, FailuresAreReportedAndLeaveTheTargetAsItWasAndNothingElse) {
    const std::string song = ClickFile(44100, 2, ".wav", "-c:a pcm_s16le");
    const std::string faac = (fs::read_symlink("/proc/self/exe").parent_path() / "faac").string();
    // Found only once the encoder program has started (it starts while the song opens).
    const fs::path notSound = fs::path(Scratch("export not-sound")) / "song.mp3";
    fs::create_directories(notSound.parent_path());
    std::ofstream(notSound) << "these are words, not sound";
    struct Case {
        const char* what;
        std::string input;
        std::string encoder;
        bool outputFolderMissing;
        ExportFailure failure;
        const char* words;  // in the message
    };
    const Case cases[] = {
        {"the song is missing", "/no/such/song.mp3", kEncoderProgram, false,
         ExportFailure::SourceOpen, "Error creating stream!"},
        {"the song is not sound", notSound.string(), kEncoderProgram, false,
         ExportFailure::SourceOpen, "Error creating stream!"},
        {"the encoder is missing", song, "/no/such/faac", false, ExportFailure::EncoderMissing,
         "was not found"},
        {"the encoder dies half way", song,
         Program("dies",
                 "head -c 100000 > /dev/null; echo 'faac: the disk is on fire' >&2; exit 1"),
         false, ExportFailure::EncoderFailed, "the disk is on fire"},
        {"the encoder writes nothing", song, Program("idle", "cat > /dev/null"), false,
         ExportFailure::Check, "did not pass its check"},
        {"the encoder writes a valid file of the wrong length", song,
         // faac refuses an input shorter than its header says: the header's length is left
         // open, so that it makes a file of the 200000 bytes it gets.
         Program("short",
                 "{ head -c 40; head -c 4 > /dev/null; printf '\\377\\377\\377\\377'; "
                 "head -c 199956; cat > /dev/null; } | '" +
                     faac + "' \"$@\""),
         false, ExportFailure::Check, "decodes to"},
        {"the output folder is missing", song, kEncoderProgram, true, ExportFailure::OutputFolder,
         "does not exist"},
    };
    for (const Case& c : cases) {
        const fs::path folder = Folder();
        const fs::path target = folder / "ring.m4r";
        std::ofstream(target) << "the ringtone made last week";
        const fs::path output = c.outputFolderMissing ? folder / "gone" / "ring.m4r" : target;
        ExportRequest r = Request(c.input, output, 1, 5);
        r.encoder = c.encoder;
        ExportJob job(r);
        RunToEnd(job);
        EXPECT_EQ(job.GetState(), ExportJob::State::Failed) << c.what;
        EXPECT_EQ(job.Failure(), c.failure) << c.what << ": " << job.Message();
        EXPECT_NE(job.Message().find(c.words), std::string::npos)
            << c.what << ": " << job.Message();
        EXPECT_EQ(test::FileText(target), "the ringtone made last week") << c.what;
        EXPECT_EQ(test::FilesIn(folder), std::vector<std::string>{"ring.m4r"}) << c.what;
    }
}

TEST_F(Engine, AnExistingFileIsReplacedOnlyBySuccess) {
    const std::string song = ClickFile(44100, 2, ".wav", "-c:a pcm_s16le");
    const fs::path folder = Folder();
    std::ofstream(folder / "ring.m4r") << "old";
    ExportRequest r = Request(song, folder / "ring.m4r", 0, 2);
    r.tags = {true, "New \"one\"", "", "", "", ""};
    ExportJob job(r);
    RunToEnd(job);
    ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    EXPECT_NE(test::FileText(folder / "ring.m4r"), "old");
    EXPECT_EQ(test::FilesIn(folder), std::vector<std::string>{"ring.m4r"});
}

TEST_F(Engine, ACancelledExportWritesNothingAtAnyStage) {
    const std::string song = ClickFile(44100, 2, ".wav", "-c:a pcm_s16le");
    // Cancelled while the song opens, while pulling, while the encoder completes the file and
    // while the file is read back.
    using State = ExportJob::State;
    for (const State stage : {State::Opening, State::Pulling, State::Encoding, State::Checking}) {
        const fs::path folder = Folder();
        std::ofstream(folder / "ring.m4r") << "old";
        ExportJob job(Request(song, folder / "ring.m4r", 0, 5));
        ASSERT_TRUE(job.Start()) << job.Message();
        EXPECT_EQ(job.GetState(), State::Opening);
        while (job.GetState() != stage)
            ASSERT_TRUE(job.Step()) << job.Message();
        // Some way into the pulls.
        while (stage == State::Pulling && job.Progress() < 20)
            ASSERT_TRUE(job.Step());
        ASSERT_EQ(job.GetState(), stage);
        const int blocks = static_cast<int>(stage);
        job.Cancel();
        EXPECT_EQ(job.Failure(), ExportFailure::Cancelled);
        EXPECT_FALSE(job.Step());
        EXPECT_EQ(test::FileText(folder / "ring.m4r"), "old") << blocks;
        EXPECT_EQ(test::FilesIn(folder), std::vector<std::string>{"ring.m4r"}) << blocks;
    }
}

TEST_F(Engine, TheSpanMustLieInTheSong) {
    const std::string song = ClickFile(44100, 2, ".wav", "-c:a pcm_s16le");
    const fs::path folder = Folder();
    for (const auto& [start, end] : {std::pair{1.0, 7.0}, {7.0, 8.0}, {3.0, 3.0}}) {
        ExportRequest r = Request(song, folder / "ring.m4r", start, end);
        r.checkSongLength = true;
        ExportJob job(r);
        RunToEnd(job);
        EXPECT_EQ(job.Failure(), ExportFailure::BadSpan) << start << " " << end;
        EXPECT_TRUE(test::FilesIn(folder).empty());
    }
    // The end of the song itself is a valid end point, and so is one that lies past it by less
    // than the rounding of a printed millisecond.
    for (const double end : {6.0, 6.0004}) {
        ExportRequest r = Request(song, folder / "ring.m4r", 4, end);
        r.checkSongLength = true;
        ExportJob job(r);
        RunToEnd(job);
        ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
        EXPECT_EQ(job.Facts().frames, 2 * 44100);
    }
    // Past that, the message shows the difference.
    ExportRequest r = Request(song, folder / "ring.m4r", 4, 6.0008);
    r.checkSongLength = true;
    ExportJob job(r);
    RunToEnd(job);
    EXPECT_EQ(job.Failure(), ExportFailure::BadSpan);
    EXPECT_EQ(job.Message(), "The end (6.001 s) lies past the song's end (6.000 s).");
}

}  // namespace
}  // namespace chime::test
