// Decoding: exact lengths, sample-accurate seeking, sample formats and levels, on real files of
// every kind the program opens. Bad input and odd files have tests of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "decode_files.h"
#include "engine.h"
#include "fixtures.h"

namespace chime::test {
namespace {

struct Kind {
    const char* name;   // file name of the fixture
    const char* codec;  // ffmpeg arguments that make it from the test tone, "" for special ones
    CreateFn* create;
    int tolerance;  // largest difference after a seek, in 16-bit steps (0: bit-exact)
};

// A file of the kind, or "" when it cannot be had here.
std::string FileOf(const Kind& k) {
    const std::string name = k.name;
    if (name == "tone.mpc") return MadeMusepack(name, 6);
    if (std::string(k.codec).empty()) return Shared(name);
    return Made(name, Tone(6) + k.codec);
}

// Every kind the program opens, made at test time. Lossless kinds and rendered modules seek
// bit-exactly, lossy ones within their decoder's noise (a sample off would be ~1000 steps).
const Kind kKinds[] = {
    {"tone.mp3", "-c:a libmp3lame -b:a 192k", BASS_StreamCreateFile, 16},
    {"tone.mp2", "-c:a mp2 -b:a 192k", BASS_StreamCreateFile, 16},
    {"tone.mp1", "-c:a mp2 -b:a 192k -f mp2", BASS_StreamCreateFile, 16},
    {"tone.ogg", "-c:a libvorbis -q:a 5", BASS_StreamCreateFile, 16},
    {"tone.wav", "-c:a pcm_s16le", BASS_StreamCreateFile, 0},
    {"tone.aiff", "-c:a pcm_s16be", BASS_StreamCreateFile, 0},
    {"tone.aif", "-c:a pcm_s16be -f aiff", BASS_StreamCreateFile, 0},
    {"tone.wma", "-c:a wmav2 -b:a 128k", BASS_WMA_StreamCreateFile, 16},
    {"tone.flac", "-c:a flac", BASS_FLAC_StreamCreateFile, 0},
    {"tone.aac", "-c:a aac -b:a 160k -f adts", BASS_AAC_StreamCreateFile, 16},
    {"tone.m4a", "-c:a aac -b:a 160k", BASS_MP4_StreamCreateFile, 16},
    {"tone.mp4", "-c:a aac -b:a 128k", BASS_MP4_StreamCreateFile, 16},
    {"alac.m4a", "-c:a alac", BASS_MP4_StreamCreateFile, 0},
    {"tone.alac", "-c:a alac -f ipod", BASS_ALAC_StreamCreateFile, 0},
    {"tone.m4b", "-c:a aac -b:a 96k -f ipod", BASS_MP4_StreamCreateFile, 16},
    {"tone.ac3", "-c:a ac3 -b:a 192k", BASS_AC3_StreamCreateFile, 16},
    {"tone.mka", "-c:a flac", BASS_StreamCreateFile, 0},
    {"tone.webm", "-c:a libopus -b:a 128k", BASS_StreamCreateFile, 16},
    {"tone.opus", "-c:a libopus -b:a 128k", BASS_StreamCreateFile, 16},
    {"tone.mpc", "", BASS_MPC_StreamCreateFile, 16},
    {"tone.ape", "", BASS_APE_StreamCreateFile, 0},
    {"song.mod", "", BASS_StreamCreateFile, 0},
    {"song.xm", "", BASS_StreamCreateFile, 0},
    {"song.it", "", BASS_StreamCreateFile, 0},
    {"song.s3m", "", BASS_StreamCreateFile, 0},
    {"song.mtm", "", BASS_StreamCreateFile, 0},
};

// Test names carry the file name; the rest of the case is not worth printing.
void PrintTo(const Kind& k, std::ostream* os) {
    *os << k.name;
}

class EveryKind : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        path_ = FileOf(GetParam());
        if (path_.empty()) GTEST_SKIP() << "../shared/fixtures is absent: no " << GetParam().name;
    }
    HSTREAM Open(DWORD flags) {
        const HSTREAM h = GetParam().create(FALSE, path_.c_str(), 0, 0, flags);
        EXPECT_NE(h, 0u) << path_ << " error " << BASS_ErrorGetCode();
        return h;
    }
    std::string path_;
};

TEST_P(EveryKind, PrescanLengthIsWhatPullingDelivers) {
    const HSTREAM h = Open(BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    ASSERT_NE(h, 0u);
    const QWORD length = BASS_ChannelGetLength(h, BASS_POS_BYTE);
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);
    const std::vector<uint8_t> all = PullAll(h, 1000);
    EXPECT_GT(all.size(), 0u);
    EXPECT_EQ(length, static_cast<QWORD>(all.size()));
    EXPECT_EQ(BASS_ChannelGetPosition(h, BASS_POS_BYTE), length);
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ChannelGetData(h, const_cast<uint8_t*>(all.data()), 1000), 0u);
    BASS_StreamFree(h);

    // Without the prescan the length is an estimate, but there is one.
    const HSTREAM quick = Open(BASS_STREAM_DECODE);
    ASSERT_NE(quick, 0u);
    EXPECT_GT(BASS_ChannelGetLength(quick, BASS_POS_BYTE), 0);
    BASS_StreamFree(quick);
}

TEST_P(EveryKind, SeekDeliversWhatALinearPullDeliversThere) {
    const HSTREAM h = Open(BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    ASSERT_NE(h, 0u);
    const std::vector<uint8_t> all = PullAll(h, 8192);
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(h, &info);
    const QWORD frame = 2 * info.chans;
    const QWORD length = static_cast<QWORD>(all.size());
    ASSERT_GT(length, 0);
    const QWORD window = std::min<QWORD>(length / 4, 4096 * frame);
    // Far back, forward a long way, a short step forward, near the start, at the very start,
    // near the end, and the last stretch before the end.
    const double fractions[] = {0.8, 0.31, 0.52, 0.33, 0.001, 0.0, 0.93, 0.9, 0.97, 0.99};
    for (const double f : fractions) {
        const QWORD at = static_cast<QWORD>(f * (length - window) / frame) * frame;
        ASSERT_TRUE(BASS_ChannelSetPosition(h, at, BASS_POS_BYTE)) << "to " << at;
        EXPECT_EQ(BASS_ChannelGetPosition(h, BASS_POS_BYTE), at);
        std::vector<uint8_t> got(window);
        ASSERT_EQ(BASS_ChannelGetData(h, got.data(), static_cast<DWORD>(window)), window)
            << "after a seek to " << at;
        EXPECT_LE(MaxDifference16(got.data(), all.data() + at, window), GetParam().tolerance)
            << "after a seek to " << at << " of " << length;
    }
    // The end itself is a position; a byte past it is not, and a refused seek changes nothing.
    ASSERT_TRUE(BASS_ChannelSetPosition(h, length, BASS_POS_BYTE));
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_STOPPED);
    const QWORD middle = length / 2 / frame * frame;
    ASSERT_TRUE(BASS_ChannelSetPosition(h, middle, BASS_POS_BYTE));
    EXPECT_FALSE(BASS_ChannelSetPosition(h, length + frame, BASS_POS_BYTE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
    EXPECT_EQ(BASS_ChannelGetPosition(h, BASS_POS_BYTE), middle);
    std::vector<uint8_t> got(frame * 256);
    ASSERT_EQ(BASS_ChannelGetData(h, got.data(), static_cast<DWORD>(got.size())), got.size());
    EXPECT_LE(MaxDifference16(got.data(), all.data() + middle, got.size()), GetParam().tolerance);
    BASS_StreamFree(h);

    // Without the prescan, whose length is only an estimate, from the middle to just past half
    // a second: a pre-roll of half a second (Opus's) reaches back before the first sample.
    const HSTREAM quick = Open(BASS_STREAM_DECODE);
    ASSERT_NE(quick, 0u);
    const QWORD early = static_cast<QWORD>(info.freq / 2 + info.freq / 100) * frame;
    ASSERT_TRUE(BASS_ChannelSetPosition(quick, middle, BASS_POS_BYTE));
    ASSERT_TRUE(BASS_ChannelSetPosition(quick, early, BASS_POS_BYTE));
    ASSERT_EQ(BASS_ChannelGetData(quick, got.data(), static_cast<DWORD>(got.size())), got.size());
    EXPECT_LE(MaxDifference16(got.data(), all.data() + early, got.size()), GetParam().tolerance);
    BASS_StreamFree(quick);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryKind, ::testing::ValuesIn(kKinds), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
});

// MP3 at every kind of rate: MPEG-1 (32 to 48 kHz, 1152 frames a packet), MPEG-2 (16 to 24 kHz)
// and MPEG-2.5 (8 to 12 kHz), whose packets of 576 frames are shorter than the encoder's delay
// that the decoder drops at the start (1105 frames, from the LAME header): the length is what
// FFmpeg decodes, and the pull delivers FFmpeg's samples to the bit.
class Mp3Rates : public ::testing::TestWithParam<int> {};

TEST_P(Mp3Rates, LengthAndSamplesAreFfmpegsFullDecode) {
    const int rate = GetParam();
    const std::string name = "rate-" + std::to_string(rate) + ".mp3";
    const std::string path = Made(name, Tone(2.3, rate) + " -c:a libmp3lame -b:a 64k");
    const std::string decoded = Scratch(name + ".s16");
    ASSERT_TRUE(
        test::Run("ffmpeg -nostdin -v error -y -i '" + path + "' -f s16le '" + decoded + "'"));
    const std::vector<char> expected = ReadBytes(decoded);
    ASSERT_GT(expected.size(), 0u);

    const HSTREAM h =
        BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    ASSERT_NE(h, 0u);
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(h, &info);
    EXPECT_EQ(info.freq, static_cast<DWORD>(rate));
    EXPECT_EQ(BASS_ChannelGetLength(h, BASS_POS_BYTE), static_cast<QWORD>(expected.size()));
    const std::vector<uint8_t> all = PullAll(h, 4096);
    ASSERT_EQ(all.size(), expected.size());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), expected.begin(),
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
    BASS_StreamFree(h);
}

INSTANTIATE_TEST_SUITE_P(Files, Mp3Rates, ::testing::Values(8000, 11025, 22050, 24000, 44100));

// Sample formats: 16-bit by default, float on request, at the file's own rate and channels.
struct Format {
    const char* name;
    int rate;
    int channels;
    const char* codec;
};

const Format kFormats[] = {
    {"u8.wav", 22050, 1, "pcm_u8"},          {"s16.wav", 44100, 2, "pcm_s16le"},
    {"s24.wav", 48000, 2, "pcm_s24le"},      {"f32.wav", 96000, 2, "pcm_f32le"},
    {"surround.wav", 48000, 6, "pcm_s16le"}, {"surround.flac", 44100, 6, "flac"},
};

void PrintTo(const Format& f, std::ostream* os) {
    *os << f.name;
}

class SampleFormats : public ::testing::TestWithParam<Format> {};

TEST_P(SampleFormats, SixteenBitByDefaultAndFloatOnRequest) {
    const Format& f = GetParam();
    // A 0.5 full-scale 1 kHz sine on every channel, 0.5 s long.
    std::string graph = "aevalsrc=";
    for (int c = 0; c < f.channels; ++c)
        graph += (c ? "|" : "") + std::string("0.5*sin(2*PI*1000*t)");
    const std::string path =
        Made(f.name, "-f lavfi -i \"" + graph + ":s=" + std::to_string(f.rate) + ":d=0.5\" -c:a " +
                         f.codec);
    const int frames = f.rate / 2;
    for (const bool isFloat : {false, true}) {
        const HSTREAM h = BASS_StreamCreateFile(
            FALSE, path.c_str(), 0, 0,
            BASS_STREAM_DECODE | BASS_STREAM_PRESCAN | (isFloat ? BASS_SAMPLE_FLOAT : 0));
        ASSERT_NE(h, 0u) << path;
        BASS_CHANNELINFO info{};
        ASSERT_TRUE(BASS_ChannelGetInfo(h, &info));
        EXPECT_EQ(info.freq, static_cast<DWORD>(f.rate));
        EXPECT_EQ(info.chans, static_cast<DWORD>(f.channels));
        const int sampleBytes = isFloat ? 4 : 2;
        EXPECT_EQ(BASS_ChannelGetLength(h, BASS_POS_BYTE),
                  static_cast<QWORD>(frames) * f.channels * sampleBytes);
        const std::vector<uint8_t> all = PullAll(h);
        ASSERT_EQ(all.size(), static_cast<size_t>(frames) * f.channels * sampleBytes);
        double peak = 0;
        for (size_t i = 0; i < all.size() / sampleBytes; ++i) {
            const double v = isFloat ? reinterpret_cast<const float*>(all.data())[i]
                                     : reinterpret_cast<const int16_t*>(all.data())[i] / 32768.0;
            peak = std::max(peak, std::fabs(v));
        }
        // 8-bit samples are coarse: 1/128 of full scale.
        EXPECT_NEAR(peak, 0.5, f.rate == 22050 ? 0.01 : 0.002) << (isFloat ? "float" : "16-bit");

        // Conversions are exact for the stream's format: a time goes to its nearest frame.
        const QWORD frameBytes = static_cast<QWORD>(f.channels) * sampleBytes;
        EXPECT_EQ(BASS_ChannelSeconds2Bytes(h, 1.0), f.rate * frameBytes);
        EXPECT_EQ(BASS_ChannelSeconds2Bytes(h, 0.02), (f.rate / 50) * frameBytes);
        EXPECT_EQ(BASS_ChannelSeconds2Bytes(h, 0.3333),
                  static_cast<QWORD>(std::llround(0.3333 * f.rate)) * frameBytes);
        EXPECT_EQ(BASS_ChannelSeconds2Bytes(h, 1.0 / f.rate * 2.4), 2 * frameBytes);
        EXPECT_EQ(BASS_ChannelSeconds2Bytes(h, 1.0 / f.rate * 2.6), 3 * frameBytes);
        EXPECT_DOUBLE_EQ(BASS_ChannelBytes2Seconds(h, 3 * f.rate * frameBytes + frameBytes),
                         3.0 + 1.0 / f.rate);
        BASS_StreamFree(h);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, SampleFormats, ::testing::ValuesIn(kFormats), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
});

TEST(Levels, EachCallConsumesTwentyMillisecondsAndGivesBothPeaks) {
    // Left at half scale, right at a quarter; then the mono case gives one level twice.
    const std::string stereo =
        Made("levels.wav",
             "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*1000*t)|0.25*sin(2*PI*1000*t):s=44100:d=1\" -c:a "
             "pcm_s16le");
    const std::string mono = Made(
        "levels-mono.flac", "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*1000*t):s=48000:d=1\" -c:a flac");
    for (const bool isFloat : {false, true}) {
        const HSTREAM h = BASS_StreamCreateFile(
            FALSE, stereo.c_str(), 0, 0,
            BASS_STREAM_DECODE | BASS_STREAM_PRESCAN | (isFloat ? BASS_SAMPLE_FLOAT : 0));
        ASSERT_NE(h, 0u);
        const DWORD level = BASS_ChannelGetLevel(h);
        EXPECT_NEAR(level & 0xFFFF, 16384, 40);
        EXPECT_NEAR(level >> 16, 8192, 40);
        EXPECT_EQ(BASS_ChannelGetPosition(h, BASS_POS_BYTE), BASS_ChannelSeconds2Bytes(h, 0.02));
        int calls = 1;
        while (BASS_ChannelIsActive(h) == BASS_ACTIVE_PLAYING) {
            ASSERT_NE(BASS_ChannelGetLevel(h), 0xFFFFFFFFu);
            ++calls;
        }
        EXPECT_EQ(calls, 50);
        EXPECT_EQ(BASS_ChannelGetLevel(h), 0xFFFFFFFFu);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
        BASS_StreamFree(h);
    }
    const HSTREAM m = BASS_StreamCreateFile(FALSE, mono.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(m, 0u);
    const DWORD level = BASS_ChannelGetLevel(m);
    EXPECT_NEAR(level & 0xFFFF, 16384, 40);
    EXPECT_EQ(level & 0xFFFF, level >> 16);
    EXPECT_EQ(BASS_ChannelGetPosition(m, BASS_POS_BYTE), 960 * 2);
    BASS_StreamFree(m);

    // A full-scale negative sample reads as 32768.
    const std::string full =
        Made("full-scale.wav", "-f lavfi -i \"aevalsrc=-1:s=8000:d=0.1\" -c:a pcm_s16le");
    const HSTREAM f = BASS_StreamCreateFile(FALSE, full.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(f, 0u);
    EXPECT_EQ(BASS_ChannelGetLevel(f), 32768u | (32768u << 16));
    BASS_StreamFree(f);
}

}  // namespace
}  // namespace chime::test
