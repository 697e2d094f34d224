/*
 * Derives values from the effect settings: whether two settings measure alike, the gain in
 * decibels and as a factor, and the cut-off sliders' logarithmic scale, its limit for a song's
 * rate and its hint text.
 */
#include "effect_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace chime {

bool SameMeasure(const EffectSettings& a, const EffectSettings& b) {
    // A filter or fade that is off matches whatever its value; the gain, normalize and the ceiling
    // are not compared.
    return a.highPassOn == b.highPassOn && (!a.highPassOn || a.highCutHz == b.highCutHz) &&
           a.lowPassOn == b.lowPassOn && (!a.lowPassOn || a.lowCutHz == b.lowCutHz) &&
           a.fadeInOn == b.fadeInOn && (!a.fadeInOn || a.fadeInSeconds == b.fadeInSeconds) &&
           a.fadeOutOn == b.fadeOutOn && (!a.fadeOutOn || a.fadeOutSeconds == b.fadeOutSeconds);
}

float GainFactorOf(double gainDb) {
    return static_cast<float>(std::pow(10.0, gainDb * 0.05));
}

double GainDbOf(const EffectSettings& s) {
    if (s.normalizeOn) {
        if (!std::isfinite(s.spanLoudnessLufs)) return 0;
        return std::clamp(s.normalizeTargetLufs - s.spanLoudnessLufs + s.gainTrimDb,
                          -kNormalizeRangeDb, kNormalizeRangeDb);
    }
    return s.gainOn ? s.gainDb + s.gainTrimDb : 0;
}

double CutoffOfPosition(int position) {
    const int p = std::clamp(position, 0, kCutoffSteps);
    return kLowestCutoffHz *
           std::pow(kHighestCutoffHz / kLowestCutoffHz, static_cast<double>(p) / kCutoffSteps);
}

int CutoffPositionOf(double hz) {
    // Written negated so a NaN also gives position 0.
    if (!(hz > kLowestCutoffHz)) return 0;
    const double p = kCutoffSteps * std::log(hz / kLowestCutoffHz) /
                     std::log(kHighestCutoffHz / kLowestCutoffHz);
    return std::clamp(static_cast<int>(std::lround(p)), 0, kCutoffSteps);
}

int TopCutoffPosition(int songRate) {
    if (songRate <= 0) return kCutoffSteps;
    // The nearest position can round up past the limit, so step down until its cut-off no longer
    // exceeds it.
    int p = std::min(CutoffPositionOf(kTopCutoffShare * songRate), kCutoffSteps);
    while (p > 0 && CutoffOfPosition(p) > kTopCutoffShare * songRate)
        --p;
    return p;
}

std::string CutoffText(double hz) {
    char text[32];
    // Below 999.5 the rounded text stays under 1000; from there it shows as "1.0 kHz".
    if (hz < 999.5) {
        std::snprintf(text, sizeof text, "%.0f Hz", hz);
    } else {
        std::snprintf(text, sizeof text, "%.1f kHz", hz / 1000);
    }
    return text;
}

bool ExportNeedsLimiter(const EffectSettings& s, int songChannels) {
    // True whenever gain or normalize is on, even at 0 dB.
    return s.gainOn || s.normalizeOn || songChannels > 2;
}

}  // namespace chime
