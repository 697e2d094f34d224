// The window's suggestion job: fed by a scan on a thread of its own, it works the spans out on
// its own thread and publishes them; it fails honestly when the scan ends short of the song,
// and stops at once when a song goes before its spans are ready.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "structure.h"
#include "suggestion_job.h"
#include "synth.h"

using namespace chime;
using State = SuggestionJob::State;

namespace {

// Only against a hang: the waits end on a condition.
constexpr auto kHangGuard = std::chrono::seconds(120);

test::MadeSong Song() {
    test::SongPlan plan{120, 0, 0, "VCVCBC", {}};
    plan.styles = {{'V', {62, {0, 5, 3, 4}, 1, 0.45, test::Drums::Kick, 12}},
                   {'C', {57, {3, 4, 0, 0}, 5, 0.8, test::Drums::Busy, 17}},
                   {'B', {64, {1, 4}, 2, 0.5, test::Drums::Stabs, 8}}};
    return test::MakeSong(plan, 4, 22050);
}

// Hands the song to the sink as a scan does, from a thread of its own, up to frames of it.
void Scan(ScanSink* sink, const test::MadeSong& song, int64_t frames, bool complete) {
    std::thread scan([&] {
        const int64_t total = static_cast<int64_t>(song.samples.size() / 2);
        sink->Begin(song.rate, 2, total);
        for (int64_t at = 0; at < frames; at += 441)
            sink->Consume(song.samples.data() + 2 * at, std::min<int64_t>(441, frames - at));
        sink->End(complete);
    });
    scan.join();
}

State WaitWhileListening(const SuggestionJob& job) {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (job.GetState() == State::Listening && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return job.GetState();
}

SongFeatures Features(const test::MadeSong& song) {
    FeatureSink sink;
    Scan(&sink, song, static_cast<int64_t>(song.samples.size() / 2), true);
    return sink.Features();
}

}  // namespace

TEST(SuggestionJob, PublishesTheSpansOfEveryLengthOnceTheScanHasReadTheSong) {
    const test::MadeSong song = Song();
    const SongFeatures features = Features(song);
    SuggestionJob job;
    EXPECT_EQ(job.GetState(), State::Idle);
    for (int round = 0; round < 2; ++round) {
        ScanSink* sink = job.Start();
        EXPECT_EQ(job.GetState(), State::Listening);
        Scan(sink, song, static_cast<int64_t>(song.samples.size() / 2), true);
        ASSERT_EQ(WaitWhileListening(job), State::Ready);
        EXPECT_EQ(job.Rate(), song.rate);
        for (const double length : SuggestionJob::kLengths) {
            const std::vector<SpanSuggestion> alone = SuggestSpans(features, length);
            const std::vector<SpanSuggestion>& published = job.Spans(length);
            ASSERT_EQ(published.size(), alone.size()) << length;
            ASSERT_FALSE(published.empty());
            for (size_t i = 0; i < alone.size(); ++i) {
                EXPECT_EQ(published[i].startFrame, alone[i].startFrame);
                EXPECT_EQ(published[i].endFrame, alone[i].endFrame);
                EXPECT_EQ(published[i].reason, alone[i].reason);
            }
        }
    }
    job.Stop();
    EXPECT_EQ(job.GetState(), State::Idle);
    EXPECT_TRUE(job.Spans(30).empty());
}

TEST(SuggestionJob, AScanCutShortFailsAndASongThatGoesStopsIt) {
    const test::MadeSong song = Song();
    const int64_t frames = static_cast<int64_t>(song.samples.size() / 2);
    SuggestionJob job;
    // The scan stopped before the song's end: nothing is suggested of a part of it.
    Scan(job.Start(), song, frames / 2, false);
    EXPECT_EQ(WaitWhileListening(job), State::Failed);
    EXPECT_TRUE(job.Spans(30).empty());
    // A song that goes while it is still being read, or while its spans are being worked out.
    job.Start();
    job.Stop();
    EXPECT_EQ(job.GetState(), State::Idle);
    Scan(job.Start(), song, frames, true);
    job.Stop();
    EXPECT_EQ(job.GetState(), State::Idle);
    EXPECT_TRUE(job.Spans(30).empty());
}
