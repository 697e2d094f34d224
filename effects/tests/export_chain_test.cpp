// An export's chain on a float decoding mixer, pulled as the export pulls it, against the
// kernels run by hand in the export's order, for a table of effects.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "chain_testing.h"

namespace chime::test {
namespace {

// The export's chain on a float decoding mixer, pulled as the export pulls it, against the
// kernels run by hand in the export's order: low-pass and high-pass on the song at its own rate
// before the mixer, then on the mix the two fades as one envelope (the fade-out from where its
// point comes out of the mixer to silence on the span's last sample, silence after) and last
// the gain with its limiter.
struct ExportCase {
    const char* name;
    EffectSettings settings;
    double measuredDb;  // the gain measured mid-span, when filters do not colour it; NaN: none
};

void PrintTo(const ExportCase& c, std::ostream* os) {
    *os << c.name;
}

EffectSettings GainAndFadeOut() {
    EffectSettings s;
    s.gainOn = s.fadeOutOn = true;
    s.fadeInOn = false;
    s.gainDb = -6;
    s.fadeOutSeconds = 0.75;
    return s;
}
EffectSettings FadeOutOnly() {
    EffectSettings s;
    s.fadeInOn = false;
    s.fadeOutOn = true;
    s.fadeOutSeconds = 2;
    return s;
}
// The fades meet: the fade-out begins 0.5 s into the 3 s span, while the 2.7 s fade-in rises.
EffectSettings MeetingFades() {
    EffectSettings s;
    s.fadeInOn = s.fadeOutOn = true;
    s.fadeInSeconds = 2.7;
    s.fadeOutSeconds = 2.5;
    return s;
}

class Exports : public ::testing::TestWithParam<ExportCase> {};

// The song's filters as the reference runs them: the kernels on its float blocks, by hand.
struct SongFilters {
    EffectSettings settings;
    FilterState low, high;
};

TEST_P(Exports, TheMixerOutputIsTheMixOfTheFilteredSongProcessedInOrder) {
    const ExportCase& c = GetParam();
    const EffectSettings& s = c.settings;
    constexpr int kSongRate = 48000;
    const std::string path = Tone(kSongRate, 2, 6, 0.9, "f32");
    constexpr DWORD kSource = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;
    constexpr DWORD kMixer = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_MIXER_END;
    struct Chain {
        HSTREAM source, mixer;
        int64_t start, end, endMixer, fadeOutMixer;
    };
    auto make = [&](void) {
        Chain k;
        k.source = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kSource);
        k.mixer = BASS_Mixer_StreamCreate(44100, 2, kMixer);
        EXPECT_TRUE(BASS_Mixer_StreamAddChannel(k.mixer, k.source,
                                                BASS_MIXER_DOWNMIX | BASS_STREAM_AUTOFREE));
        k.start = BASS_ChannelSeconds2Bytes(k.source, 1);
        k.end = BASS_ChannelSeconds2Bytes(k.source, 4);
        BASS_ChannelSetPosition(k.source, k.start, BASS_POS_BYTE);
        k.endMixer = BASS_Mixer_ChannelGetMixerPosition(k.source, k.end);
        k.fadeOutMixer = BASS_Mixer_ChannelGetMixerPosition(
            k.source, k.end - BASS_ChannelSeconds2Bytes(k.source, s.fadeOutSeconds));
        return k;
    };
    const int64_t total = 1024 * 1380;  // the 3 s span and a second beyond its end

    // Pulled as the export pulls: 1024 bytes at a time.
    auto pull = [total](HSTREAM mixer) {
        std::vector<float> all;
        std::vector<float> block(256);
        while (static_cast<int64_t>(all.size() * 4) < total) {
            if (BASS_ChannelGetData(mixer, block.data(), 1024) != 1024u) break;
            all.insert(all.end(), block.begin(), block.end());
        }
        return all;
    };
    const Chain ref = make();
    SongFilters filters{s, {}, {}};
    BASS_ChannelSetDSP(
        ref.source,
        [](HDSP, DWORD, void* buffer, DWORD length, void* user) {
            auto* f = static_cast<SongFilters*>(user);
            for (const EffectKind kind : {EffectKind::LowPass, EffectKind::HighPass}) {
                const bool low = kind == EffectKind::LowPass;
                if (!(low ? f->settings.lowPassOn : f->settings.highPassOn)) continue;
                KernelArgs args;
                args.coefficients = FilterCoefficients::For(
                    kind, kSongRate, low ? f->settings.lowCutHz : f->settings.highCutHz);
                args.state = low ? &f->low : &f->high;
                ProcessInChunks(kind, static_cast<uint8_t*>(buffer), length, 32, 2, args);
            }
        },
        &filters, 0);
    std::vector<float> expected = pull(ref.mixer);
    BASS_StreamFree(ref.mixer);
    ASSERT_EQ(expected.size() * 4, static_cast<size_t>(total));

    const Chain k = make();
    EffectChain chain;
    chain.SetSettings(s);
    EXPECT_EQ(AttachExportEffects(chain, k.mixer, k.source, k.end), k.endMixer);
    EXPECT_EQ(chain.Format().Bits, 32);
    EXPECT_EQ(chain.Routine(EffectKind::LowPass) != 0, s.lowPassOn);
    EXPECT_EQ(chain.Routine(EffectKind::HighPass) != 0, s.highPassOn);
    EXPECT_EQ(chain.Routine(EffectKind::Gain) != 0, s.gainOn);
    // One routine for both fades, attached before the first pull.
    EXPECT_EQ(chain.Routine(EffectKind::Fade) != 0, s.fadeInOn || s.fadeOutOn);
    const std::vector<float> got = pull(k.mixer);
    BASS_StreamFree(k.mixer);
    ASSERT_EQ(got.size() * 4, static_cast<size_t>(total));

    FadeEnvelope fades;
    if (s.fadeInOn) fades.inStep = 1.0 / s.fadeInSeconds / 88200;
    if (s.fadeOutOn) {
        fades.outFrom = k.fadeOutMixer / 4;
        fades.outLength = (k.endMixer - k.fadeOutMixer) / 4;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(expected.data());
    ApplyEnvelopeBlock(bytes, total, 32, fades, 0);
    if (s.gainOn) {
        TruePeakLimiter limiter;
        limiter.Reset(44100, 2);
        limiter.Process(bytes, total, 32, GainFactorOf(s.gainDb));
    }
    EXPECT_EQ(got, expected);

    // The envelope itself, on the mix of a tone steady at 0.9: no sample is louder than the
    // smaller of the two ramps allows it (the filters and the gain aside).
    if (!s.gainOn && !s.lowPassOn && !s.highPassOn) {
        for (size_t i = 0; i < static_cast<size_t>(k.endMixer / 4); ++i) {
            double allowed = 1;
            if (s.fadeInOn) allowed = std::min(allowed, (i + 1) / (s.fadeInSeconds * 88200));
            if (s.fadeOutOn && static_cast<int64_t>(i) >= k.fadeOutMixer / 4) {
                allowed = std::min(allowed, 1 - static_cast<double>(i - k.fadeOutMixer / 4 + 1) /
                                                    static_cast<double>(fades.outLength));
            }
            ASSERT_LE(std::fabs(got[i]), 0.9 * allowed + 1e-3) << "sample " << i;
        }
    }
    if (s.fadeOutOn) {
        // The ramp reaches 0 on the last sample before the end; from there on, silence.
        // The limiter's look-ahead delays it all (an export skips what comes before).
        const size_t endSample = static_cast<size_t>(k.endMixer / 4 + chain.Latency() * 2);
        EXPECT_TRUE(std::all_of(got.begin() + static_cast<long>(endSample) - 1, got.end(),
                                [](float v) { return v == 0; }));
        float nearEnd = 0;
        for (size_t i = endSample - 200; i < endSample - 1; ++i)
            nearEnd = std::max(nearEnd, std::fabs(got[i]));
        EXPECT_GT(nearEnd, 0);
        EXPECT_LT(nearEnd, 2.0 * 200 / static_cast<double>(fades.outLength));
    }
    if (!std::isnan(c.measuredDb)) {
        // Mid-span, away from both fades: the level against the plain mix.
        const Chain again = make();
        const std::vector<float> dry = pull(again.mixer);
        BASS_StreamFree(again.mixer);
        double wet = 0, plain = 0;
        for (size_t i = 44100 * 2; i < 44100 * 3; ++i) {
            wet += static_cast<double>(got[i]) * got[i];
            plain += static_cast<double>(dry[i]) * dry[i];
        }
        EXPECT_NEAR(10 * std::log10(wet / plain), c.measuredDb, 0.01);
    }
}

const ExportCase kExports[] = {
    {"EveryEffect", Everything(), NAN},  {"GainAndFadeOut", GainAndFadeOut(), -6},
    {"FadeOutOnly", FadeOutOnly(), NAN}, {"MeetingFades", MeetingFades(), NAN},
    {"Nothing", Quiet(), NAN},
};

INSTANTIATE_TEST_SUITE_P(Table, Exports, ::testing::ValuesIn(kExports),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chime::test
