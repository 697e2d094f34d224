// Exports end to end: exact length and alignment for every rate, channel count and kind; the
// failures, each reported and each leaving an existing file of the target's name as it was and
// nothing else behind; a cancelled export.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <ebur128.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "fixtures.h"
#include "formats.h"
#include "job.h"
#include "loudness.h"

namespace chime::test {
namespace {

namespace fs = std::filesystem;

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

// Every sample of a file, decoded with FFmpeg alone, as interleaved stereo floats.
std::vector<float> DecodeStereo(const std::string& path) {
    std::vector<float> out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(format, nullptr);
    const AVCodecParameters* par = format->streams[0]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, par);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            // FFmpeg's AAC decoder gives planar floats.
            for (int i = 0; i < frame->nb_samples; ++i) {
                out.push_back(reinterpret_cast<float*>(frame->data[0])[i]);
                out.push_back(reinterpret_cast<float*>(frame->data[1])[i]);
            }
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        avcodec_send_packet(ctx, packet);
        drain();
        av_packet_unref(packet);
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    avformat_close_input(&format);
    return out;
}

size_t LoudestFrame(const std::vector<float>& stereo) {
    size_t best = 0;
    for (size_t i = 0; i < stereo.size(); ++i) {
        if (std::fabs(stereo[i]) > std::fabs(stereo[best])) best = i;
    }
    return best / 2;
}

// A scratch folder of its own for the running test, empty.
fs::path Folder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("export ") + info->test_suite_name() + " " + info->name();
    std::replace(name.begin(), name.end(), '/', '-');
    const fs::path folder = Scratch(name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

ExportRequest Request(const std::string& input, const fs::path& output, double start, double end) {
    ExportRequest r;
    r.input = input;
    r.output = output.string();
    r.startSeconds = start;
    r.endSeconds = end;
    r.effects.fadeInOn = false;
    return r;
}

// Runs a job to its end.
void RunToEnd(ExportJob& job) {
    if (job.Start()) {
        while (job.Step(50)) {
        }
    }
}

class Engine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { BASS_Init(0, 44100, 0, nullptr, nullptr); }
    static void TearDownTestSuite() { BASS_Free(); }
};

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
    const double peak = std::fabs(heard[LoudestFrame(heard) * 2]);
    const double plainPeak = std::fabs(plainHeard[LoudestFrame(plainHeard) * 2]);
    EXPECT_NEAR(20 * std::log10(peak / plainPeak), c.gainDb, 0.5);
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

// Amplitude of a sine of the given frequency in one channel of a stretch of stereo samples.
double Amplitude(const std::vector<float>& stereo, int channel, size_t from, size_t frames,
                 double hz) {
    double s = 0, c = 0;
    for (size_t i = 0; i < frames; ++i) {
        const double w = 2 * M_PI * hz * static_cast<double>(from + i) / 44100.0;
        s += stereo[(from + i) * 2 + channel] * std::sin(w);
        c += stereo[(from + i) * 2 + channel] * std::cos(w);
    }
    return 2 * std::hypot(s, c) / static_cast<double>(frames);
}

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

// Integrated loudness and true peak of interleaved stereo at 44.1 kHz, by libebur128 itself.
struct Measured {
    double lufs = NAN, truePeakDbtp = NAN;
};
Measured Ebur128(const std::vector<float>& stereo) {
    Measured m;
    ebur128_state* st = ebur128_init(2, 44100, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    if (st == nullptr) return m;
    ebur128_add_frames_float(st, stereo.data(), stereo.size() / 2);
    ebur128_loudness_global(st, &m.lufs);
    double peak = 0;
    for (unsigned c = 0; c < 2; ++c) {
        double p = 0;
        ebur128_true_peak(st, c, &p);
        peak = std::max(peak, p);
    }
    m.truePeakDbtp = 20 * std::log10(peak);
    ebur128_destroy(&st);
    return m;
}

std::string Sine(double amplitude, double hz) {
    return std::to_string(amplitude) + "*sin(2*PI*" + std::to_string(hz) + "*t)";
}
// A square at full scale: 100 samples a period at 44.1 kHz, +1 for 50 and -1 for 50.
const std::string kSquare = "if(lt(mod(n\\,100)\\,50)\\,1\\,-1)";

// A song of float samples, one ffmpeg expression a channel, in the layout named.
std::string LevelSong(const std::string& name, const std::vector<std::string>& channels,
                      const std::string& layout, int seconds) {
    std::string graph;
    for (const std::string& c : channels)
        graph += (graph.empty() ? "" : "|") + c;
    return Made("levels-" + name + ".wav", "-f lavfi -i \"aevalsrc=" + graph +
                                               ":s=44100:d=" + std::to_string(seconds) +
                                               ":channel_layout=" + layout + "\" -c:a pcm_f32le");
}

// The level work, read back from the decoded file with libebur128 itself: the limiter holds the
// true peak under -1 dBTP (also where the encoder lifts it, by encoding again under a lowered
// ceiling, and where a fold of 5.1 passes full scale with no gain at all, without clipping it),
// and normalize brings the ringtone as written to the target loudness whatever the song's
// channels, fades and filters. The line of facts says what libebur128 says.
struct LevelCase {
    const char* name;
    std::vector<std::string> channels;
    const char* layout;
    double start, end;
    void (*effects)(EffectSettings&);
    bool limits;  // the limiter must act
};
void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << c.name;
}
class Levels : public Engine, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(Levels, TruePeakUnderTheCeilingAndLoudnessAtTheTarget) {
    const LevelCase& c = GetParam();
    const int seconds = static_cast<int>(std::ceil(c.end)) + 1;
    const std::string song = LevelSong(c.name, c.channels, c.layout, seconds);
    const fs::path folder = Folder();
    ExportRequest r = Request(song, folder / "ring.m4r", c.start, c.end);
    c.effects(r.effects);
    ExportJob job(r);
    RunToEnd(job);
    ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    EXPECT_EQ(job.LimitedFrames() > 0, c.limits) << job.LimitedFrames();
    const std::vector<float> heard = DecodeStereo((folder / "ring.m4r").string());
    const Measured m = Ebur128(heard);
    EXPECT_LE(m.truePeakDbtp, -1.0);
    // The line of facts says so (its loudness by libebur128's quicker histogram of the blocks).
    EXPECT_NEAR(job.Facts().truePeakDbtp, m.truePeakDbtp, 0.05);
    EXPECT_NEAR(job.Facts().loudnessLufs, m.lufs, 0.1);
    if (r.effects.normalizeOn) {
        EXPECT_NEAR(m.lufs, r.effects.normalizeTargetLufs, 0.5);
    }
    if (std::string(c.name) == "fullScaleSquare12dB") {
        // The encoder lifts a square's peaks by 2 to 4 dB: encoded again, lower.
        EXPECT_LT(job.CeilingDbtp(), kLimiterCeilingDbtp);
    }
    if (std::string(c.name) == "fiveOneFoldPastFullScale") {
        // Held, not clipped: a tone cut flat at full scale (1.93 times over) would carry its odd
        // harmonics 10 to 20 dB below it; held, they stay 40 dB down. (The encoder's fast
        // search makes a pure tone this loud wobble in level by a few dB, around the tone.)
        const size_t from = 4 * 44100, frames = 44100;
        const double tone = Amplitude(heard, 0, from, frames, 441);
        for (const double harmonic : {3 * 441.0, 5 * 441.0}) {
            EXPECT_LT(20 * std::log10(Amplitude(heard, 0, from, frames, harmonic) / tone), -40)
                << harmonic << " Hz";
        }
        EXPECT_GT(20 * std::log10(tone), -6.0) << "held near the ceiling, not far below it";
    }
}

void Gain12(EffectSettings& e) {
    e.gainOn = true;
    e.gainDb = 12;
}
void Normalize(EffectSettings& e) {
    e.normalizeOn = true;
}
void NormalizeFadesHighPass(EffectSettings& e) {
    e.normalizeOn = e.fadeInOn = e.fadeOutOn = e.highPassOn = true;
    e.fadeInSeconds = e.fadeOutSeconds = 5;
    e.highCutHz = 100;
}
void NormalizeFadeIn(EffectSettings& e) {
    e.normalizeOn = e.fadeInOn = true;
    e.fadeInSeconds = 5;
}
void Nothing(EffectSettings&) {}

const std::string kTone = Sine(0.3, 997) + "+" + Sine(0.2, 311);

INSTANTIATE_TEST_SUITE_P(
    Export, Levels,
    ::testing::Values(
        LevelCase{"loudTone12dB", {Sine(0.9, 997), Sine(0.9, 997)}, "stereo", 1, 7, Gain12, true},
        LevelCase{"fullScaleSquare12dB", {kSquare, kSquare}, "stereo", 1, 31, Gain12, true},
        LevelCase{
            "quietTone", {Sine(0.02, 997), Sine(0.02, 997)}, "stereo", 1, 7, Normalize, false},
        LevelCase{"loudTone", {Sine(0.9, 997), Sine(0.9, 997)}, "stereo", 1, 7, Normalize, false},
        // Played on both sides at its own level: 3 dB louder than its one channel measures.
        LevelCase{"monoSong", {kTone}, "mono", 1, 11, Normalize, false},
        LevelCase{"fiveOneSong",
                  {kTone, Sine(0.3, 523), Sine(0.2, 659), Sine(0.3, 60), Sine(0.15, 784),
                   Sine(0.15, 880)},
                  "5.1",
                  1,
                  11,
                  Normalize,
                  false},
        // The fades and the filter change the loudness: the measure is of the ringtone as made.
        LevelCase{"fadesAndHighPass",
                  {Sine(0.4, 60) + "+" + Sine(0.05, 1000), Sine(0.4, 60) + "+" + Sine(0.05, 1000)},
                  "stereo",
                  1,
                  21,
                  NormalizeFadesHighPass,
                  false},
        LevelCase{"fadeIn", {kTone, kTone}, "stereo", 1, 11, NormalizeFadeIn, false},
        // No gain, yet the fold of front, centre and surround passes full scale.
        LevelCase{
            "fiveOneFoldPastFullScale",
            {Sine(0.8, 441), Sine(0.8, 441), Sine(0.8, 441), "0", Sine(0.8, 441), Sine(0.8, 441)},
            "5.1",
            1,
            9,
            Nothing,
            true}),
    [](const auto& info) { return std::string(info.param.name); });

// Fades that meet in the file itself: a steady tone faded in and out over more than the span
// rises and falls along the smaller of the two ramps, with no step where the fade-out begins
// (the sync that set the fade-out up partway through a block once left a stretch there at full
// level).
struct MeetingCase {
    double span, fadeIn, fadeOut;
};
class FadesThatMeet : public Engine, public ::testing::WithParamInterface<MeetingCase> {};

TEST_P(FadesThatMeet, TheEnvelopeFollowsTheSmallerRampWithoutAStep) {
    const MeetingCase c = GetParam();
    const std::string song =
        LevelSong("steady-441", {Sine(0.5, 441), Sine(0.5, 441)}, "stereo", 40);
    const fs::path folder = Folder();
    ExportRequest r = Request(song, folder / "ring.m4r", 5, 5 + c.span);
    r.effects.fadeInOn = r.effects.fadeOutOn = true;
    r.effects.fadeInSeconds = c.fadeIn;
    r.effects.fadeOutSeconds = c.fadeOut;
    ExportJob job(r);
    RunToEnd(job);
    ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    const std::vector<float> heard = DecodeStereo((folder / "ring.m4r").string());
    const size_t frames = heard.size() / 2;
    ASSERT_EQ(frames, static_cast<size_t>(std::llround(c.span * 44100)));
    // The level of each period of the tone (100 frames) against the ramps at its middle.
    const double outFrom = (c.span - c.fadeOut) * 44100;
    double last = 0;
    for (size_t p = 0; p + 100 <= frames; p += 100) {
        float peak = 0;
        for (size_t i = p; i < p + 100; ++i)
            peak = std::max(peak, std::fabs(heard[i * 2]));
        const double level = peak / 0.5;
        const double mid = static_cast<double>(p) + 50;
        const double rising = std::min(1.0, mid / (c.fadeIn * 44100));
        const double falling =
            mid < outFrom ? 1.0 : std::max(0.0, 1 - (mid - outFrom) / (c.fadeOut * 44100));
        ASSERT_NEAR(level, std::min(rising, falling), 0.01) << "at " << mid / 44100 << " s";
        if (p > 0) {
            ASSERT_LT(std::fabs(level - last), 0.01) << "a step at " << mid / 44100 << " s";
        }
        last = level;
    }
}

INSTANTIATE_TEST_SUITE_P(Export, FadesThatMeet,
                         ::testing::Values(MeetingCase{25, 20, 20}, MeetingCase{12, 10, 10},
                                           MeetingCase{10, 3, 9}),
                         [](const auto& info) {
                             return std::to_string(static_cast<int>(info.param.span)) + "sWith" +
                                    std::to_string(static_cast<int>(info.param.fadeIn)) + "sAnd" +
                                    std::to_string(static_cast<int>(info.param.fadeOut)) + "s";
                         });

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
        for (int i = 0; stage == State::Pulling && i < 200; ++i)
            ASSERT_TRUE(job.Step());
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
