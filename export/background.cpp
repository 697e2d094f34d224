/*
 * Runs an ExportJob on a worker thread that starts it and steps it 20 at a time until it stops,
 * then marks it ended and wakes WaitForEnd. A cancel runs the job's Interrupt on a second thread.
 * The destructor cancels an unfinished job and joins both threads.
 */
#include "background.h"

#include <chrono>

namespace chime {

BackgroundExport::BackgroundExport(ExportRequest request) : job_(std::move(request)) {}

BackgroundExport::~BackgroundExport() {
    if (worker_.joinable() && !Ended()) Cancel();
    if (worker_.joinable()) worker_.join();
    if (interrupter_.joinable()) interrupter_.join();
}

void BackgroundExport::Start() {
    if (worker_.joinable()) return;
    worker_ = std::thread([this] {
        if (job_.Start()) {
            while (job_.Step(20)) {
            }
        }
        {
            // Set under the mutex so that WaitForEnd cannot test Ended, find it false and then
            // miss this notify.
            std::lock_guard lock(mutex_);
            ended_.store(true, std::memory_order_release);
        }
        endedChanged_.notify_all();
    });
}

void BackgroundExport::Cancel() {
    if (interrupter_.joinable() || Ended()) return;
    // Off the owner's thread: stopping an encoder that has stopped itself takes a moment.
    interrupter_ = std::thread([this] { job_.Interrupt(); });
}

bool BackgroundExport::WaitForEnd(int ms) {
    std::unique_lock lock(mutex_);
    return endedChanged_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Ended(); });
}

}  // namespace chime
