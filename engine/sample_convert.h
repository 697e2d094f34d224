#pragma once
// Conversion of decoded sample frames of any FFmpeg sample format to interleaved 16-bit or
// float samples, and of one rate and channel count to another.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core_types.h"
#include "ffmpeg.h"

namespace chime {

// Writes count frames of frame, starting at sample first, to out as interleaved samples with
// outChannels channels: float in -1..1 when toFloat, else 16-bit, rounded to nearest (ties to
// even) and clipped. A float sample that is NaN or infinite is silence in either. A frame with
// fewer channels than outChannels repeats its channels.
// Returns false for a sample format it does not know.
bool ConvertSamples(const AVFrame* frame, int first, int count, int outChannels, bool toFloat,
                    uint8_t* out);

// Whether a decoded frame holds a float sample whose magnitude passes level (NaN is not
// counted: it is silenced sample by sample). Integer frames cannot.
bool HoldsDamage(const AVFrame* frame, double level);

// Float samples in -1..1 to 16-bit: scaled by 32768, rounded to nearest (ties to even) and
// clipped; a huge value clips to its own side, NaN and infinities are silence. The one
// conversion every path from float to 16-bit takes.
void FloatTo16(const float* in, int16_t* out, ptrdiff_t n);

// A converter of inChannels channels of inFormat at inRate to float samples of outChannels at
// outRate, a mono input at its own level on every channel; tune adjusts it before it starts.
// Null when it cannot be made.
ResamplerPtr MakeResampler(int inChannels, int inFormat, int inRate, int outChannels, int outRate,
                           const std::function<void(SwrContext*)>& tune = {});

// The peak magnitudes of interleaved samples, for the channels of each side.
Levels MeasurePeaks(const uint8_t* data, int64_t frames, int channels, bool isFloat);

}  // namespace chime
