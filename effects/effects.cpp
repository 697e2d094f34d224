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

bool SameMeasure(const EffectSettings& a, const EffectSettings& b) {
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

bool ExportNeedsLimiter(const EffectSettings& s, int songChannels) {
    return s.gainOn || s.normalizeOn || songChannels > 2;
}

EffectChain::~EffectChain() {
    // Stale handles fail without effect.
    Remove(fadeChannel_.load(), fadeDsp_.load());
    Remove(gainChannel_, gainDsp_);
    for (Filter& f : filters_)
        Remove(f.channel, f.dsp);
    for (const Watch& w : watched_)
        if (w.sync != 0) BASS_ChannelRemoveSync(w.channel, w.sync);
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
    ceilingDbtp_.store(s.ceilingDbtp, kRelaxed);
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
    s.ceilingDbtp = ceilingDbtp_.load(kRelaxed);
    return s;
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
    for (const Watch& w : watched_)
        if (w.channel == channel) return;
    // Two streams at most carry the chain's routines (an export's song and mixer): the slot of
    // a stream that has gone, else the second, takes the new stream.
    BASS_CHANNELINFO info{};
    Watch& slot = BASS_ChannelGetInfo(watched_[0].channel, &info) ? watched_[1] : watched_[0];
    if (slot.sync != 0) BASS_ChannelRemoveSync(slot.channel, slot.sync);
    slot.sync = BASS_ChannelSetSync(channel, BASS_SYNC_MOVE | BASS_SYNC_MIXTIME, 0,
                                    ChainMoveSyncProc, this);
    slot.channel = channel;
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
        BASS_CHANNELINFO info{};
        f.format = {};
        if (BASS_ChannelGetInfo(channel, &info)) {
            f.format = {(info.flags & BASS_SAMPLE_FLOAT) ? 32 : 16, static_cast<int>(info.freq),
                        static_cast<int>(info.chans)};
        }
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
    // The format of the stream it acts on: an export filters the song before the mixer.
    const EffectFormat format = f.format.Rate > 0 ? f.format : Format();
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

void EffectChain::RunExportFade(void* buffer, DWORD length) {
    const int sampleBytes = (Format().Bits & 0xFF) / 8;
    if (sampleBytes <= 0) return;
    ApplyEnvelopeBlock(static_cast<uint8_t*>(buffer), length, sampleBytes * 8, exportFade_,
                       exportFadeAt_);
    exportFadeAt_ += length / sampleBytes;
}

void EffectChain::SetUpFade(HSTREAM channel, bool fadeIn) {
    if (channel == 0) return;
    if (!(fadeIn ? fadeInOn_ : fadeOutOn_).load(kRelaxed)) return;
    const double seconds = (fadeIn ? fadeInSeconds_ : fadeOutSeconds_).load(kRelaxed);
    const EffectFormat format = Format();
    if (!(seconds > 0) || format.Rate <= 0 || format.Channels <= 0) return;
    FadeRamp ramp;
    ramp.step = (fadeIn ? 1.0 : -1.0) / seconds / format.Rate / format.Channels;
    ramp.gain = (fadeIn ? 0.0 : 1.0) + ramp.step;
    // A fade-in that still runs when the fade-out begins.
    const FadeRamp rising = Ramp();
    const bool meets =
        !fadeIn && rising.phase == FadeRamp::Phase::Running && rising.step > 0 && rising.gain < 1;

    // One ramp at a time: the fade that runs now goes, so no block is faded twice. The stream's
    // own syncs set a fade up between its blocks, so the ramps meet exactly there.
    const HSTREAM previous = fadeChannel_.load();
    Remove(previous, fadeDsp_.exchange(0));
    // From the UI thread the routine may run as soon as it is attached.
    StoreMeeting(ramp, rising, meets);
    fadeChannel_.store(channel);
    fadeDsp_.store(BASS_ChannelSetDSP(channel, PreviewFadeDspProc, this, 0));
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
    chain.SetUpFade(channel, fadeIn);
}

void AttachExportFade(EffectChain& chain, HSTREAM mixer, const FadeEnvelope& envelope) {
    if (mixer == 0) return;
    Remove(chain.fadeChannel_.load(), chain.fadeDsp_.exchange(0));
    // Set before the routine exists; the attach's lock hands them to it.
    chain.exportFade_ = envelope;
    chain.exportFadeAt_ = 0;
    chain.fadeChannel_.store(mixer);
    chain.fadeDsp_.store(BASS_ChannelSetDSP(mixer, ExportFadeDspProc, &chain, 0));
}

int64_t AttachExportEffects(EffectChain& chain, HSTREAM mixer, HSTREAM song, int64_t endBytes,
                            bool withGain) {
    BASS_CHANNELINFO mix{}, in{};
    if (!BASS_ChannelGetInfo(mixer, &mix) || !BASS_ChannelGetInfo(song, &in)) return -1;
    const EffectFormat format{(mix.flags & BASS_SAMPLE_FLOAT) ? 32 : 16, static_cast<int>(mix.freq),
                              static_cast<int>(mix.chans)};
    chain.SetFormat(format);
    const EffectSettings s = chain.Settings();
    // The span in the mixer's output: where the song's end point comes out of it, counted from
    // the span's start (the song's position now) coming out where the mixer stands.
    const int64_t origin = BASS_ChannelGetPosition(mixer, BASS_POS_BYTE);
    const int64_t end = BASS_Mixer_ChannelGetMixerPosition(song, endBytes);
    if (origin < 0 || end < origin) return -1;
    if (s.lowPassOn) chain.SetEffect(song, EffectKind::LowPass, true);
    if (s.highPassOn) chain.SetEffect(song, EffectKind::HighPass, true);
    const int sampleBytes = format.Bits / 8;
    FadeEnvelope fades;
    if (s.fadeInOn && s.fadeInSeconds > 0) {
        fades.inStep = 1.0 / s.fadeInSeconds / format.Rate / format.Channels;
    }
    const int64_t start = BASS_ChannelGetPosition(song, BASS_POS_BYTE);
    const int64_t point = endBytes - BASS_ChannelSeconds2Bytes(song, s.fadeOutSeconds);
    if (s.fadeOutOn && s.fadeOutSeconds > 0 && start >= 0 && point >= start) {
        // From where the song's fade-out point comes out of the mixer, down to silence on the
        // span's last sample value, whatever the rounding of the positions on the way.
        const int64_t from = BASS_Mixer_ChannelGetMixerPosition(song, point);
        if (from >= origin) {
            fades.outFrom = (from - origin) / sampleBytes;
            fades.outLength = (end - from) / sampleBytes;
        }
    }
    if (fades.inStep > 0 || fades.outFrom >= 0) AttachExportFade(chain, mixer, fades);
    // After the fades: the limiter's delay then moves the finished sound as a whole.
    if (withGain && ExportNeedsLimiter(s, static_cast<int>(in.chans))) {
        chain.SetEffect(mixer, EffectKind::Gain, true);
    }
    return end - origin;
}

void EffectChain::RunGain(void* buffer, DWORD length) {
    const EffectFormat format = Format();
    const uint32_t moves = moves_.load(kRelaxed);
    if (moves != limiterMovesSeen_ || format.Rate != limiter_.Rate() ||
        format.Channels != limiter_.Channels()) {
        limiter_.Reset(format.Rate, format.Channels);
        limiterMovesSeen_ = moves;
    }
    const double ceiling = ceilingDbtp_.load(kRelaxed);
    if (ceiling != ceilingSeen_) {
        limiter_.SetCeiling(ceiling);
        ceilingSeen_ = ceiling;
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

void PreviewFadeDspProc(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    static_cast<EffectChain*>(user)->RunFade(buffer, length);
}

void ExportFadeDspProc(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    static_cast<EffectChain*>(user)->RunExportFade(buffer, length);
}

}  // namespace chime
