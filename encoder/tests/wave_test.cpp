/*
 * Tests the WAVE reader: ReadWaveHeader first parses the header from a ByteSource, then a
 * FrameReader pulls whole frames from the same source, and ToPlanarFloat turns frame bytes into
 * one float plane per channel. Accepted streams are built with MakeWave and checked for format,
 * frame count and the data size the header states. Refused ones are damaged copies of a small
 * CD-format stream, checked for a message fragment. A seeded fuzz loop then damages headers at
 * random, and a conversion suite checks the scaling and clamping of each sample format.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "test_wave.h"
#include "wave.h"

namespace chime::faac {
namespace {

using test::Bytes;
using test::DataSize;
using test::MakeWave;
using test::WaveParams;

// Hands out its bytes at most step at a time, as a pipe may.
class MemorySource : public ByteSource {
  public:
    // Takes the bytes by value; step caps how many bytes one Read hands out.
    MemorySource(Bytes bytes, int64_t step) : bytes_(std::move(bytes)), step_(step) {}
    int64_t Read(uint8_t* buffer, int64_t size) override {
        // The least of what is asked, the step and what is left, so once at_ reaches the end every
        // call returns 0, which ends the readers' loops.
        const int64_t n = std::min({size, step_, static_cast<int64_t>(bytes_.size()) - at_});
        std::copy_n(bytes_.begin() + at_, n, buffer);
        at_ += n;
        return n;
    }

  private:
    // The whole stream, read from position at_.
    Bytes bytes_;
    int64_t step_;
    int64_t at_ = 0;
};

// Reads the header and then all frames; returns their count, or -1 when the header is refused.
int64_t ReadAll(const Bytes& bytes, int64_t step, WaveFormat& format, std::string& error) {
    // One source serves both stages: the header reader must consume the header first so that the
    // FrameReader starts at the first sample byte.
    MemorySource source(bytes, step);
    if (!ReadWaveHeader(source, format, error)) return -1;
    FrameReader reader(source, format);
    // Room for 100 frames at a time; the loop stops on the first Read that gives 0 or less.
    std::vector<uint8_t> block(100 * format.BytesPerFrame());
    int64_t frames = 0;
    for (int64_t got; (got = reader.Read(block.data(), 100)) > 0;)
        frames += got;
    return frames;
}

struct AcceptedCase {
    const char* name;
    WaveParams params;
    int64_t frames;          // in the stream
    int64_t expectedFrames;  // read back
    // The size the header states, kept as is, not what the stream holds: -1 where the header
    // leaves the size open (kZero, kOpen), and 900 * 4 * 2 + 1000 = 8200 for the oversized header,
    // of which only 900 frames are read.
    int64_t expectedDataBytes;
};

class AcceptedWave : public testing::TestWithParam<AcceptedCase> {};

// Every case is read whole and one byte at a time: a pipe may deliver any split.
TEST_P(AcceptedWave, GivesFormatAndFrames) {
    const AcceptedCase& c = GetParam();
    const Bytes bytes = MakeWave(c.params, test::Sines(c.frames, c.params.channels, c.params.rate));
    // A step of 1 feeds each read one byte; the largest int64_t lets a single call take
    // everything.
    for (const int64_t step : {int64_t{1}, std::numeric_limits<int64_t>::max()}) {
        SCOPED_TRACE("read step " + std::to_string(step));
        WaveFormat format;
        std::string error;
        EXPECT_EQ(ReadAll(bytes, step, format, error), c.expectedFrames) << error;
        EXPECT_EQ(format.sampleFormat, c.params.format);
        EXPECT_EQ(format.sampleRate, c.params.rate);
        EXPECT_EQ(format.channels, c.params.channels);
        // In rf64_past_4_gb the header claims 5 << 30 bytes while only 900 frames follow:
        // dataBytes keeps the claim, and reading stops at the stream's end.
        EXPECT_EQ(format.dataBytes, c.expectedDataBytes);
    }
}

// A default WaveParams with only format, rate and channels set, so exact sizes, no extra chunks
// and no trailer.
WaveParams Params(SampleFormat format, int rate, int channels) {
    WaveParams params;
    params.format = format;
    params.rate = rate;
    params.channels = channels;
    return params;
}

// Takes its own copy, so a base such as kCd is never changed by the lambda.
WaveParams With(WaveParams params, const std::function<void(WaveParams&)>& change) {
    change(params);
    return params;
}

// 16-bit stereo at 44100 Hz: 4 bytes per frame, so 1000 frames make 4000 data bytes.
const WaveParams kCd = Params(SampleFormat::kS16, 44100, 2);

INSTANTIATE_TEST_SUITE_P(
    Wave, AcceptedWave,
    testing::Values(
        AcceptedCase{"pcm16_stereo", kCd, 1000, 1000, 4000},
        AcceptedCase{"pcm8_mono", Params(SampleFormat::kU8, 8000, 1), 333, 333, 333},
        AcceptedCase{"float_stereo", Params(SampleFormat::kF32, 48000, 2), 500, 500, 4000},
        AcceptedCase{"many_channels", Params(SampleFormat::kS16, 96000, 6), 10, 10, 120},
        AcceptedCase{"lowest_rate", Params(SampleFormat::kS16, 1000, 1), 10, 10, 20},
        AcceptedCase{"highest_rate", Params(SampleFormat::kS16, 768000, 2), 10, 10, 40},
        AcceptedCase{"extensible_pcm16", With(kCd, [](auto& s) { s.extensible = true; }), 70, 70,
                     280},
        AcceptedCase{
            "extensible_float",
            With(Params(SampleFormat::kF32, 44100, 1), [](auto& s) { s.extensible = true; }), 70,
            70, 280},
        AcceptedCase{"odd_sized_chunks_skipped",
                     With(Params(SampleFormat::kU8, 22050, 1), [](auto& s) { s.listChunk = true; }),
                     99, 99, 99},
        // A size that a writer into a pipe leaves open means: up to the end of the stream.
        AcceptedCase{"size_zero", With(kCd, [](auto& s) { s.dataSize = DataSize::kZero; }), 900,
                     900, -1},
        AcceptedCase{"size_ffffffff", With(kCd, [](auto& s) { s.dataSize = DataSize::kOpen; }), 900,
                     900, -1},
        // RF64 states its sizes in 64 bits, past the 4 GB that RIFF's 32 bits can.
        AcceptedCase{"rf64", With(kCd, [](auto& s) { s.dataSize = DataSize::kRf64; }), 900, 900,
                     900 * 4},
        AcceptedCase{"rf64_past_4_gb",
                     With(kCd,
                          [](auto& s) {
                              s.dataSize = DataSize::kRf64;
                              // 5 GiB needs more than the 32 bits of a RIFF size field, so it can
                              // only come from the 64-bit field in ds64.
                              s.rf64Announced = int64_t{5} << 30;
                          }),
                     900, 900, int64_t{5} << 30},
        AcceptedCase{"size_beyond_the_end",
                     With(kCd, [](auto& s) { s.dataSize = DataSize::kOversize; }), 900, 900,
                     900 * 4 * 2 + 1000},
        // An exact size ends the samples; whatever follows is not read as sound.
        AcceptedCase{
            "chunk_after_data",
            With(kCd, [](auto& s) { s.trailer = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 1, 2, 3, 4}; }),
            50, 50, 200},
        // A stream cut in the middle of a frame loses that partial frame only.
        AcceptedCase{"cut_mid_frame",
                     With(kCd,
                          [](auto& s) {
                              s.dataSize = DataSize::kOpen;
                              // Three bytes past the last frame, under one 4-byte frame, so 50
                              // whole frames are read and the remainder is dropped.
                              s.trailer = {1, 2, 3};
                          }),
                     50, 50, -1}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    std::function<Bytes()> bytes;
    const char* reason;  // a part of the message
};

class RefusedWave : public testing::TestWithParam<RefusedCase> {};

// Every refusal is checked with a single read of the whole stream.
TEST_P(RefusedWave, SaysWhy) {
    const RefusedCase& c = GetParam();
    WaveFormat format;
    std::string error;
    // -1 from ReadAll means ReadWaveHeader returned false.
    EXPECT_EQ(ReadAll(c.bytes(), std::numeric_limits<int64_t>::max(), format, error), -1);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
}

// Ten frames of CD-format sound, no extra chunks: "fmt " starts at byte 12, "data" at 36 and the
// samples at 44.
Bytes Cd() {
    return MakeWave(kCd, test::Sines(10, 2, 44100));
}

// A CD-format stream with one 16-bit field of its plain 'fmt ' chunk changed.
Bytes CdWith(size_t offset, uint16_t value) {
    Bytes bytes = Cd();
    // Little-endian, low byte first, as MakeWave writes every field.
    bytes[offset] = value & 0xFF;
    bytes[offset + 1] = value >> 8;
    return bytes;
}

// Keeps the first size bytes. 9 cuts inside the RIFF header, 12 ends just after "WAVE", 30 inside
// fmt, 36 before "data" and 40 before its size field.
Bytes Truncated(size_t size) {
    Bytes bytes = Cd();
    bytes.resize(size);
    return bytes;
}

// Field offsets in the plain 16-byte fmt chunk of Cd: the fmt chunk's size field itself is at 16,
// which fmt_too_short sets to 14.
constexpr size_t kTagAt = 20, kChannelsAt = 22, kRateAt = 24, kAlignAt = 32, kBitsAt = 34;

INSTANTIATE_TEST_SUITE_P(
    Wave, RefusedWave,
    testing::Values(
        RefusedCase{"empty", [] { return Bytes{}; }, "input is empty"},
        RefusedCase{"random_bytes",
                    [] {
                        Bytes bytes(5000);
                        // A fixed seed, so the same 5000 bytes come up on every run.
                        uint32_t x = 12345;
                        for (auto& b : bytes)
                            b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
                        return bytes;
                    },
                    "not a WAVE stream"},
        RefusedCase{"text", [] { return Bytes{'h', 'e', 'l', 'l', 'o', '\n'}; }, "not a WAVE"},
        RefusedCase{"big_endian_riff",
                    [] {
                        Bytes bytes = Cd();
                        // Changes the last letter of the RIFF id, so the header is no longer the
                        // one the reader takes.
                        bytes[3] = 'X';
                        return bytes;
                    },
                    "no RIFF header"},
        RefusedCase{"other_riff_form",
                    [] {
                        Bytes bytes = Cd();
                        // Overwrites the form type at byte 8, leaving the RIFF id in place.
                        std::copy_n("AVI ", 4, bytes.begin() + 8);
                        return bytes;
                    },
                    "another kind"},
        RefusedCase{"cut_in_riff_header", [] { return Truncated(9); }, "cut short"},
        RefusedCase{"cut_before_fmt", [] { return Truncated(12); }, "no 'fmt ' chunk"},
        RefusedCase{"cut_in_fmt", [] { return Truncated(30); }, "cut short"},
        RefusedCase{"cut_before_data", [] { return Truncated(36); }, "no 'data' chunk"},
        RefusedCase{"cut_in_data_header", [] { return Truncated(40); }, "no 'data' chunk"},
        RefusedCase{"data_before_fmt",
                    [] {
                        Bytes bytes = Cd();
                        // Renames the chunk at byte 12, so the first chunk met is a data chunk.
                        std::copy_n("data", 4, bytes.begin() + 12);
                        return bytes;
                    },
                    "before the 'fmt ' chunk"},
        RefusedCase{"fmt_too_short", [] { return CdWith(16, 14); }, "'fmt ' chunk is too short"},
        RefusedCase{"adpcm", [] { return CdWith(kTagAt, 2); }, "unsupported sample format"},
        RefusedCase{"pcm24", [] { return CdWith(kBitsAt, 24); }, "unsupported sample format"},
        RefusedCase{"float16",
                    [] {
                        // Format code 3 with bits per sample still 16: a float layout the reader
                        // does not take.
                        Bytes bytes = CdWith(kTagAt, 3);
                        return bytes;
                    },
                    "unsupported sample format"},
        RefusedCase{"no_channels", [] { return CdWith(kChannelsAt, 0); }, "no channels"},
        RefusedCase{"rate_zero",
                    [] {
                        Bytes bytes = CdWith(kRateAt, 0);
                        // The rate is 32 bits and CdWith writes only its low half, so the high
                        // half is zeroed too, leaving a rate of exactly 0.
                        bytes[kRateAt + 2] = bytes[kRateAt + 3] = 0;
                        return bytes;
                    },
                    "impossible sample rate"},
        // A broken header's rate would make the resampled output thousands of times larger, or
        // the encoder's buffers absurd.
        RefusedCase{"rate_one_hertz",
                    [] {
                        Bytes bytes = CdWith(kRateAt, 1);
                        // The same for 1 Hz. The accepted cases take 1000 and 768000, so 999 and
                        // 768001 below mark the first rates refused on each side.
                        bytes[kRateAt + 2] = bytes[kRateAt + 3] = 0;
                        return bytes;
                    },
                    "impossible sample rate (1 Hz)"},
        RefusedCase{"rate_just_below",
                    [] { return MakeWave(Params(SampleFormat::kS16, 999, 1), {}); },
                    "impossible sample rate (999 Hz)"},
        RefusedCase{"rate_just_above",
                    [] { return MakeWave(Params(SampleFormat::kS16, 768001, 1), {}); },
                    "impossible sample rate (768001 Hz)"},
        RefusedCase{"block_size_wrong", [] { return CdWith(kAlignAt, 3); }, "block size"},
        RefusedCase{"extensible_too_short", [] { return CdWith(kTagAt, 0xFFFE); },
                    "extensible 'fmt ' chunk is too short"},
        RefusedCase{"extensible_unknown_guid",
                    [] {
                        WaveParams params = kCd;
                        // Extensible, so the sub-format GUID is present to be damaged.
                        params.extensible = true;
                        Bytes bytes = MakeWave(params, test::Sines(4, 2, 44100));
                        // 12 bytes of RIFF header, 8 of fmt id and size, and 24 of fields ahead of
                        // the sub-format, then 5 bytes into it; every bit of that byte is flipped.
                        bytes[12 + 8 + 24 + 5] ^= 0xFF;  // inside the sub-format GUID
                        return bytes;
                    },
                    "unknown sub-format"},
        RefusedCase{"chunk_runs_past_the_end",
                    [] {
                        Bytes bytes = Truncated(36);
                        test::PutId(bytes, "LIST");
                        // A chunk announcing 100000 bytes with only 50 after it, so the search for
                        // the data chunk runs into the stream's end.
                        test::Put32(bytes, 100000);
                        bytes.resize(bytes.size() + 50);
                        return bytes;
                    },
                    "no 'data' chunk"}),
    [](const auto& info) { return std::string(info.param.name); });

// Damaged headers are refused or read, never read out of bounds (the sanitizer build checks
// that); whatever is accepted describes a usable format.
TEST(Wave, SurvivesDamagedHeaders) {
    WaveParams params = kCd;
    params.listChunk = true;
    const Bytes good = MakeWave(params, test::Sines(64, 2, 44100));
    // Seeded, so the 3000 damaged streams are the same on every run.
    uint32_t x = 2024;
    const auto next = [&x] { return x = x * 1664525 + 1013904223; };
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes = good;
        for (int flips = 1 + next() % 4; flips > 0; --flips) {
            // Offsets below 72 cover the whole 70-byte header (RIFF 12, LIST 14, fmt 24, junk 12,
            // data id and size 8) and two sample bytes.
            bytes[next() % 72] = static_cast<uint8_t>(next() >> 24);
        }
        // Then 0 to 39 bytes are cut from the end, inside the 256 sample bytes.
        bytes.erase(bytes.end() - next() % 40, bytes.end());
        WaveFormat format;
        std::string error;
        // Read steps of 1 to 16 bytes split fields at varying places.
        const int64_t frames = ReadAll(bytes, 1 + next() % 16, format, error);
        if (frames < 0) {
            EXPECT_FALSE(error.empty());
            ++refused;
            continue;
        }
        EXPECT_GT(format.channels, 0);
        EXPECT_GT(format.sampleRate, 0);
        // No more frames than the bytes could hold: reading never invents samples past the
        // stream's end.
        EXPECT_LE(frames * format.BytesPerFrame(), static_cast<int64_t>(bytes.size()));
    }
    // At least one refusal shows the damage reaches the header checks.
    EXPECT_GT(refused, 0);
}

struct ConvertCase {
    const char* name;
    SampleFormat format;
    int channels;
    std::vector<float> input;     // written into the stream's bytes
    std::vector<float> expected;  // interleaved, read back
};

class Conversion : public testing::TestWithParam<ConvertCase> {};

TEST_P(Conversion, GivesFullScaleFloatPerChannel) {
    const ConvertCase& c = GetParam();
    WaveFormat format;
    // Only format and channels are set; ToPlanarFloat needs nothing else here.
    format.sampleFormat = c.format;
    format.channels = c.channels;
    const Bytes bytes = test::SampleBytes(c.input, c.format);
    const int64_t frames = static_cast<int64_t>(c.input.size()) / c.channels;
    // Filled with -99 first, so any sample the conversion fails to write shows as a mismatch.
    std::vector<std::vector<float>> planes(c.channels, std::vector<float>(frames, -99.0f));
    std::vector<float*> pointers;
    for (auto& plane : planes)
        pointers.push_back(plane.data());
    // De-interleaves: frame i's channel ch lands in planes[ch][i].
    ToPlanarFloat(bytes.data(), frames, format, pointers.data());
    for (int64_t i = 0; i < frames; ++i) {
        for (int ch = 0; ch < c.channels; ++ch) {
            EXPECT_FLOAT_EQ(planes[ch][i], c.expected[i * c.channels + ch])
                << "frame " << i << " channel " << ch;
        }
    }
}

// Worked examples for the float case: NaN reads back 0, an infinity reads back +-1, and 2.5 is
// clamped to 1. For 8-bit, -1 is written as byte 0 and read back as -1, and 127/128 is written as
// 255.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Wave, Conversion,
    testing::Values(
        ConvertCase{"pcm8",
                    SampleFormat::kU8,
                    1,
                    {-1.0f, 0.0f, 0.5f, 127 / 128.0f},
                    {-1.0f, 0.0f, 0.5f, 127 / 128.0f}},
        ConvertCase{"pcm16_stereo",
                    SampleFormat::kS16,
                    2,
                    {-1.0f, 0.25f, 32767 / 32768.0f, 0.0f},
                    {-1.0f, 0.25f, 32767 / 32768.0f, 0.0f}},
        // The encoder refuses NaN and infinities; floats beyond full scale would clip anyway.
        ConvertCase{"float_kept_in_range",
                    SampleFormat::kF32,
                    3,
                    {0.1f, -0.7f, 1.0f, kNan, kInf, -kInf, 2.5f, -3.0f, -1e30f},
                    {0.1f, -0.7f, 1.0f, 0.0f, 1.0f, -1.0f, 1.0f, -1.0f, -1.0f}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chime::faac
