// Times the preview's effect routines on one 16-bit 44.1 kHz stereo file, pulled through the
// engine as the playback thread pulls it (blocks of 50 ms). One whole process per mode, on one
// thread, so that a caller (bench/effects.sh) can time it against the same pull without them.
//
//   effects_bench none FILE  pull to the end with no routine
//   effects_bench all FILE   the same with low-pass, high-pass, normalize's gain (+20 dB, so
//                            that the limiter turns the level down about half the time) and a
//                            fade attached; a mixtime sync sets up a new 10 s fade-in every
//                            10 s, so a ramp runs all the time
//   effects_bench loudness FILE  measures the loudness of the file's first 30 s as an export
//                            with 5 s fades makes it, 21 times, and prints the median time of
//                            one measure
//   effects_bench loudness-libebur128 FILE  the peer: the same 30 s as the song has them,
//                            integrated loudness and true peak both by libebur128 (as the
//                            measure once was), the same way
//
// Prints the seconds of audio, the process's CPU time, the share of the audio the limiter
// turned down and a checksum of what came out.

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "effects.h"
#include "engine.h"
#include "loudness.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: effects_bench none|all|loudness|loudness-libebur128 FILE (16-bit "
                 "44.1 kHz stereo)\n");
    return 2;
}

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void NewFade(HSYNC, DWORD channel, DWORD, void* user) {
    chime::AttachPreviewFade(*static_cast<chime::EffectChain*>(user), channel, true);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return Usage();
    const std::string mode = argv[1];
    if (mode != "none" && mode != "all" && mode != "loudness" && mode != "loudness-libebur128") {
        return Usage();
    }
    if (mode == "loudness-libebur128") {
        std::vector<double> ms;
        chime::Loudness loudness;
        for (int i = 0; i < 21; ++i) {
            const double t0 = CpuSeconds();
            const HSTREAM song =
                BASS_StreamCreateFile(FALSE, argv[2], 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
            BASS_CHANNELINFO info{};
            if (song == 0 || !BASS_ChannelGetInfo(song, &info)) return Usage();
            chime::LoudnessMeter meter(static_cast<int>(info.freq), static_cast<int>(info.chans),
                                       chime::LoudnessMeter::PeakBy::Libebur128);
            std::vector<float> block(8192);
            for (int64_t left = BASS_ChannelSeconds2Bytes(song, 30); left > 0;) {
                const DWORD got = BASS_ChannelGetData(
                    song, block.data(), static_cast<DWORD>(std::min<int64_t>(left, 32768)));
                if (got == 0 || got == 0xFFFFFFFF) break;
                meter.AddInterleaved(block.data(), got / 4 / info.chans);
                left -= got;
            }
            BASS_StreamFree(song);
            loudness = meter.Result();
            ms.push_back((CpuSeconds() - t0) * 1000);
        }
        std::sort(ms.begin(), ms.end());
        std::printf(
            "loudness of 30 s by libebur128 alone: median %.1f ms of CPU (%.1f LUFS, "
            "%.1f dBTP)\n",
            ms[ms.size() / 2], loudness.lufs, loudness.truePeakDbtp);
        return 0;
    }
    if (mode == "loudness") {
        std::vector<double> ms;
        chime::Loudness loudness;
        // As the window measures a span with both fades ticked, 5 s each.
        chime::EffectSettings measured;
        measured.fadeOutOn = true;
        for (int i = 0; i < 21; ++i) {
            std::string error;
            // Processor time, as the effects are timed: the machine may be busy.
            const double t0 = CpuSeconds();
            if (!chime::MeasureSpan(argv[2], 0, 30, measured, loudness, error)) {
                std::fprintf(stderr, "effects_bench: %s\n", error.c_str());
                return 1;
            }
            ms.push_back((CpuSeconds() - t0) * 1000);
        }
        std::sort(ms.begin(), ms.end());
        std::printf("loudness of 30 s: median %.1f ms of CPU (%.1f LUFS, %.1f dBTP)\n",
                    ms[ms.size() / 2], loudness.lufs, loudness.truePeakDbtp);
        return 0;
    }
    const HSTREAM h =
        BASS_StreamCreateFile(FALSE, argv[2], 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    BASS_CHANNELINFO info{};
    if (h == 0 || !BASS_ChannelGetInfo(h, &info) || info.freq != 44100 || info.chans != 2 ||
        (info.flags & BASS_SAMPLE_FLOAT)) {
        std::fprintf(stderr, "effects_bench: %s is not a 16-bit 44.1 kHz stereo file\n", argv[2]);
        return 1;
    }
    const double seconds = BASS_ChannelBytes2Seconds(h, BASS_ChannelGetLength(h, BASS_POS_BYTE));

    chime::EffectChain chain;
    chain.SetFormat({16, 44100, 2});
    chime::EffectSettings s;
    s.normalizeOn = s.highPassOn = s.lowPassOn = s.fadeInOn = true;
    s.normalizeTargetLufs = -10;
    s.spanLoudnessLufs = -30;
    s.highCutHz = 200;
    s.lowCutHz = 3000;
    s.fadeInSeconds = 10;
    chain.SetSettings(s);
    if (mode == "all") {
        chain.SetEffect(h, chime::EffectKind::LowPass, true);
        chain.SetEffect(h, chime::EffectKind::HighPass, true);
        chain.SetEffect(h, chime::EffectKind::Gain, true);
        chime::AttachPreviewFade(chain, h, true);
        for (int t = 10; t < seconds; t += 10) {
            BASS_ChannelSetSync(h, BASS_SYNC_MIXTIME | BASS_SYNC_POS,
                                BASS_ChannelSeconds2Bytes(h, t), NewFade, &chain);
        }
    }

    std::vector<uint8_t> block(44100 / 20 * 4);
    uint64_t checksum = 0;
    for (;;) {
        const DWORD got = BASS_ChannelGetData(h, block.data(), static_cast<DWORD>(block.size()));
        if (got == 0 || got == 0xFFFFFFFF) break;
        for (DWORD i = 0; i + 8 <= got; i += 64) {
            uint64_t v;
            std::memcpy(&v, block.data() + i, sizeof v);
            checksum = checksum * 31 + v;
        }
    }
    BASS_StreamFree(h);
    std::printf("%s: %.1f s of audio, %.3f s of CPU, limiter acting on %.1f%%, checksum %016llx\n",
                mode.c_str(), seconds, CpuSeconds(),
                100.0 * static_cast<double>(chain.LimitedFrames()) / (seconds * 44100),
                static_cast<unsigned long long>(checksum));
    return 0;
}
