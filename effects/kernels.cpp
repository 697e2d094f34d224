#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "dsp_utils.h"
#include "sample_formats.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace chime {
namespace {
using samples::Float32;
using samples::Signed16;
using samples::Unsigned8;

template <typename S>
void FadeRun(uint8_t* p, int64_t samples, FadeRamp& r) {
    // In locals: the byte stores below could alias the ramp and force a reload every sample.
    double gain = r.gain;
    const double step = r.step;
    FadeRamp::Phase phase = r.phase;
    int64_t i = 0;
    if (phase == FadeRamp::Phase::Running && gain > 0.0 && gain < 1.0 && step != 0.0) {
        // The samples before the ramp can reach 0 or 1 need no test; the margin covers the
        // rounding of the sum (at most half a unit in the last place of a gain below 1 per
        // step). The steps themselves are the same as below.
        const double room = (step > 0 ? 1.0 - gain : gain) / std::fabs(step);
        const double margin = 2 + room * (2.3e-16 / std::fabs(step));
        const double count = room - margin;  // NaN or below 0 for a step too small to count
        const int64_t safe =
            count > 0 ? std::min<int64_t>(samples, static_cast<int64_t>(std::min(count, 1e15))) : 0;
        for (; i < safe; ++i) {
            uint8_t* at = p + i * S::kBytes;
            const float v = static_cast<float>(S::Load(at) * gain);
            gain += step;
            S::Store(at, v);
        }
    }
    for (; i < samples && phase != FadeRamp::Phase::Over; ++i) {
        uint8_t* at = p + i * S::kBytes;
        if (phase == FadeRamp::Phase::Silent) {
            S::Silence(at, samples - i);
            break;
        }
        if (gain >= 1.0) {
            phase = FadeRamp::Phase::Over;
            break;
        }
        if (gain <= 0.0) {
            // The end of a fade-out is silence, not the full level one sample early.
            S::Silence(at, 1);
            phase = r.silenceAfterFadeOut ? FadeRamp::Phase::Silent : FadeRamp::Phase::Over;
            continue;
        }
        const float v = static_cast<float>(S::Load(at) * gain);
        gain += step;
        S::Store(at, v);
    }
    r.gain = gain;
    r.phase = phase;
}

template <typename S>
void EnvelopeRun(uint8_t* p, int64_t samples, const FadeEnvelope& given, int64_t first) {
    // In a local: the byte stores below could alias it and force a reload every sample.
    const FadeEnvelope e = given;
    // From here the fade-in is surely over (its product, rounded, is past 1); between it and the
    // fade-out the samples are left as they are without a look at each.
    const int64_t inEnd =
        e.inStep > 0 ? static_cast<int64_t>(std::min(std::ceil(1 / e.inStep), 1e17)) + 1 : 0;
    const int64_t outFrom = e.outFrom >= 0 ? e.outFrom : INT64_MAX;
    const int64_t end = first + samples;
    // The fade-in alone: each sample value's gain from its own count, without a branch.
    const int64_t risingEnd = std::min({end, inEnd, outFrom});
    for (int64_t k = first; k < risingEnd; ++k) {
        uint8_t* at = p + (k - first) * S::kBytes;
        const double gain = std::min(1.0, static_cast<double>(k + 1) * e.inStep);
        S::Store(at, static_cast<float>(S::Load(at) * gain));
    }
    // The fade-out, with the fade-in where it still rises.
    for (int64_t k = std::max(first, outFrom); k < end; ++k) {
        uint8_t* at = p + (k - first) * S::kBytes;
        S::Store(at, static_cast<float>(S::Load(at) * e.Gain(k)));
    }
}

template <typename S>
void GainRun(uint8_t* p, int64_t samples, float gain) {
    for (int64_t i = 0; i < samples; ++i) {
        uint8_t* at = p + i * S::kBytes;
        S::Store(at, static_cast<float>(S::Load(at)) * gain);
    }
}

// 16-bit samples eight at a time, each exactly as GainRun gives it: the single-precision
// product, clipped, rounded to nearest with ties to even (the default rounding mode).
template <>
void GainRun<Signed16>(uint8_t* p, int64_t samples, float gain) {
    int64_t i = 0;
#if defined(__SSE2__)
    const __m128 g = _mm_set1_ps(gain);
    const __m128 lo = _mm_set1_ps(-32768.0f);
    const __m128 hi = _mm_set1_ps(32767.0f);
    auto scale = [&](__m128i four) {
        const __m128 v = _mm_mul_ps(_mm_cvtepi32_ps(four), g);
        return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(v, lo), hi));
    };
    for (; i + 8 <= samples; i += 8) {
        uint8_t* at = p + i * 2;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        // Sign-extended to 32 bits: each sample into the high half, then shifted down.
        const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_packs_epi32(scale(low), scale(high)));
    }
#endif
    for (; i < samples; ++i) {
        uint8_t* at = p + i * 2;
        Signed16::Store(at, static_cast<float>(Signed16::Load(at)) * gain);
    }
}

// One step of the section for one channel, direct form I; returns the output. The terms that do
// not wait for the last output are summed first, so that the chain from one frame to the next
// is one multiply and one subtraction.
inline double FilterStep(double x, const FilterCoefficients& k, FilterState::Channel& s) {
    const double y = ((k.b0 * x + k.b1 * s.x1) + (k.b2 * s.x2 - k.a2 * s.y2)) - k.a1 * s.y1;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

// Channels go two at a time, so that the two sections' chains of dependent operations overlap.
template <typename S>
void FilterRun(uint8_t* p, int64_t frames, int channels, const FilterCoefficients& given,
               FilterState& st) {
    // In locals: the byte stores below could alias them and force a reload every sample.
    const FilterCoefficients k = given;
    const int active = std::min(channels, kFilterChannels);
    const int64_t stride = static_cast<int64_t>(channels) * S::kBytes;
    int c = 0;
    for (; c + 1 < active; c += 2) {
        FilterState::Channel a = st.channel[c], b = st.channel[c + 1];
        uint8_t* at = p + c * S::kBytes;
        for (int64_t i = 0; i < frames; ++i, at += stride) {
            const double y0 = FilterStep(S::Load(at), k, a);
            const double y1 = FilterStep(S::Load(at + S::kBytes), k, b);
            S::Store(at, y0);
            S::Store(at + S::kBytes, y1);
        }
        st.channel[c] = a;
        st.channel[c + 1] = b;
    }
    if (c < active) {
        FilterState::Channel a = st.channel[c];
        uint8_t* at = p + c * S::kBytes;
        for (int64_t i = 0; i < frames; ++i, at += stride)
            S::Store(at, FilterStep(S::Load(at), k, a));
        st.channel[c] = a;
    }
}

#if defined(__SSE2__)
// 16-bit stereo, the preview's commonest block: both channels' sections in one register, step
// for step the same arithmetic as FilterStep, rounded and clipped as Signed16::Store does.
void FilterStereo16(uint8_t* p, int64_t frames, const FilterCoefficients& k, FilterState& st) {
    FilterState::Channel& l = st.channel[0];
    FilterState::Channel& r = st.channel[1];
    __m128d x1 = _mm_set_pd(r.x1, l.x1), x2 = _mm_set_pd(r.x2, l.x2);
    __m128d y1 = _mm_set_pd(r.y1, l.y1), y2 = _mm_set_pd(r.y2, l.y2);
    const __m128d b0 = _mm_set1_pd(k.b0), b1 = _mm_set1_pd(k.b1), b2 = _mm_set1_pd(k.b2);
    const __m128d a1 = _mm_set1_pd(k.a1), a2 = _mm_set1_pd(k.a2);
    const __m128d lo = _mm_set1_pd(-32768.0), hi = _mm_set1_pd(32767.0);
    for (int64_t i = 0; i < frames; ++i) {
        int32_t pair;
        std::memcpy(&pair, p + i * 4, 4);
        const __m128i v = _mm_cvtsi32_si128(pair);
        const __m128d x = _mm_cvtepi32_pd(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
        const __m128d y = _mm_sub_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(b0, x), _mm_mul_pd(b1, x1)),
                                                _mm_sub_pd(_mm_mul_pd(b2, x2), _mm_mul_pd(a2, y2))),
                                     _mm_mul_pd(a1, y1));
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        const __m128i out = _mm_cvtpd_epi32(_mm_min_pd(_mm_max_pd(y, lo), hi));
        pair = _mm_cvtsi128_si32(_mm_packs_epi32(out, out));
        std::memcpy(p + i * 4, &pair, 4);
    }
    double lane[2];
    _mm_storeu_pd(lane, x1);
    l.x1 = lane[0], r.x1 = lane[1];
    _mm_storeu_pd(lane, x2);
    l.x2 = lane[0], r.x2 = lane[1];
    _mm_storeu_pd(lane, y1);
    l.y1 = lane[0], r.y1 = lane[1];
    _mm_storeu_pd(lane, y2);
    l.y2 = lane[0], r.y2 = lane[1];
}
#endif

void FilterBlock(uint8_t* block, int64_t length, int bits, int channels,
                 const FilterCoefficients& k, FilterState& state) {
    if ((bits != 8 && bits != 16 && bits != 32) || channels <= 0) return;
    const int64_t frames = length / (bits / 8) / channels;
    switch (bits) {
        case 8:
            FilterRun<Unsigned8>(block, frames, channels, k, state);
            break;
        case 16:
#if defined(__SSE2__)
            if (channels == 2) {
                FilterStereo16(block, frames, k, state);
                break;
            }
#endif
            FilterRun<Signed16>(block, frames, channels, k, state);
            break;
        case 32:
            FilterRun<Float32>(block, frames, channels, k, state);
            break;
        default:
            break;
    }
}

}  // namespace

FilterCoefficients FilterCoefficients::For(EffectKind kind, int rate, double cutoffHz) {
    FilterCoefficients k;  // passes the signal unchanged
    if (rate <= 0 || !(cutoffHz > 0)) return k;
    const double cutoff = std::clamp(cutoffHz, std::min(kLowestCutoffHz, kTopCutoffShare * rate),
                                     kTopCutoffShare * rate);
    // The bilinear transform with the analogue cut-off pre-warped to land on the digital one.
    const double w0 = 2 * std::numbers::pi * cutoff / rate;
    const double cosw = std::cos(w0);
    const double alpha = std::sin(w0) / std::numbers::sqrt2;  // sin w0 / 2Q, Q = 1/sqrt(2)
    const double a0 = 1 + alpha;
    const bool low = kind == EffectKind::LowPass;
    const double edge = low ? (1 - cosw) / 2 : (1 + cosw) / 2;
    k.cutoff = cutoff;
    k.b0 = edge / a0;
    k.b1 = (low ? 2 * edge : -2 * edge) / a0;
    k.b2 = edge / a0;
    k.a1 = -2 * cosw / a0;
    k.a2 = (1 - alpha) / a0;
    return k;
}

void ApplyFadeBlock(uint8_t* block, int64_t length, int bits, FadeRamp& ramp) {
    switch (bits) {
        case 8:
            FadeRun<Unsigned8>(block, length, ramp);
            break;
        case 16:
            FadeRun<Signed16>(block, length / 2, ramp);
            break;
        case 32:
            FadeRun<Float32>(block, length / 4, ramp);
            break;
        default:
            break;
    }
}

void ApplyEnvelopeBlock(uint8_t* block, int64_t length, int bits, const FadeEnvelope& envelope,
                        int64_t first) {
    switch (bits) {
        case 8:
            EnvelopeRun<Unsigned8>(block, length, envelope, first);
            break;
        case 16:
            EnvelopeRun<Signed16>(block, length / 2, envelope, first);
            break;
        case 32:
            EnvelopeRun<Float32>(block, length / 4, envelope, first);
            break;
        default:
            break;
    }
}

void ApplyGainBlock(uint8_t* block, int64_t length, int bits, float gainFactor) {
    switch (bits) {
        case 8:
            GainRun<Unsigned8>(block, length, gainFactor);
            break;
        case 16:
            GainRun<Signed16>(block, length / 2, gainFactor);
            break;
        case 32:
            GainRun<Float32>(block, length / 4, gainFactor);
            break;
        default:
            break;
    }
}

void HighPassBlock(uint8_t* block, int64_t length, int bits, int channels,
                   const FilterCoefficients& coefficients, FilterState& state) {
    FilterBlock(block, length, bits, channels, coefficients, state);
}

void LowPassBlock(uint8_t* block, int64_t length, int bits, int channels,
                  const FilterCoefficients& coefficients, FilterState& state) {
    FilterBlock(block, length, bits, channels, coefficients, state);
}

void ProcessInChunks(EffectKind kind, uint8_t* block, int64_t length, uint8_t bits,
                     uint8_t channels, KernelArgs& args) {
    if ((bits != 8 && bits != 16 && bits != 32) || channels == 0 || block == nullptr) return;
    const int64_t chunk = int64_t{bits / 8} * 1024 * channels;
    for (int64_t done = 0; done < length; done += chunk) {
        uint8_t* at = block + done;
        const int64_t n = std::min(chunk, length - done);
        switch (kind) {
            case EffectKind::Fade:
                if (args.ramp != nullptr) ApplyFadeBlock(at, n, bits, *args.ramp);
                break;
            case EffectKind::Gain:
                ApplyGainBlock(at, n, bits, args.gainFactor);
                break;
            case EffectKind::HighPass:
                if (args.state != nullptr) {
                    HighPassBlock(at, n, bits, channels, args.coefficients, *args.state);
                }
                break;
            case EffectKind::LowPass:
                if (args.state != nullptr) {
                    LowPassBlock(at, n, bits, channels, args.coefficients, *args.state);
                }
                break;
        }
    }
}

}  // namespace chime
