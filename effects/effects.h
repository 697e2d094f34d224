#pragma once
// Effect chains: the gain, high-pass, low-pass and fade routines of one stream (the preview's,
// or one export's mixer), with that stream's format, its settings and its running state. The
// routines run as the engine's DSP routines with the chain as their user value; they allocate
// nothing, take no lock and call nothing outside the kernels.
//
// Threads: the window (UI thread) or the export's own thread sets a chain up; the routines run
// in the thread that makes the stream's data (the playback thread, or the one pulling a mixer).
// Values the routines read are atomics, each written whole; the latest one wins.

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "engine.h"
#include "kernels.h"
#include "limiter.h"

namespace chime {

// An export's output, and so its mixer: 44.1 kHz stereo.
constexpr int kExportRate = 44100;
constexpr int kExportChannels = 2;

struct EffectFormat {
    int Bits = 0;
    int Rate = 0;
    int Channels = 0;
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
};

// Whether a span measured with the effects a (MeasureSpan) is measured as the effects b would
// have it: the filters and the fades alike, whatever the gain.
bool SameMeasure(const EffectSettings& a, const EffectSettings& b);

// 10 to the power (gainDb * 0.05), worked out in double precision and held as a float.
float GainFactorOf(double gainDb);
// The gain in decibels that the settings ask for: normalize's, or the gain's own; 0 when the
// gain is off, and 0 for normalize until the span's loudness is known. Normalize's gain is kept
// within kNormalizeRangeDb.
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

class EffectChain {  // one per stream: the preview's, and one per export job
  public:
    EffectChain() = default;
    // Removes what the chain still has on a stream that still exists.
    ~EffectChain();
    EffectChain(const EffectChain&) = delete;
    EffectChain& operator=(const EffectChain&) = delete;

    // The thread that sets the chain up: the UI thread for the preview, an export's own thread
    // for its chain.
    void SetFormat(const EffectFormat& format);        // UI thread
    void SetSettings(const EffectSettings& settings);  // UI thread; latest value wins
    // The thread that sets the chain up (the UI thread for the preview). Attaches the gain or a
    // filter routine to channel when on, removes it when off. A routine that already runs on
    // channel stays as it is: a new setting reaches it through SetSettings, and a filter keeps
    // its state (re-attaching would restart it from zero, a click). A filter starts from zero
    // when attached and again each time the channel is moved; it works at the rate and on the
    // samples of the channel it is attached to (the chain's format when called directly).
    void SetEffect(HSTREAM channel, EffectKind kind, bool on);

    // The thread that sets the chain up. Frames by which the chain's output lags its input: the
    // limiter's look-ahead while the gain routine is attached, else 0. A stream's sound at frame
    // n comes out at frame n + Latency().
    int Latency() const;

    // Any thread.
    EffectFormat Format() const;
    EffectSettings Settings() const;
    float GainFactor() const { return gainFactor_.load(std::memory_order_relaxed); }
    // How many sample frames the limiter has turned down since the chain began; any thread.
    int64_t LimitedFrames() const { return limitedFrames_.load(std::memory_order_relaxed); }
    // The fade ramp as it stands.
    FadeRamp Ramp() const;
    // The routine of kind that the chain has attached (for Fade, the fade routine attached
    // last), 0 when none. Kept until removed, also once its stream has gone. The thread that
    // sets the chain up; any thread for Fade.
    HDSP Routine(EffectKind kind) const;

  private:
    struct Filter {
        // The routine's own: only the running routine touches these, and the attaching thread
        // before it attaches one.
        FilterState state;
        FilterCoefficients coefficients;
        EffectFormat format;  // of the channel it is attached to
        int rate = -1;
        double cutoff = -1;
        uint32_t movesSeen = 0;
        // The attaching thread's.
        HDSP dsp = 0;
        HSTREAM channel = 0;
    };
    Filter& FilterOf(EffectKind kind) { return filters_[kind == EffectKind::HighPass ? 0 : 1]; }
    void WatchMoves(HSTREAM channel);
    void StoreRamp(const FadeRamp& ramp);
    void StoreMeeting(const FadeRamp& falling, const FadeRamp& rising, bool meets);
    void SetUpFade(HSTREAM channel, bool fadeIn);
    void RunFilter(EffectKind kind, void* buffer, DWORD length);
    void RunGain(void* buffer, DWORD length);
    void RunFade(void* buffer, DWORD length);
    void RunExportFade(void* buffer, DWORD length);

    friend void AttachPreviewFade(EffectChain&, HSTREAM, bool);
    friend void AttachExportFade(EffectChain&, HSTREAM, const FadeEnvelope&);
    friend void GainDspProc(HDSP, DWORD, void*, DWORD, void*);
    friend void HighPassDspProc(HDSP, DWORD, void*, DWORD, void*);
    friend void LowPassDspProc(HDSP, DWORD, void*, DWORD, void*);
    friend void PreviewFadeDspProc(HDSP, DWORD, void*, DWORD, void*);
    friend void ExportFadeDspProc(HDSP, DWORD, void*, DWORD, void*);
    friend void ChainMoveSyncProc(HSYNC, DWORD, DWORD, void*);

    // Format and settings: written by the UI thread, read by the routines and the fade set-ups.
    // Each is a value of its own, so relaxed order is enough.
    std::atomic<int> bits_{0}, rate_{0}, channels_{0};
    std::atomic<bool> gainOn_{false}, highPassOn_{false}, lowPassOn_{false};
    std::atomic<double> gainDb_{0};
    std::atomic<float> gainFactor_{1};
    std::atomic<double> highCut_{100}, lowCut_{8000};
    std::atomic<bool> normalizeOn_{false};
    std::atomic<double> normalizeTarget_{-16}, spanLoudness_{0};
    std::atomic<bool> fadeInOn_{true}, fadeOutOn_{false};
    std::atomic<double> fadeInSeconds_{5}, fadeOutSeconds_{5};
    std::atomic<double> ceilingDbtp_{kLimiterCeilingDbtp};

    // The fade ramp: set up between blocks, advanced by the fade routine.
    std::atomic<double> fadeGain_{0}, fadeStep_{0};
    std::atomic<int> fadePhase_{static_cast<int>(FadeRamp::Phase::Over)};
    std::atomic<bool> fadeSilenceAfter_{false};
    // Where a fade-out meets a fade-in that still runs: after fadeTurn_ more sample values the
    // rising ramp has met the falling one, which takes over from there with these values.
    std::atomic<int64_t> fadeTurn_{0};
    std::atomic<double> fadeNextGain_{0}, fadeNextStep_{0};
    std::atomic<HDSP> fadeDsp_{0};
    std::atomic<HSTREAM> fadeChannel_{0};

    // An export's fades: the envelope and the sample value it has come to, the routine's own
    // once attached (the export attaches it before its first pull, on the pulling thread).
    FadeEnvelope exportFade_;
    int64_t exportFadeAt_ = 0;

    // Moves of the watched streams (an export's song and its mixer, or the preview's stream),
    // counted by their move syncs; a filter that finds the count changed starts again from zero.
    std::atomic<uint32_t> moves_{0};
    struct Watch {
        HSTREAM channel = 0;
        HSYNC sync = 0;
    };
    Watch watched_[2];
    double ceilingSeen_ = kLimiterCeilingDbtp;  // the gain routine's own

    Filter filters_[2];  // high-pass, low-pass
    // The gain routine's own (as a filter's state), from its attachment and after each move.
    TruePeakLimiter limiter_;
    uint32_t limiterMovesSeen_ = 0;
    std::atomic<int64_t> limitedFrames_{0};
    HDSP gainDsp_ = 0;
    HSTREAM gainChannel_ = 0;
};

// Any thread (the selection's syncs call it on the playback thread). Sets up a fade-in or a
// fade-out on the preview stream with the chain's fade settings and format, replacing a fade of
// the chain that still runs. Set-ups of one chain never overlap in time: the window's come from
// the UI thread while the stream is not playing, or from the stream's own syncs.
void AttachPreviewFade(EffectChain& chain, HSTREAM channel, bool fadeIn);
// The thread that pulls the mixer, before its first pull: the export's fade routine with both
// fades as one envelope over the mixer's output from where it stands (see FadeEnvelope).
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

// The DSP routines; their user value is the chain.
void GainDspProc(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);
void HighPassDspProc(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);
void LowPassDspProc(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);
void PreviewFadeDspProc(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);
void ExportFadeDspProc(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);

}  // namespace chime
