#include "effects.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace chime {

namespace {

// Below the other routines' 0, above the encoder's lowest.
constexpr int kGainPriority = -1;

constexpr auto kRelaxed = std::memory_order_relaxed;

// The routines read these on the thread that makes the data: they must never take a lock.
static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);

// Removal waits for the channel's lock, so it is asked for only when there is something to
// remove.
void Remove(HSTREAM channel, HDSP dsp) {
    if (dsp != 0) BASS_ChannelRemoveDSP(channel, dsp);
}

}  // namespace

float GainFactorOf(double gainDb) {
    return static_cast<float>(std::pow(10.0, gainDb * 0.05));
}

double GainDbOf(const EffectSettings& s) {
    if (s.normalizeOn) {
        if (!std::isfinite(s.spanLoudnessLufs)) return 0;
        return std::clamp(s.normalizeTargetLufs - s.spanLoudnessLufs, -kNormalizeRangeDb,
                          kNormalizeRangeDb);
    }
    return s.gainOn ? s.gainDb : 0;
}

double CutoffOfPosition(int position) {
    const int p = std::clamp(position, 0, kCutoffSteps);
    return kLowestCutoffHz *
           std::pow(kHighestCutoffHz / kLowestCutoffHz, static_cast<double>(p) / kCutoffSteps);
}

int CutoffPositionOf(double hz) {
    if (!(hz > kLowestCutoffHz)) return 0;
    const double p = kCutoffSteps * std::log(hz / kLowestCutoffHz) /
                     std::log(kHighestCutoffHz / kLowestCutoffHz);
    return std::clamp(static_cast<int>(std::lround(p)), 0, kCutoffSteps);
}

int TopCutoffPosition(int songRate) {
    if (songRate <= 0) return kCutoffSteps;
    int p = std::min(CutoffPositionOf(kTopCutoffShare * songRate), kCutoffSteps);
    while (p > 0 && CutoffOfPosition(p) > kTopCutoffShare * songRate)
        --p;
    return p;
}

std::string CutoffText(double hz) {
    char text[32];
    if (hz < 999.5) {
        std::snprintf(text, sizeof text, "%.0f Hz", hz);
    } else {
        std::snprintf(text, sizeof text, "%.1f kHz", hz / 1000);
    }
    return text;
}

EffectChain::~EffectChain() {
    // Stale handles fail without effect.
    Remove(fadeChannel_.load(), fadeDsp_.load());
    Remove(gainChannel_, gainDsp_);
    for (Filter& f : filters_)
        Remove(f.channel, f.dsp);
    if (moveSync_ != 0) BASS_ChannelRemoveSync(watched_, moveSync_);
}

void EffectChain::SetFormat(const EffectFormat& format) {
    bits_.store(format.Bits, kRelaxed);
    rate_.store(format.Rate, kRelaxed);
    channels_.store(format.Channels, kRelaxed);
}

EffectFormat EffectChain::Format() const {
    return {bits_.load(kRelaxed), rate_.load(kRelaxed), channels_.load(kRelaxed)};
}

void EffectChain::SetSettings(const EffectSettings& s) {
    gainOn_.store(s.gainOn, kRelaxed);
    gainDb_.store(s.gainDb, kRelaxed);
    gainFactor_.store(GainFactorOf(GainDbOf(s)), kRelaxed);
    highPassOn_.store(s.highPassOn, kRelaxed);
    highCut_.store(s.highCutHz, kRelaxed);
    lowPassOn_.store(s.lowPassOn, kRelaxed);
    lowCut_.store(s.lowCutHz, kRelaxed);
    normalizeOn_.store(s.normalizeOn, kRelaxed);
    normalizeTarget_.store(s.normalizeTargetLufs, kRelaxed);
    spanLoudness_.store(s.spanLoudnessLufs, kRelaxed);
    fadeInOn_.store(s.fadeInOn, kRelaxed);
    fadeInSeconds_.store(s.fadeInSeconds, kRelaxed);
    fadeOutOn_.store(s.fadeOutOn, kRelaxed);
    fadeOutSeconds_.store(s.fadeOutSeconds, kRelaxed);
}

EffectSettings EffectChain::Settings() const {
    EffectSettings s;
    s.gainOn = gainOn_.load(kRelaxed);
    s.gainDb = gainDb_.load(kRelaxed);
    s.highPassOn = highPassOn_.load(kRelaxed);
    s.highCutHz = highCut_.load(kRelaxed);
    s.lowPassOn = lowPassOn_.load(kRelaxed);
    s.lowCutHz = lowCut_.load(kRelaxed);
    s.normalizeOn = normalizeOn_.load(kRelaxed);
    s.normalizeTargetLufs = normalizeTarget_.load(kRelaxed);
    s.spanLoudnessLufs = spanLoudness_.load(kRelaxed);
    s.fadeInOn = fadeInOn_.load(kRelaxed);
    s.fadeInSeconds = fadeInSeconds_.load(kRelaxed);
    s.fadeOutOn = fadeOutOn_.load(kRelaxed);
    s.fadeOutSeconds = fadeOutSeconds_.load(kRelaxed);
    return s;
}

void EffectChain::SetEndPosition(int64_t mixerBytes) {
    endPosition_.store(mixerBytes, kRelaxed);
}

FadeRamp EffectChain::Ramp() const {
    FadeRamp r;
    r.gain = fadeGain_.load(kRelaxed);
    r.step = fadeStep_.load(kRelaxed);
    r.phase = static_cast<FadeRamp::Phase>(fadePhase_.load(kRelaxed));
    r.silenceAfterFadeOut = fadeSilenceAfter_.load(kRelaxed);
    return r;
}

void EffectChain::StoreRamp(const FadeRamp& r) {
    fadeGain_.store(r.gain, kRelaxed);
    fadeStep_.store(r.step, kRelaxed);
    fadePhase_.store(static_cast<int>(r.phase), kRelaxed);
    fadeSilenceAfter_.store(r.silenceAfterFadeOut, kRelaxed);
}

HDSP EffectChain::Routine(EffectKind kind) const {
    switch (kind) {
        case EffectKind::Gain:
            return gainDsp_;
        case EffectKind::HighPass:
            return filters_[0].dsp;
        case EffectKind::LowPass:
            return filters_[1].dsp;
        case EffectKind::Fade:
            return fadeDsp_.load();
    }
    return 0;
}

void ChainMoveSyncProc(HSYNC, DWORD, DWORD, void* user) {
    // Runs under the channel's lock, before the first block from the new place; the routines
    // run under the same lock, which orders the count for them.
    static_cast<EffectChain*>(user)->moves_.fetch_add(1, kRelaxed);
}

void EffectChain::WatchMoves(HSTREAM channel) {
    if (watched_ == channel) return;
    if (moveSync_ != 0) BASS_ChannelRemoveSync(watched_, moveSync_);
    moveSync_ = BASS_ChannelSetSync(channel, BASS_SYNC_MOVE | BASS_SYNC_MIXTIME, 0,
                                    ChainMoveSyncProc, this);
    watched_ = channel;
}

void EffectChain::SetEffect(HSTREAM channel, EffectKind kind, bool on) {
    if (kind == EffectKind::Fade) return;
    const bool isGain = kind == EffectKind::Gain;
    HDSP& dsp = isGain ? gainDsp_ : FilterOf(kind).dsp;
    HSTREAM& attachedTo = isGain ? gainChannel_ : FilterOf(kind).channel;
    if (!on) {
        Remove(attachedTo, dsp);
        dsp = 0;
        return;
    }
    if (channel == 0 || (dsp != 0 && attachedTo == channel)) return;
    Remove(attachedTo, dsp);  // one left on an earlier stream
    DSPPROC* proc = GainDspProc;
    WatchMoves(channel);
    if (isGain) {
        // As a filter's state: the routine's own once attached.
        const EffectFormat format = Format();
        limiter_.Reset(format.Rate, format.Channels);
        limiterMovesSeen_ = moves_.load(kRelaxed);
    } else {
        Filter& f = FilterOf(kind);
        // No routine of this filter runs now: the state is this thread's until the attach
        // below, whose lock hands it to the routine.
        f.state.Reset();
        f.rate = -1;
        f.cutoff = -1;
        f.movesSeen = moves_.load(kRelaxed);
        proc = kind == EffectKind::HighPass ? HighPassDspProc : LowPassDspProc;
    }
    // The gain runs after the filters and the fades: its limiter's delay then moves the finished
    // sound as a whole, and an export that takes its output that much later gets the span exact.
    dsp = BASS_ChannelSetDSP(channel, proc, this, isGain ? kGainPriority : 0);
    attachedTo = channel;
}

int EffectChain::Latency() const {
    return gainDsp_ != 0 ? limiter_.Latency() : 0;
}

void EffectChain::RunFilter(EffectKind kind, void* buffer, DWORD length) {
    Filter& f = FilterOf(kind);
    const EffectFormat format = Format();
    if (format.Rate <= 0) return;
    const uint32_t moves = moves_.load(kRelaxed);
    if (moves != f.movesSeen) {
        f.state.Reset();
        f.movesSeen = moves;
    }
    const double cutoff = (kind == EffectKind::HighPass ? highCut_ : lowCut_).load(kRelaxed);
    const int bits = format.Bits & 0xFF;
    // From the cut-off and the rate of the stream the routine acts on, so that the response is
    // the same on every stream.
    if (cutoff != f.cutoff || format.Rate != f.rate) {
        f.coefficients = FilterCoefficients::For(kind, format.Rate, cutoff);
        f.cutoff = cutoff;
        f.rate = format.Rate;
    }
    KernelArgs args;
    args.coefficients = f.coefficients;
    args.state = &f.state;
    ProcessInChunks(kind, static_cast<uint8_t*>(buffer), length, static_cast<uint8_t>(bits),
                    static_cast<uint8_t>(format.Channels), args);
}

void EffectChain::RunFade(void* buffer, DWORD length) {
    FadeRamp ramp = Ramp();
    if (ramp.phase == FadeRamp::Phase::Over) return;
    const EffectFormat format = Format();
    const uint8_t bits = static_cast<uint8_t>(format.Bits);
    const uint8_t channels = static_cast<uint8_t>(format.Channels);
    KernelArgs args;
    args.ramp = &ramp;
    auto* block = static_cast<uint8_t*>(buffer);
    int64_t bytes = length;
    int64_t turn = fadeTurn_.load(kRelaxed);
    const int sampleBytes = bits / 8;
    if (turn > 0 && sampleBytes > 0) {
        // The fade-in's ramp up to where it meets the fade-out's, which goes on from there.
        const int64_t first = std::min(bytes, turn * sampleBytes);
        ProcessInChunks(EffectKind::Fade, block, first, bits, channels, args);
        turn -= first / sampleBytes;
        block += first;
        bytes -= first;
        if (turn == 0) {
            ramp.gain = fadeNextGain_.load(kRelaxed);
            ramp.step = fadeNextStep_.load(kRelaxed);
            ramp.phase = FadeRamp::Phase::Running;
        }
        fadeTurn_.store(turn, kRelaxed);
    }
    if (bytes > 0) ProcessInChunks(EffectKind::Fade, block, bytes, bits, channels, args);
    StoreRamp(ramp);
}

void EffectChain::SetUpFade(HSTREAM channel, bool fadeIn, bool forExport) {
    if (channel == 0) return;
    if (!(fadeIn ? fadeInOn_ : fadeOutOn_).load(kRelaxed)) return;
    const double seconds = (fadeIn ? fadeInSeconds_ : fadeOutSeconds_).load(kRelaxed);
    const EffectFormat format = Format();
    if (!(seconds > 0) || format.Rate <= 0 || format.Channels <= 0) return;
    FadeRamp ramp;
    ramp.step = (fadeIn ? 1.0 : -1.0) / seconds / format.Rate / format.Channels;
    ramp.gain = (fadeIn ? 0.0 : 1.0) + ramp.step;
    ramp.silenceAfterFadeOut = forExport;
    // A fade-in that still runs when the fade-out begins.
    const FadeRamp rising = Ramp();
    const bool meets =
        !fadeIn && rising.phase == FadeRamp::Phase::Running && rising.step > 0 && rising.gain < 1;

    // One ramp at a time: the fade that runs now goes, so no block is faded twice.
    const HSTREAM previous = fadeChannel_.load();
    Remove(previous, fadeDsp_.exchange(0));
    DSPPROC* proc = forExport ? ExportFadeDspProc : PreviewFadeDspProc;
    if (!forExport) {
        // From the UI thread the routine may run as soon as it is attached.
        StoreMeeting(ramp, rising, meets);
        fadeChannel_.store(channel);
        fadeDsp_.store(BASS_ChannelSetDSP(channel, proc, this, 0));
        return;
    }
    // An export's set-ups run in the thread that pulls the mixer, between its blocks.
    const HDSP dsp = BASS_ChannelSetDSP(channel, proc, this, 0);
    const int64_t end = endPosition_.load(kRelaxed);
    const int sampleBytes = (format.Bits & 0xFF) / 8;
    if (!fadeIn && end >= 0 && dsp != 0 && sampleBytes > 0) {
        // The ramp runs from where the routine starts to the end, whatever the rounding of
        // the positions on the way: its last step is 0 just before the end.
        const int64_t from = BASS_ChannelGetDSPStart(channel, dsp);
        const int64_t samples = (end - from) / sampleBytes;
        if (samples > 0) {
            ramp.step = -1.0 / static_cast<double>(samples);
            ramp.gain = 1.0 + ramp.step;
        } else {
            ramp.gain = 0;  // at or past the end: silent from here
        }
    }
    StoreMeeting(ramp, rising, meets);
    fadeChannel_.store(channel);
    fadeDsp_.store(dsp);
}

void EffectChain::StoreMeeting(const FadeRamp& falling, const FadeRamp& rising, bool meets) {
    fadeTurn_.store(0, kRelaxed);
    // Each sample takes the smaller of the two ramps: the rising one until it reaches the
    // falling one, then the falling one. No step either way.
    const double gap = falling.gain - rising.gain;
    if (!meets || !(gap > 0) || falling.phase != FadeRamp::Phase::Running) {
        StoreRamp(falling);
        return;
    }
    const double turn = std::ceil(gap / (rising.step - falling.step));
    FadeRamp kept = rising;
    kept.silenceAfterFadeOut = falling.silenceAfterFadeOut;
    fadeNextGain_.store(falling.gain + turn * falling.step, kRelaxed);
    fadeNextStep_.store(falling.step, kRelaxed);
    fadeTurn_.store(static_cast<int64_t>(turn), kRelaxed);
    StoreRamp(kept);
}

void AttachPreviewFade(EffectChain& chain, HSTREAM channel, bool fadeIn) {
    chain.SetUpFade(channel, fadeIn, false);
}

void AttachExportFade(EffectChain& chain, HSTREAM mixer, bool fadeIn) {
    chain.SetUpFade(mixer, fadeIn, true);
}

void AttachExportEffects(EffectChain& chain, HSTREAM mixer) {
    if (mixer == 0) return;
    const EffectSettings s = chain.Settings();
    if (s.lowPassOn) chain.SetEffect(mixer, EffectKind::LowPass, true);
    if (s.highPassOn) chain.SetEffect(mixer, EffectKind::HighPass, true);
    if (s.gainOn || s.normalizeOn) chain.SetEffect(mixer, EffectKind::Gain, true);
    if (s.fadeInOn) AttachExportFade(chain, mixer, true);
}

void EffectChain::RunGain(void* buffer, DWORD length) {
    const EffectFormat format = Format();
    const uint32_t moves = moves_.load(kRelaxed);
    if (moves != limiterMovesSeen_ || format.Rate != limiter_.Rate() ||
        format.Channels != limiter_.Channels()) {
        limiter_.Reset(format.Rate, format.Channels);
        limiterMovesSeen_ = moves;
    }
    // The gain and the limiter in one pass: the gained samples reach the limiter before any
    // rounding or clipping to the sample range.
    const int64_t limited =
        limiter_.Process(static_cast<uint8_t*>(buffer), length, format.Bits & 0xFF, GainFactor());
    if (limited > 0) limitedFrames_.fetch_add(limited, kRelaxed);
}

void GainDspProc(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    static_cast<EffectChain*>(user)->RunGain(buffer, length);
}

void HighPassDspProc(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    static_cast<EffectChain*>(user)->RunFilter(EffectKind::HighPass, buffer, length);
}

void LowPassDspProc(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    static_cast<EffectChain*>(user)->RunFilter(EffectKind::LowPass, buffer, length);
}

// The two fade routines differ only in what follows a fade-out, which the ramp carries.
void PreviewFadeDspProc(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    static_cast<EffectChain*>(user)->RunFade(buffer, length);
}

void ExportFadeDspProc(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    static_cast<EffectChain*>(user)->RunFade(buffer, length);
}

}  // namespace chime
