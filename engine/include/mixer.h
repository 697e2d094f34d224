#pragma once
// A mixer: a channel that pulls its source channels, converts them to its own rate with
// libswresample, folds their channels onto its own and sums them.

#include <memory>
#include <vector>

#include "channel.h"

namespace chime {

struct MixerOptions {
    int rate = 44100;
    int channels = 2;
    bool floatSamples = false;  // else 16-bit samples
    bool playable = false;
    // The mixer ends where its sources have ended; otherwise it plays silence after them.
    bool endWithSources = false;
};

class Mixer : public Channel {
  public:
    // BASS_ERROR_FORMAT for a rate outside 1000..384000 Hz or channels outside 1..8.
    static Result<std::shared_ptr<Mixer>> Create(const MixerOptions& options);
    ~Mixer() override;

    // Adds a decoding channel as a source. Its own position, syncs and seeks keep working while
    // the mixer pulls it; its position syncs run within the mixer pull that passes them, and a
    // 5.1 source folds to stereo by the ITU coefficients. BASS_ERROR_DECODE for a playable
    // channel, BASS_ERROR_ILLPARAM for the mixer itself, BASS_ERROR_ALREADY when it is in a
    // mixer, BASS_ERROR_FORMAT when it cannot be converted to the mixer's format.
    Status Add(const std::shared_ptr<Channel>& source);
    // The mixer byte position at which the source's byte position comes out of the mixer,
    // counted along the source's data since it last moved (a move not yet seen by a pull
    // included), so that the output for a span of the source is known to the sample.
    // BASS_ERROR_HANDLE when it is not a source here, BASS_ERROR_POSITION for a position before
    // the move.
    Result<int64_t> PositionOf(Channel& source, int64_t sourcePos);

  protected:
    int64_t LengthBytes() override { return -1; }
    bool AtEnd() override;
    int64_t DspStartPosition() override;
    int64_t Produce(uint8_t* out, int64_t bytes) override;
    bool SeekTo(int64_t pos) override;

  private:
    struct Source;
    Mixer(const MixerOptions& options);
    // With the mixer's lock held; -1 for a position before the move.
    int64_t MixerPositionOf(const Source& s, int64_t sourcePos);
    bool Restart(Source& s, int64_t mixerFrame);
    int64_t Render(Source& s, int64_t frames, int64_t firstFrame);

    const bool endWithSources_;
    std::vector<std::unique_ptr<Source>> sources_;
    std::vector<float> mix_;
    Source* pulling_ = nullptr;  // the source being pulled, while its routines may run
};

}  // namespace chime
