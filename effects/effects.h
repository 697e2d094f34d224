#pragma once
// Effect chains: the gain, high-pass, low-pass and fade routines of one stream (the preview's,
// or one export's mixer), with that stream's format, its settings and its processors. The
// routines run as the engine's DSP routines with the chain as their user value, each handing its
// block to the chain's routine side; they allocate nothing, take no lock and call nothing
// outside the effects.
//
// Threads: the window (UI thread) or an export's own thread sets a chain up; the routines run in
// the thread that makes the stream's data (the playback thread, or the one pulling a mixer). The
// format and the settings cross between them as one value in a latest-value slot: the set-up
// side publishes them whole, and each routine takes the latest whole at each block.

#include <atomic>
#include <cstdint>

#include "effect_settings.h"
#include "engine.h"
#include "kernels.h"
#include "latest_value.h"
#include "limiter.h"
#include "processors.h"

namespace chime {

class EffectChain {  // one per stream: the preview's, and one per export job
  public:
    EffectChain() = default;
    // Removes what the chain still has on a stream that still exists.
    ~EffectChain();
    EffectChain(const EffectChain&) = delete;
    EffectChain& operator=(const EffectChain&) = delete;

    // The set-up side. One thread sets the chain up: the UI thread for the preview, an export's
    // own thread for its chain. The format and the settings reach the routines whole, at their
    // next block.
    void SetFormat(const EffectFormat& format);
    void SetSettings(const EffectSettings& settings);
    // Attaches the gain or a filter routine to channel when on, removes it when off. A routine
    // that already runs on channel stays as it is: a new setting reaches it through SetSettings,
    // and a filter keeps its state (re-attaching would restart it from zero, a click). A routine
    // is prepared when attached (from zero) and reset each time the channel is moved; a filter
    // works at the rate and on the samples of the channel it is attached to (the chain's format
    // when called directly).
    void SetEffect(HSTREAM channel, EffectKind kind, bool on);
    // Any thread (the selection's syncs call it on the playback thread). Sets up a fade-in or a
    // fade-out on channel with the chain's fade settings and format, replacing a fade of the
    // chain that still runs. Set-ups of one chain never overlap in time: the window's come from
    // the UI thread while the stream is not playing, or from the stream's own syncs.
    void SetUpPreviewFade(HSTREAM channel, bool fadeIn);
    // The thread that pulls the mixer, before its first pull: both of an export's fades as one
    // envelope over the mixer's output from where it stands (see FadeEnvelope).
    void SetUpExportFade(HSTREAM mixer, const FadeEnvelope& envelope);

    // The thread that sets the chain up. Frames by which the chain's output lags its input: the
    // limiter's look-ahead while the gain routine is attached, else 0. A stream's sound at frame
    // n comes out at frame n + Latency().
    int Latency() const;

    // Any thread: the format and the settings as last set, and the gain factor they give.
    EffectFormat Format() const { return values_.Read().format; }
    EffectSettings Settings() const { return values_.Read().settings; }
    float GainFactor() const { return values_.Read().gainFactor; }
    // How many sample frames the limiter has turned down since the chain began; any thread.
    // Relaxed: a count read for itself.
    int64_t LimitedFrames() const { return limitedFrames_.load(std::memory_order_relaxed); }
    // The preview's fade ramp as it stands; the thread that sets the chain up, while none of the
    // chain's routines makes a block.
    FadeRamp Ramp() const { return fade_.effect.Ramp(); }
    // The routine of kind that the chain has attached (for Fade, the fade routine attached
    // last), 0 when none. Kept until removed, also once its stream has gone. The thread that
    // sets the chain up; any thread for Fade.
    HDSP Routine(EffectKind kind) const;

    // The routines' side, each on the thread that makes the data of its stream: one block of
    // that stream, in place, through the routine's processor with the latest format and
    // settings. A processor is prepared again when its format changes, and reset when a watched
    // stream has moved since its last block.
    void ProcessFilter(EffectKind kind, uint8_t* block, int64_t length);
    void ProcessGain(uint8_t* block, int64_t length);
    void ProcessPreviewFade(uint8_t* block, int64_t length);
    void ProcessExportFade(uint8_t* block, int64_t length);
    // The move sync of a stream the chain acts on (a seek, the loop's jump, Stop), before the
    // first block from the new place: the processors are reset at their next block. It runs
    // under the channel's lock, as the routines do, which orders the count for them.
    void Moved() { moves_.fetch_add(1, std::memory_order_relaxed); }

  private:
    // A processor and what its routine keeps beside it: the routine's own once attached, the
    // attaching thread's before.
    template <typename Effect>
    struct Stage {
        Effect effect;
        EffectFormat streamFormat;  // of the channel attached to; none: the chain's format
        uint32_t movesSeen = 0;
    };
    // Where a routine is attached.
    struct Attachment {
        HSTREAM channel = 0;
        HDSP dsp = 0;
    };
    static_assert(std::atomic<Attachment>::is_always_lock_free);

    // The routine's side, before each block: the latest values, the processor made ready.
    template <typename Effect>
    ChainValues Ready(Stage<Effect>& stage);
    // The attaching thread, before the attach: the processor from zero.
    template <typename Effect>
    void PrepareForAttach(Stage<Effect>& stage, const EffectFormat& streamFormat);
    Stage<FilterEffect>& FilterOf(EffectKind kind) {
        return kind == EffectKind::HighPass ? highPass_ : lowPass_;
    }
    Attachment& AttachmentOf(EffectKind kind);
    // Replaces the fade routine attached last by proc on channel; the processor's set-up runs
    // between the two, while no fade routine of the chain runs.
    template <typename SetUp>
    void ReplaceFade(HSTREAM channel, DSPPROC* proc, SetUp&& setUp);
    void WatchMoves(HSTREAM channel);

    // Format and settings: published whole by the set-up side, read whole by everyone.
    LatestValue<ChainValues> values_;

    Stage<FilterEffect> highPass_{FilterEffect(EffectKind::HighPass), {}, 0};
    Stage<FilterEffect> lowPass_{FilterEffect(EffectKind::LowPass), {}, 0};
    Stage<GainEffect> gain_;
    Stage<FadeEffect> fade_;          // the preview's ramp
    Stage<EnvelopeEffect> envelope_;  // an export's fades
    // The attaching thread's.
    Attachment highPassAt_, lowPassAt_, gainAt_;
    // The fade routine attached last, the preview's or the export's, one at a time: set up from
    // the UI thread or from the stream's syncs, read by any thread.
    std::atomic<Attachment> fadeAt_{};

    std::atomic<int64_t> limitedFrames_{0};

    // Moves of the watched streams (an export's song and its mixer, or the preview's stream),
    // counted by their move syncs.
    std::atomic<uint32_t> moves_{0};
    struct Watch {
        HSTREAM channel = 0;
        HSYNC sync = 0;
    };
    Watch watched_[2];  // the attaching thread's
};

// Any thread; chain.SetUpPreviewFade.
void AttachPreviewFade(EffectChain& chain, HSTREAM channel, bool fadeIn);
// The thread that pulls the mixer, before its first pull; chain.SetUpExportFade.
void AttachExportFade(EffectChain& chain, HSTREAM mixer, const FadeEnvelope& envelope);
// The thread that pulls the mixer, before its first pull. The export's effects, on a decoding
// mixer with the song added to it and moved to the span's start; endBytes is where the span ends,
// in the song's own bytes. The chain takes the mixer's format; as its settings ask, the low-pass
// and the high-pass go on the song, at the song's own rate as in the preview, before the mixer
// converts it; the fades on the mixer (the fade-in from the span's start, the fade-out reaching
// silence exactly at the span's end and silence after it; a fade-out longer than the span is
// none); and, when withGain and ExportNeedsLimiter, the gain with its limiter after them all.
// Returns the bytes of mixer output that the span makes, -1 when the mixer cannot tell.
int64_t AttachExportEffects(EffectChain& chain, HSTREAM mixer, HSTREAM song, int64_t endBytes,
                            bool withGain = true);

// The DSP routines; their user value is the chain, whose routine side they call.
void GainDspProc(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);
void HighPassDspProc(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);
void LowPassDspProc(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);
void PreviewFadeDspProc(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);
void ExportFadeDspProc(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);

}  // namespace chime
