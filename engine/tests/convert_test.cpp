// Decoded float samples to 16-bit: every layout gives what rounding each sample to nearest
// (ties to even) and clipping it gives, including the tail shorter than a vector; to float, each
// sample as it is. Either way a sample that is NaN or infinite is silence.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sample_convert.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace chime {
namespace {

// What one sample must become: NaN and infinities are silence.
int16_t Expected(float v) {
    if (!std::isfinite(v)) return 0;
    // Scaling by 32768 puts 1.0 at 32768, one past the largest sample, so the clip catches it
    // first; 32767.4/32768 scales to 32767.4 and clips to 32767 instead of rounding down.
    const double scaled = static_cast<double>(v) * 32768.0;
    if (scaled >= 32767.0) return 32767;
    if (scaled <= -32768.0) return -32768;
    // nearbyint uses the current rounding mode, which by default is to nearest with ties to even:
    // 0.5/32768 gives 0, 1.5/32768 gives 2, -2.5/32768 gives -2 and 32766.5/32768 gives 32766.
    return static_cast<int16_t>(std::nearbyint(scaled));
}

// Values around every edge: ties, the clip, infinities and NaN, and plain music.
std::vector<float> Values(int n, int salt) {
    const float edges[] = {0.0f,
                           0.5f / 32768,
                           1.5f / 32768,
                           -2.5f / 32768,
                           32766.5f / 32768,
                           32767.4f / 32768,
                           32767.6f / 32768,
                           1.0f,
                           -1.0f,
                           -1.00002f,
                           3.0f,
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) {
        const int k = i + salt;
        // Every third k is the next edge in turn, the rest a sine no louder than 0.9; with 45
        // frames and salt 0 the 15 edge slots cover all 14 edges, and salt 7*c shifts which frames
        // get them on each channel.
        v[i] = k % 3 == 0 ? edges[(k / 3) % std::size(edges)]
                          : static_cast<float>(0.9 * std::sin(0.37 * k));
    }
    return v;
}

struct Layout {
    bool planar;
    int inChannels;
    int outChannels;
};

class FloatTo16 : public ::testing::TestWithParam<Layout> {};

TEST_P(FloatTo16, EverySampleRoundsAndClips) {
    const Layout l = GetParam();
    const int frames = 45;  // vectors of 4 and 8, and a tail
    AVFrame* frame = av_frame_alloc();
    frame->format = l.planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    frame->nb_samples = frames;
    av_channel_layout_default(&frame->ch_layout, l.inChannels);
    // Alignment 0 lets the library choose its default when it allocates planes for nb_samples,
    // format and layout.
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    std::vector<std::vector<float>> channel;
    for (int c = 0; c < l.inChannels; ++c) {
        channel.push_back(Values(frames, 7 * c));
        for (int i = 0; i < frames; ++i) {
            // Planar frames hold one plane per channel; interleaved ones keep every channel in
            // plane 0, frame by frame.
            if (l.planar)
                reinterpret_cast<float*>(frame->extended_data[c])[i] = channel[c][i];
            else
                reinterpret_cast<float*>(frame->extended_data[0])[i * l.inChannels + c] =
                    channel[c][i];
        }
    }
    // Starting at frame 3 leaves 42 frames, which is 5 groups of 8 plus 2, or 10 groups of 4 plus
    // 2, so the tail is exercised off a group boundary.
    for (int first : {0, 3}) {
        const int count = frames - first;
        // Prefilled with 12345 so that a slot the conversion never writes fails instead of passing
        // as silence.
        std::vector<int16_t> out(static_cast<size_t>(count) * l.outChannels, 12345);
        ASSERT_TRUE(ConvertSamples(frame, first, count, l.outChannels, false,
                                   reinterpret_cast<uint8_t*>(out.data())));
        for (int i = 0; i < count; ++i) {
            for (int c = 0; c < l.outChannels; ++c) {
                // Output channel c expects input channel c % inChannels, so mono converted to two
                // channels must carry the same samples on both.
                const float v = channel[c % l.inChannels][first + i];
                ASSERT_EQ(out[static_cast<size_t>(i) * l.outChannels + c], Expected(v))
                    << "frame " << first + i << " channel " << c << " value " << v;
            }
        }
        std::vector<float> outF(static_cast<size_t>(count) * l.outChannels, 12345.0f);
        ASSERT_TRUE(ConvertSamples(frame, first, count, l.outChannels, true,
                                   reinterpret_cast<uint8_t*>(outF.data())));
        for (int i = 0; i < count; ++i) {
            for (int c = 0; c < l.outChannels; ++c) {
                const float v = channel[c % l.inChannels][first + i];
                // The comparison is exact, so finite samples come through unchanged, 3.0 and
                // -1.00002 included, with no clipping in float.
                ASSERT_EQ(outF[static_cast<size_t>(i) * l.outChannels + c],
                          std::isfinite(v) ? v : 0.0f)
                    << "frame " << first + i << " channel " << c << " value " << v;
            }
        }
    }
    av_frame_free(&frame);
}

// Planar and interleaved input are each tried at 1, 2 and 6 channels, plus planar mono widened to
// stereo.
INSTANTIATE_TEST_SUITE_P(Layouts, FloatTo16,
                         ::testing::Values(Layout{true, 2, 2}, Layout{true, 1, 1},
                                           Layout{true, 1, 2}, Layout{false, 2, 2},
                                           Layout{false, 1, 1}, Layout{true, 6, 6},
                                           Layout{false, 6, 6}));

}  // namespace
}  // namespace chime
