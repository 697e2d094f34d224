#pragma once
// The effects' settings as plain values: a stream's format, the effect controls taken whole, and
// what follows from them (the gain factor, the cut-off sliders' scale, whether an export needs
// the limiter). Free-threaded.

#include <limits>
#include <string>

#include "kernels.h"
#include "limiter.h"

namespace chime {

// An export's output, and so its mixer: 44.1 kHz stereo.
constexpr int kExportRate = 44100;
constexpr int kExportChannels = 2;

// The samples of a stream as the effects see them: Bits 8 (unsigned), 16 or 32 (float).
struct EffectFormat {
    int Bits = 0;
    int Rate = 0;
    int Channels = 0;
    bool operator==(const EffectFormat&) const = default;
};

// The effect controls, taken whole at one moment (the window's controls, or the command line's
// options). Positions are the sliders' positions; seconds may have decimals (command line).
struct EffectSettings {
    bool gainOn = false;
    double gainDb = 0;  // GainFactor = 10^(gainDb * 0.05)
    bool highPassOn = false;
    double highCutHz = 100;  // cut-offs in hertz
    bool lowPassOn = false;
    double lowCutHz = 8000;
    // Normalize: the gain is the one that brings the span's measured loudness to the target,
    // in place of gainDb; until the loudness is known (NaN) it is 0 dB.
    bool normalizeOn = false;
    double normalizeTargetLufs = -16;
    double spanLoudnessLufs = std::numeric_limits<double>::quiet_NaN();
    bool fadeInOn = true;
    double fadeInSeconds = 5;
    bool fadeOutOn = false;
    double fadeOutSeconds = 5;
    // The level the limiter holds the true peak to.
    double ceilingDbtp = kLimiterCeilingDbtp;
    // Added to the gain (normalize's or the gain's own) by an export that measured its encoded
    // file: what the limiter and the encoder took off its loudness, given back.
    double gainTrimDb = 0;
};

// Whether a span measured with the effects a (MeasureSpan) is measured as the effects b would
// have it: the filters and the fades alike, whatever the gain.
bool SameMeasure(const EffectSettings& a, const EffectSettings& b);

// 10 to the power (gainDb * 0.05), worked out in double precision and held as a float.
float GainFactorOf(double gainDb);
// The gain in decibels that the settings ask for: normalize's, or the gain's own, with the trim;
// 0 when the gain is off, and 0 for normalize until the span's loudness is known. Normalize's
// gain is kept within kNormalizeRangeDb.
double GainDbOf(const EffectSettings& settings);
constexpr double kNormalizeRangeDb = 30;

// The cut-off sliders: positions 0..kCutoffSteps run logarithmically over real cut-offs from
// kLowestCutoffHz to kHighestCutoffHz, every position its own cut-off.
constexpr int kCutoffSteps = 240;
double CutoffOfPosition(int position);
// The position whose cut-off is nearest to hz.
int CutoffPositionOf(double hz);
// The highest position for a song of this rate: its cut-off stays below the song's Nyquist
// frequency (kTopCutoffShare of the rate).
int TopCutoffPosition(int songRate);
// The cut-off as the sliders' hints show it: "120 Hz", "8.0 kHz".
std::string CutoffText(double hz);

// Whether an export's chain holds the gain routine with its limiter: when the gain or normalize
// is on, or when the song has more channels than the export's two, whose fold can pass full
// scale. (The limiter leaves alone what stays under its ceiling.)
bool ExportNeedsLimiter(const EffectSettings& settings, int songChannels);

}  // namespace chime
