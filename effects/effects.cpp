#include "effects.h"

namespace chime {

namespace {

// Below the other routines' 0, above the encoder's lowest.
constexpr int kGainPriority = -1;

// For counts that order nothing else: each is read for itself.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Removal waits for the channel's lock, so it is asked for only when there is something to
// remove.
void Remove(HSTREAM channel, HDSP dsp) {
    if (dsp != 0) BASS_ChannelRemoveDSP(channel, dsp);
}

void ChainMoveSyncProc(HSYNC, DWORD, DWORD, void* user) {
    static_cast<EffectChain*>(user)->Moved();
}

}  // namespace

EffectChain::~EffectChain() {
    // Stale handles fail without effect.
    const Attachment fade = fadeAt_.load();
    Remove(fade.channel, fade.dsp);
    for (const Attachment* at : {&gainAt_, &highPassAt_, &lowPassAt_})
        Remove(at->channel, at->dsp);
    for (const Watch& w : watched_)
        if (w.sync != 0) BASS_ChannelRemoveSync(w.channel, w.sync);
}

void EffectChain::SetFormat(const EffectFormat& format) {
    // The last value this thread published, with the format changed.
    ChainValues values = values_.Read();
    values.format = format;
    values_.Publish(values);
}

void EffectChain::SetSettings(const EffectSettings& settings) {
    ChainValues values = values_.Read();
    values.settings = settings;
    values.gainFactor = GainFactorOf(GainDbOf(settings));
    values_.Publish(values);
}

HDSP EffectChain::Routine(EffectKind kind) const {
    switch (kind) {
        case EffectKind::Gain:
            return gainAt_.dsp;
        case EffectKind::HighPass:
            return highPassAt_.dsp;
        case EffectKind::LowPass:
            return lowPassAt_.dsp;
        case EffectKind::Fade:
            return fadeAt_.load().dsp;
    }
    return 0;
}

EffectChain::Attachment& EffectChain::AttachmentOf(EffectKind kind) {
    return kind == EffectKind::Gain       ? gainAt_
           : kind == EffectKind::HighPass ? highPassAt_
                                          : lowPassAt_;
}

int EffectChain::Latency() const {
    return gainAt_.dsp != 0 ? TruePeakLimiter::LatencyAt(Format().Rate) : 0;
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

template <typename Effect>
void EffectChain::PrepareForAttach(Stage<Effect>& stage, const EffectFormat& streamFormat) {
    stage.streamFormat = streamFormat;
    stage.effect.Prepare(streamFormat.Rate > 0 ? streamFormat : Format());
    // Relaxed: a move before the attach is the attach's own start from zero.
    stage.movesSeen = moves_.load(kRelaxed);
}

template <typename Effect>
ChainValues EffectChain::Ready(Stage<Effect>& stage) {
    const ChainValues values = values_.Read();
    const EffectFormat& format = stage.streamFormat.Rate > 0 ? stage.streamFormat : values.format;
    // Relaxed: the move syncs count under the channel's lock, which this routine holds too.
    const uint32_t moves = moves_.load(kRelaxed);
    if (!(stage.effect.Prepared() == format)) {
        stage.effect.Prepare(format);
    } else if (moves != stage.movesSeen) {
        stage.effect.Reset();
    }
    stage.movesSeen = moves;
    return values;
}

void EffectChain::SetEffect(HSTREAM channel, EffectKind kind, bool on) {
    if (kind == EffectKind::Fade) return;
    Attachment& at = AttachmentOf(kind);
    if (!on) {
        Remove(at.channel, at.dsp);
        at.dsp = 0;
        return;
    }
    if (channel == 0 || (at.dsp != 0 && at.channel == channel)) return;
    Remove(at.channel, at.dsp);  // one left on an earlier stream
    WatchMoves(channel);
    // No routine of this kind runs now: its processor is this thread's until the attach below,
    // whose lock hands it to the routine.
    DSPPROC* proc = GainDspProc;
    int priority = 0;
    if (kind == EffectKind::Gain) {
        PrepareForAttach(gain_, {});
        // The gain runs after the filters and the fades: its limiter's delay then moves the
        // finished sound as a whole, and an export that takes its output that much later gets
        // the span exact.
        priority = kGainPriority;
    } else {
        BASS_CHANNELINFO info{};
        EffectFormat format;
        if (BASS_ChannelGetInfo(channel, &info)) {
            format = {(info.flags & BASS_SAMPLE_FLOAT) ? 32 : 16, static_cast<int>(info.freq),
                      static_cast<int>(info.chans)};
        }
        PrepareForAttach(FilterOf(kind), format);
        proc = kind == EffectKind::HighPass ? HighPassDspProc : LowPassDspProc;
    }
    at.dsp = BASS_ChannelSetDSP(channel, proc, this, priority);
    at.channel = channel;
}

template <typename SetUp>
void EffectChain::ReplaceFade(HSTREAM channel, DSPPROC* proc, SetUp&& setUp) {
    // One ramp at a time: the fade that runs now goes, so no block is faded twice. Its removal
    // waits for a block it is making; the processors are then this thread's until the attach
    // below, whose lock hands them to the new routine. The stream's own syncs set a fade up
    // between its blocks, so the ramps meet exactly there.
    const Attachment was = fadeAt_.exchange({});
    Remove(was.channel, was.dsp);
    setUp();
    fadeAt_.store({channel, BASS_ChannelSetDSP(channel, proc, this, 0)});
}

void EffectChain::SetUpPreviewFade(HSTREAM channel, bool fadeIn) {
    if (channel == 0) return;
    const ChainValues values = values_.Read();
    const EffectSettings& s = values.settings;
    if (!(fadeIn ? s.fadeInOn : s.fadeOutOn)) return;
    const double seconds = fadeIn ? s.fadeInSeconds : s.fadeOutSeconds;
    const EffectFormat& format = values.format;
    if (!(seconds > 0) || format.Rate <= 0 || format.Channels <= 0) return;
    FadeRamp ramp;
    ramp.step = (fadeIn ? 1.0 : -1.0) / seconds / format.Rate / format.Channels;
    ramp.gain = (fadeIn ? 0.0 : 1.0) + ramp.step;
    ReplaceFade(channel, PreviewFadeDspProc, [&] { fade_.effect.Start(ramp, fadeIn); });
}

void EffectChain::SetUpExportFade(HSTREAM mixer, const FadeEnvelope& envelope) {
    if (mixer == 0) return;
    ReplaceFade(mixer, ExportFadeDspProc, [&] { envelope_.effect.Start(envelope); });
}

void EffectChain::ProcessFilter(EffectKind kind, uint8_t* block, int64_t length) {
    Stage<FilterEffect>& stage = FilterOf(kind);
    const ChainValues values = Ready(stage);
    stage.effect.Process(block, length, values);
}

void EffectChain::ProcessGain(uint8_t* block, int64_t length) {
    const ChainValues values = Ready(gain_);
    const int64_t limited = gain_.effect.Process(block, length, values);
    // Relaxed: a count for the window to show, which orders nothing.
    if (limited > 0) limitedFrames_.fetch_add(limited, kRelaxed);
}

void EffectChain::ProcessPreviewFade(uint8_t* block, int64_t length) {
    const ChainValues values = Ready(fade_);
    fade_.effect.Process(block, length, values);
}

void EffectChain::ProcessExportFade(uint8_t* block, int64_t length) {
    const ChainValues values = Ready(envelope_);
    envelope_.effect.Process(block, length, values);
}

void AttachPreviewFade(EffectChain& chain, HSTREAM channel, bool fadeIn) {
    chain.SetUpPreviewFade(channel, fadeIn);
}

void AttachExportFade(EffectChain& chain, HSTREAM mixer, const FadeEnvelope& envelope) {
    chain.SetUpExportFade(mixer, envelope);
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
    if (fades.inStep > 0 || fades.outFrom >= 0) chain.SetUpExportFade(mixer, fades);
    // After the fades: the limiter's delay then moves the finished sound as a whole.
    if (withGain && ExportNeedsLimiter(s, static_cast<int>(in.chans))) {
        chain.SetEffect(mixer, EffectKind::Gain, true);
    }
    return end - origin;
}

void GainDspProc(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    static_cast<EffectChain*>(user)->ProcessGain(static_cast<uint8_t*>(buffer), length);
}

void HighPassDspProc(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    static_cast<EffectChain*>(user)->ProcessFilter(EffectKind::HighPass,
                                                   static_cast<uint8_t*>(buffer), length);
}

void LowPassDspProc(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    static_cast<EffectChain*>(user)->ProcessFilter(EffectKind::LowPass,
                                                   static_cast<uint8_t*>(buffer), length);
}

void PreviewFadeDspProc(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    static_cast<EffectChain*>(user)->ProcessPreviewFade(static_cast<uint8_t*>(buffer), length);
}

void ExportFadeDspProc(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    static_cast<EffectChain*>(user)->ProcessExportFade(static_cast<uint8_t*>(buffer), length);
}

}  // namespace chime
