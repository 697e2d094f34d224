#include "mixer.h"

#include <algorithm>
#include <cmath>

#include "engine.h"
#include "sample_convert.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace chime {

namespace {

// Rows left and right, columns front left, front right, centre, low frequencies, surround left
// and surround right (FFmpeg's order of 5.1): centre and surrounds at -3 dB, no LFE.
constexpr double kMinus3dB = 0.70710678118654752;
constexpr double kFiveOneToStereo[2 * 6] = {
    1, 0, kMinus3dB, 0, kMinus3dB, 0,  //
    0, 1, kMinus3dB, 0, 0,         kMinus3dB,
};

// A longer filter than the default keeps images and noise of the rate conversion well below
// -80 dB. 5.1 folds to stereo by the ITU coefficients, left as they are: a front pair keeps its
// level, as a listener expects, where scaling by the coefficients' sum made a stereo song 7.7 dB
// quieter. The rare peak past full scale stays in float output for the limiter after the
// effects; 16-bit output clips it.
void Tune(SwrContext* swr, bool foldFiveOne) {
    av_opt_set_int(swr, "filter_size", 64, 0);
    av_opt_set_int(swr, "phase_shift", 12, 0);
    av_opt_set_double(swr, "cutoff", 0.95, 0);
    if (foldFiveOne) swr_set_matrix(swr, kFiveOneToStereo, 6);
}

// Silent frames fed after a source's end, at a time, and how many times at most (the
// converter's filter is far shorter).
constexpr int kTailFrames = 256;
constexpr int kMaxTails = 64;

}  // namespace

struct Mixer::Source {
    std::shared_ptr<Channel> channel;
    ResamplerPtr swr;
    int64_t anchorSource = 0;  // source byte position where the current run began
    int64_t anchorMixer = 0;   // mixer frame that the run's first sample became
    int64_t fedFrames = 0;     // source frames pulled in this run
    int64_t outFrames = 0;     // mixer frames made in this run
    int64_t expectedPos = 0;   // where the source should be unless moved from outside
    bool sourceEnded = false;
    bool ended = false;
    std::vector<uint8_t> in;
    std::vector<float> out;
};

Result<std::shared_ptr<Mixer>> Mixer::Create(const MixerOptions& o) {
    if (o.rate < 1000 || o.rate > 384000 || o.channels < 1 || o.channels > 8) {
        return Error{BASS_ERROR_FORMAT, "no such mixer format"};
    }
    return std::shared_ptr<Mixer>(new Mixer(o));
}

Mixer::Mixer(const MixerOptions& o)
    : Channel({o.rate, o.channels, o.floatSamples}, o.playable),
      endWithSources_(o.endWithSources) {}

Mixer::~Mixer() = default;

bool Mixer::Restart(Source& s, int64_t mixerFrame) {
    const Format& in = s.channel->format();
    const Format& out = format();
    const bool fold = in.channels == 6 && out.channels == 2;
    s.swr = MakeResampler(in.channels, in.isFloat ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16, in.rate,
                          out.channels, out.rate, [fold](SwrContext* swr) { Tune(swr, fold); });
    if (s.swr == nullptr) return false;
    s.anchorSource = s.channel->decodePos_;
    s.anchorMixer = mixerFrame;
    s.fedFrames = 0;
    s.outFrames = 0;
    s.expectedPos = s.anchorSource;
    s.sourceEnded = false;
    s.ended = false;
    return true;
}

Status Mixer::Add(const std::shared_ptr<Channel>& source) {
    if (source->Playable()) return Error{BASS_ERROR_DECODE, "a played channel cannot be mixed"};
    if (source.get() == this) return Error{BASS_ERROR_ILLPARAM, "a mixer cannot mix itself"};
    std::lock_guard lock(mutex_);
    auto s = std::make_unique<Source>();
    s->channel = source;
    std::lock_guard sourceLock(source->mutex_);
    if (!source->mixer_.expired()) return Error{BASS_ERROR_ALREADY, "already in a mixer"};
    if (!Restart(*s, decodePos_ / format().FrameBytes())) {
        return Error{BASS_ERROR_FORMAT, "cannot convert the source to the mixer's format"};
    }
    source->mixer_ = std::static_pointer_cast<Mixer>(shared_from_this());
    sources_.push_back(std::move(s));
    return {};
}

Result<int64_t> Mixer::PositionOf(Channel& source, int64_t sourcePos) {
    std::lock_guard lock(mutex_);
    const auto s = std::find_if(sources_.begin(), sources_.end(),
                                [&source](const auto& s) { return s->channel.get() == &source; });
    if (s == sources_.end()) return Error{BASS_ERROR_HANDLE, "not a source of this mixer"};
    const int64_t at = MixerPositionOf(**s, sourcePos);
    if (at < 0) return Error{BASS_ERROR_POSITION, "a position before the source's last move"};
    return at;
}

int64_t Mixer::MixerPositionOf(const Source& s, int64_t sourcePos) {
    Channel& source = *s.channel;
    std::lock_guard lock(source.mutex_);
    int64_t anchorSource = s.anchorSource;
    int64_t anchorMixer = s.anchorMixer;
    // A source moved from outside since its last pull begins a new run at the next pull, at the
    // mixer's present position (see Render); answer for that run already. While it is being
    // pulled its position runs ahead of expectedPos without a move.
    if (pulling_ != &s && !source.released_ && source.decodePos_ != s.expectedPos) {
        anchorSource = source.decodePos_;
        anchorMixer = decodePos_ / format().FrameBytes();
    }
    const int64_t frames = (sourcePos - anchorSource) / source.format().FrameBytes();
    if (frames < 0) return -1;
    // Output frame m stands for source time m / rate: the first one at or after the source frame.
    const int inRate = source.format().rate;
    const int64_t out = (frames * format().rate + inRate - 1) / inRate;
    return (anchorMixer + out) * format().FrameBytes();
}

int64_t Mixer::DspStartPosition() {
    if (pulling_ != nullptr) {
        const int64_t at = MixerPositionOf(*pulling_, pulling_->channel->decodePos_);
        if (at >= 0) return at;
    }
    return decodePos_;
}

bool Mixer::AtEnd() {
    if (!endWithSources_) return false;
    for (const auto& s : sources_) {
        if (!s->ended) return false;
        // A source moved from outside after its end plays again.
        std::lock_guard lock(s->channel->mutex_);
        if (!s->channel->released_ && s->channel->decodePos_ != s->expectedPos) return false;
    }
    return true;
}

int64_t Mixer::Render(Source& s, int64_t frames, int64_t firstFrame) {
    Channel& in = *s.channel;
    std::lock_guard lock(in.mutex_);
    if (in.released_) {
        s.ended = true;
        return 0;
    }
    if (in.decodePos_ != s.expectedPos && !Restart(s, firstFrame)) s.ended = true;
    const int channels = format().channels;
    const int rate = format().rate;
    const int inRate = in.format().rate;
    const int inFrameBytes = in.format().FrameBytes();
    if (s.out.size() < static_cast<size_t>(frames * channels)) {
        s.out.resize(static_cast<size_t>(frames * channels));
    }
    uint8_t nothing = 0;
    const uint8_t* noInput[1] = {&nothing};
    int64_t produced = 0;
    int tails = 0;
    while (produced < frames && !s.ended) {
        uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(s.out.data() + produced * channels)};
        int room = static_cast<int>(frames - produced);
        if (s.sourceEnded) {
            // The run ends with the frame that stands for the source's last one (as
            // MixerPositionOf counts), not where the converter's own rounding would stop.
            const int64_t due = (s.fedFrames * rate + inRate - 1) / inRate;
            room = static_cast<int>(std::min<int64_t>(room, due - (s.outFrames + produced)));
            if (room <= 0) {
                s.ended = true;
                continue;
            }
        }
        // What the converter already holds comes first.
        int r = swr_convert(s.swr.get(), outPlanes, room, noInput, 0);
        if (r > 0) {
            produced += r;
            continue;
        }
        if (s.sourceEnded) {
            // Silence after the end lets the converter finish the last frames from the
            // source's own samples.
            s.in.assign(static_cast<size_t>(kTailFrames * inFrameBytes), 0);
            const uint8_t* silence[1] = {s.in.data()};
            r = swr_convert(s.swr.get(), outPlanes, room, silence, kTailFrames);
            if (r <= 0 || ++tails > kMaxTails) {
                s.ended = true;
            } else {
                produced += r;
            }
            continue;
        }
        int64_t need = (room * int64_t{inRate} + rate - 1) / rate + 16;
        need = std::clamp<int64_t>(need, 32, 16384);
        // The source's syncs run at the start of a pull: stop each pull at the next one, so a
        // routine that it sets on the mixer knows where in the mix it starts.
        const int64_t toSync = in.BytesToNextSync();
        if (toSync > 0) need = std::min(need, std::max<int64_t>(1, toSync / inFrameBytes));
        s.in.resize(static_cast<size_t>(need * inFrameBytes));
        pulling_ = &s;
        const int64_t got = in.Pull(s.in.data(), need * inFrameBytes, nullptr) / inFrameBytes;
        pulling_ = nullptr;
        s.expectedPos = in.decodePos_;
        if (got == 0) {
            s.sourceEnded = true;
            continue;
        }
        const uint8_t* inPlanes[1] = {s.in.data()};
        r = swr_convert(s.swr.get(), outPlanes, room, inPlanes, static_cast<int>(got));
        s.fedFrames += got;
        if (r > 0) produced += r;
    }
    const float* from = s.out.data();
    for (int64_t i = 0; i < produced * channels; ++i)
        mix_[static_cast<size_t>(i)] += from[i];
    s.outFrames += produced;
    return produced;
}

int64_t Mixer::Produce(uint8_t* out, int64_t bytes) {
    const int channels = format().channels;
    const int frameBytes = format().FrameBytes();
    const int64_t frames = bytes / frameBytes;
    mix_.assign(static_cast<size_t>(frames * channels), 0.0f);
    int64_t longest = 0;
    bool allEnded = true;
    for (auto& s : sources_) {
        longest = std::max(longest, Render(*s, frames, decodePos_ / frameBytes));
        allEnded = allEnded && s->ended;
    }
    // A mixer that ends with its sources stops where they stopped; any other plays silence.
    const int64_t made = endWithSources_ && allEnded ? longest : frames;
    const int64_t samples = made * channels;
    if (format().isFloat) {
        std::copy(mix_.begin(), mix_.begin() + samples, reinterpret_cast<float*>(out));
    } else {
        FloatTo16(mix_.data(), reinterpret_cast<int16_t*>(out), samples);
    }
    decodePos_ += made * frameBytes;
    return made * frameBytes;
}

bool Mixer::SeekTo(int64_t pos) {
    return pos == decodePos_;
}

}  // namespace chime
