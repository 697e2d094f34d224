/*
 * Measures the integrated loudness and true peak of float audio, either with a gated meter plus an
 * interpolating peak meter or entirely with libebur128. MeasureSpan opens a song as a float
 * decoding stream, mixes it the way an export does with the export effects attached, and seeks to
 * the span's start. It then feeds each block it reads to a LoudnessMeter until the span's bytes
 * are read or the song ends. SpanMeasure runs MeasureSpan on a thread of its own, sharing a stop
 * flag that the engine checks through the thread stop and that the loop checks between blocks. A
 * release store and acquire load of done_ hand result_ over to the owning thread.
 */
#include "loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "engine.h"
#include "formats.h"
#include "gated_loudness.h"
#include "open_failure.h"

namespace chime {

// The loudness by our own gated meter, which reads what libebur128 reads more quickly; all of it
// by libebur128 when its true peak is asked for, as the reference.
struct LoudnessMeter::State {
    // Null when the gated meter is used; gated is empty when libebur128 measures everything.
    ebur128_state* meter = nullptr;
    std::optional<GatedLoudness> gated;
};

LoudnessMeter::LoudnessMeter(int rate, int channels, PeakBy peakBy)
    : channels_(channels), peakBy_(peakBy), peak_(peakBy == PeakBy::Interpolator ? channels : 0) {
    // A non-positive rate or channel count leaves state_ null, so Ok() is false, the Add calls do
    // nothing and Result returns an unknown Loudness.
    if (rate <= 0 || channels <= 0) return;
    if (peakBy == PeakBy::Interpolator) {
        state_ = new State{nullptr, GatedLoudness(rate, channels)};
        return;
    }
    ebur128_state* meter =
        ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                     EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM | EBUR128_MODE_TRUE_PEAK);
    // A failed init also leaves state_ null.
    if (meter == nullptr) return;
    // Any other channel count keeps libebur128's default channel map.
    if (channels == 6) {
        // The usual order of six channels: left, right, centre, low frequencies (which the
        // measure leaves out), and the two surrounds.
        const int map[6] = {EBUR128_LEFT,   EBUR128_RIGHT,         EBUR128_CENTER,
                            EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
        for (unsigned c = 0; c < 6; ++c)
            ebur128_set_channel(meter, c, map[c]);
    }
    state_ = new State{meter, std::nullopt};
}

LoudnessMeter::~LoudnessMeter() {
    // ebur128_destroy takes the pointer's address and clears it.
    if (state_ != nullptr && state_->meter != nullptr) ebur128_destroy(&state_->meter);
    delete state_;
}

void LoudnessMeter::AddInterleaved(const float* samples, int64_t frames) {
    if (state_ == nullptr || frames <= 0) return;
    if (state_->gated) {
        state_->gated->AddInterleaved(samples, frames);
        // Only this path feeds peak_; with libebur128 the peak is read from the library in Result.
        peak_.Add(samples, frames);
    } else {
        ebur128_add_frames_float(state_->meter, samples, static_cast<size_t>(frames));
    }
}

void LoudnessMeter::AddPlanar(const float* const* planes, int64_t frames) {
    if (state_ == nullptr || frames <= 0) return;
    float buffer[4096];
    // Chunks of at most 4096 / channels frames fit the stack buffer: with 6 channels that is 682
    // frames, or 4092 samples.
    const int64_t per = std::max<int64_t>(1, 4096 / channels_);
    for (int64_t done = 0; done < frames; done += per) {
        const int64_t n = std::min(per, frames - done);
        for (int64_t i = 0; i < n; ++i)
            for (int c = 0; c < channels_; ++c)
                buffer[i * channels_ + c] = planes[c][done + i];
        AddInterleaved(buffer, n);
    }
}

Loudness LoudnessMeter::Result() const {
    Loudness r;
    if (state_ == nullptr) return r;
    double lufs = 0;
    if (state_->gated) {
        lufs = state_->gated->Lufs();
    } else if (ebur128_loudness_global(state_->meter, &lufs) != EBUR128_SUCCESS) {
        return r;
    }
    double peak = 0;
    if (peakBy_ == PeakBy::Libebur128) {
        for (int c = 0; c < channels_; ++c) {
            double p = 0;
            if (ebur128_true_peak(state_->meter, static_cast<unsigned>(c), &p) == EBUR128_SUCCESS)
                peak = std::max(peak, p);
        }
    } else {
        peak = peak_.Peak();
    }
    r.lufs = lufs;
    // A peak of 0, as from silence, gives -inf dBTP.
    r.truePeakDbtp = 20 * std::log10(peak);
    return r;
}

namespace {

// The engine's streams of one measure, freed in order: the mixer, then the song.
struct Streams {
    HSTREAM song = 0, mixer = 0;
    ~Streams() {
        if (mixer != 0) BASS_StreamFree(mixer);
        if (song != 0) BASS_StreamFree(song);
    }
};

// The calling thread's stop, in place for as long as this lives.
struct ThreadStop {
    explicit ThreadStop(const std::atomic<bool>* stop) { BASS_SetThreadStop(stop); }
    ~ThreadStop() { BASS_SetThreadStop(nullptr); }
    ThreadStop(const ThreadStop&) = delete;
    ThreadStop& operator=(const ThreadStop&) = delete;
};

bool Stopped(const std::atomic<bool>* stop) {
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

}  // namespace

bool MeasureSpan(const std::string& path, double startSeconds, double endSeconds,
                 const EffectSettings& effects, Loudness& result, std::string& error,
                 const std::atomic<bool>* stop) {
    result = {};
    // Opening some kinds decodes them whole, and a seek may read far: both give up on the stop.
    const ThreadStop giveUp(stop);
    Streams s;
    CreateFn* create = ExportCreateFor(ExtensionOf(path));
    // Decode-only, so the mixer pulls from it. Float samples give 4 bytes per sample, which
    // kFrameBytes relies on.
    s.song = create(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    if (s.song == 0) {
        error = Stopped(stop) ? "stopped" : OpenFailureReason(path, BASS_ErrorGetCode());
        return false;
    }
    // As the export mixes it, less the gain and its limiter.
    s.mixer = BASS_Mixer_StreamCreate(kExportRate, kExportChannels,
                                      BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_MIXER_END);
    // Both bounds are in the song's own byte format. A negative start fails the check below, as
    // does an end at or before the start.
    const int64_t start = BASS_ChannelSeconds2Bytes(s.song, startSeconds);
    const int64_t end = BASS_ChannelSeconds2Bytes(s.song, endSeconds);
    EffectChain chain;  // after the streams: its routines go before them
    chain.SetSettings(effects);
    int64_t spanBytes = -1;
    if (s.mixer != 0 && BASS_Mixer_StreamAddChannel(s.mixer, s.song, BASS_MIXER_DOWNMIX) &&
        start >= 0 && end > start && BASS_ChannelSetPosition(s.song, start, BASS_POS_BYTE)) {
        // A non-positive byte count from this is treated as failure.
        spanBytes = AttachExportEffects(chain, s.mixer, s.song, end, false);
    }
    if (spanBytes <= 0) {
        error = Stopped(stop) ? "stopped" : "the span cannot be read";
        return false;
    }
    LoudnessMeter meter(kExportRate, kExportChannels);
    if (!meter.Ok()) {
        error = "the loudness cannot be measured";
        return false;
    }
    constexpr int64_t kFrameBytes = 4 * kExportChannels;
    float buffer[8192];
    for (int64_t left = spanBytes; left > 0;) {
        if (Stopped(stop)) {
            error = "stopped";
            return false;
        }
        const DWORD want = static_cast<DWORD>(std::min<int64_t>(left, sizeof buffer));
        const DWORD got = BASS_ChannelGetData(s.mixer, buffer, want);
        if (got == 0xFFFFFFFF || got == 0) break;  // the song ends before the span does
        // Integer division drops a trailing partial frame.
        meter.AddInterleaved(buffer, got / kFrameBytes);
        left -= got;
    }
    // Reached both when the whole span was read and when the song ended early, so a short read
    // still yields a result.
    result = meter.Result();
    return true;
}

void SpanMeasure::Start(const std::string& path, double startSeconds, double endSeconds,
                        const EffectSettings& effects) {
    Stop();
    // Both flags are cleared only after Stop has joined any earlier thread, so the new thread
    // starts with them clear.
    stop_.store(false, std::memory_order_relaxed);
    done_.store(false, std::memory_order_relaxed);
    thread_ = std::thread([this, path, startSeconds, endSeconds, effects] {
        Loudness r;
        std::string error;
        // The returned flag and error are dropped; on failure r stays unknown, which is what
        // TakeResult hands back.
        MeasureSpan(path, startSeconds, endSeconds, effects, r, error, &stop_);
        result_ = r;
        done_.store(true, std::memory_order_release);  // hands result_ over
    });
}

void SpanMeasure::Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
    // Cleared so that the dropped measure's result cannot be taken later.
    done_.store(false, std::memory_order_relaxed);
}

bool SpanMeasure::TakeResult(Loudness& result) {
    // Joins only once done_ is set, so the join waits just for the lambda to return. Afterwards
    // the thread is not joinable, so a second call returns false.
    if (!thread_.joinable() || !done_.load(std::memory_order_acquire)) return false;
    thread_.join();
    done_.store(false, std::memory_order_relaxed);
    result = result_;
    return true;
}

}  // namespace chime
