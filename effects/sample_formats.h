#pragma once
// The three sample formats of the effects' blocks: how a sample reads as a real value and is
// stored back. Loads and stores go through memcpy, so a block needs no particular alignment.
// Internal to the effects library. Free-threaded.

#include <cstdint>
#include <cstring>

#include "dsp_utils.h"

namespace chime::samples {

struct Unsigned8 {
    static constexpr int kBytes = 1;
    static double Load(const uint8_t* p) { return static_cast<int>(*p) - 128; }
    template <typename F>
    static void Store(uint8_t* p, F v) {
        *p = RoundToUnsigned8(v);
    }
    static void Silence(uint8_t* p, int64_t samples) {
        std::memset(p, 128, static_cast<size_t>(samples));
    }
};

struct Signed16 {
    static constexpr int kBytes = 2;
    static double Load(const uint8_t* p) {
        int16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    template <typename F>
    static void Store(uint8_t* p, F v) {
        const int16_t s = RoundToInt16(v);
        std::memcpy(p, &s, sizeof s);
    }
    static void Silence(uint8_t* p, int64_t samples) {
        std::memset(p, 0, static_cast<size_t>(samples * kBytes));
    }
};

// Float samples are stored as the single-precision result itself, never clipped.
struct Float32 {
    static constexpr int kBytes = 4;
    static double Load(const uint8_t* p) {
        float v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    template <typename F>
    static void Store(uint8_t* p, F v) {
        const float s = static_cast<float>(v);
        std::memcpy(p, &s, sizeof s);
    }
    static void Silence(uint8_t* p, int64_t samples) {
        std::memset(p, 0, static_cast<size_t>(samples * kBytes));  // 0.0f is all zero bits
    }
};

}  // namespace chime::samples
