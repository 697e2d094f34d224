// An export job once it runs: the pull of the span into the encoder, the wait for the file and
// its check, the rename into place, and the cancel and clean-up of every stage.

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
#include <new>
#include <random>
#include <sstream>

#include "job_words.h"
#include "out_of_memory.h"

namespace chime {
namespace fs = std::filesystem;
using job_words::FolderOf;
using job_words::Seconds;

namespace {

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
    if (!OpenSource()) {
        Release(true);
        return false;
    }
    EffectSettings effects = request_.effects;
    if (std::isfinite(measuredLoudness_)) effects.spanLoudnessLufs = measuredLoudness_;
    effects.ceilingDbtp = ceilingDbtp_;
    effects.gainTrimDb = trimDb_;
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
    uint8_t buffer[kPullBytes];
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
    temporaryLock_ = FileLock::Open(folder_, temporaryName_);
    state_ = State::Checking;
    check_ = std::thread([this, path = folder_.PathOf(temporaryName_)] {
        try {
            checkOk_ = ReadRingtone(path, facts_, checkError_, &stopCheck_);
        } catch (const std::exception& e) {
            if (!IsOutOfMemory(e)) throw;
            checkOutOfMemory_ = true;
        }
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
    if (checkOutOfMemory_) throw std::bad_alloc();
    std::string why = checkError_;
    if (!checkOk_ || !IsExpectedRingtone(facts_, SpanFrames(), why)) {
        Release(true);
        return Fail(ExportFailure::Check, "The finished ringtone did not pass its check (" + why +
                                              "); nothing was saved.");
    }
    if (EncodeAgain()) return !Ended();
    // Moved or removed meanwhile, the folder is no longer where the ringtone was asked to go.
    if (!folder_.StillThere()) {
        Release(true);
        return Fail(ExportFailure::OutputFolder,
                    "Cannot save the ringtone as \"" + request_.output + "\": its folder \"" +
                        folder_.Path() +
                        "\" was moved or removed during the export; nothing was saved.");
    }
    // A replaced file keeps its permissions; a new one gets those of any new file here.
    ::fchmodat(folder_.Fd(), temporaryName_.c_str(), plan_.exists ? plan_.mode : NewFileMode(), 0);
    const std::string targetName = fs::path(plan_.file).filename().string();
    if (::renameat(folder_.Fd(), temporaryName_.c_str(), folder_.Fd(), targetName.c_str()) != 0) {
        const int error = errno;
        Release(true);
        return Fail(ExportFailure::OutputFolder, "Cannot save the ringtone as \"" +
                                                     request_.output +
                                                     "\": " + std::strerror(error) + ".");
    }
    temporary_.clear();
    temporaryName_.clear();
    temporaryLock_.Release();
    state_ = State::Done;
    return false;
}

double ExportJob::LoudnessAim(double& below) const {
    // Normalize aims at its target; a gain above 0 dB at least at the loudness the span has
    // without it, which a limiter pressed hard enough could otherwise take away.
    const EffectSettings used = chain_.Settings();
    below = 0;
    if (used.normalizeOn && std::isfinite(used.spanLoudnessLufs)) {
        // Half the tolerance: a file at its edge by our measure may read just past it elsewhere.
        below = kNormalizeToleranceLu / 2;
        return used.normalizeTargetLufs;
    }
    if (used.gainOn && used.gainDb > 0) return measuredLoudness_;
    return std::numeric_limits<double>::quiet_NaN();
}

bool ExportJob::NextTrim() {
    const EffectSettings used = chain_.Settings();
    const double gain = GainDbOf(used);
    const double lufs = facts_.loudnessLufs;
    double below = 0;
    const double aim = LoudnessAim(below);
    if (!std::isfinite(aim) || !std::isfinite(lufs)) return false;
    // How the loudness answered the last change of gain: one for one below the ceiling, less
    // and less the harder the limiter is pressed.
    double slope = 1;
    if (std::isfinite(lastGainDb_) && std::fabs(gain - lastGainDb_) > 0.01) {
        slope = std::clamp((lufs - lastLufs_) / (gain - lastGainDb_), 0.0, 1.0);
    }
    lastGainDb_ = gain;
    lastLufs_ = lufs;
    if (used.normalizeOn && lufs > aim + kNormalizeToleranceLu / 2) {
        trimDb_ -= lufs - aim;
        return true;
    }
    if (lufs >= aim - below) return false;
    // Short: more gain, as much as the answer so far says it takes, while it still helps.
    const double step = std::min((aim - lufs) / std::max(slope, 0.25), 12.0);
    const double room = kNormalizeRangeDb - gain;
    if (slope < 0.1 || room <= 0.05) return false;
    trimDb_ += std::min(step, room);
    return true;
}

bool ExportJob::CeilingCanRise() const {
    // Lowered, and lower than the lowest that let the file pass -1 dBTP by more than a step.
    return ceilingDbtp_ < kLimiterCeilingDbtp - 0.05 && failedCeiling_ - ceilingDbtp_ > 0.3;
}

bool ExportJob::CanBeLouder() const {
    // A ceiling that can rise, or room for more gain once the ceiling is not what holds the file
    // down.
    return CeilingCanRise() || GainDbOf(chain_.Settings()) < kNormalizeRangeDb;
}

void ExportJob::NoteShortfall() {
    const EffectSettings used = chain_.Settings();
    double below = 0;
    const double aim = LoudnessAim(below);
    const double lufs = facts_.loudnessLufs;
    if (!used.normalizeOn || !std::isfinite(aim) || !(lufs < aim - kNormalizeToleranceLu)) return;
    shortfallLu_ = aim - lufs;
    // A span so quiet that the whole of normalize's gain leaves the limiter nothing to hold is
    // short for want of gain, not for its peaks.
    const bool outOfGain = GainDbOf(used) >= kNormalizeRangeDb - 0.05 && LimitedFrames() == 0;
    char why[80];
    if (outOfGain) {
        std::snprintf(why, sizeof why, "normalize raises a span by %.0f dB at most",
                      kNormalizeRangeDb);
    } else {
        std::snprintf(why, sizeof why, "it cannot be louder without passing -1 dBTP");
    }
    char text[240];
    std::snprintf(text, sizeof text,
                  "the ringtone comes out at %.1f LUFS, %.1f LU short of the target of %.1f "
                  "LUFS: %s",
                  lufs, shortfallLu_, aim, why);
    loudnessNote_ = text;
}

bool ExportJob::EncodeAgain() {
    // The encoder's band limit and quantisation lift a peak past what the limiter held (for music
    // pressed hard into the limiter by 1 to 4 dB, from one encoding to the next as its noise
    // falls), and the limiter takes loudness off the gain. Both are measured on the decoded file,
    // and the export runs again until the file stays at -1 dBTP or under and has the loudness it
    // should (see LoudnessAim). Passing -1 dBTP comes first: the ceiling goes down by the excess
    // and a margin, or halfway to the highest one that was found to keep under. A file that
    // keeps under but is too quiet gets its ceiling back up halfway to the lowest one that was
    // found to pass, or, once the ceiling is not what holds it down, more gain. The best file
    // that keeps under is made again at the end when a later try was worse.
    if (!delayed_) return false;
    const double peak = facts_.truePeakDbtp;
    const double lufs = facts_.loudnessLufs;
    if (!std::isfinite(peak)) return false;
    const bool under = peak <= kTruePeakLimitDbtp;
    double below = 0;
    const double aim = LoudnessAim(below);
    const bool loudEnough = !std::isfinite(aim) || lufs >= aim - below;
    if (under && (!std::isfinite(best_.lufs) || lufs > best_.lufs)) {
        best_ = {ceilingDbtp_, trimDb_, lufs};
    }
    if (finalTry_) {
        NoteShortfall();
        return false;
    }
    if (encodings_ >= kMostEncodings || (under && loudEnough) || (under && !CanBeLouder())) {
        // What stands: this file, or the best one made again.
        if (!under || (std::isfinite(best_.lufs) && best_.lufs > lufs + 0.05)) {
            if (!std::isfinite(best_.lufs) || encodings_ > kMostEncodings) {
                NoteShortfall();
                return false;
            }
            ceilingDbtp_ = best_.ceiling;
            trimDb_ = best_.trim;
            finalTry_ = true;
        } else {
            NoteShortfall();
            return false;
        }
    } else if (!under) {
        failedCeiling_ = std::min(failedCeiling_, ceilingDbtp_);
        const double excess = peak - kTruePeakLimitDbtp;
        double next = ceilingDbtp_ - excess - kCeilingMarginDb;
        if (keptCeiling_ < ceilingDbtp_) next = std::max(next, (keptCeiling_ + ceilingDbtp_) / 2);
        ceilingDbtp_ = next;
        lastGainDb_ = lastLufs_ = std::numeric_limits<double>::quiet_NaN();
    } else {
        keptCeiling_ = std::max(keptCeiling_, ceilingDbtp_);
        if (CeilingCanRise()) {
            ceilingDbtp_ = std::min(kLimiterCeilingDbtp, (ceilingDbtp_ + failedCeiling_) / 2);
            lastGainDb_ = lastLufs_ = std::numeric_limits<double>::quiet_NaN();
        } else if (!NextTrim()) {
            NoteShortfall();
            return false;
        } else {
            // More gain presses the limiter harder: what kept under before may pass now.
            keptCeiling_ = -std::numeric_limits<double>::infinity();
            failedCeiling_ = std::numeric_limits<double>::infinity();
        }
    }
    Release(true);
    ++encodings_;
    limitedBefore_ = chain_.LimitedFrames();
    pulled_ = 0;
    progress_.store(0, std::memory_order_relaxed);
    facts_ = {};
    checkOk_ = false;
    checkOutOfMemory_ = false;
    checkError_.clear();
    checkDone_.store(false);
    stopCheck_.store(false);
    // The span's loudness is known: the song is only opened again.
    if (std::isfinite(measuredLoudness_)) request_.effects.spanLoudnessLufs = measuredLoudness_;
    openedSource_ = 0;
    openError_ = BASS_OK;
    opened_.store(false);
    openOutOfMemory_ = false;
    if (!Prepare()) Release(true);
    return true;
}

bool ExportJob::Step(int waitMs) {
    try {
        return StepWork(waitMs);
    } catch (const std::exception& e) {
        if (!IsOutOfMemory(e)) throw;
        return OutOfMemory();
    }
}

bool ExportJob::OutOfMemory() {
    // Whatever step it was: the opening and the check end first, then everything begun goes.
    JoinOpening();
    JoinCheck();
    Release(true);
    return Fail(ExportFailure::OutOfMemory, kExportOutOfMemoryMessage);
}

bool ExportJob::StepWork(int waitMs) {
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
        message_ = kExportCancelledMessage;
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
    Fail(ExportFailure::Cancelled, kExportCancelledMessage);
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
    if (encoderProcess_) {
        encoderProcess_->Abort();  // never handed its data: it removes what it began
        encoderProcess_.reset();
    }
    if (ExportMixer != 0) {
        BASS_StreamFree(ExportMixer);  // and the song with it, once added
        ExportMixer = 0;
    }
    if (ExportSource != 0) {
        BASS_StreamFree(ExportSource);  // fails without effect when the mixer took it
        ExportSource = 0;
    }
    if (temporary_.empty() || keepTemporary) return;
    // The encoder's own part files beside ours, left when it had to be killed; by name in the
    // folder held, wherever it is now.
    for (const std::string& name : folder_.NamesStarting(temporaryName_ + ".part-"))
        ::unlinkat(folder_.Fd(), name.c_str(), 0);
    ::unlinkat(folder_.Fd(), temporaryName_.c_str(), 0);
    temporary_.clear();
    temporaryName_.clear();
    temporaryLock_.Release();  // after the removal: the file is never seen unlocked and left
}

}  // namespace chime
