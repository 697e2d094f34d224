// How the program lays out its file for players: the sample table before the audio, and a gapless
// note ("iTunSMPB") that says what the edit list says, for every kind of length: shorter than
// one AAC frame, a whole number of frames, and one coded in two parts.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "faac_runner.h"

namespace chime::faac {
namespace {

// The boxes of an MP4 file, read as players read them.
struct Boxes {
    std::vector<std::string> topLevel;  // in the file's order
    int64_t editDuration = -1;          // the first edit, in the movie's time scale
    int64_t editMediaTime = -1;         // where it starts in the media, in the media's
    int64_t movieScale = 0, mediaScale = 0, mediaDuration = 0;
};

uint32_t Be32(const std::string& d, size_t at) {
    return uint32_t{static_cast<uint8_t>(d[at])} << 24 |
           uint32_t{static_cast<uint8_t>(d[at + 1])} << 16 |
           uint32_t{static_cast<uint8_t>(d[at + 2])} << 8 | static_cast<uint8_t>(d[at + 3]);
}

void Walk(const std::string& d, size_t from, size_t to, int depth, Boxes& out) {
    for (size_t at = from; at + 8 <= to;) {
        const size_t size = Be32(d, at);
        const std::string type = d.substr(at + 4, 4);
        if (size < 8 || at + size > to) return;
        if (depth == 0) out.topLevel.push_back(type);
        const size_t body = at + 8;
        if (type == "moov" || type == "trak" || type == "mdia" || type == "edts") {
            Walk(d, body, at + size, depth + 1, out);
        } else if (type == "elst" && d[body] == 0 && size >= 28) {
            out.editDuration = Be32(d, body + 8);
            out.editMediaTime = static_cast<int32_t>(Be32(d, body + 12));
        } else if ((type == "mvhd" || type == "mdhd") && d[body] == 0) {
            (type == "mvhd" ? out.movieScale : out.mediaScale) = Be32(d, body + 12);
            if (type == "mdhd") out.mediaDuration = Be32(d, body + 16);
        }
        at += size;
    }
}

Boxes ReadBoxes(const std::string& path) {
    const std::string d = ReadText(path);
    Boxes boxes;
    Walk(d, 0, d.size(), 0, boxes);
    return boxes;
}

// The gapless note as libavformat's reader finds it among the file's tags: priming, padding and
// length, in hexadecimal after a first field of zeros.
struct Note {
    bool found = false;
    unsigned long long priming = 0, padding = 0, length = 0;
};

Note ReadNote(const Decoded& decoded) {
    Note note;
    const auto it = decoded.tags.find("iTunSMPB");
    if (it == decoded.tags.end()) return note;
    note.found = std::sscanf(it->second.c_str(), " %*x %llx %llx %llx", &note.priming,
                             &note.padding, &note.length) == 3;
    return note;
}

class Layout : public testing::TestWithParam<int64_t> {};

TEST_P(Layout, TableBeforeAudioAndANoteThatAgreesWithTheEditList) {
    const int64_t frames = GetParam();
    TempFolder folder;
    const std::string output = folder / "x.m4r";
    const RunResult run = RunFaac(
        {"-o", output, "-"}, test::MakeWave(Params(kS16, 44100, 2), test::Sines(frames, 2, 44100)));
    ASSERT_EQ(run.exitCode, 0) << run.messages;

    const Boxes boxes = ReadBoxes(output);
    const auto place = [&](const char* type) {
        return std::find(boxes.topLevel.begin(), boxes.topLevel.end(), type) -
               boxes.topLevel.begin();
    };
    ASSERT_LT(place("mdat"), static_cast<ptrdiff_t>(boxes.topLevel.size()));
    EXPECT_LT(place("moov"), place("mdat")) << "the sample table comes after the audio";
    EXPECT_EQ(boxes.topLevel.front(), "ftyp");

    // The edit list, in samples: the movie counts at the output's rate.
    ASSERT_EQ(boxes.movieScale, 44100);
    ASSERT_EQ(boxes.mediaScale, 44100);
    EXPECT_EQ(boxes.editDuration, frames);
    // The priming is the encoder's 1024 samples and the padding that ends the audio on a whole
    // frame, so that the coded audio ends where the edit ends.
    EXPECT_EQ(boxes.editMediaTime, 1024 + (1024 - frames % 1024) % 1024);

    const Decoded decoded = Decode(output);
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.frames(), frames);
    const Note note = ReadNote(decoded);
    ASSERT_TRUE(note.found) << "no iTunSMPB note";
    EXPECT_EQ(static_cast<int64_t>(note.priming), boxes.editMediaTime);
    EXPECT_EQ(static_cast<int64_t>(note.length), boxes.editDuration);
    EXPECT_EQ(static_cast<int64_t>(note.priming + note.length + note.padding), boxes.mediaDuration);
}

// 1 ms, a frame and a sample, whole frames, and long enough to be coded in two parts.
INSTANTIATE_TEST_SUITE_P(Faac, Layout,
                         testing::Values(int64_t{44}, int64_t{1025}, int64_t{40 * 1024},
                                         int64_t{9 * 44100 + 17}),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace chime::faac
