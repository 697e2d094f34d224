// The preview's chain with the selection's syncs: the loop seam from the fade-out into the
// fade-in, and the routines on a playing stream while settings change and the stream seeks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "chain_testing.h"
#include "selection.h"

namespace chime::test {
namespace {

// A selection's view that shows nothing: these tests look at the sound only.
struct NoView : SelectionView {
    void ShowStartSeconds(int) override {}
    void ShowEndSeconds(int) override {}
    void ShowLength(const std::string&) override {}
    void EnableExport(bool) override {}
};

// Looping with both fades: the fade-out ends in silence at the loop's end and the fade-in
// starts at the jump itself, so no sample near the seam is louder than its ramp allows.
TEST(LoopSeam, RunsFromTheFadeOutStraightIntoTheFadeIn) {
    const std::string path = Tone(44100, 2, 6, 0.8);
    const HSTREAM plain = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
    const std::vector<int16_t> linear = As16(PullAll(plain));
    BASS_StreamFree(plain);

    const HSTREAM h = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
    EffectChain chain;
    chain.SetFormat({16, 44100, 2});
    EffectSettings s;
    s.fadeInOn = s.fadeOutOn = true;
    s.fadeInSeconds = s.fadeOutSeconds = 1;
    chain.SetSettings(s);
    NoView view;
    Selection sel(view);
    sel.SetStream(h);
    sel.fadeOutSeconds = 1;
    sel.loopChecked = true;
    sel.attachPreviewFade = [&chain](HSTREAM channel, Fade fade) {
        AttachPreviewFade(chain, channel, fade == Fade::In);
    };
    const int64_t start = BASS_ChannelSeconds2Bytes(h, 1.0);
    const int64_t end = BASS_ChannelSeconds2Bytes(h, 3.5);
    sel.SetSelectionStart(start);
    sel.SetSelectionEnd(end);
    // From 0.5 s: into the selection, its fade-out, the jump, and a second of the next pass.
    const int64_t from = BASS_ChannelSeconds2Bytes(h, 0.5);
    ASSERT_TRUE(BASS_ChannelSetPosition(h, from, BASS_POS_BYTE));
    const std::vector<int16_t> out = As16(PullOdd(h, (end - from) + (end - start) / 2, 4));
    ASSERT_EQ(out.size() * 2, static_cast<size_t>((end - from) + (end - start) / 2));

    const double ramp = 88200;  // sample values in a second of stereo
    const size_t seam = static_cast<size_t>((end - from) / 2);
    // Every sample within a tenth of a second of the seam, against its distance to it.
    for (size_t i = seam - 8820; i < seam + 8820; ++i) {
        const size_t source = i < seam ? static_cast<size_t>(from / 2) + i
                                       : static_cast<size_t>(start / 2) + (i - seam);
        const double d =
            i < seam ? static_cast<double>(seam - i) : static_cast<double>(i - seam + 1);
        ASSERT_LE(std::abs(out[i]), std::abs(linear[source]) * d / ramp + 1)
            << "sample " << static_cast<long>(i) - static_cast<long>(seam) << " from the seam";
    }
    // The last sample of the fade-out is silent, and the ramps really ramp.
    EXPECT_EQ(out[seam - 1], 0);
    const size_t mid = seam + 44100;
    EXPECT_NEAR(out[mid], linear[static_cast<size_t>(start / 2) + 44100] * 0.5, 2);
    BASS_StreamFree(h);
}
// The routines on a playing stream, with the selection's syncs setting up fades on the
// playback thread, while this thread moves the settings about and seeks: nothing the routines
// make goes beyond what the settings allow.
TEST(PreviewPlaying, SettingsAndSeeksWhileTheRoutinesRun) {
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    const std::string path = Tone(44100, 2, 3, 0.5);
    const HSTREAM h = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_PRESCAN);
    ASSERT_NE(h, 0u);
    EffectChain chain;
    chain.SetFormat({16, 44100, 2});
    EffectSettings s;
    s.gainOn = s.lowPassOn = s.highPassOn = s.fadeInOn = s.fadeOutOn = true;
    s.fadeInSeconds = s.fadeOutSeconds = 0.25;
    chain.SetSettings(s);
    NoView view;
    Selection sel(view);
    sel.SetStream(h);
    sel.loopChecked = true;
    sel.fadeOutSeconds = 1;
    sel.attachPreviewFade = [&chain](HSTREAM channel, Fade fade) {
        AttachPreviewFade(chain, channel, fade == Fade::In);
    };
    sel.SetSelectionStart(BASS_ChannelSeconds2Bytes(h, 0.2));
    sel.SetSelectionEnd(BASS_ChannelSeconds2Bytes(h, 1.5));
    for (EffectKind kind : {EffectKind::LowPass, EffectKind::HighPass, EffectKind::Gain})
        chain.SetEffect(h, kind, true);
    // After every other routine: the loudest sample and the blocks seen.
    struct Seen {
        std::atomic<int> peak{0};
        std::atomic<int> blocks{0};
    } seen;
    BASS_ChannelSetDSP(
        h,
        [](HDSP, DWORD, void* buffer, DWORD length, void* user) {
            auto* z = static_cast<Seen*>(user);
            const auto* v = static_cast<const int16_t*>(buffer);
            int peak = 0;
            for (DWORD i = 0; i < length / 2; ++i)
                peak = std::max(peak, std::abs(static_cast<int>(v[i])));
            if (peak > z->peak.load()) z->peak.store(peak);
            z->blocks.fetch_add(1);
        },
        &seen, -1);
    ASSERT_TRUE(BASS_ChannelPlay(h, FALSE));
    for (int i = 0; i < 60; ++i) {
        s.gainDb = -(i % 13);
        s.lowCutHz = 1000 + 150 * (i % 40);
        s.highCutHz = 20 * (i % 25);
        chain.SetSettings(s);
        if (i % 15 == 7) {
            BASS_ChannelSetPosition(h, BASS_ChannelSeconds2Bytes(h, 0.1 * (i % 9)), BASS_POS_BYTE);
        }
        // Each setting is in effect for a block of the playback at least.
        const int blocks = seen.blocks.load();
        while (seen.blocks.load() == blocks)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (seen.blocks.load() < 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    BASS_StreamFree(h);
    BASS_Free();
    // The tone peaks at half scale and the gains are 0 dB and less: a seek's jump and a cut-off
    // that moves make the filters ring a little past the tone, never into clipping, and a filter
    // that ran away would.
    EXPECT_GT(seen.peak.load(), 0);
    EXPECT_LT(seen.peak.load(), 32767);
}

}  // namespace
}  // namespace chime::test
