#pragma once
// What measuring a song finds out (its exact length, where its packets lie, whether only a decode
// from the start reaches a sample), shared by every stream of the same file that is open at
// once: the playing stream, the waveform's and an export's each open the file, and a song that
// must be decoded whole to be measured is then decoded once, not once for each of them.
// Free-threaded: streams are opened on any thread.

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace chime {

// A file as it is now: one changed or replaced since has another identity and is measured again.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file at path; nothing when it cannot be read or is no regular file.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// A packet of the song, for containers whose timestamps cannot be trusted: its byte position,
// its ordinal among packets sharing that position, its timestamp and the frames decoded once it
// was fed.
struct IndexEntry {
    int64_t pos;
    int32_t ordinal;
    int64_t timestamp;
    int64_t endSample;
};

struct Measurement {
    int64_t lengthFrames = 0;
    // Parts whose timestamps start again, or in another format: a place in them is reached only
    // by decoding from the start.
    bool timelineBroken = false;
    std::vector<IndexEntry> index;  // empty where the timestamps are seeked by
};

// The right to measure a file, held by the one thread measuring it: others opening the same
// file wait for it. Dropped without Publish (a measure that failed or was cancelled), the file
// is left to the next opening to measure.
class MeasureClaim {
  public:
    MeasureClaim() = default;
    ~MeasureClaim();
    MeasureClaim(const MeasureClaim&) = delete;
    MeasureClaim& operator=(const MeasureClaim&) = delete;

    // Shares the measurement with the streams of the file opened from now on, for as long as
    // some holder of it lives.
    void Publish(const std::shared_ptr<const Measurement>& measurement);

  private:
    // Gives the right up, publishing the measurement when there is one.
    void Release(const std::shared_ptr<const Measurement>* measurement);
    friend std::shared_ptr<const Measurement> FindMeasurement(const FileIdentity&, MeasureClaim&,
                                                              bool&);
    std::optional<FileIdentity> file_;
    uint64_t id_ = 0;
};

// The measurement of the file that a live stream holds. When another thread is measuring the
// file, waits for it, checking the calling thread's stop (cancelled, and null, once it is set).
// Otherwise null, with claim holding the right to measure the file.
std::shared_ptr<const Measurement> FindMeasurement(const FileIdentity& file, MeasureClaim& claim,
                                                   bool& cancelled);

}  // namespace chime
