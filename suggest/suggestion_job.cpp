/*
 * Feeds the samples of a waveform scan into a FeatureSink through the nested Sink, while a thread
 * started by Start waits on a condition variable until the Sink's End or a Stop wakes it. Once a
 * complete scan has ended, Run works out the spans for every length in kLengths and publishes them
 * with a release store of state_. Stop sets stop_, wakes and joins the thread, then clears
 * everything back to Idle. Start calls Stop first, so only one thread exists at a time.
 */
#include "suggestion_job.h"

#include <pthread.h>

#include <cmath>

namespace chime {

SuggestionJob::SuggestionJob() = default;

SuggestionJob::~SuggestionJob() {
    Stop();
}

ScanSink* SuggestionJob::Start() {
    // Joining the previous thread first means features_ is never replaced while a running Run
    // still reads it.
    Stop();
    features_ = std::make_unique<FeatureSink>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flags are reset before the new thread starts, so it cannot see the previous song's
        // End.
        ended_ = false;
        complete_ = false;
        stop_ = false;
    }
    // Listening is stored before the thread exists, so a Failed or Ready written by Run is never
    // overwritten by it.
    state_.store(State::Listening, std::memory_order_release);
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "chime-suggest");
        Run();
    });
    return &sink_;
}

void SuggestionJob::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Setting stop_ under the mutex means a Run between checking its predicate and waiting
        // cannot miss this wakeup.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    features_.reset();
    for (std::vector<SpanSuggestion>& spans : spans_)
        spans.clear();
    rate_ = 0;
    state_.store(State::Idle, std::memory_order_release);
}

const std::vector<SpanSuggestion>& SuggestionJob::Spans(double lengthSeconds) const {
    // Ties keep the earlier length: 25 is 5 away from both 20 and 30 and gives 20, while 35 gives
    // 30.
    size_t nearest = 0;
    for (size_t i = 1; i < kLengths.size(); ++i)
        if (std::abs(kLengths[i] - lengthSeconds) < std::abs(kLengths[nearest] - lengthSeconds))
            nearest = i;
    return spans_[nearest];
}

void SuggestionJob::Sink::Begin(int rate, int channels, int64_t totalFrames) {
    if (job_.features_) job_.features_->Begin(rate, channels, totalFrames);
}

void SuggestionJob::Sink::Consume(const int16_t* samples, int64_t frames) {
    if (job_.features_) job_.features_->Consume(samples, frames);
}

void SuggestionJob::Sink::End(bool complete) {
    if (job_.features_) job_.features_->End(complete);
    {
        std::lock_guard<std::mutex> lock(job_.mutex_);
        // ended_ and complete_ are written under the mutex before notifying, so the waiting Run
        // sees both together.
        job_.ended_ = true;
        job_.complete_ = complete;
    }
    job_.wake_.notify_all();
}

void SuggestionJob::Run() {
    bool complete = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return ended_ || stop_; });
        if (stop_) return;
        complete = complete_;
    }
    // The scan has let go of the features: they are this thread's now.
    if (!complete || !features_ || !features_->Ready()) {
        features_.reset();
        state_.store(State::Failed, std::memory_order_release);
        return;
    }
    const SongFeatures& song = features_->Features();
    std::vector<std::vector<SpanSuggestion>> all =
        SuggestSpansForLengths(song, {kLengths.begin(), kLengths.end()}, &stop_);
    // A stop or a short list returns without publishing and leaves the state at Listening; the
    // Stop that set stop_ then makes it Idle.
    if (stop_ || all.size() != kLengths.size()) return;
    for (size_t i = 0; i < kLengths.size(); ++i)
        spans_[i] = std::move(all[i]);
    // rate_ and spans_ are written before the release store of Ready, so a reader that sees Ready
    // also sees them.
    rate_ = song.rate;
    // The song's reduced copy is not needed any more: an hour of it holds 29 MiB.
    features_.reset();
    state_.store(State::Ready, std::memory_order_release);
}

}  // namespace chime
