#pragma once
// An encoder program as a process fed through a pipe on its standard input: starting it from its
// words, writing to it, how it ends, and what became of it.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_types.h"

namespace chime {

// Splits a command line into words by the Windows rules (for BASS_Encode_Start): blanks separate
// words except inside double quotes; 2n backslashes before a quote give n backslashes and the
// quote groups, 2n+1 give n backslashes and a literal quote; other backslashes are literal; ""
// inside quotes is a literal quote.
std::vector<std::string> SplitCommandLine(const std::string& line);

// The program to run for name: as given when it holds a slash, else from programFolder, then
// from PATH; a name ending in ".exe" (any case) that is not found is looked up without it.
// Returns "" when nothing is found.
std::string FindProgram(const std::string& name, const std::string& programFolder);

// The folder of the running program.
std::string OwnFolder();

// How an encoder program ended, or that it has not yet.
struct EncoderResult {
    bool running = true;  // the process has not been waited for yet
    bool exited = false;  // it ended by itself (exitCode is valid) rather than by a signal
    int exitCode = -1;
    bool writeFailed = false;  // a write to its input failed (it died or stopped reading)
    bool stuck = false;        // it made no progress at all for the stall time and was stopped
    std::string message;       // the last lines it wrote to its standard error, or why it failed
};

// The program is found by FindProgram (beside this program first) and sent SIGTERM when this
// program ends, however it ends; a program that dies never kills this one (no SIGPIPE).
class EncoderProcess {
  public:
    // Starts the program of words[0] with the words as its arguments, each arriving whole.
    // BASS_ERROR_FILEOPEN when the program was not found, BASS_ERROR_CREATE when it did not
    // start; the message says why.
    static Result<std::unique_ptr<EncoderProcess>> Start(const std::vector<std::string>& words);
    ~EncoderProcess();

    // Writes bytes to the program's input, waiting on a full pipe for as long as the program
    // makes progress. False once the encoder is no longer taking data: it died, it was found
    // stuck, or it was deactivated.
    bool Write(const uint8_t* data, size_t bytes);
    // Writes a WAVE header of 16-bit PCM (or 32-bit float) that announces dataBytes bytes of
    // samples (as RF64, with 64-bit sizes, past RIFF's 4 GB), or an open length when dataBytes
    // is below 0.
    bool WriteHeader(int rate, int channels, bool isFloat, int64_t dataBytes);
    // Any thread. No further data is taken; a Write waiting on a full pipe gives up at once.
    void Deactivate();
    // Any thread. Closes the program's input, so that it sees the end of its data, and returns
    // at once; Finished tells when the program has ended. The program is judged until then: one
    // that makes no progress for the stall time is stopped as stuck.
    void CloseInput();
    // Any thread. Waits up to ms milliseconds for the program to end; true once it has (its
    // exit is then in Outcome).
    bool Finished(int ms = 0);
    // Closes the input and waits a moment (kFinishMilliseconds) for the program to end, then
    // asks it to stop (SIGTERM) and kills it when it has not ended within the grace time. A
    // program that needs longer to complete its output is waited for with CloseInput and
    // Finished.
    void Stop();
    // Closes the input and asks the program to stop at once (SIGTERM), so that it can clean up;
    // kills it when it has not ended within graceMs. The result records the abort.
    void Abort(int graceMs = kAbortGraceMilliseconds);
    bool Active() const { return active_.load(std::memory_order_acquire); }
    // Never waits: the program's exit is collected when it has come. The program's own last
    // words say most; the reason stands when it said nothing, and a stuck program's message says
    // that it made no progress for so many seconds.
    EncoderResult Outcome();

    // How long a program that is waited for (a write on its full pipe, or its end after its
    // input was closed) may make no progress at all before it counts as stuck (15 s unless
    // set): no processor time, no bytes read or written, by it or the processes it started. A
    // stopped program makes none. How long Stop gives it to finish after its input is closed,
    // and how long one that was asked to stop has to clean up before it is killed.
    static void SetStallMilliseconds(int ms) { stall_.store(ms, std::memory_order_relaxed); }
    static int StallMilliseconds() { return stall_.load(std::memory_order_relaxed); }
    static constexpr int kFinishMilliseconds = 1500;
    static constexpr int kAbortGraceMilliseconds = 1500;

  private:
    EncoderProcess() = default;
    // The monitor's thread: keeps the last words the program writes to standard error, and
    // judges its progress while it is waited for, stopping one that is stuck (SIGTERM, SIGKILL
    // after the grace time). Ends once the program has been reaped (wakeFd).
    void Monitor(int errorFd, int wakeFd);
    // Records why the program failed, unless an earlier reason stands.
    void Fail(const std::string& why, bool writeFailed, bool stuck = false);
    // Signals the program unless it has been reaped (its pid may then name another process).
    void Signal(int signalNumber);
    // Ends the program: SIGTERM when it has not ended within politeMs, SIGKILL when it has not
    // ended graceMs after that; why is recorded when it had to be asked. With stopMutex_ held.
    void EndProgram(int politeMs, int graceMs, const char* why, bool asFailedWrite);
    // Collects the program's exit within ms; with stopMutex_ held.
    bool Reap(int ms);

    static inline std::atomic<int> stall_{15000};
    pid_t pid_ = -1;
    std::mutex inputMutex_;           // held while the input is written or closed
    int input_ = -1;                  // guarded by inputMutex_
    int wake_ = -1;                   // written once the program has been reaped: the monitor stops
    int deactivated_ = -1;            // an eventfd, signalled by Deactivate: a waiting Write stops
    std::atomic<uint64_t> taken_{0};  // bytes the program has taken from its pipe
    std::atomic<bool> writerWaiting_{false};  // a Write waits on the full pipe
    std::atomic<bool> inputClosed_{false};
    std::mutex pidMutex_;   // held while the pid is signalled, read in /proc, or reaped
    bool reaped_ = false;   // guarded by pidMutex_
    std::mutex stopMutex_;  // one reaper at a time
    std::atomic<bool> active_{false};
    std::thread monitor_;
    mutable std::mutex mutex_;  // guards the fields below
    std::string errorTail_;     // the last bytes the program wrote to its standard error
    std::string failure_;
    bool writeFailed_ = false;
    bool stuck_ = false;
    bool waited_ = false;
    bool exited_ = false;
    int exitCode_ = -1;
};

// Hands a program started with EncoderProcess::Start the data of the channel of the historic
// handle as BASS_Encode_StartLimit does (limit -1: no limit), so that a program can start
// while the channel is still being made: the handle for the BASS_Encode_* calls, or
// BASS_ERROR_HANDLE when there is no such channel (the program is then stopped).
Result<uint32_t> AttachEncoder(uint32_t handle, std::unique_ptr<EncoderProcess> process,
                               uint32_t flags, int64_t limit);

}  // namespace chime
