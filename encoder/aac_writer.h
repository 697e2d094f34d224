#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "options.h"

namespace chime::faac {

// Encodes planar float samples to AAC-LC with FFmpeg's native encoder and writes them with the
// iTunes tags into an MP4 file of brand "M4A " (the ipod muxer), its sample table before its
// audio and a gapless note ("iTunSMPB") that agrees with its edit list.
//
// The file decodes to exactly the input's length. AAC works in frames of 1024 samples and the
// encoder adds 1024 samples of priming; the MP4 edit list says how many samples to drop at the
// start. Readers (libavformat among them) honour that start to the sample but play the last
// frame whole, so the padding that fills up the last frame goes at the start as well: the
// writer has to know the input's length before the first sample. An input of unknown length is
// coded as it comes, its padding after its end: readers that honour the edit list's end play it
// exactly, FFmpeg plays up to one frame (1023 samples) of silence more.
//
// Other readers cannot be brought to the exact length by the layout as well. faad (2.10) drops
// the first 1024 samples it decodes and plays every frame whole, whatever the edit list, the
// gapless note or the last sample's duration in the sample table say: it plays the padding that
// fills the last frame, wherever that padding lies (here up to 1023 samples before the output;
// in FFmpeg's own files after it). GStreamer (qtdemux with avdec_aac or its faad plugin) honours
// the edit list's start but ends 1024 samples before the edit's end, here as with FFmpeg's own
// layout and with a packet after the end; its faad plugin drops the first 1024 of the output as
// well. Putting the padding at the end would give FFmpeg 5.1 (and so the program's own reader)
// up to a frame too much and change none of these.
//
// An output of a few seconds or more is coded in two parts at once, on two cores, and joined
// without a seam (see TwoPartEncoder); its samples are then held until they are coded.
class AacMp4Writer {
  public:
    // fd: an open, seekable file. inputFrames: the number of sample frames that will follow, or
    // -1 when it is not known.
    // The output keeps the input's rate and channel count unless the encoder refuses them;
    // then it is resampled to the nearest rate the encoder takes and, if need be, mixed down
    // to stereo. parts: 1 codes the output in one part whatever its length (to compare with);
    // 0 lets the writer choose.
    static std::unique_ptr<AacMp4Writer> Create(int fd, int sampleRate, int channels,
                                                int64_t inputFrames, const Tags& tags,
                                                std::string& error, int parts = 0);
    ~AacMp4Writer();
    AacMp4Writer(const AacMp4Writer&) = delete;
    AacMp4Writer& operator=(const AacMp4Writer&) = delete;

    // planes: one array of frames samples per input channel.
    bool Write(const float* const* planes, int frames, std::string& error);
    // Encodes what is left and completes the file.
    bool Finish(std::string& error);
    // The errno of the first failed write or seek of the output, 0 when none failed.
    int OutputError() const;
    // Once finished: the sample of the output from which the second part's frames were taken,
    // counted from the first sample of the encoder's input (the padding before the output
    // included); -1 when the output was coded in one part.
    int64_t JoinedAt() const;

  private:
    struct State;
    explicit AacMp4Writer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace chime::faac
