// faac: reads a WAVE stream on standard input and writes it as AAC-LC in an MP4 file.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aac_writer.h"
#include "options.h"
#include "part_file.h"
#include "wave.h"

namespace {

using namespace chime::faac;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int64_t kBlockFrames = 4096;

// The temporary output while it exists, for the signal handler to remove.
const char* volatile partPath = nullptr;

void RemovePartAndDie(int signalNumber) {
    if (const char* path = partPath) ::unlink(path);
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

// A run that is stopped (the export cancelled) must not leave its partial file behind.
void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = RemovePartAndDie;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signalNumber, &action, nullptr);
    }
}

class StopSignalsBlocked {
  public:
    StopSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&set, signalNumber);
        ::sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~StopSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

  private:
    sigset_t old_;
};

int Fail(const std::string& message) {
    std::fprintf(stderr, "faac: %s\n", message.c_str());
    return kExitFailure;
}

// Why a write failed: a full disk names the folder and about how much room the output needs.
std::string WriteFailure(const std::string& what, int error, const std::string& outputPath,
                         int64_t neededBytes) {
    if (error != ENOSPC && error != EDQUOT) {
        return what + ": " + std::strerror(error != 0 ? error : EIO);
    }
    const double megabytes = static_cast<double>(neededBytes) / 1e6;
    char size[32];
    if (megabytes >= 1) {
        std::snprintf(size, sizeof size, "%.1f MB", megabytes);
    } else {
        std::snprintf(size, sizeof size, "%.0f kB", std::max(1.0, megabytes * 1000));
    }
    return std::string(error == EDQUOT ? "the disk quota is used up" : "the disk is full") +
           ": there is not enough room in " + AbsoluteFolderOf(outputPath) +
           " for the output, which needs about " + size;
}

// About what the output takes for frames of the format, its headers included.
int64_t OutputBytes(const WaveFormat& format, int64_t frames) {
    return frames * kBitRate / 8 / std::max(1, format.sampleRate) + 64 * 1024;
}

bool WriteAll(int fd, const uint8_t* data, int64_t bytes, int& error) {
    for (int64_t done = 0; done < bytes;) {
        const ssize_t n = ::write(fd, data + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            return false;
        }
        done += n;
    }
    return true;
}

// Reads the input's samples in blocks and hands each to sink; frames counts them.
template <typename Sink>
bool ReadBlocks(ByteSource& input, const WaveFormat& format, int64_t& frames, std::string& error,
                Sink sink) {
    FrameReader reader(input, format);
    std::vector<uint8_t> block(kBlockFrames * format.BytesPerFrame());
    frames = 0;
    for (;;) {
        const int64_t got = reader.Read(block.data(), kBlockFrames);
        if (got < 0) {
            error = std::string("cannot read standard input: ") + std::strerror(errno);
            return false;
        }
        if (got == 0) return true;
        if (!sink(block.data(), got)) return false;
        frames += got;
    }
}

// Encodes interleaved blocks on their way in.
class BlockEncoder {
  public:
    BlockEncoder(const WaveFormat& format, AacMp4Writer& writer)
        : format_(format),
          writer_(writer),
          samples_(format.channels, std::vector<float>(kBlockFrames)) {
        for (auto& plane : samples_)
            planes_.push_back(plane.data());
    }
    bool Encode(const uint8_t* bytes, int64_t frames, std::string& error) {
        ToPlanarFloat(bytes, frames, format_, planes_.data());
        return writer_.Write(planes_.data(), static_cast<int>(frames), error);
    }

  private:
    const WaveFormat& format_;
    AacMp4Writer& writer_;
    std::vector<std::vector<float>> samples_;
    std::vector<float*> planes_;
};

// The output failed: its own words, or the full disk's.
int OutputFailed(const std::string& error, const AacMp4Writer& writer, const Options& options,
                 int64_t neededBytes) {
    const int cause = writer.OutputError();
    if (cause == ENOSPC || cause == EDQUOT) {
        return Fail(WriteFailure("", cause, options.outputPath, neededBytes));
    }
    return Fail(error);
}

// A header that gives the data's length lets the encoding run while the input arrives, and no
// copy of the input is kept. An input that ends sooner than announced has failed.
int ConvertAnnounced(const Options& options, PartFile& part, ByteSource& input,
                     const WaveFormat& format, int64_t announced) {
    std::string error;
    const int64_t needed = OutputBytes(format, announced);
    auto writer = AacMp4Writer::Create(part.fd(), format.sampleRate, format.channels, announced,
                                       options.tags, error);
    if (writer == nullptr) return Fail(error);
    BlockEncoder encoder(format, *writer);
    int64_t frames = 0;
    const bool read = ReadBlocks(input, format, frames, error, [&](const uint8_t* b, int64_t n) {
        return encoder.Encode(b, n, error);
    });
    if (!read) return OutputFailed(error, *writer, options, needed);
    if (frames == 0) return Fail("standard input: the WAVE stream holds no samples");
    if (frames < announced) {
        return Fail("standard input ended after " + std::to_string(frames) + " of the " +
                    std::to_string(announced) +
                    " sample frames its WAVE header announced; nothing was written");
    }
    if (!writer->Finish(error)) return OutputFailed(error, *writer, options, needed);
    return 0;
}

// An input of unknown length is kept in a scratch file until its end, since the output's
// first frames depend on the length.
int ConvertOpen(const Options& options, PartFile& part, ByteSource& input,
                const WaveFormat& format) {
    std::string error;
    const int scratch = CreateScratchFile(options.outputPath, error);
    if (scratch < 0) {
        return Fail("cannot create a scratch file beside " + options.outputPath + ": " + error);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{scratch};
    int64_t frames = 0;
    int writeError = 0;
    const bool read = ReadBlocks(input, format, frames, error, [&](const uint8_t* b, int64_t n) {
        return WriteAll(scratch, b, n * format.BytesPerFrame(), writeError);
    });
    if (!read && writeError != 0) {
        // The input still to come is unknown: what came and its output are the least needed.
        const int64_t needed = (frames + kBlockFrames) * format.BytesPerFrame() +
                               OutputBytes(format, frames + kBlockFrames);
        return Fail(
            WriteFailure("cannot write the scratch file", writeError, options.outputPath, needed));
    }
    if (!read) return Fail(error);
    if (frames == 0) return Fail("standard input: the WAVE stream holds no samples");
    const int64_t needed = OutputBytes(format, frames);
    auto writer = AacMp4Writer::Create(part.fd(), format.sampleRate, format.channels, frames,
                                       options.tags, error);
    if (writer == nullptr) return Fail(error);
    if (::lseek(scratch, 0, SEEK_SET) != 0) {
        return Fail(std::string("cannot read the scratch file: ") + std::strerror(errno));
    }
    WaveFormat stored = format;
    stored.dataBytes = frames * format.BytesPerFrame();
    FdSource source(scratch);
    BlockEncoder encoder(stored, *writer);
    int64_t back = 0;
    if (!ReadBlocks(source, stored, back, error,
                    [&](const uint8_t* b, int64_t n) { return encoder.Encode(b, n, error); })) {
        return error.starts_with("cannot read") ? Fail("cannot read the scratch file back")
                                                : OutputFailed(error, *writer, options, needed);
    }
    if (back != frames) return Fail("cannot read the scratch file back");
    if (!writer->Finish(error)) return OutputFailed(error, *writer, options, needed);
    return 0;
}

// Reads standard input and writes the whole output into part; returns the exit status.
int Convert(const Options& options, PartFile& part) {
    std::string error;
    FdSource input(STDIN_FILENO);
    WaveFormat format;
    if (!ReadWaveHeader(input, format, error)) return Fail("standard input: " + error);
    const int64_t announced = format.dataBytes >= 0 ? format.dataBytes / format.BytesPerFrame() : 0;
    if (announced > 0) return ConvertAnnounced(options, part, input, format, announced);
    return ConvertOpen(options, part, input, format);
}

// Run by the export, this ends with the program that started it, even one that was killed:
// otherwise it would go on encoding for nobody and leave its part file.
void EndWithParent() {
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before the request was made; then no signal comes.
    if (::getppid() != parent) ::raise(SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
    // Messages go to stderr, which may be a pipe that its reader has closed.
    ::signal(SIGPIPE, SIG_IGN);

    const ParseResult parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.ok) {
        std::fprintf(stderr, "faac: %s\n\n%s", parsed.error.c_str(), UsageText().c_str());
        return kExitUsage;
    }
    const Options& options = parsed.options;
    const std::string& target = options.outputPath;

    CatchStopSignals();
    EndWithParent();
    std::string error;
    std::unique_ptr<PartFile> part;
    {
        StopSignalsBlocked blocked;
        part = PartFile::Create(target, error);
        if (part != nullptr) partPath = part->path().c_str();
    }
    if (part == nullptr) return Fail("cannot write " + target + ": " + error);

    int status = Convert(options, *part);
    {
        StopSignalsBlocked blocked;
        if (status == 0 && !part->Commit(error))
            status = Fail("cannot write " + target + ": " + error);
        partPath = nullptr;
    }
    part.reset();
    return status;
}
