#pragma once
// What the chain tests share: tones made at test time, the pulls of a stream as players make
// them, and the kernels run by hand as the reference for what the routines made.

#include <cstring>
#include <string>
#include <vector>

#include "effects.h"
#include "fixtures.h"

namespace chime::test {

inline constexpr DWORD kDecode = BASS_STREAM_DECODE | BASS_STREAM_PRESCAN;

// A tone of two partials, the same on every channel, at the given peak level (0..1).
inline std::string Tone(int rate, int channels, double seconds, double level,
                        const char* format = "s16") {
    const std::string a = std::to_string(level / 2);
    std::string graph = "aevalsrc=";
    for (int c = 0; c < channels; ++c)
        graph += (c ? "|" : "") + a + "*sin(2*PI*1000*t)+" + a + "*sin(2*PI*7000*t)";
    const std::string name = "fx-" + std::to_string(rate) + "-" + std::to_string(channels) + "-" +
                             std::to_string(static_cast<int>(seconds * 1000)) + "-" +
                             std::to_string(static_cast<int>(level * 100)) + "-" + format + ".wav";
    const std::string codec = std::string(format) == "f32" ? "pcm_f32le" : "pcm_s16le";
    return Made(name, "-f lavfi -i \"" + graph + ":s=" + std::to_string(rate) +
                          ":d=" + std::to_string(seconds) + "\" -c:a " + codec);
}

inline std::vector<int16_t> As16(const std::vector<uint8_t>& b) {
    std::vector<int16_t> out(b.size() / 2);
    std::memcpy(out.data(), b.data(), out.size() * 2);
    return out;
}

// Every byte of a file as a plain pull of a decoding stream gives it, with no routine on it.
inline std::vector<uint8_t> Linear(const std::string& path) {
    const HSTREAM plain = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
    std::vector<uint8_t> all = PullAll(plain);
    BASS_StreamFree(plain);
    return all;
}

// Pulls bytes bytes in blocks of odd frame counts, as no two players pull alike.
inline std::vector<uint8_t> PullOdd(HSTREAM h, int64_t bytes, int frameBytes) {
    std::vector<uint8_t> out(static_cast<size_t>(bytes));
    int64_t at = 0;
    for (int i = 0; at < bytes; ++i) {
        const int64_t n = std::min<int64_t>((1 + 2 * (i * 53 % 1500)) * frameBytes, bytes - at);
        const DWORD got = BASS_ChannelGetData(h, out.data() + at, static_cast<DWORD>(n));
        if (got == 0 || got == 0xFFFFFFFF) break;
        at += got;
    }
    out.resize(static_cast<size_t>(at));
    return out;
}

// What the kernels make of a block in one run, for comparison with what the routines made.
inline void Filter(std::vector<uint8_t>& b, EffectKind kind, double hz, FilterState& state,
                   int channels = 2, size_t from = 0) {
    KernelArgs args;
    args.coefficients = FilterCoefficients::For(kind, 44100, hz);
    args.state = &state;
    ProcessInChunks(kind, b.data() + from, static_cast<int64_t>(b.size() - from), 16,
                    static_cast<uint8_t>(channels), args);
}

inline EffectSettings Quiet() {
    EffectSettings s;
    s.fadeInOn = false;
    return s;
}

inline EffectSettings Everything() {
    EffectSettings s;
    s.gainOn = s.highPassOn = s.lowPassOn = s.fadeInOn = s.fadeOutOn = true;
    s.gainDb = 6;
    s.highCutHz = 100;
    s.lowCutHz = 2000;
    s.fadeInSeconds = 1;
    s.fadeOutSeconds = 1;
    return s;
}

}  // namespace chime::test
