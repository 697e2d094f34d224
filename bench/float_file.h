// A file of raw 32-bit floats, as `ffmpeg -f f32le` writes it, read whole; empty when it
// cannot be opened.
#pragma once

#include <cstdio>
#include <vector>

namespace chime::bench {

inline std::vector<float> ReadFloats(const char* path) {
    std::vector<float> v;
    if (FILE* f = std::fopen(path, "rb")) {
        float b[4096];
        for (size_t n; (n = std::fread(b, sizeof(float), 4096, f)) > 0;)
            v.insert(v.end(), b, b + n);
        std::fclose(f);
    }
    return v;
}

}  // namespace chime::bench
