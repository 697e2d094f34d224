#include "processors.h"

#include <algorithm>
#include <cmath>

namespace chime {

void FilterEffect::Prepare(const EffectFormat& format) {
    format_ = format;
    state_.Reset();
    cutoff_ = -1;  // the coefficients follow the rate
}

void FilterEffect::Process(uint8_t* block, int64_t length, const ChainValues& values) {
    if (format_.Rate <= 0) return;
    const double cutoff =
        kind_ == EffectKind::HighPass ? values.settings.highCutHz : values.settings.lowCutHz;
    // From the cut-off and the rate of the stream acted on, so that the response is the same on
    // every stream.
    if (cutoff != cutoff_) {
        coefficients_ = FilterCoefficients::For(kind_, format_.Rate, cutoff);
        cutoff_ = cutoff;
    }
    KernelArgs args;
    args.coefficients = coefficients_;
    args.state = &state_;
    ProcessInChunks(kind_, block, length, static_cast<uint8_t>(format_.Bits & 0xFF),
                    static_cast<uint8_t>(format_.Channels), args);
}

void GainEffect::Prepare(const EffectFormat& format) {
    format_ = format;
    rampFrames_ = std::max<int64_t>(1, std::lround(kGainRampSeconds * format.Rate));
    Reset();
}

void GainEffect::Reset() {
    limiter_.Reset(format_.Rate, format_.Channels);
    // After a move the sound jumps anyway: the gain goes with it at once.
    fresh_ = true;
}

int64_t GainEffect::Process(uint8_t* block, int64_t length, const ChainValues& values) {
    if (values.settings.ceilingDbtp != ceiling_) {
        limiter_.SetCeiling(values.settings.ceilingDbtp);
        ceiling_ = values.settings.ceilingDbtp;
    }
    if (fresh_) {
        gain_.Jump(values.gainFactor);
        fresh_ = false;
    } else if (values.gainFactor != gain_.Target()) {
        gain_.MoveTo(values.gainFactor, rampFrames_);
    }
    // The gain and the limiter in one pass: the gained samples reach the limiter before any
    // rounding or clipping to the sample range.
    return limiter_.Process(block, length, format_.Bits & 0xFF, gain_);
}

void FadeEffect::Start(const FadeRamp& falling, bool fadeIn) {
    const FadeRamp rising = ramp_;
    turn_ = 0;
    // Each sample takes the smaller of the two ramps: the rising one until it reaches the
    // falling one, then the falling one. No step either way.
    const bool meets =
        !fadeIn && rising.phase == FadeRamp::Phase::Running && rising.step > 0 && rising.gain < 1;
    const double gap = falling.gain - rising.gain;
    if (!meets || !(gap > 0) || falling.phase != FadeRamp::Phase::Running) {
        ramp_ = falling;
        return;
    }
    const double turn = std::ceil(gap / (rising.step - falling.step));
    ramp_ = rising;
    ramp_.silenceAfterFadeOut = falling.silenceAfterFadeOut;
    nextGain_ = falling.gain + turn * falling.step;
    nextStep_ = falling.step;
    turn_ = static_cast<int64_t>(turn);
}

void FadeEffect::Process(uint8_t* block, int64_t length, const ChainValues&) {
    if (ramp_.phase == FadeRamp::Phase::Over) return;
    const uint8_t bits = static_cast<uint8_t>(format_.Bits);
    const uint8_t channels = static_cast<uint8_t>(format_.Channels);
    KernelArgs args;
    args.ramp = &ramp_;
    const int sampleBytes = bits / 8;
    if (turn_ > 0 && sampleBytes > 0) {
        // The fade-in's ramp up to where it meets the fade-out's, which goes on from there.
        const int64_t first = std::min(length, turn_ * sampleBytes);
        ProcessInChunks(EffectKind::Fade, block, first, bits, channels, args);
        turn_ -= first / sampleBytes;
        block += first;
        length -= first;
        if (turn_ == 0) {
            ramp_.gain = nextGain_;
            ramp_.step = nextStep_;
            ramp_.phase = FadeRamp::Phase::Running;
        }
    }
    if (length > 0) ProcessInChunks(EffectKind::Fade, block, length, bits, channels, args);
}

void EnvelopeEffect::Start(const FadeEnvelope& envelope) {
    envelope_ = envelope;
    at_ = 0;
}

void EnvelopeEffect::Process(uint8_t* block, int64_t length, const ChainValues&) {
    const int sampleBytes = (format_.Bits & 0xFF) / 8;
    if (sampleBytes <= 0) return;
    ApplyEnvelopeBlock(block, length, sampleBytes * 8, envelope_, at_);
    at_ += length / sampleBytes;
}

}  // namespace chime
