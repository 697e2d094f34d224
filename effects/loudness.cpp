#include "loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine.h"
#include "formats.h"

namespace chime {

struct LoudnessMeter::State {
    ebur128_state* meter = nullptr;
};

LoudnessMeter::LoudnessMeter(int rate, int channels) : channels_(channels) {
    if (rate <= 0 || channels <= 0) return;
    ebur128_state* meter =
        ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                     EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM);
    if (meter == nullptr) return;
    if (channels == 6) {
        // The usual order of six channels: left, right, centre, low frequencies (which the
        // measure leaves out), and the two surrounds.
        const int map[6] = {EBUR128_LEFT,   EBUR128_RIGHT,         EBUR128_CENTER,
                            EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
        for (unsigned c = 0; c < 6; ++c)
            ebur128_set_channel(meter, c, map[c]);
    }
    state_ = new State{meter};
}

LoudnessMeter::~LoudnessMeter() {
    if (state_ != nullptr) ebur128_destroy(&state_->meter);
    delete state_;
}

void LoudnessMeter::AddInterleaved(const float* samples, int64_t frames) {
    if (state_ == nullptr || frames <= 0) return;
    ebur128_add_frames_float(state_->meter, samples, static_cast<size_t>(frames));
}

void LoudnessMeter::AddPlanar(const float* const* planes, int64_t frames) {
    if (state_ == nullptr || frames <= 0) return;
    float buffer[4096];
    const int64_t per = std::max<int64_t>(1, 4096 / channels_);
    for (int64_t done = 0; done < frames; done += per) {
        const int64_t n = std::min(per, frames - done);
        for (int64_t i = 0; i < n; ++i)
            for (int c = 0; c < channels_; ++c)
                buffer[i * channels_ + c] = planes[c][done + i];
        ebur128_add_frames_float(state_->meter, buffer, static_cast<size_t>(n));
    }
}

Loudness LoudnessMeter::Result() const {
    Loudness r;
    if (state_ == nullptr) return r;
    double lufs = 0;
    if (ebur128_loudness_global(state_->meter, &lufs) != EBUR128_SUCCESS) return r;
    double peak = 0;
    for (int c = 0; c < channels_; ++c) {
        double p = 0;
        if (ebur128_true_peak(state_->meter, static_cast<unsigned>(c), &p) == EBUR128_SUCCESS)
            peak = std::max(peak, p);
    }
    r.lufs = lufs;
    r.truePeakDbtp = 20 * std::log10(peak);
    return r;
}

bool MeasureSpan(const std::string& path, double startSeconds, double endSeconds, Loudness& result,
                 std::string& error, const std::atomic<bool>* stop) {
    result = {};
    CreateFn* create = ExportCreateFor(ExtensionOf(path));
    const HSTREAM stream =
        create(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    if (stream == 0) {
        error = OpenFailureReason(path, BASS_ErrorGetCode());
        return false;
    }
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(stream, &info);
    const int channels = static_cast<int>(info.chans);
    LoudnessMeter meter(static_cast<int>(info.freq), channels);
    const int64_t start = BASS_ChannelSeconds2Bytes(stream, startSeconds);
    const int64_t end = BASS_ChannelSeconds2Bytes(stream, endSeconds);
    bool ok = meter.Ok() && channels > 0 && start >= 0 && end > start &&
              BASS_ChannelSetPosition(stream, start, BASS_POS_BYTE);
    if (!ok) error = "the span cannot be read";
    float buffer[8192];
    const int64_t frameBytes = 4 * static_cast<int64_t>(std::max(channels, 1));
    const int64_t blockBytes = static_cast<int64_t>(sizeof buffer) / frameBytes * frameBytes;
    for (int64_t left = end - start; ok && left > 0;) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            error = "stopped";
            ok = false;
            break;
        }
        const DWORD want = static_cast<DWORD>(std::min(left, blockBytes));
        const DWORD got = BASS_ChannelGetData(stream, buffer, want);
        if (got == 0xFFFFFFFF || got == 0) break;  // the song ends before the span does
        meter.AddInterleaved(buffer, got / frameBytes);
        left -= got;
    }
    BASS_StreamFree(stream);
    if (ok) result = meter.Result();
    return ok;
}

void SpanMeasure::Start(const std::string& path, double startSeconds, double endSeconds) {
    Stop();
    stop_.store(false, std::memory_order_relaxed);
    done_.store(false, std::memory_order_relaxed);
    thread_ = std::thread([this, path, startSeconds, endSeconds] {
        Loudness r;
        std::string error;
        MeasureSpan(path, startSeconds, endSeconds, r, error, &stop_);
        result_ = r;
        done_.store(true, std::memory_order_release);  // hands result_ over
    });
}

void SpanMeasure::Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
    done_.store(false, std::memory_order_relaxed);
}

bool SpanMeasure::TakeResult(Loudness& result) {
    if (!thread_.joinable() || !done_.load(std::memory_order_acquire)) return false;
    thread_.join();
    done_.store(false, std::memory_order_relaxed);
    result = result_;
    return true;
}

}  // namespace chime
