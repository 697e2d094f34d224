#pragma once
// The four effects of a chain as processors with one life cycle, on the thread that makes the
// data of the stream they act on:
//
//   Prepare(format)  before the first block, and whenever the stream's format changes: takes the
//                    sample kind, the rate and the channels, and starts from nothing held;
//   Reset()          when the stream moves (a seek, the loop's jump, Stop): lets go of what the
//                    blocks before the move left behind;
//   Process(block, length, values)  one block of the stream in place, with the chain's
//                    settings as they stand at this block, taken whole.
//
// A processor allocates nothing, takes no lock and calls nothing outside the kernels and the
// limiter. One thread at a time touches it: the routine's, or the thread that sets the routine
// up while it is not attached.

#include <cstdint>

#include "effect_settings.h"
#include "kernels.h"
#include "limiter.h"

namespace chime {

// What a chain's processors read at each block, handed over whole by the thread that sets the
// chain up: the chain's format and settings, and the gain factor they give.
struct ChainValues {
    EffectFormat format;  // the preview stream's, or an export's mixer's
    EffectSettings settings;
    float gainFactor = 1;  // GainFactorOf(GainDbOf(settings))
};

// The time a change of gain takes: a straight line from the gain before to the new one, short
// enough to follow a slider at once, long enough that the change is never heard as a click.
constexpr double kGainRampSeconds = 0.005;

// The high-pass or the low-pass: its state runs on from block to block, from zero at Prepare
// and at Reset; a new cut-off reaches it at the next block, its state kept.
class FilterEffect {
  public:
    explicit FilterEffect(EffectKind kind) : kind_(kind) {}
    void Prepare(const EffectFormat& format);
    void Reset() { state_.Reset(); }
    void Process(uint8_t* block, int64_t length, const ChainValues& values);
    const EffectFormat& Prepared() const { return format_; }

  private:
    EffectKind kind_;
    EffectFormat format_;
    FilterState state_;
    FilterCoefficients coefficients_;
    double cutoff_ = -1;  // the cut-off of the coefficients; -1: none worked out yet
};

// The gain with the true-peak limiter after it, in one pass. The first block after Prepare or
// Reset takes its gain at once; a new gain after that is reached over kGainRampSeconds.
class GainEffect {
  public:
    void Prepare(const EffectFormat& format);
    void Reset();
    // Returns how many frames the limiter turned down.
    int64_t Process(uint8_t* block, int64_t length, const ChainValues& values);
    const EffectFormat& Prepared() const { return format_; }

  private:
    EffectFormat format_;
    TruePeakLimiter limiter_;
    GainRamp gain_;
    int64_t rampFrames_ = 1;
    bool fresh_ = true;  // the next block takes its gain at once
    double ceiling_ = kLimiterCeilingDbtp;
};

// The preview's fade: one ramp at a time, set up by Start while no routine of it runs. A move
// leaves the ramp as it stands (Reset does nothing): the selection's syncs set up the fade that
// the stream's new place asks for.
class FadeEffect {
  public:
    void Prepare(const EffectFormat& format) { format_ = format; }
    void Reset() {}
    void Process(uint8_t* block, int64_t length, const ChainValues& values);
    const EffectFormat& Prepared() const { return format_; }

    // The ramp from the next block on, in place of the one that runs. A fade-out that begins
    // while a fade-in still rises meets it: each sample takes the smaller of the two ramps.
    void Start(const FadeRamp& ramp, bool fadeIn);
    FadeRamp Ramp() const { return ramp_; }

  private:
    EffectFormat format_;
    FadeRamp ramp_{0, 0, FadeRamp::Phase::Over, false};
    // Where a fade-out meets a fade-in that still runs: after turn_ more sample values the
    // rising ramp has met the falling one, which takes over from there with these values.
    int64_t turn_ = 0;
    double nextGain_ = 0, nextStep_ = 0;
};

// An export's two fades as one envelope over the mixer's output, counted from where it stood at
// Start. A move leaves the count as it is (Reset does nothing): an export never moves its mixer
// once it has begun.
class EnvelopeEffect {
  public:
    void Prepare(const EffectFormat& format) { format_ = format; }
    void Reset() {}
    void Process(uint8_t* block, int64_t length, const ChainValues& values);
    const EffectFormat& Prepared() const { return format_; }

    void Start(const FadeEnvelope& envelope);

  private:
    EffectFormat format_;
    FadeEnvelope envelope_;
    int64_t at_ = 0;  // the sample value that the next block begins with
};

}  // namespace chime
