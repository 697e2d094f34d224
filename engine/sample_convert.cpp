#include "sample_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace chime {
namespace {

// Reads one sample as a real value in -1..1: unsigned 8-bit around 128, signed integers by
// their full range (a 16-bit sample by 32768), floats as they are. A float that is no number, or
// infinite, is no sound anyone could hear: it is silence, so that nothing after the decoder (a
// filter's state, the limiter, a loudness measure) ever takes one in.
template <typename T>
inline double ToUnit(T v) {
    if constexpr (std::is_same_v<T, uint8_t>) {
        return (static_cast<int>(v) - 128) / 128.0;
    } else if constexpr (std::is_floating_point_v<T>) {
        return std::isfinite(v) ? v : 0.0;
    } else {
        constexpr double kFullRange = static_cast<double>(uint64_t{1} << (8 * sizeof(T) - 1));
        return static_cast<double>(v) / kFullRange;
    }
}

// Clipped before rounding, so a huge value keeps its sign; NaN and infinities are silence.
// lrint rounds to nearest with ties to even in the default rounding mode.
template <typename F>
inline int16_t Round16(F v) {
    if (!std::isfinite(v)) return 0;
    const F scaled = v * F(32768);
    if (!(scaled > F(-32768))) return -32768;
    if (scaled >= F(32767)) return 32767;
    return static_cast<int16_t>(std::lrint(scaled));
}

template <typename T>
inline int16_t To16(T v) {
    return Round16(ToUnit(v));
}
template <>
inline int16_t To16(int16_t v) {
    return v;
}
template <>
inline int16_t To16(float v) {
    return Round16(v);
}

// Float to 16-bit, four samples at a time, as Round16 gives each: NaN and infinities zeroed
// (v - v is 0 only for a finite v), scaled, clipped, rounded by the current mode.
#if defined(__SSE2__)
inline __m128i Float4To32(const float* in) {
    const __m128 v = _mm_loadu_ps(in);
    const __m128 finite = _mm_cmpeq_ps(_mm_sub_ps(v, v), _mm_setzero_ps());
    const __m128 scaled = _mm_mul_ps(_mm_and_ps(v, finite), _mm_set1_ps(32768.0f));
    const __m128 clipped =
        _mm_min_ps(_mm_max_ps(scaled, _mm_set1_ps(-32768.0f)), _mm_set1_ps(32767.0f));
    return _mm_cvtps_epi32(clipped);
}
#endif

}  // namespace

void FloatTo16(const float* in, int16_t* out, ptrdiff_t n) {
    ptrdiff_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= n; i += 8) {
        const __m128i packed = _mm_packs_epi32(Float4To32(in + i), Float4To32(in + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
    }
#endif
    for (; i < n; ++i)
        out[i] = To16(in[i]);
}

namespace {

// Two planes of float samples to interleaved 16-bit pairs.
void FloatPairTo16(const float* left, const float* right, int16_t* out, ptrdiff_t n) {
    ptrdiff_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
        const __m128i l = Float4To32(left + i);
        const __m128i r = Float4To32(right + i);
        const __m128i packed = _mm_packs_epi32(_mm_unpacklo_epi32(l, r), _mm_unpackhi_epi32(l, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), packed);
    }
#endif
    for (; i < n; ++i) {
        out[2 * i] = To16(left[i]);
        out[2 * i + 1] = To16(right[i]);
    }
}

// The decoders' commonest output, float, to 16-bit stereo or mono of the same layout.
bool FloatTo16Fast(const AVFrame* frame, bool planar, int first, int count, int outChannels,
                   uint8_t* out) {
    const int inChannels = frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1;
    auto* out16 = reinterpret_cast<int16_t*>(out);
    if (!planar && inChannels == outChannels) {
        const float* in = reinterpret_cast<const float*>(frame->extended_data[0]) +
                          static_cast<ptrdiff_t>(first) * inChannels;
        FloatTo16(in, out16, static_cast<ptrdiff_t>(count) * inChannels);
        return true;
    }
    if (planar && outChannels == 1) {
        FloatTo16(reinterpret_cast<const float*>(frame->extended_data[0]) + first, out16, count);
        return true;
    }
    if (planar && outChannels == 2) {
        const float* left = reinterpret_cast<const float*>(frame->extended_data[0]) + first;
        const float* right =
            reinterpret_cast<const float*>(frame->extended_data[inChannels > 1 ? 1 : 0]) + first;
        FloatPairTo16(left, right, out16, count);
        return true;
    }
    return false;
}

template <typename T>
void Convert(const AVFrame* frame, bool planar, int first, int count, int outChannels, bool toFloat,
             uint8_t* out) {
    if constexpr (std::is_same_v<T, float>) {
        if (!toFloat && FloatTo16Fast(frame, planar, first, count, outChannels, out)) return;
    }
    const int inChannels = frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1;
    float* outF = reinterpret_cast<float*>(out);
    int16_t* out16 = reinterpret_cast<int16_t*>(out);
    for (int c = 0; c < outChannels; ++c) {
        const int src = c % inChannels;
        // A plane of its own, or every inChannels-th sample of the one interleaved plane.
        const ptrdiff_t stride = planar ? 1 : inChannels;
        const T* in = reinterpret_cast<const T*>(frame->extended_data[planar ? src : 0]) +
                      first * stride + (planar ? 0 : src);
        if (toFloat) {
            for (int i = 0; i < count; ++i) {
                outF[static_cast<ptrdiff_t>(i) * outChannels + c] =
                    static_cast<float>(ToUnit(in[i * stride]));
            }
        } else {
            for (int i = 0; i < count; ++i) {
                out16[static_cast<ptrdiff_t>(i) * outChannels + c] = To16(in[i * stride]);
            }
        }
    }
}

}  // namespace

bool ConvertSamples(const AVFrame* frame, int first, int count, int outChannels, bool toFloat,
                    uint8_t* out) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format);
    // The sample type is told by a value of it.
    const auto convert = [&](auto sample) {
        Convert<decltype(sample)>(frame, planar, first, count, outChannels, toFloat, out);
        return true;
    };
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
            return convert(uint8_t{});
        case AV_SAMPLE_FMT_S16:
            return convert(int16_t{});
        case AV_SAMPLE_FMT_S32:
            return convert(int32_t{});
        case AV_SAMPLE_FMT_S64:
            return convert(int64_t{});
        case AV_SAMPLE_FMT_FLT:
            return convert(float{});
        case AV_SAMPLE_FMT_DBL:
            return convert(double{});
        default:
            return false;
    }
}

namespace {

template <typename T>
bool AnyBeyond(const AVFrame* frame, bool planar, double level) {
    const int channels = frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1;
    const int planes = planar ? channels : 1;
    const ptrdiff_t perPlane = static_cast<ptrdiff_t>(frame->nb_samples) * (planar ? 1 : channels);
    const T bound = static_cast<T>(level);
    for (int p = 0; p < planes; ++p) {
        const T* in = reinterpret_cast<const T*>(frame->extended_data[p]);
        bool beyond = false;
        for (ptrdiff_t i = 0; i < perPlane; ++i)
            beyond |= in[i] > bound || in[i] < -bound;
        if (beyond) return true;
    }
    return false;
}

}  // namespace

bool HoldsDamage(const AVFrame* frame, double level) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format);
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_FLT:
            return AnyBeyond<float>(frame, planar, level);
        case AV_SAMPLE_FMT_DBL:
            return AnyBeyond<double>(frame, planar, level);
        default:
            return false;
    }
}

ResamplerPtr MakeResampler(int inChannels, int inFormat, int inRate, int outChannels, int outRate,
                           const std::function<void(SwrContext*)>& tune) {
    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    av_channel_layout_default(&inLayout, inChannels);
    av_channel_layout_default(&outLayout, outChannels);
    SwrContext* made = nullptr;
    if (swr_alloc_set_opts2(&made, &outLayout, AV_SAMPLE_FMT_FLT, outRate, &inLayout,
                            static_cast<AVSampleFormat>(inFormat), inRate, 0, nullptr) < 0) {
        return nullptr;
    }
    ResamplerPtr resampler(made);
    if (inChannels == 1) {
        std::vector<double> matrix(static_cast<size_t>(outChannels), 1.0);
        swr_set_matrix(made, matrix.data(), 1);
    }
    if (tune) tune(made);
    return swr_init(made) < 0 ? nullptr : std::move(resampler);
}

Levels MeasurePeaks(const uint8_t* data, int64_t frames, int channels, bool isFloat) {
    int side[2] = {0, 0};
    if (isFloat) {
        const float* f = reinterpret_cast<const float*>(data);
        float peak[2] = {0.f, 0.f};
        for (int64_t i = 0; i < frames; ++i, f += channels) {
            for (int c = 0; c < channels; ++c)
                peak[c & 1] = std::max(peak[c & 1], std::fabs(f[c]));
        }
        for (int s = 0; s < 2; ++s) {
            side[s] = static_cast<int>(std::min(32768.0f, std::nearbyint(peak[s] * 32768.0f)));
        }
    } else if (channels == 2) {
        // The common case, in a shape the compiler vectorises.
        const int16_t* s16 = reinterpret_cast<const int16_t*>(data);
        int l = 0;
        int r = 0;
        for (int64_t i = 0; i < frames; ++i) {
            l = std::max(l, std::abs(static_cast<int>(s16[2 * i])));
            r = std::max(r, std::abs(static_cast<int>(s16[2 * i + 1])));
        }
        side[0] = l;
        side[1] = r;
    } else {
        const int16_t* s16 = reinterpret_cast<const int16_t*>(data);
        for (int64_t i = 0; i < frames; ++i, s16 += channels) {
            for (int c = 0; c < channels; ++c) {
                side[c & 1] = std::max(side[c & 1], std::abs(static_cast<int>(s16[c])));
            }
        }
    }
    if (channels == 1) side[1] = side[0];
    return {side[0], side[1]};
}

}  // namespace chime
