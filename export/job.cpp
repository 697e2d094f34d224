#include "job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "formats.h"
#include "loudness.h"
#include "open_failure.h"
#include "snap.h"

namespace chime {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCancelledMessage = "The export was cancelled; nothing was saved.";

std::string Seconds(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// The folder a path lies in, "." for a bare name.
fs::path FolderOf(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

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

// The permission bits a new file gets here: 0666 less the process's file mode mask, read
// without changing the mask (which other threads may be creating files under).
mode_t NewFileMode() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0) {
            return 0666 & ~static_cast<mode_t>(std::strtol(line.c_str() + 6, nullptr, 8));
        }
    }
    return 0644;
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

ExportJob::ExportJob(ExportRequest request) : request_(std::move(request)) {}

ExportJob::~ExportJob() {
    interrupted_.store(true);  // an opening or a measure still under way gives up
    if (!Ended() && state_ != State::Idle) Cancel();
    JoinOpening();
    JoinCheck();
    Release(true);
}

bool ExportJob::Fail(ExportFailure failure, std::string message) {
    failure_ = failure;
    message_ = std::move(message);
    state_ = State::Failed;
    return false;
}

namespace {

// The span moved to the nearest rising zero crossings of the song within 10 ms, read from a
// 16-bit decoding stream of it as the window's snap reads them; unchanged where it cannot be
// read. On the opening thread, under its stop.
void SnapToZeroCrossings(CreateFn* create, const std::string& input, double& start, double& end) {
    const HSTREAM song = create(FALSE, input.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (song == 0) return;  // the export itself says why, or it was cancelled
    {
        ZeroCrossingSnap snap(song);
        for (const bool isEnd : {false, true}) {
            double& seconds = isEnd ? end : start;
            const QWORD at = BASS_ChannelSeconds2Bytes(song, seconds);
            if (at < 0) continue;
            seconds = BASS_ChannelBytes2Seconds(song, snap.Snap(at, isEnd));
        }
    }
    BASS_StreamFree(song);
}

}  // namespace

void ExportJob::OpenInBackground() {
    const std::string& input = request_.input;
    CreateFn* create = ExportCreateFor(ExtensionOf(input));
    // Float samples: the mixer and the effects work on the song's full resolution.
    DWORD flags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;
    if (request_.checkSongLength) flags |= BASS_STREAM_PRESCAN;
    // Opening can take a while (some kinds are decoded whole to know where their samples lie):
    // the driving thread goes on meanwhile.
    const bool measure =
        request_.effects.normalizeOn && !std::isfinite(request_.effects.spanLoudnessLufs);
    const bool snap = request_.snap;
    snappedStart_ = request_.startSeconds;
    snappedEnd_ = request_.endSeconds;
    opening_ = std::thread([this, create, flags, input, measure, snap] {
        // A cancel gives the opening up within moments, however long the whole would take.
        BASS_SetThreadStop(&interrupted_);
        openedSource_ = create(FALSE, input.c_str(), 0, 0, flags);
        openError_ = openedSource_ == 0 ? BASS_ErrorGetCode() : BASS_OK;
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
            }
        }
        opened_.store(true, std::memory_order_release);  // orders the results above
    });
}

bool ExportJob::OpenSource() {
    const std::string& input = request_.input;
    ExportSource = openedSource_;
    request_.startSeconds = snappedStart_;
    request_.endSeconds = snappedEnd_;
    if (ExportSource == 0) {
        return Fail(ExportFailure::SourceOpen, "Error creating stream!\n" + input + ": " +
                                                   OpenFailureReason(input, openError_) + ".");
    }
    if (request_.checkSongLength) {
        // In seconds first: an end far past the song has no byte position.
        const QWORD length = BASS_ChannelGetLength(ExportSource, BASS_POS_BYTE);
        const double songSeconds = BASS_ChannelBytes2Seconds(ExportSource, length);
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
    return true;
}

bool ExportJob::ReserveTemporary() {
    // The encoder writes a file of our own beside the target, in the same folder so that the
    // final rename replaces the target in one step; the target itself is untouched until then.
    // The name carries our process id, so that a later export can tell ours from a crashed
    // one's.
    const fs::path folder = FolderOf(plan_.file);
    RemoveOrphanedTemporaries(folder.string());
    const std::string prefix = TemporaryPrefix();
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[16];
        std::snprintf(name, sizeof name, "%06x.m4r", static_cast<unsigned>(random() & 0xFFFFFF));
        const std::string path = (folder / (prefix + name)).string();
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Locked for as long as it is ours (where the file system has no locks, the
            // process id in its name still guards it).
            temporaryLock_ = FileLock(fd);
            temporary_ = path;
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

bool ExportJob::StartEncoder() {
    const std::string command = BuildEncoderCommand(temporary_, request_.tags, request_.encoder);
    // The span's exact length, announced to the encoder, lets it work while the data arrives:
    // 16-bit samples, as the encoder is handed the mixer's floats.
    EncoderHandle = BASS_Encode_StartLimit(ExportMixer, command.c_str(), BASS_ENCODE_FP_16BIT,
                                           nullptr, nullptr, SpanFrames() * kExportChannels * 2);
    if (EncoderHandle != 0) return true;
    const int error = BASS_ErrorGetCode();
    std::string found;
    const std::string why = WhyNotRunnable(request_.encoder, found);
    if (!why.empty()) {
        return Fail(ExportFailure::EncoderFailed, "The encoder program \"" + found +
                                                      "\" is there but cannot be run: " + why +
                                                      "; so no ringtone can be made.");
    }
    if (error == BASS_ERROR_FILEOPEN) {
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
    // A whisker under 1 ms still counts: 1.001 - 1 is not exactly 0.001.
    if (request_.endSeconds - request_.startSeconds < kShortestSpanSeconds - 1e-9) {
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
    if (state_ != State::Idle) return !Ended();
    // Everything that can be refused is, before the song is opened and anything written.
    if (!Admit()) return false;
    OpenInBackground();
    state_ = State::Opening;
    return true;
}

bool ExportJob::WaitForSource(int waitMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!opened_.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= until || interrupted_) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    JoinOpening();
    return SetUp();
}

bool ExportJob::SetUp() {
    if (!OpenSource() || !ReserveTemporary()) {
        Release(true);
        return false;
    }
    EffectSettings effects = request_.effects;
    if (std::isfinite(measuredLoudness_)) effects.spanLoudnessLufs = measuredLoudness_;
    effects.ceilingDbtp = ceilingDbtp_;
    chain_.SetSettings(effects);
    BASS_CHANNELINFO song{};
    BASS_ChannelGetInfo(ExportSource, &song);
    // The limiter's look-ahead delays the sound: the encoder then starts that much later and
    // the mixer goes on past the song's end with silence, so the file holds the span exact.
    // The song is then kept until the job frees it, to tell an early end by its position.
    delayed_ = ExportNeedsLimiter(effects, static_cast<int>(song.chans));
    // Float samples from the song to the encoder's hand-over, where they become 16-bit: a peak
    // past full scale (a fold, the gain) reaches the limiter whole.
    ExportMixer = BASS_Mixer_StreamCreate(
        kExportRate, kExportChannels,
        BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | (delayed_ ? 0 : BASS_MIXER_END));
    if (ExportMixer == 0 ||
        !BASS_Mixer_StreamAddChannel(
            ExportMixer, ExportSource,
            BASS_MIXER_DOWNMIX | (delayed_ ? 0 : static_cast<DWORD>(BASS_STREAM_AUTOFREE)))) {
        Fail(ExportFailure::SourceOpen,
             "Error creating stream!\n" + request_.input + ": its sound cannot be converted.");
        Release(true);
        return false;
    }
    if (!BASS_ChannelSetPosition(ExportSource, start_, BASS_POS_BYTE)) {
        Fail(ExportFailure::BadSpan,
             "The start (" + Seconds(request_.startSeconds) + ") lies past the song's end.");
        Release(true);
        return false;
    }
    // The span is counted in the mixer's output, where the song's end point comes out: the
    // ringtone holds exactly the span, whatever the song's rate.
    spanBytes_ = AttachExportEffects(chain_, ExportMixer, ExportSource, end_);
    if (spanBytes_ <= 0) {
        Fail(ExportFailure::SourceOpen,
             "Error creating stream!\n" + request_.input + ": its sound cannot be converted.");
        Release(true);
        return false;
    }
    if (request_.spanSettled) request_.spanSettled(static_cast<double>(SpanFrames()) / 44100);
    // What comes out before the span's first frame is the limiter's own start, never encoded.
    if (!SkipLatency() || !StartEncoder()) {
        Release(true);
        return false;
    }
    state_ = State::Pulling;
    return true;
}

bool ExportJob::SkipLatency() {
    int64_t left = int64_t{chain_.Latency()} * kMixerFrameBytes;
    uint8_t buffer[1024];
    while (left > 0) {
        const DWORD got = BASS_ChannelGetData(
            ExportMixer, buffer, static_cast<DWORD>(std::min<int64_t>(sizeof buffer, left)));
        if (got == 0xFFFFFFFF || got == 0) return Fail(ExportFailure::GetData, "Error Get Data!");
        left -= got;
    }
    return true;
}

bool ExportJob::SongEndedEarly() {
    if (!delayed_) return false;
    // The mixer plays silence after the song: an end before the end point is told by the song's
    // own position once it has stopped.
    if (BASS_ChannelIsActive(ExportSource) != BASS_ACTIVE_STOPPED) return false;
    const QWORD position = BASS_ChannelGetPosition(ExportSource, BASS_POS_BYTE);
    if (position == static_cast<QWORD>(-1) || static_cast<int64_t>(position) >= end_) return false;
    Fail(ExportFailure::SongEndedEarly,
         "The song ends at " + Seconds(BASS_ChannelBytes2Seconds(ExportSource, position)) +
             ", before the end point (" + Seconds(request_.endSeconds) + ").");
    Release(true);
    return true;
}

bool ExportJob::PullBlock() {
    uint8_t buffer[1024];
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(sizeof buffer, spanBytes_ - pulled_));
    const DWORD got = BASS_ChannelGetData(ExportMixer, buffer, want);
    if (got == 0xFFFFFFFF) {
        Fail(ExportFailure::GetData, "Error Get Data!");
        Release(true);
        return false;
    }
    if (got == 0) {
        Fail(ExportFailure::SongEndedEarly,
             "The song ends at " +
                 Seconds(request_.startSeconds +
                         static_cast<double>(pulled_) / (kExportRate * kMixerFrameBytes)) +
                 ", before the end point (" + Seconds(request_.endSeconds) + ").");
        Release(true);
        return false;
    }
    pulled_ += got;
    if (SongEndedEarly()) return false;
    const QWORD position = BASS_ChannelGetPosition(ExportSource, BASS_POS_BYTE);
    const double part = static_cast<double>((position - start_) * 100) / (end_ - start_);
    progress_.store(std::clamp(static_cast<int>(std::trunc(part)), 0, 100),
                    std::memory_order_relaxed);
    if (BASS_Encode_IsActive(EncoderHandle) != BASS_ACTIVE_PLAYING) {
        // It died or stopped taking data before the end: its words say why, complete once it
        // has ended. One that still runs gets a moment, then is stopped.
        BASS_Encode_Finish(EncoderHandle);
        BASS_ENCODE_RESULT result{};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (BASS_Encode_GetResult(EncoderHandle, &result) && result.running &&
               std::chrono::steady_clock::now() < until && !interrupted_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (result.running) {
            BASS_Encode_Abort(EncoderHandle);
            BASS_Encode_GetResult(EncoderHandle, &result);
        }
        EncoderFailure(result, "The encoder stopped before the end of the ringtone: ");
        Release(true);
        return false;
    }
    if (pulled_ == spanBytes_) {
        progress_.store(100, std::memory_order_relaxed);
        // The encoder now completes the file; the window goes on meanwhile.
        BASS_Encode_Finish(EncoderHandle);
        state_ = State::Encoding;
    }
    return true;
}

bool ExportJob::EncoderFailure(const BASS_ENCODE_RESULT& result, const std::string& before) {
    if (result.stuck) {
        const DWORD stall = BASS_GetConfig(BASS_CONFIG_ENCODE_STALL);
        return Fail(ExportFailure::EncoderFailed, "The encoder made no progress at all for " +
                                                      std::to_string(stall / 1000) +
                                                      " s and was stopped; nothing was saved.");
    }
    std::string words = result.message;
    if (words.empty()) {
        words = result.exited ? "it ended with exit code " + std::to_string(result.exitcode)
                              : "it ended abnormally";
    }
    return Fail(ExportFailure::EncoderFailed, before + words + ".");
}

bool ExportJob::WaitForEncoder(int waitMs) {
    BASS_ENCODE_RESULT result{};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (BASS_Encode_GetResult(EncoderHandle, &result) && result.running &&
           std::chrono::steady_clock::now() < until && !interrupted_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (result.running) return true;
    // Read before the mixer is freed: the engine lets go of the result with it.
    const bool ok = result.exited && result.exitcode == 0 && !result.writefailed;
    Release(false, ok);
    if (!ok) return EncoderFailure(result, "The encoder failed: ");
    // The encoder has put its finished file in the temporary's place: that file is now locked.
    temporaryLock_ = FileLock::Open(temporary_);
    state_ = State::Checking;
    check_ = std::thread([this] {
        checkOk_ = ReadRingtone(temporary_, facts_, checkError_, &stopCheck_);
        checkDone_.store(true, std::memory_order_release);  // orders the results above
    });
    return true;
}

bool ExportJob::WaitForCheck(int waitMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!checkDone_.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= until || interrupted_) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    JoinCheck();
    std::string why = checkError_;
    if (!checkOk_ || !IsExpectedRingtone(facts_, SpanFrames(), why)) {
        Release(true);
        return Fail(ExportFailure::Check, "The finished ringtone did not pass its check (" + why +
                                              "); nothing was saved.");
    }
    if (EncodeAgainUnderTheCeiling()) return true;
    // A replaced file keeps its permissions; a new one gets those of any new file here.
    ::chmod(temporary_.c_str(), plan_.exists ? plan_.mode : NewFileMode());
    std::error_code ec;
    fs::rename(temporary_, plan_.file, ec);
    if (ec) {
        Release(true);
        return Fail(ExportFailure::OutputFolder, "Cannot save the ringtone as \"" +
                                                     request_.output + "\": " + ec.message() + ".");
    }
    temporary_.clear();
    temporaryLock_.Release();
    state_ = State::Done;
    return false;
}

bool ExportJob::EncodeAgainUnderTheCeiling() {
    // The encoder's band limit and quantisation lift a peak past what the limiter held (by a few
    // decibels for a square). Measured on the decoded file: when it passes the limit, the export
    // runs again with the limiter's ceiling lowered by the excess and a margin.
    const double excess = facts_.truePeakDbtp - kTruePeakLimitDbtp;
    if (!delayed_ || !(excess > 0) || encodings_ >= kMostEncodings) return false;
    Release(true);
    ++encodings_;
    ceilingDbtp_ -= excess + kCeilingMarginDb;
    limitedBefore_ = chain_.LimitedFrames();
    pulled_ = 0;
    progress_.store(0, std::memory_order_relaxed);
    facts_ = {};
    checkOk_ = false;
    checkError_.clear();
    checkDone_.store(false);
    stopCheck_.store(false);
    // The span's loudness is known: the song is only opened again.
    if (std::isfinite(measuredLoudness_)) request_.effects.spanLoudnessLufs = measuredLoudness_;
    openedSource_ = 0;
    openError_ = BASS_OK;
    opened_.store(false);
    OpenInBackground();
    state_ = State::Opening;
    return true;
}

bool ExportJob::Step(int waitMs) {
    if (interrupted_ && state_ != State::Idle && !Ended()) Cancel();
    bool more = false;
    switch (state_) {
        case State::Opening:
            more = WaitForSource(waitMs);
            break;
        case State::Pulling:
            more = PullBlock();
            break;
        case State::Encoding:
            more = WaitForEncoder(waitMs);
            break;
        case State::Checking:
            more = WaitForCheck(waitMs);
            break;
        case State::Idle:
        case State::Done:
        case State::Failed:
            break;
    }
    if (more && interrupted_) {
        Cancel();
        more = false;
    }
    // What an interrupt broke off (an aborted encoder, a stopped opening) was a cancel.
    if (state_ == State::Failed && interrupted_) {
        failure_ = ExportFailure::Cancelled;
        message_ = kCancelledMessage;
    }
    return more;
}

void ExportJob::Interrupt() {
    interrupted_.store(true);
    stopCheck_.store(true);
    // A pull waiting on an encoder that takes nothing is let go at once.
    const HENCODE encoder = EncoderHandle.load();
    if (encoder != 0) BASS_Encode_Abort(encoder);
}

void ExportJob::Cancel() {
    if (Ended()) return;
    interrupted_.store(true);  // the opening gives up, rather than decoding on
    JoinOpening();
    JoinCheck();
    Release(true);
    Fail(ExportFailure::Cancelled, kCancelledMessage);
}

void ExportJob::JoinOpening() {
    if (!opening_.joinable()) return;
    opening_.join();
    // A source opened for a job that is being cancelled is the job's to free.
    if (ExportSource == 0 && ExportMixer == 0) ExportSource = openedSource_;
}

void ExportJob::JoinCheck() {
    stopCheck_.store(true, std::memory_order_relaxed);
    if (check_.joinable()) check_.join();
}

void ExportJob::Release(bool abortEncoder, bool keepTemporary) {
    if (EncoderHandle != 0 && abortEncoder) BASS_Encode_Abort(EncoderHandle);
    EncoderHandle = 0;
    if (ExportMixer != 0) {
        BASS_StreamFree(ExportMixer);  // and the song with it, once added
        ExportMixer = 0;
    }
    if (ExportSource != 0) {
        BASS_StreamFree(ExportSource);  // fails without effect when the mixer took it
        ExportSource = 0;
    }
    if (temporary_.empty() || keepTemporary) return;
    // The encoder's own part files beside ours, left when it had to be killed.
    std::error_code ec;
    const fs::path folder = FolderOf(temporary_);
    const std::string prefix = fs::path(temporary_).filename().string() + ".part-";
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) fs::remove(entry.path(), ec);
    }
    fs::remove(temporary_, ec);
    temporary_.clear();
    temporaryLock_.Release();  // after the removal: the file is never seen unlocked and left
}

}  // namespace chime
