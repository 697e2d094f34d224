#pragma once
// One export: a span of a song through a decoding mixer, the effects and the encoder program
// into a ringtone file, read back and checked before it takes the target's place.
//
// The job is driven by one thread, one step at a time (BackgroundExport gives it a thread of its
// own); Progress and Interrupt may be used from any thread. Nothing here touches a window.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "check.h"
#include "command.h"
#include "effects.h"
#include "encoder.h"
#include "engine.h"
#include "target.h"

namespace chime {

// The shortest ringtone made: a span below it is refused as bad usage.
inline constexpr double kShortestSpanSeconds = 0.001;

// Everything the export needs, taken whole when it starts: nothing done later to the window or
// the preview changes it.
struct ExportRequest {
    std::string input;
    std::string output;
    double startSeconds = 0;  // the span of the song, in seconds
    double endSeconds = 0;
    // The span in the song's own sample frames, when the caller has it so (the suggestion): it
    // then takes the place of the seconds, which only name it in messages.
    struct Frames {
        int64_t start = 0;
        int64_t end = 0;
    };
    std::optional<Frames> frames;
    EffectSettings effects;
    TagFields tags;
    std::string encoder = kEncoderProgram;
    // Measure the song's exact length first and refuse an end past it (the window's boxes
    // cannot go there; the command line can).
    bool checkSongLength = false;
    // Move the start and the end to the nearest rising zero crossing within 10 ms, as the
    // window's "Snap to zero crossing" moves its points; done while the song opens, so that a
    // cancel stops it too.
    bool snap = false;
    // Driving thread: told the ringtone's exact length in seconds once the span is final
    // (snapped, and checked against the song's length), before any of it is encoded.
    std::function<void(double seconds)> spanSettled;
};

// What a cancelled export, and one that ran out of memory, say.
inline constexpr const char* kExportCancelledMessage =
    "The export was cancelled; nothing was saved.";
inline constexpr const char* kExportOutOfMemoryMessage =
    "There is not enough memory for the export; nothing was saved.";

enum class ExportFailure {
    None,
    SourceOpen,      // the song cannot be opened for the export
    BadSpan,         // the start is not before the end, or the end lies past the song
    EncoderMissing,  // the encoder program is not there
    EncoderFailed,   // it could not be started, or it ended with an error
    OutputFolder,    // the output cannot be written where it is to go
    SameAsInput,     // the output is the song itself
    GetData,         // the mixer failed to deliver data
    SongEndedEarly,  // the song ended before the end point
    Check,           // the finished file is not what was asked for
    SongTooShort,    // the whole song is shorter than the shortest ringtone
    OutOfMemory,     // there was not enough memory for it
    Cancelled,
};

// value in seconds with the fewest decimals, at least minDecimals, that tell it apart from other
// ("74.0862 s" beside a song's end of "74.0860 s"); at most microseconds.
std::string SecondsApart(double value, double other, int minDecimals = 3);

// How far past the song's measured end an end point may lie and still mean that end: half a
// millisecond, so that a length printed in milliseconds or finer, rounded either way, is always
// a valid end.
inline constexpr double kSongEndSlackSeconds = 0.0005;

class ExportJob {
  public:
    enum class State { Idle, Opening, Pulling, Encoding, Checking, Done, Failed };

    explicit ExportJob(ExportRequest request);
    // A job that has not ended is cancelled: nothing is written and nothing left behind.
    ~ExportJob();
    ExportJob(const ExportJob&) = delete;
    ExportJob& operator=(const ExportJob&) = delete;

    // Driving thread. Starts opening the song (on a thread of the job's own: for some kinds it
    // takes a whole decode); false when the request itself is refused.
    bool Start();
    // Driving thread. Does the next piece of work: waits up to waitMs for the song to open and
    // then sets up the mixer and the encoder, pulls one block (kPullBytes), or waits up to
    // waitMs for the encoder to complete the file or for the check of it. False once the job has
    // ended (Done or Failed). Where there is not enough memory for a step (on any of the job's
    // threads), the job fails as OutOfMemory, having removed what it began.
    bool Step(int waitMs = 10);
    // Driving thread, between steps. Stops the job at once: the encoder is aborted, the
    // temporary file removed, an existing file of the target's name left as it was.
    void Cancel();
    // Any thread. Asks the job to stop: the opening, a pull waiting on the encoder and the check
    // give up at once, and the driving thread's next step cancels the job.
    void Interrupt();

    State GetState() const { return state_; }
    bool Ended() const { return state_ == State::Done || state_ == State::Failed; }
    // Any thread: 0..100, how far the song has been read through the span.
    int Progress() const { return progress_.load(std::memory_order_relaxed); }
    ExportFailure Failure() const { return failure_; }
    // The failure in words for the user.
    const std::string& Message() const { return message_; }
    // The facts of the finished file, once Done.
    const RingtoneFacts& Facts() const { return facts_; }
    // The limiter's work: output frames it turned down in the file written (driving thread,
    // once Done).
    int64_t LimitedFrames() const { return chain_.LimitedFrames() - limitedBefore_; }
    // Whether the limiter is in the chain (the gain, normalize, or a fold to stereo), and the
    // ceiling it held the file's mix to: lowered from kLimiterCeilingDbtp when the encoder lifted
    // the decoded true peak past kTruePeakLimitDbtp and the file was encoded again.
    bool LimiterInChain() const { return delayed_; }
    double CeilingDbtp() const { return ceilingDbtp_; }
    // The effects as the export ran them, the span's measured loudness included (driving
    // thread, once the song is open).
    EffectSettings EffectsUsed() const { return chain_.Settings(); }
    // Once Done: how far the file's loudness fell short of normalize's target, in LU (0 when it
    // came within kNormalizeToleranceLu of it), and the words that say so ("" when it did not
    // fall short). The ceiling holds the loudness down (a louder file would pass -1 dBTP), or,
    // for a very quiet span, the top of normalize's range of gain.
    double LoudnessShortfallLu() const { return shortfallLu_; }
    const std::string& LoudnessNote() const { return loudnessNote_; }
    // The sample frames of 44.1 kHz output that the span makes.
    int64_t SpanFrames() const { return spanBytes_ / kMixerFrameBytes; }

    // A frame of the mixer's float stereo.
    static constexpr int kMixerFrameBytes = 4 * kExportChannels;
    // A pull: 2048 frames, so that the mixer, the effects and the encoder's pipe each see a few
    // hundred calls for a ringtone rather than thousands, while a step stays well under a
    // millisecond's work.
    static constexpr int kPullBytes = 2048 * kMixerFrameBytes;
    // How often a ringtone is encoded at most, to bring its decoded true peak under the limit,
    // and the margin under the excess by which the ceiling is lowered each time.
    static constexpr int kMostEncodings = 8;
    static constexpr double kCeilingMarginDb = 0.2;
    // How close normalize brings the file's loudness to its target.
    static constexpr double kNormalizeToleranceLu = 0.5;

  private:
    bool Fail(ExportFailure failure, std::string message);
    bool StartWork();
    bool StepWork(int waitMs);
    // Ends the job for want of memory: what it began is undone.
    bool OutOfMemory();
    void OpenInBackground();
    bool WaitForSource(int waitMs);
    // The rest of the start once the song is open: the mixer, the encoder, the effects.
    bool SetUp();
    bool OpenSource();
    // The temporary, the encoder program started, and the song's opening begun: the encoder's
    // start overlaps the opening. False when no temporary can be made.
    bool Prepare();
    bool ReserveTemporary();
    // Starts the encoder program on the temporary; a failure is reported by StartEncoder, once
    // the song has been found good, as before any program was needed.
    void LaunchEncoder();
    // Hands the program the mixer's output, or says why it could not be started.
    bool StartEncoder();
    bool SkipLatency();
    bool SongEndedEarly();
    bool PullBlock();
    bool WaitForEncoder(int waitMs);
    bool WaitForCheck(int waitMs);
    // Starts the export again when the decoded file passes -1 dBTP (see CeilingDbtp), or misses
    // the loudness it should have (see NextTrim); false when the file stands.
    bool EncodeAgain();
    // The file's loudness against what it should be: normalize's target, or for a gain above
    // 0 dB the span's loudness without it. True, with trimDb_ changed, when another encoding
    // with more (or less) gain would bring it there; false when it is there or cannot get
    // there, with the shortfall noted.
    bool NextTrim();
    // The loudness the file should have (NaN: any), and how far under it still counts as there.
    double LoudnessAim(double& below) const;
    // Once the file stands: the shortfall of normalize's loudness, noted for the user.
    void NoteShortfall();
    bool CanBeLouder() const;
    bool CeilingCanRise() const;
    bool EncoderFailure(const BASS_ENCODE_RESULT& result, const std::string& before);
    // Refuses what can be refused before the song is opened; false once it has failed.
    bool Admit();
    // Frees the chain, aborting the encoder first unless it completed; removes the temporary
    // file (unless kept for the check, or renamed into place already).
    void Release(bool abortEncoder, bool keepTemporary = false);
    void JoinOpening();
    void JoinCheck();

    ExportRequest request_;
    State state_ = State::Idle;
    ExportFailure failure_ = ExportFailure::None;
    std::string message_;
    std::atomic<int> progress_{0};

    EffectChain chain_;  // outlives the mixer, whose routines point to it
    HSTREAM ExportSource = 0;
    HSTREAM ExportMixer = 0;
    std::atomic<HENCODE> EncoderHandle{0};  // read by Interrupt
    // The encoder program while it waits for the mixer, or why it did not start.
    std::unique_ptr<EncoderProcess> encoderProcess_;
    Error encoderStartError_;
    int64_t start_ = 0;  // byte positions in the song's own format
    int64_t end_ = 0;
    int64_t spanBytes_ = 0;  // bytes of mixer output that the span makes
    int64_t pulled_ = 0;
    bool delayed_ = false;  // the effects' output lags the song (the limiter's look-ahead)
    double ceilingDbtp_ = kLimiterCeilingDbtp;
    int encodings_ = 1;          // of the file, this one included
    int64_t limitedBefore_ = 0;  // the limiter's count before this encoding
    std::string temporary_;      // the file the encoder writes, beside the target (its path)
    std::string temporaryName_;  // its name in folder_
    HeldFolder folder_;          // the target's folder, held open while the job lives
    FileLock temporaryLock_;     // held on it while it is ours: no other export's clean-up takes it
    OutputPlan plan_;            // the file it replaces once checked
    std::atomic<bool> interrupted_{false};

    std::thread opening_;
    std::atomic<bool> opened_{false};
    HSTREAM openedSource_ = 0;  // the opening thread's, until opened_
    int openError_ = BASS_OK;
    bool openOutOfMemory_ = false;  // the opening thread ran out of memory
    double snappedStart_ = 0;  // the span after the snap, when asked for (the opening thread's)
    double snappedEnd_ = 0;
    // The span's loudness without the gain, measured by the opening thread for normalize and
    // for a gain above 0 dB (NaN when not asked for).
    double measuredLoudness_ = std::numeric_limits<double>::quiet_NaN();
    // The loudness correction: the trim on the gain, the gain and loudness of the encoding before
    // (NaN when none is comparable: the ceiling moved), and what normalize missed.
    double trimDb_ = 0;
    double lastGainDb_ = std::numeric_limits<double>::quiet_NaN();
    double lastLufs_ = std::numeric_limits<double>::quiet_NaN();
    double shortfallLu_ = 0;
    // The search for the ceiling: the highest that kept the file under -1 dBTP and the lowest
    // that did not, at the present trim; the loudest file that kept under; whether the encoding
    // under way makes that one again.
    double keptCeiling_ = -std::numeric_limits<double>::infinity();
    double failedCeiling_ = std::numeric_limits<double>::infinity();
    struct Tried {
        double ceiling = kLimiterCeilingDbtp;
        double trim = 0;
        double lufs = std::numeric_limits<double>::quiet_NaN();
    };
    Tried best_;
    bool finalTry_ = false;
    std::string loudnessNote_;
    std::thread check_;
    std::atomic<bool> checkDone_{false};
    std::atomic<bool> stopCheck_{false};
    bool checkOk_ = false;
    bool checkOutOfMemory_ = false;
    std::string checkError_;
    RingtoneFacts facts_;
};

}  // namespace chime
