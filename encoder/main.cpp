// faac: reads a WAVE stream on standard input and writes it as AAC-LC in an MP4 file.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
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
// The most of an input of unknown length held in memory to learn its length: about six minutes
// of 44.1 kHz stereo. Tests set less (CHIMEWRIGHT_FAAC_MOST_HELD_BYTES), so that they need not
// feed that much to see an input coded as it comes.
int64_t MostHeldBytes() {
    const char* knob = std::getenv("CHIMEWRIGHT_FAAC_MOST_HELD_BYTES");
    const long long bytes = knob != nullptr ? std::atoll(knob) : 0;
    return bytes > 0 ? bytes : int64_t{64} << 20;
}

// The temporary output while it exists (its folder and its name there), for the signal handler
// to remove.
volatile sig_atomic_t partFolder = -1;
const char* volatile partName = nullptr;

void RemovePartAndDie(int signalNumber) {
    if (const char* name = partName) ::unlinkat(partFolder, name, 0);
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

// About what the output takes for frames of the format while it is made: the coded audio at
// the bit rate (the coder spends a few percent more on some sound), the sample table (a size of
// four bytes for each frame of 1024 samples), twice while it is moved before the audio, and the
// headers and tags.
int64_t OutputBytes(const WaveFormat& format, int64_t frames) {
    const int64_t audio = frames * kBitRate / 8 / std::max(1, format.sampleRate);
    return audio + audio / 20 + 2 * 4 * (frames / 1024 + 1) + 4096;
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

// An input of unknown length is held in memory while it is short, so that its length is known
// before its first frame is coded and the file decodes to exactly it in every reader; a longer
// one (past MostHeldBytes) is coded as it comes on, its end found where it ends. Nothing of it
// is kept on the disk.
int ConvertOpen(const Options& options, PartFile& part, ByteSource& input,
                const WaveFormat& format) {
    std::string error;
    const int64_t frameBytes = format.BytesPerFrame();
    std::vector<uint8_t> held;
    int64_t frames = 0;
    bool ended = true;
    const int64_t mostHeld = MostHeldBytes();
    const bool read = ReadBlocks(input, format, frames, error, [&](const uint8_t* b, int64_t n) {
        held.insert(held.end(), b, b + n * frameBytes);
        ended = static_cast<int64_t>(held.size()) < mostHeld;
        return ended;
    });
    if (!read && ended) return Fail(error);
    if (ended && frames == 0) return Fail("standard input: the WAVE stream holds no samples");
    const int64_t heldFrames = static_cast<int64_t>(held.size()) / frameBytes;
    auto writer = AacMp4Writer::Create(part.fd(), format.sampleRate, format.channels,
                                       ended ? heldFrames : -1, options.tags, error);
    if (writer == nullptr) return Fail(error);
    BlockEncoder encoder(format, *writer);
    for (int64_t done = 0; done < heldFrames; done += kBlockFrames) {
        const int64_t n = std::min(kBlockFrames, heldFrames - done);
        if (!encoder.Encode(held.data() + done * frameBytes, n, error)) {
            return OutputFailed(error, *writer, options, OutputBytes(format, heldFrames));
        }
    }
    held = {};
    int64_t more = 0;
    if (!ended && !ReadBlocks(input, format, more, error, [&](const uint8_t* b, int64_t n) {
            return encoder.Encode(b, n, error);
        })) {
        return OutputFailed(error, *writer, options, OutputBytes(format, heldFrames + more));
    }
    if (!writer->Finish(error)) {
        return OutputFailed(error, *writer, options, OutputBytes(format, heldFrames + more));
    }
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

// Writes the output of options from standard input; returns the exit status.
int Run(const Options& options) {
    const std::string& target = options.outputPath;
    std::string error;
    std::unique_ptr<PartFile> part;
    {
        StopSignalsBlocked blocked;
        part = PartFile::Create(target, error);
        if (part != nullptr) {
            partFolder = part->folderFd();
            partName = part->name().c_str();
        }
    }
    if (part == nullptr) return Fail("cannot write " + target + ": " + error);
    // Out of memory, the part file goes with the exception, and the handler must not name it.
    struct Forget {
        ~Forget() { partName = nullptr; }
    } forget;

    int status = Convert(options, *part);
    {
        StopSignalsBlocked blocked;
        if (status == 0 && !part->Commit(error))
            status = Fail("cannot write " + target + ": " + error);
        partName = nullptr;
    }
    part.reset();
    return status;
}

bool IsOutOfMemory(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return true;
    // A thread of the coder that could not be made wanted memory for its stack.
    const auto* system = dynamic_cast<const std::system_error*>(&e);
    return system != nullptr && (system->code() == std::errc::resource_unavailable_try_again ||
                                 system->code() == std::errc::not_enough_memory);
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
    CatchStopSignals();
    EndWithParent();
    try {
        return Run(parsed.options);
    } catch (const std::exception& e) {
        if (!IsOutOfMemory(e)) throw;
        // The part file went on the way here.
        return Fail("there is not enough memory to encode the input; nothing was written");
    }
}
