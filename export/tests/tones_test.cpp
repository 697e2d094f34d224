// Ringtones that are tones: steady sines from 100 Hz to 10 kHz, up to the limiter's ceiling, and a
// melody of beeps near full scale, made by the export and decoded by FFmpeg, keep a steady level
// with nothing spurious beside them; and typed times become the nearest sample.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli.h"
#include "export_fixtures.h"
#include "fixtures.h"
#include "job.h"
#include "tone_measure.h"

namespace chime::test {
namespace {

std::vector<float> Export(const std::string& song, double end) {
    const fs::path folder = Folder();
    ExportJob job(Request(song, folder / "tone.m4r", 0, end));
    RunToEnd(job);
    EXPECT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    return DecodeStereo((folder / "tone.m4r").string());
}

// The left channel's amplitude of a sine of hz over [from, from + count) of 44.1 kHz stereo.
double FitAmplitude(const std::vector<float>& stereo, size_t from, size_t count, double hz) {
    return test::FitAmplitude(stereo, 2, 0, from, count, hz, 44100);
}

struct SteadyTone {
    double hz;
    double dbfs;
    bool apart;  // the right channel 6 dB down and a quarter period later, rather than the same
    double seconds = 7;
};
void PrintTo(const SteadyTone& t, std::ostream* os) {
    *os << t.hz << " Hz at " << t.dbfs << " dBFS" << (t.apart ? ", stereo" : "") << ", "
        << t.seconds << " s";
}
class Tones : public Engine, public ::testing::WithParamInterface<SteadyTone> {};

// A steady tone stays steady (tone_measure.h says how each is measured): from 0.5 s in to 0.5 s
// before its end, each channel's level within 0.2 dB from one 1024-sample stretch to the next
// (0.004 to 0.05 dB measured), with no discrete component beside it above -60 dBc (-66 to -88
// dBc measured); and at its own level. The first half second is left out: the coder's first
// frame after silence sits up to 1.8 dB off the tone's level. The same table at 160 kb/s failed
// in 9 rows of 13: steps of 0.14 to 0.6 dB and components at -46 to -64 dBc, and for the stereo
// 10 kHz tone steps of 1.3 and 3.5 dB with components at -24 and -15 dBc (intensity stereo).
// The 12 s tone is coded in two parts, joined in its middle.
TEST_P(Tones, SteadyLevelAndNoSpur) {
    const SteadyTone& t = GetParam();
    const double amplitude = std::pow(10.0, t.dbfs / 20);
    const std::string left =
        std::to_string(amplitude) + "*sin(2*PI*" + std::to_string(t.hz) + "*t)";
    const std::string right =
        t.apart ? std::to_string(amplitude / 2) + "*cos(2*PI*" + std::to_string(t.hz) + "*t)"
                : left;
    const std::string song =
        Made("tone-" + std::to_string(static_cast<int>(t.hz)) + "-" +
                 std::to_string(static_cast<int>(-t.dbfs * 10)) + (t.apart ? "-apart" : "") + "-" +
                 std::to_string(static_cast<int>(t.seconds)) + ".wav",
             "-f lavfi -i \"aevalsrc=" + left + "|" + right +
                 ":s=44100:d=" + std::to_string(t.seconds) + "\" -c:a pcm_s16le");
    const std::vector<float> heard = Export(song, t.seconds);
    const size_t frames = static_cast<size_t>(t.seconds * 44100);
    ASSERT_EQ(heard.size(), frames * 2);
    for (int c = 0; c < 2; ++c) {
        const double level = t.dbfs - (t.apart && c == 1 ? 20 * std::log10(2.0) : 0);
        const ToneFigures f = MeasureTone(heard, 2, c, 44100 / 2, frames - 44100 / 2, t.hz, 44100);
        EXPECT_LE(f.stepDb, 0.2) << "channel " << c;
        EXPECT_LE(f.spurDbc, -60.0) << "channel " << c << ", at " << f.spurHz << " Hz";
        EXPECT_NEAR(f.levelDb, level, 0.1) << "channel " << c;
    }
}

// From 100 Hz to 10 kHz, up to the limiter's ceiling (-1.5 dBTP) and down to -20 dBFS (below,
// the 16-bit samples the encoder is handed carry distortion of their own at -72 dBc at -40 dBFS).
INSTANTIATE_TEST_SUITE_P(
    Export, Tones,
    ::testing::Values(SteadyTone{100, -1.5, false}, SteadyTone{440, -6, false},
                      SteadyTone{1000, -1.5, false}, SteadyTone{1000, -20, false},
                      SteadyTone{3000, -1.5, false}, SteadyTone{6000, -6, false},
                      SteadyTone{10000, -1.5, false}, SteadyTone{10000, -20, false},
                      SteadyTone{100, -6, true}, SteadyTone{1000, -1.5, true},
                      SteadyTone{3000, -20, true}, SteadyTone{10000, -6, true},
                      SteadyTone{1000, -1.5, false, 12}),
    [](const auto& info) {
        return std::to_string(static_cast<int>(info.param.hz)) + "Hz_" +
               std::to_string(static_cast<int>(-info.param.dbfs * 10)) +
               (info.param.apart ? "_stereo" : "") + "_" +
               std::to_string(static_cast<int>(info.param.seconds)) + "s";
    });

// A melody of beeps peaking at -1 dBFS: eight notes of 0.25 s with 5 ms ramps. In no frame of a
// note's steady part does the decoded level fall more than 1 dB under the note's (the fast
// search dropped by more than that in 7% of the frames of such a melody).
TEST_F(Engine, BeepMelodyNearFullScaleKeepsItsLevel) {
    const double notes[] = {523.25, 659.25, 783.99, 1046.5, 783.99, 659.25, 523.25, 392.0};
    std::string graph;
    for (int i = 0; i < 8; ++i) {
        const std::string on = "between(t\\," + std::to_string(0.25 * i) + "\\," +
                               std::to_string(0.25 * (i + 1)) + ")";
        graph += (i ? "+" : "") + on + "*sin(2*PI*" + std::to_string(notes[i]) + "*t)";
    }
    // Ramps of 5 ms at each note's ends.
    const std::string ramp = "min(1\\,min(mod(t\\,0.25)\\,0.25-mod(t\\,0.25))/0.005)";
    const std::string melody = "0.891*" + ramp + "*(" + graph + ")";
    const std::string song = Made("beeps.wav", "-f lavfi -i \"aevalsrc=" + melody + "|" + melody +
                                                   ":s=44100:d=2\" -c:a pcm_s16le");
    const std::vector<float> heard = Export(song, 2);
    ASSERT_EQ(heard.size(), 2u * 44100 * 2);
    int frames = 0, dropped = 0;
    for (int i = 0; i < 8; ++i) {
        const size_t noteStart = static_cast<size_t>(0.25 * i * 44100);
        // Whole frames of the steady part: 10 ms in from either end.
        for (size_t at = noteStart + 441; at + 1024 <= noteStart + 11025 - 441; at += 1024) {
            ++frames;
            const double db = 20 * std::log10(FitAmplitude(heard, at, 1024, notes[i]));
            if (db < 20 * std::log10(0.891) - 1) ++dropped;
        }
    }
    EXPECT_GT(frames, 60);
    EXPECT_EQ(dropped, 0) << "of " << frames << " frames";
}

// A typed time is the sample nearest to it, at the start and at the end, wherever in the song:
// a span of 1.1 ms is 48.51 samples, and so 49 at every place.
struct Typed {
    const char* start;
    const char* end;
    int64_t frames;
};
void PrintTo(const Typed& t, std::ostream* os) {
    *os << t.start << " to " << t.end;
}
class TypedTimes : public Engine, public ::testing::WithParamInterface<Typed> {};

TEST_P(TypedTimes, BecomeTheNearestSample) {
    const Typed& t = GetParam();
    const fs::path folder = Folder();
    ExportCommand command;
    std::string error;
    ASSERT_TRUE(ParseExportCommand(
        {Tone(3), "-o", (folder / "x.m4r").string(), "--start", t.start, "--end", t.end}, command,
        error))
        << error;
    ExportJob job(command.request);
    RunToEnd(job);
    ASSERT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    EXPECT_EQ(job.SpanFrames(), t.frames);
    EXPECT_EQ(job.Facts().frames, t.frames);
}

INSTANTIATE_TEST_SUITE_P(Export, TypedTimes,
                         ::testing::Values(
                             // 44100 to 44148.51: 49, where cutting both down gave 48.
                             Typed{"1", "1.0011", 49}, Typed{"2", "2.0011", 49},
                             // 0.49833 of a sample rounds down, 0.50274 up.
                             Typed{"0.0000113", "0.0011", 49}, Typed{"2.0000114", "2.5", 22049},
                             // 54441.45 to 66150, in minutes and seconds.
                             Typed{"0:01.2345", "0:01.5", 11709}, Typed{"1.00001", "1.5", 22050}),
                         [](const auto& info) {
                             std::string n = std::string(info.param.start) + "_" + info.param.end;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
}  // namespace chime::test
