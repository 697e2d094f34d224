#pragma once
// The sample arithmetic of the four effects: a linear fade ramp, a gain, and a high-pass and a
// low-pass filter. Each kernel edits a block of interleaved 8-bit (unsigned),
// 16-bit or 32-bit float samples in place, allocates nothing and calls nothing outside this
// file. Free-threaded: a kernel touches only the block and the state it is given.

#include <algorithm>
#include <cstdint>

namespace chime {

// Selects a kernel; the codes are those the routines and their callers pass around.
enum class EffectKind : int { HighPass = 0, LowPass = 1, Gain = 2, Fade = 3 };

// The filters serve this many channels; further channels pass them unchanged.
constexpr int kFilterChannels = 10;

// The coefficients of a filter, worked out once from its kind, the rate of the stream it acts
// on and its cut-off in hertz: a second-order Butterworth section (Q = 1/sqrt(2)) made by the
// bilinear transform with the cut-off pre-warped, so that the cut-off is the -3 dB point at
// every rate, the pass band is flat (no boost anywhere) and the filter is stable over the whole
// range. The cut-off is kept within kLowestCutoffHz and kTopCutoffShare of the rate.
struct FilterCoefficients {
    double cutoff = 0;                              // Hz, as used
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;  // a0 divided out

    static FilterCoefficients For(EffectKind kind, int rate, double cutoffHz);
    bool operator==(const FilterCoefficients&) const = default;
};

constexpr double kLowestCutoffHz = 20;
constexpr double kHighestCutoffHz = 20000;
// Below the Nyquist frequency by a margin: at the Nyquist frequency itself the transform
// degenerates.
constexpr double kTopCutoffShare = 0.49;

// The running state of one filter: per channel, the two inputs and the two outputs before (the
// direct form I). Kept in double precision, since it lives on from block to block.
struct FilterState {
    struct Channel {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };
    Channel channel[kFilterChannels] = {};
    void Reset() { *this = FilterState{}; }
};

// A fade's ramp: one step of gain per sample value (not per frame).
struct FadeRamp {
    enum class Phase : int {
        Running,  // samples get the gain, which then moves on by a step
        Over,     // the ramp has ended: samples pass unchanged
        Silent,   // a fade-out has ended and what follows stays silent
    };
    double gain = 0;
    double step = 0;
    Phase phase = Phase::Running;
    // What follows the end of a fade-out: Silent when set, else Over.
    bool silenceAfterFadeOut = false;
};

// An export's two fades as one envelope over the sample values of its output, counted from 0:
// each sample value takes the smaller of the two ramps, so that a fade-out that begins while
// the fade-in still rises meets it without a step.
struct FadeEnvelope {
    // The fade-in's gain per sample value: the first gets one step, the ramp ends at 1. 0: none.
    double inStep = 0;
    // The fade-out: from sample value outFrom on, over outLength sample values, one step down
    // each (the first gets 1 - 1 / outLength), reaching 0 on its last; silence after it.
    // outFrom < 0: none.
    int64_t outFrom = -1;
    int64_t outLength = 0;
    // The gain of sample value k.
    double Gain(int64_t k) const {
        double gain = inStep > 0 ? std::min(1.0, static_cast<double>(k + 1) * inStep) : 1.0;
        if (outFrom >= 0 && k >= outFrom) {
            const int64_t down = k - outFrom + 1;
            gain = std::min(gain, down >= outLength
                                      ? 0.0
                                      : 1.0 - static_cast<double>(down) *
                                                  (1.0 / static_cast<double>(outLength)));
        }
        return gain;
    }
};

// The arguments of one kernel besides the block.
struct KernelArgs {
    FadeRamp* ramp = nullptr;         // fade
    float gainFactor = 1;             // gain
    FilterCoefficients coefficients;  // high-pass and low-pass
    FilterState* state = nullptr;     // high-pass and low-pass
};

// Each sample value x becomes x * gain (rounded to single precision), then the gain moves on
// by the step. A sample that finds the gain at 1 or above ends a fade-in: it and the rest of
// the block are left as they are. A sample that finds it at 0 or below ends a fade-out: that
// sample is silenced, and the rest are left as they are, or silenced when the ramp asks for it.
void ApplyFadeBlock(uint8_t* block, int64_t length, int bits, FadeRamp& ramp);
// Each sample value x, the k-th of the envelope's from first on, becomes x * the envelope's gain
// of k (rounded to single precision); at gain 1 it is left as it is.
void ApplyEnvelopeBlock(uint8_t* block, int64_t length, int bits, const FadeEnvelope& envelope,
                        int64_t first);
// Each sample value x becomes x * gainFactor, rounded to single precision.
void ApplyGainBlock(uint8_t* block, int64_t length, int bits, float gainFactor);
// The filter section of the coefficients, one per channel (direct form I):
//   y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2]
// A trailing partial frame is left as it is.
void HighPassBlock(uint8_t* block, int64_t length, int bits, int channels,
                   const FilterCoefficients& coefficients, FilterState& state);
void LowPassBlock(uint8_t* block, int64_t length, int bits, int channels,
                  const FilterCoefficients& coefficients, FilterState& state);

// Runs the kernel of kind over the block in chunks of at most 1024 frames. Blocks of sample
// sizes other than 8, 16 and 32 bits, and of no channels, are left as they are. (The filters'
// coefficients carry the rate.)
void ProcessInChunks(EffectKind kind, uint8_t* block, int64_t length, uint8_t bits,
                     uint8_t channels, KernelArgs& args);

}  // namespace chime
