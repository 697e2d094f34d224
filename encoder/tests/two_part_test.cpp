// An output coded in two parts at once and joined: decoded, it matches the same output coded in
// one part to within the coder's own noise at the join, its level does not step there, and it
// keeps its exact length.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "aac_writer.h"
#include "faac_runner.h"

namespace chime::faac {
namespace {

// Ten seconds of music-like sound: chords that change every half second with a slow swell, a
// click of noise on every beat (short windows at the attacks), and a little hiss, different on
// left and right.
std::vector<float> MusicLike(int64_t frames) {
    std::vector<float> out(frames * 2);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1, 1);
    const double roots[] = {261.63, 196.0, 220.0, 174.61};
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 44100;
        const double root = roots[static_cast<int>(t * 2) % 4];
        const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 0.3 * t);
        const double beat = std::fmod(t, 0.5);
        const double click = beat < 0.01 ? (1 - beat / 0.01) : 0;
        for (int c = 0; c < 2; ++c) {
            double v = 0;
            for (const double ratio : {1.0, 1.26, 1.5, 2.0})
                v += std::sin(2 * M_PI * root * ratio * (c == 0 ? 1.0 : 1.003) * t) / 4;
            v = 0.5 * swell * v + 0.3 * click * noise(random) + 0.01 * noise(random);
            out[i * 2 + c] = static_cast<float>(v);
        }
    }
    return out;
}

struct Coded {
    Decoded decoded;
    int64_t joinedAt = -1;
};

// Codes the interleaved stereo input with the writer as the program does, in parts as asked.
Coded Code(const std::vector<float>& input, int parts, const std::string& path) {
    Coded out;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    const int64_t frames = static_cast<int64_t>(input.size() / 2);
    std::string error;
    auto writer = AacMp4Writer::Create(fd, 44100, 2, frames, Tags{}, error, parts);
    EXPECT_NE(writer, nullptr) << error;
    if (writer == nullptr) return out;
    std::vector<float> left(4096), right(4096);
    for (int64_t at = 0; at < frames; at += 4096) {
        const int n = static_cast<int>(std::min<int64_t>(4096, frames - at));
        for (int i = 0; i < n; ++i) {
            left[i] = input[(at + i) * 2];
            right[i] = input[(at + i) * 2 + 1];
        }
        const float* planes[2] = {left.data(), right.data()};
        EXPECT_TRUE(writer->Write(planes, n, error)) << error;
    }
    EXPECT_TRUE(writer->Finish(error)) << error;
    out.joinedAt = writer->JoinedAt();
    ::close(fd);
    out.decoded = Decode(path);
    return out;
}

// Of the left channel from `from` for count samples: the error's energy against the input, and
// the level in dB.
double ErrorEnergy(const std::vector<float>& input, const Decoded& d, int64_t from, int count) {
    double e = 0;
    for (int64_t i = from; i < from + count; ++i) {
        const double diff = d.planes[0][i] - input[i * 2];
        e += diff * diff;
    }
    return e;
}
double LevelDb(const Decoded& d, int64_t from, int count) {
    double e = 0;
    for (int64_t i = from; i < from + count; ++i)
        e += d.planes[0][i] * d.planes[0][i];
    return 10 * std::log10(e / count);
}

TEST(TwoParts, JoinedWithoutASeam) {
    const int64_t frames = 10 * 44100 + 333;
    const std::vector<float> input = MusicLike(frames);
    TempFolder folder;
    const Coded one = Code(input, 1, folder / "one.m4a");
    const Coded two = Code(input, 0, folder / "two.m4a");
    ASSERT_EQ(one.decoded.error, "");
    ASSERT_EQ(two.decoded.error, "");
    EXPECT_EQ(one.joinedAt, -1);
    ASSERT_GT(two.joinedAt, 0) << "ten seconds are coded in two parts";
    ASSERT_EQ(one.decoded.frames(), frames);
    ASSERT_EQ(two.decoded.frames(), frames);

    // The join in the output's samples: the encoder's input starts with the padding that ends
    // the output on a whole frame.
    const int64_t join = two.joinedAt - (1024 - frames % 1024) % 1024;
    ASSERT_GT(join, 4096);
    ASSERT_LT(join, frames - 4096);

    // Blocks of 256 from two frames before the join to two after (the frames on either side
    // overlap there): none is noisier than the one part's noisiest block near the join, by more
    // than 3 dB. A frame out of place, or a window that does not follow on, is 10 to 30 dB worse.
    constexpr int kBlock = 256;
    double worstOne = 0;
    for (int64_t at = join - 8 * 1024; at < join + 8 * 1024; at += kBlock)
        worstOne = std::max(worstOne, ErrorEnergy(input, one.decoded, at, kBlock));
    for (int64_t at = join - 2048; at < join + 2048; at += kBlock) {
        EXPECT_LE(10 * std::log10(ErrorEnergy(input, two.decoded, at, kBlock) / worstOne), 3.0)
            << "at " << at - join << " from the join";
    }
    // Its level does not step: over the eight frames after the join it is the one part's within
    // 0.1 dB (frame by frame either coding strays from the input's level by up to 0.3 dB), and
    // before the join the frames are the one part's own.
    double after = 0;
    for (int64_t at = join; at < join + 8 * 1024; at += 1024)
        after += LevelDb(two.decoded, at, 1024) - LevelDb(one.decoded, at, 1024);
    EXPECT_NEAR(after / 8, 0.0, 0.1);
    for (int64_t at = join - 8 * 1024; at < join - 1024; at += 1024)
        EXPECT_EQ(LevelDb(two.decoded, at, 1024), LevelDb(one.decoded, at, 1024));
    // And the whole is coded as well as in one part.
    const double whole = 10 * std::log10(ErrorEnergy(input, two.decoded, 0, frames) /
                                         ErrorEnergy(input, one.decoded, 0, frames));
    EXPECT_LT(std::fabs(whole), 1.0);
}

}  // namespace
}  // namespace chime::faac
