#pragma once
// An export on a thread of its own, for a driver that must stay free meanwhile: the window,
// whose dialogs and preview go on, and the command line, which answers signals.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "job.h"

namespace chime {

class BackgroundExport {
  public:
    explicit BackgroundExport(ExportRequest request);
    // Cancels a job that has not ended and waits for its thread: nothing is left behind.
    ~BackgroundExport();
    BackgroundExport(const BackgroundExport&) = delete;
    BackgroundExport& operator=(const BackgroundExport&) = delete;

    // Owner's thread, once. Starts the job on its thread.
    void Start();
    // Owner's thread. Asks the job to stop and returns at once; Ended turns true soon after,
    // once the job has cleaned up.
    void Cancel();
    // Owner's thread. Waits up to ms milliseconds for the job to end; true once it has.
    bool WaitForEnd(int ms);

    // Any thread.
    bool Ended() const { return ended_.load(std::memory_order_acquire); }
    int Progress() const { return job_.Progress(); }
    // Owner's thread, once Ended: the job's outcome (state, failure, message, facts).
    const ExportJob& Job() const { return job_; }

  private:
    ExportJob job_;
    std::thread worker_;
    std::thread interrupter_;         // the cancel's, which may wait for an encoder to be stopped
    std::atomic<bool> ended_{false};  // release: the job's outcome is complete
    std::mutex mutex_;
    std::condition_variable endedChanged_;
};

}  // namespace chime
