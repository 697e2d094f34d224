#include "scan.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "out_of_memory.h"

namespace chime {

namespace {

constexpr DWORD kDataError = 0xFFFFFFFF;

// The largest magnitude of each side (left: even channels, right: odd ones; a mono song's
// right is its left) over frames of interleaved samples.
struct SidePeaks {
    int left = 0;
    int right = 0;
};

SidePeaks PeaksOf(const int16_t* s, int64_t frames, int channels) {
    SidePeaks p;
    if (channels == 2) {
        // The common case, in a shape the compiler vectorises.
        int l = 0;
        int r = 0;
        for (int64_t i = 0; i < frames; ++i) {
            l = std::max(l, std::abs(static_cast<int>(s[2 * i])));
            r = std::max(r, std::abs(static_cast<int>(s[2 * i + 1])));
        }
        return {l, r};
    }
    int side[2] = {0, 0};
    for (int64_t i = 0; i < frames; ++i, s += channels) {
        for (int c = 0; c < channels; ++c)
            side[c & 1] = std::max(side[c & 1], std::abs(static_cast<int>(s[c])));
    }
    if (channels == 1) side[1] = side[0];
    return {side[0], side[1]};
}

// Pulls the next block of a stream as 16-bit samples, converting a float stream's. Returns the
// frames delivered, 0 at the end of the data and -1 on an error.
int64_t PullBlock(HSTREAM stream, bool isFloat, int channels, int64_t frames,
                  std::vector<int16_t>& out, std::vector<float>& floats) {
    const size_t count = static_cast<size_t>(frames * channels);
    out.resize(count);
    if (!isFloat) {
        const DWORD got = BASS_ChannelGetData(stream, out.data(), static_cast<DWORD>(count * 2));
        return got == kDataError ? -1 : static_cast<int64_t>(got) / (2 * channels);
    }
    floats.resize(count);
    const DWORD got = BASS_ChannelGetData(stream, floats.data(), static_cast<DWORD>(count * 4));
    if (got == kDataError) return -1;
    const int64_t n = static_cast<int64_t>(got) / (4 * channels);
    for (int64_t i = 0; i < n * channels; ++i) {
        const float v = std::nearbyint(std::clamp(floats[i], -1.0f, 1.0f) * 32767.0f);
        out[i] = static_cast<int16_t>(v);
    }
    return n;
}

// The stream's length in frames, 0 when it has none.
int64_t StreamFrames(HSTREAM stream) {
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(stream, &info);
    const int64_t frameBytes =
        ((info.flags & BASS_SAMPLE_FLOAT) != 0 ? 4 : 2) * std::max<int64_t>(1, info.chans);
    const QWORD length = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    return length == QWORD{kDataError} ? 0 : static_cast<int64_t>(length) / frameBytes;
}

}  // namespace

WaveScan::~WaveScan() {
    Stop();
}

void WaveScan::Start(HSTREAM stream, uint32_t bytesPerColumn) {
    Stop();
    levels_.Clear();
    if (summary_ != nullptr) {
        summary_->Reset(stream != 0 && bytesPerColumn != 0 ? StreamFrames(stream) : 0);
    }
    if (stream == 0) return;
    if (bytesPerColumn == 0) {
        BASS_StreamFree(stream);
        return;
    }
    bytesPerColumn_ = bytesPerColumn;
    closing_ = false;
    outOfMemory_ = false;
    running_ = true;
    try {
        thread_ = std::thread([this, stream, sink = sink_, summary = summary_] {
            pthread_setname_np(pthread_self(), "chime-scan");
            ScanLevels(stream, sink, summary);
            running_ = false;
        });
    } catch (...) {
        // No thread (no memory for its stack): the stream is freed as promised.
        running_ = false;
        BASS_StreamFree(stream);
        throw;
    }
}

void WaveScan::Stop() {
    closing_ = true;
    if (thread_.joinable()) thread_.join();
}

void WaveScan::Wait() {
    if (thread_.joinable()) thread_.join();
}

void WaveScan::StoreBlock(const int16_t* samples, int64_t frames, int channels, int64_t from) {
    constexpr int64_t kColumns = WaveLevels::kColumns;
    const int64_t frameBytes = 2 * int64_t{channels};
    const int64_t perColumn = bytesPerColumn_.load();
    // Each column takes the peaks of exactly the frames that start within its bytes. Column 0
    // stays empty: it is where the markers of points not set stand.
    int64_t f = 0;
    while (f < frames) {
        const int64_t column = (from + f * frameBytes) / perColumn;
        if (column >= kColumns) break;
        // The first frame of the next column, counted from this block's start.
        const int64_t next = ((column + 1) * perColumn - from + frameBytes - 1) / frameBytes;
        const int64_t end = std::min(frames, next);
        if (column >= 1) {
            const SidePeaks p = PeaksOf(samples + f * channels, end - f, channels);
            levels_.Raise(static_cast<int>(column), LevelPixels(p.left), LevelPixels(p.right));
        }
        f = end;
    }
}

void WaveScan::ScanLevels(HSTREAM Stream, ScanSink* sink, PeakSummary* summary) {
    constexpr int64_t kColumns = WaveLevels::kColumns;
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(Stream, &info);
    const int channels = std::max(1, static_cast<int>(info.chans));
    const bool isFloat = (info.flags & BASS_SAMPLE_FLOAT) != 0;
    // 20 ms a block: the columns done move on often enough for the picture to grow smoothly.
    const int64_t blockFrames = std::max<int64_t>(1, info.freq / 50);
    const int64_t totalFrames = StreamFrames(Stream);
    // The levels count bytes of 16-bit samples, as the window's scale does.
    const int64_t frameBytes = 2 * int64_t{channels};
    int64_t from = 0;
    bool complete = false;
    // A song too long for the memory left (the sink keeps features of all of it) ends the scan
    // short, as a read error would, with the reason kept for whoever asks.
    try {
        if (sink != nullptr) sink->Begin(static_cast<int>(info.freq), channels, totalFrames);
        std::vector<int16_t> samples;
        std::vector<float> floats;
        while (!closing_) {
            const int64_t got = PullBlock(Stream, isFloat, channels, blockFrames, samples, floats);
            if (got <= 0) {
                // 0: the data has ended; an error ends the scan short of it.
                complete = got == 0;
                if (got < 0 && BASS_ErrorGetCode() == BASS_ERROR_MEM) outOfMemory_ = true;
                break;
            }
            StoreBlock(samples.data(), got, channels, from);
            if (summary != nullptr) summary->Add(samples.data(), got, channels);
            if (sink != nullptr) sink->Consume(samples.data(), got);
            from += got * frameBytes;
            // The next block starts in column from / perColumn: every column before it is final.
            const int64_t done = from / bytesPerColumn_.load();
            levels_.SetColumnsDone(static_cast<int>(std::min(done, kColumns)));
        }
        // At the end of the data the column of the last byte is final too.
        if (complete) {
            const int64_t reached = (from + bytesPerColumn_.load() - 1) / bytesPerColumn_.load();
            levels_.SetColumnsDone(static_cast<int>(std::min(reached, kColumns)));
        }
        if (summary != nullptr && complete) summary->Finish();
    } catch (const std::exception& e) {
        if (!IsOutOfMemory(e)) throw;
        outOfMemory_ = true;
        complete = false;
    }
    if (sink != nullptr) {
        try {
            sink->End(complete);
        } catch (const std::exception& e) {
            if (!IsOutOfMemory(e)) throw;
            outOfMemory_ = true;
            if (complete) sink->End(false);
        }
    }
    BASS_StreamFree(Stream);
}

}  // namespace chime
