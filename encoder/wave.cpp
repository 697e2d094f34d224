/*
 * Reads a WAVE stream, either RIFF or its 64-bit RF64/BW64 form, from a byte source that is only
 * read forward, and turns its samples into planar floats. ReadWaveHeader consumes chunks up to the
 * start of the 'data' chunk, fills WaveFormat from the first 'fmt ' chunk and sets dataBytes to -1
 * when the length is left open. FrameReader then reads whole frames from the same source, bounded
 * by that length. ToPlanarFloat converts each interleaved batch of 8-bit, 16-bit or float samples
 * into one float array per channel, scaled to -1..1.
 */
#include "wave.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace chime::faac {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The sub-format of an extensible 'fmt ' chunk is a GUID whose first two bytes carry the
// plain format code and whose remaining bytes are always these.
constexpr uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Fields are built byte by byte from little-endian order, so neither the host's byte order nor the
// pointer's alignment matters.
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) {
    // Low word first.
    return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

bool IsId(const uint8_t* p, const char* id) {
    // Compares exactly four bytes, so id needs no terminator after them.
    return std::memcmp(p, id, 4) == 0;
}

// Skips count bytes of a stream that cannot seek; false when it ends first or fails.
bool Skip(ByteSource& source, int64_t count) {
    // The source cannot seek, so skipping reads and discards; a count of zero or less is already
    // done.
    uint8_t scratch[4096];
    while (count > 0) {
        const int64_t got = source.Read(scratch, std::min<int64_t>(count, sizeof scratch));
        if (got <= 0) return false;
        count -= got;
    }
    return true;
}

// fmt holds at least the chunk's first 16 bytes and size is its declared length; offsets 0, 2, 4,
// 12 and 14 give the format code, channels, rate, block size and bits per sample.
bool ParseFmt(const uint8_t* fmt, uint32_t size, WaveFormat& format, std::string& error) {
    uint16_t tag = Le16(fmt);
    const uint16_t channels = Le16(fmt + 2);
    const uint32_t rate = Le32(fmt + 4);
    const uint16_t blockAlign = Le16(fmt + 12);
    const uint16_t bits = Le16(fmt + 14);
    if (tag == kFormatExtensible) {
        // An extensible chunk needs 40 bytes and an extension size of at least 22 at offset 16 to
        // reach the sub-format GUID at offset 24.
        if (size < 40 || Le16(fmt + 16) < 22) {
            error = "the extensible 'fmt ' chunk is too short";
            return false;
        }
        const uint8_t* guid = fmt + 24;
        if (std::memcmp(guid + 2, kSubFormatTail, sizeof kSubFormatTail) != 0) {
            error = "the extensible 'fmt ' chunk has an unknown sub-format";
            return false;
        }
        // The plain code comes from the GUID, so an extensible chunk of floats is then checked as
        // code 3.
        tag = Le16(guid);
    }
    // Only three code and size pairs are accepted; 24-bit PCM or 64-bit float, for example, fall
    // to the error.
    if (tag == kFormatPcm && bits == 8) {
        format.sampleFormat = SampleFormat::kU8;
    } else if (tag == kFormatPcm && bits == 16) {
        format.sampleFormat = SampleFormat::kS16;
    } else if (tag == kFormatFloat && bits == 32) {
        format.sampleFormat = SampleFormat::kF32;
    } else {
        error = "unsupported sample format (format code " + std::to_string(tag) + ", " +
                std::to_string(bits) + " bits): 8-bit or 16-bit PCM or 32-bit float expected";
        return false;
    }
    if (channels == 0) {
        error = "the 'fmt ' chunk gives no channels";
        return false;
    }
    if (rate < kMinSampleRate || rate > kMaxSampleRate) {
        error = "the 'fmt ' chunk gives an impossible sample rate (" + std::to_string(rate) +
                " Hz): " + std::to_string(kMinSampleRate) + " to " +
                std::to_string(kMaxSampleRate) + " Hz expected";
        return false;
    }
    // Set before the block check because BytesPerFrame reads them from format; on a false return
    // they stay changed.
    format.channels = channels;
    format.sampleRate = static_cast<int>(rate);
    if (blockAlign != format.BytesPerFrame()) {
        error = "the 'fmt ' chunk's block size (" + std::to_string(blockAlign) +
                ") does not match its channels and sample size";
        return false;
    }
    return true;
}

}  // namespace

// Retries reads cut off by a signal; 0 means the end, and any other failure returns -1 with errno
// left for ReadWaveHeader to report through strerror.
int64_t FdSource::Read(uint8_t* buffer, int64_t size) {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, static_cast<size_t>(size));
        if (got >= 0) return got;
        if (errno != EINTR) return -1;
    }
}

// A short count means the stream ended first; an error returns -1 even after part was read.
int64_t ReadFully(ByteSource& source, uint8_t* buffer, int64_t size) {
    int64_t done = 0;
    while (done < size) {
        const int64_t got = source.Read(buffer + done, size - done);
        if (got < 0) return -1;
        if (got == 0) break;
        done += got;
    }
    return done;
}

int WaveFormat::BytesPerSample() const {
    switch (sampleFormat) {
        case SampleFormat::kU8:
            return 1;
        case SampleFormat::kS16:
            return 2;
        case SampleFormat::kF32:
            return 4;
    }
    // Reached only for a value outside the enum.
    return 0;
}

bool ReadWaveHeader(ByteSource& source, WaveFormat& format, std::string& error) {
    uint8_t riff[12];
    const int64_t got = ReadFully(source, riff, sizeof riff);
    if (got < 0) {
        error = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    // Nothing at all is told apart from a short header so that an empty input gets its own
    // message.
    if (got == 0) {
        error = "the input is empty: a WAVE stream was expected";
        return false;
    }
    // RF64 (and its successor BW64) is RIFF with its sizes in a 'ds64' chunk of 64-bit fields,
    // for data past the 4 GB that RIFF's 32 bits can state.
    const bool rf64 = got >= 4 && (IsId(riff, "RF64") || IsId(riff, "BW64"));
    if (got < 4 || !(IsId(riff, "RIFF") || rf64)) {
        error = "not a WAVE stream (no RIFF header)";
        return false;
    }
    if (got < 12) {
        error = "the WAVE header is cut short";
        return false;
    }
    // The RIFF size at offset 4 is not checked; chunks are walked until 'data' is found.
    if (!IsId(riff + 8, "WAVE")) {
        error = "not a WAVE stream (a RIFF stream of another kind)";
        return false;
    }

    bool haveFmt = false;
    int64_t dataSize64 = -1;  // from the 'ds64' chunk of an RF64 stream
    for (;;) {
        uint8_t chunk[8];
        const int64_t headerGot = ReadFully(source, chunk, sizeof chunk);
        if (headerGot < 0) {
            error = std::string("cannot read: ") + std::strerror(errno);
            return false;
        }
        // The stream ending between chunks means the wanted chunk never came.
        if (headerGot < 8) {
            error = haveFmt ? "the WAVE stream has no 'data' chunk"
                            : "the WAVE stream has no 'fmt ' chunk";
            return false;
        }
        const uint32_t size = Le32(chunk + 4);
        if (IsId(chunk, "data")) {
            if (!haveFmt) {
                error = "the 'data' chunk comes before the 'fmt ' chunk";
                return false;
            }
            // A size of 0 or all ones is taken as open-ended: -1 makes FrameReader read to the end
            // of the stream.
            format.dataBytes = (size == 0 || size == 0xFFFFFFFFu) ? -1 : static_cast<int64_t>(size);
            // In RF64 the all-ones size defers to the 'ds64' chunk; without one dataSize64 is
            // still -1.
            if (rf64 && size == 0xFFFFFFFFu) format.dataBytes = dataSize64;
            return true;
        }
        // Chunks are padded to an even length.
        int64_t toSkip = static_cast<int64_t>(size) + (size & 1);
        // A 'ds64' chunk shorter than 16 bytes is skipped like any other.
        if (rf64 && IsId(chunk, "ds64") && size >= 16) {
            // The RIFF size, then the data's: the rest is not needed.
            uint8_t ds64[16];
            if (ReadFully(source, ds64, sizeof ds64) != static_cast<int64_t>(sizeof ds64)) {
                error = "the WAVE header is cut short";
                return false;
            }
            // The data size is the second 64-bit field, at offset 8.
            const uint64_t data = Le64(ds64 + 8);
            // Left open, as a writer into a pipe leaves it, or larger than any stream.
            dataSize64 = data == 0 || data > uint64_t{INT64_MAX} ? -1 : static_cast<int64_t>(data);
            // Bytes already read are taken off what remains to skip, as for 'fmt ' below.
            toSkip -= sizeof ds64;
        }
        // Only the first 'fmt ' chunk is parsed; later ones are skipped.
        if (IsId(chunk, "fmt ") && !haveFmt) {
            if (size < 16) {
                error = "the 'fmt ' chunk is too short";
                return false;
            }
            // Zero-filled, and 40 bytes covers the extensible layout; a longer chunk's extra bytes
            // are skipped.
            uint8_t fmt[40] = {};
            const int64_t want = std::min<int64_t>(size, sizeof fmt);
            if (ReadFully(source, fmt, want) != want) {
                error = "the WAVE header is cut short";
                return false;
            }
            if (!ParseFmt(fmt, size, format, error)) return false;
            haveFmt = true;
            toSkip -= want;
        }
        if (!Skip(source, toSkip)) {
            error = haveFmt ? "the WAVE stream has no 'data' chunk"
                            : "the WAVE stream has no 'fmt ' chunk";
            return false;
        }
    }
}

// A dataBytes of -1 leaves bytesLeft_ negative, which Read takes as no limit.
FrameReader::FrameReader(ByteSource& source, const WaveFormat& format)
    : source_(source), bytesPerFrame_(format.BytesPerFrame()), bytesLeft_(format.dataBytes) {}

int64_t FrameReader::Read(uint8_t* bytes, int64_t maxFrames) {
    if (ended_ || maxFrames <= 0) return 0;
    int64_t want = maxFrames * bytesPerFrame_;
    // With a known length the request is cut to the whole frames left: 10 bytes left at 4 bytes a
    // frame allow 8.
    if (bytesLeft_ >= 0) want = std::min(want, bytesLeft_ / bytesPerFrame_ * bytesPerFrame_);
    const int64_t got = ReadFully(source_, bytes, want);
    if (got < 0) return -1;
    // A short read, or less than one frame left, marks the end, so later calls return 0 without
    // reading.
    if (got < want || want == 0) ended_ = true;
    if (bytesLeft_ >= 0) bytesLeft_ -= got;
    // A partial frame at the end is dropped: 7 bytes at 4 a frame give 1 frame.
    return got / bytesPerFrame_;
}

// bytes holds frames times channels interleaved samples; planes has one array per channel, each
// with room for frames values.
void ToPlanarFloat(const uint8_t* bytes, int64_t frames, const WaveFormat& format,
                   float* const* planes) {
    const int channels = format.channels;
    switch (format.sampleFormat) {
        case SampleFormat::kU8:
            for (int64_t i = 0; i < frames; ++i) {
                for (int c = 0; c < channels; ++c) {
                    // Unsigned 8-bit samples centre on 128: 0 gives -1.0 and 255 gives 127/128.
                    planes[c][i] = (static_cast<int>(*bytes++) - 128) * (1.0f / 128);
                }
            }
            break;
        case SampleFormat::kS16:
            for (int64_t i = 0; i < frames; ++i) {
                for (int c = 0; c < channels; ++c, bytes += 2) {
                    // Signed 16-bit samples are scaled by 1/32768: -32768 gives -1.0 and 32767
                    // just under 1.
                    planes[c][i] = static_cast<int16_t>(Le16(bytes)) * (1.0f / 32768);
                }
            }
            break;
        case SampleFormat::kF32:
            for (int64_t i = 0; i < frames; ++i) {
                for (int c = 0; c < channels; ++c, bytes += 4) {
                    // The bits are read little-endian and then reinterpreted, so the host's byte
                    // order does not matter.
                    const float v = std::bit_cast<float>(Le32(bytes));
                    // NaN becomes silence, and values past full scale, infinities included, are
                    // clamped to ±1.
                    planes[c][i] = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
                }
            }
            break;
    }
}

}  // namespace chime::faac
