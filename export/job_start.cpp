// The start of an export job: what is refused before any work, the song opened on a thread of
// its own (its span snapped and checked against its length there), the temporary beside the
// target, and the encoder program started, with the words for each failure.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <sstream>

#include "formats.h"
#include "job.h"
#include "job_words.h"
#include "loudness.h"
#include "open_failure.h"
#include "out_of_memory.h"
#include "snap.h"

namespace chime {
namespace fs = std::filesystem;
using job_words::FolderOf;
using job_words::Seconds;

namespace {

// The encoder's name as a user of this system knows it: the command line's ".exe" is not part
// of it.
std::string ShownProgram(const std::string& program) {
    const std::string exe = ".exe";
    if (program.size() > exe.size() && program.compare(program.size() - exe.size(), 4, exe) == 0)
        return program.substr(0, program.size() - exe.size());
    return program;
}

// When the encoder program is there (beside us, on PATH, or at the path given) but cannot be
// run: why, with found set to where it is. "" when there is none at all.
std::string WhyNotRunnable(const std::string& program, std::string& found) {
    std::vector<fs::path> candidates;
    const std::string names[] = {program, ShownProgram(program)};
    if (program.find('/') != std::string::npos) {
        candidates.assign(std::begin(names), std::end(names));
    } else {
        std::vector<fs::path> folders;
        std::error_code ec;
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (!ec) folders.push_back(self.parent_path());
        std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
        for (std::string folder; std::getline(path, folder, ':');)
            if (!folder.empty()) folders.push_back(folder);
        for (const fs::path& folder : folders)
            for (const std::string& name : names)
                candidates.push_back(folder / name);
    }
    for (const fs::path& candidate : candidates) {
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0) continue;
        found = candidate.string();
        if (S_ISDIR(st.st_mode)) return "it is a folder";
        if (::access(candidate.c_str(), X_OK) != 0) {
            return "you have no permission to run it (it is not marked as a program)";
        }
        return "it is not a program that this system can run";
    }
    return "";
}

// The span moved to the nearest rising zero crossings of the song within 10 ms, read from a
// 16-bit decoding stream of it as the window's snap reads them, never longer than it was asked
// to be (a span of a phone's 40 s stays within them); unchanged where it cannot be read. On the
// opening thread, under its stop.
void SnapToZeroCrossings(CreateFn* create, const std::string& input, double& start, double& end) {
    const HSTREAM song = create(FALSE, input.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (song == 0) return;  // the export itself says why, or it was cancelled
    {
        ZeroCrossingSnap snap(song);
        int64_t from = BASS_ChannelSeconds2Bytes(song, start);
        int64_t to = BASS_ChannelSeconds2Bytes(song, end);
        if (from >= 0 && to > from) {
            snap.SnapSpan(from, to, to - from);
            start = BASS_ChannelBytes2Seconds(song, from);
            end = BASS_ChannelBytes2Seconds(song, to);
        }
    }
    BASS_StreamFree(song);
}

}  // namespace

std::string SecondsApart(double value, double other, int minDecimals) {
    char text[64];
    char otherText[64];
    for (int decimals = minDecimals;; ++decimals) {
        std::snprintf(text, sizeof text, "%.*f s", decimals, value);
        std::snprintf(otherText, sizeof otherText, "%.*f s", decimals, other);
        if (std::strcmp(text, otherText) != 0 || decimals >= 6) return text;
    }
}

void ExportJob::OpenInBackground() {
    const std::string& input = request_.input;
    CreateFn* create = ExportCreateFor(ExtensionOf(input));
    // Float samples: the mixer and the effects work on the song's full resolution.
    DWORD flags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;
    if (request_.checkSongLength) flags |= BASS_STREAM_PRESCAN;
    // Opening can take a while (some kinds are decoded whole to know where their samples lie):
    // the driving thread goes on meanwhile.
    // The span's loudness without the gain: normalize's gain comes from it, and a gain above
    // 0 dB must not leave the file quieter than it.
    const EffectSettings& effects = request_.effects;
    const bool measure = (effects.normalizeOn && !std::isfinite(effects.spanLoudnessLufs)) ||
                         (!effects.normalizeOn && effects.gainOn && effects.gainDb > 0 &&
                          !std::isfinite(measuredLoudness_));
    const bool snap = request_.snap;
    snappedStart_ = request_.startSeconds;
    snappedEnd_ = request_.endSeconds;
    opening_ = std::thread([this, create, flags, input, measure, snap] {
        // A cancel gives the opening up within moments, however long the whole would take.
        BASS_SetThreadStop(&interrupted_);
        try {
            openedSource_ = create(FALSE, input.c_str(), 0, 0, flags);
            openError_ = openedSource_ == 0 ? BASS_ErrorGetCode() : BASS_OK;
            if (openedSource_ != 0 && request_.frames) {
                // A frame's own time, which comes back to that frame.
                BASS_CHANNELINFO song{};
                BASS_ChannelGetInfo(openedSource_, &song);
                const QWORD frameBytes = QWORD{song.chans} * 4;
                snappedStart_ =
                    BASS_ChannelBytes2Seconds(openedSource_, request_.frames->start * frameBytes);
                snappedEnd_ =
                    BASS_ChannelBytes2Seconds(openedSource_, request_.frames->end * frameBytes);
            }
            if (openedSource_ != 0 && snap)
                SnapToZeroCrossings(create, input, snappedStart_, snappedEnd_);
            BASS_SetThreadStop(nullptr);
            if (openedSource_ != 0 && measure) {
                // Normalize's gain comes from the span's loudness, measured before it is pulled.
                Loudness loudness;
                std::string why;
                if (MeasureSpan(input, snappedStart_, snappedEnd_, request_.effects, loudness, why,
                                &interrupted_)) {
                    measuredLoudness_ = loudness.lufs;
                } else if (why.starts_with(kNotEnoughMemory)) {
                    openOutOfMemory_ = true;
                }
            }
        } catch (const std::exception& e) {
            if (!IsOutOfMemory(e)) throw;
            openOutOfMemory_ = true;
        }
        BASS_SetThreadStop(nullptr);
        opened_.store(true, std::memory_order_release);  // orders the results above
    });
}

bool ExportJob::OpenSource() {
    const std::string& input = request_.input;
    ExportSource = openedSource_;
    request_.startSeconds = snappedStart_;
    request_.endSeconds = snappedEnd_;
    if (openOutOfMemory_ || (ExportSource == 0 && openError_ == BASS_ERROR_MEM)) {
        throw std::bad_alloc();
    }
    if (ExportSource == 0) {
        return Fail(ExportFailure::SourceOpen, "Error creating stream!\n" + input + ": " +
                                                   OpenFailureReason(input, openError_) + ".");
    }
    BASS_CHANNELINFO song{};
    BASS_ChannelGetInfo(ExportSource, &song);
    // The shortest ringtone in the song's own samples: 1 ms is 44 of them at 44.1 kHz.
    const int64_t frameBytes = int64_t{song.chans} * 4;
    const int64_t shortest = std::llround(kShortestSpanSeconds * song.freq) * frameBytes;
    if (request_.checkSongLength) {
        // In seconds first: an end far past the song has no byte position.
        const QWORD length = BASS_ChannelGetLength(ExportSource, BASS_POS_BYTE);
        const double songSeconds = BASS_ChannelBytes2Seconds(ExportSource, length);
        if (length >= 0 && length < shortest) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "The song is too short for a ringtone: it lasts %.3f ms, and a "
                          "ringtone takes at least %g ms.",
                          songSeconds * 1000, kShortestSpanSeconds * 1000);
            return Fail(ExportFailure::SongTooShort, text);
        }
        if (length >= 0 && request_.endSeconds > songSeconds + kSongEndSlackSeconds) {
            return Fail(ExportFailure::BadSpan,
                        "The end (" + SecondsApart(request_.endSeconds, songSeconds) +
                            ") lies past the song's end (" +
                            SecondsApart(songSeconds, request_.endSeconds) + ").");
        }
    }
    start_ = BASS_ChannelSeconds2Bytes(ExportSource, request_.startSeconds);
    end_ = BASS_ChannelSeconds2Bytes(ExportSource, request_.endSeconds);
    if (start_ < 0 || end_ <= start_) {
        return Fail(ExportFailure::BadSpan, "The start (" + Seconds(request_.startSeconds) +
                                                ") is not before the end (" +
                                                Seconds(request_.endSeconds) + ").");
    }
    if (request_.checkSongLength) {
        const QWORD length = BASS_ChannelGetLength(ExportSource, BASS_POS_BYTE);
        const double songEnd = BASS_ChannelBytes2Seconds(ExportSource, length);
        if (length >= 0 && end_ > length) {
            if (request_.endSeconds > songEnd + kSongEndSlackSeconds) {
                return Fail(ExportFailure::BadSpan,
                            "The end (" + SecondsApart(request_.endSeconds, songEnd) +
                                ") lies past the song's end (" +
                                SecondsApart(songEnd, request_.endSeconds) + ").");
            }
            end_ = length;  // the song's end, as printed
        }
    }
    // A span given in frames (the suggestion's) is judged in frames: all of a song of 44
    // samples at 44.1 kHz is the 1 ms that "--end 0.001" makes of it.
    if (request_.frames && end_ - start_ < shortest) {
        return Fail(ExportFailure::BadSpan,
                    "The ringtone from " + Seconds(request_.startSeconds) + " to " +
                        Seconds(request_.endSeconds) +
                        " would be shorter than 1 ms, the shortest that can be made.");
    }
    return true;
}

bool ExportJob::ReserveTemporary() {
    // The encoder writes a file of our own beside the target, in the same folder so that the
    // final rename replaces the target in one step; the target itself is untouched until then.
    // The name carries our process id, so that a later export can tell ours from a crashed
    // one's. The folder is held open and everything in it done by name there: what is begun is
    // found and removed wherever the folder is moved meanwhile, however long its path.
    const fs::path target = plan_.file;
    const fs::path folder = FolderOf(plan_.file);
    if (!folder_.Held()) folder_ = HeldFolder(folder.string());
    if (!folder_.Held()) {
        return Fail(ExportFailure::OutputFolder, "Cannot write to the folder \"" + folder.string() +
                                                     "\": " + std::strerror(errno) + ".");
    }
    RemoveOrphanedTemporaries(folder_);
    const std::string prefix = TemporaryPrefix();
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[16];
        std::snprintf(name, sizeof name, "%06x.m4r", static_cast<unsigned>(random() & 0xFFFFFF));
        const std::string temporaryName = prefix + name;
        const int fd = ::openat(folder_.Fd(), temporaryName.c_str(),
                                O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Locked for as long as it is ours (where the file system has no locks, the
            // process id in its name still guards it).
            temporaryLock_ = FileLock(fd);
            temporaryName_ = temporaryName;
            temporary_ = (folder / temporaryName).string();
            return true;
        }
        if (errno != EEXIST) {
            return Fail(ExportFailure::OutputFolder, "Cannot write to the folder \"" +
                                                         folder.string() +
                                                         "\": " + std::strerror(errno) + ".");
        }
    }
    return Fail(ExportFailure::OutputFolder,
                "Cannot write to the folder \"" + folder.string() + "\": no free file name.");
}

void ExportJob::LaunchEncoder() {
    encoderStartError_ = {};
    auto started = EncoderProcess::Start(EncoderWords(temporary_, request_.tags, request_.encoder));
    if (started) {
        encoderProcess_ = std::move(*started);
    } else {
        encoderStartError_ = started.error();
    }
}

bool ExportJob::StartEncoder() {
    if (encoderProcess_) {
        // The span's exact length, announced to the encoder, lets it work while the data
        // arrives: 16-bit samples, as the encoder is handed the mixer's floats.
        auto attached = AttachEncoder(ExportMixer, std::move(encoderProcess_), BASS_ENCODE_FP_16BIT,
                                      SpanFrames() * kExportChannels * 2);
        if (attached) {
            EncoderHandle = *attached;
            return true;
        }
        return Fail(ExportFailure::EncoderFailed, "The encoder program \"" +
                                                      ShownProgram(request_.encoder) +
                                                      "\" could not be given the sound.");
    }
    std::string found;
    const std::string why = WhyNotRunnable(request_.encoder, found);
    if (!why.empty()) {
        return Fail(ExportFailure::EncoderFailed, "The encoder program \"" + found +
                                                      "\" is there but cannot be run: " + why +
                                                      "; so no ringtone can be made.");
    }
    if (encoderStartError_.code == BASS_ERROR_FILEOPEN) {
        return Fail(ExportFailure::EncoderMissing,
                    "The encoder program \"" + ShownProgram(request_.encoder) +
                        "\" was not found beside Chimewright or on the PATH, so no ringtone can "
                        "be made. Reinstall Chimewright.");
    }
    return Fail(
        ExportFailure::EncoderFailed,
        "The encoder program \"" + ShownProgram(request_.encoder) + "\" could not be started.");
}

bool ExportJob::Admit() {
    if (!(request_.startSeconds >= 0) || !(request_.endSeconds > request_.startSeconds)) {
        return Fail(ExportFailure::BadSpan, "The start (" + Seconds(request_.startSeconds) +
                                                ") is not before the end (" +
                                                Seconds(request_.endSeconds) + ").");
    }
    // A whisker under 1 ms still counts: 1.001 - 1 is not exactly 0.001. A span in frames is
    // judged once the song's rate is known.
    if (!request_.frames &&
        request_.endSeconds - request_.startSeconds < kShortestSpanSeconds - 1e-9) {
        return Fail(ExportFailure::BadSpan, "The ringtone from " + Seconds(request_.startSeconds) +
                                                " to " + Seconds(request_.endSeconds) +
                                                " would be shorter than 1 ms, the shortest that "
                                                "can be made.");
    }
    const std::string input = InputProblem(request_.input);
    if (!input.empty()) {
        return Fail(ExportFailure::SourceOpen,
                    "Error creating stream!\n" + request_.input + ": " + input + ".");
    }
    std::string error;
    if (!PlanOutput(request_.input, request_.output, plan_, error)) {
        return Fail(plan_.sameAsInput ? ExportFailure::SameAsInput : ExportFailure::OutputFolder,
                    error);
    }
    return true;
}

bool ExportJob::Start() {
    try {
        return StartWork();
    } catch (const std::exception& e) {
        if (!IsOutOfMemory(e)) throw;
        return OutOfMemory();
    }
}

bool ExportJob::StartWork() {
    if (state_ != State::Idle) return !Ended();
    // Everything that can be refused is, before the song is opened and anything written.
    if (!Admit()) return false;
    if (Prepare()) return true;
    Release(true);
    return false;
}

bool ExportJob::Prepare() {
    if (!ReserveTemporary()) return false;
    // The encoder program loads while the song opens: it waits for its data meanwhile.
    LaunchEncoder();
    OpenInBackground();
    state_ = State::Opening;
    return true;
}

}  // namespace chime
