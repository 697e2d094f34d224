// Ringtones that are tones: steady sines from 100 Hz to 10 kHz, up to the limiter's ceiling, and a
// melody of beeps near full scale, made by the export and decoded by FFmpeg, keep a steady level
// with nothing spurious beside them; and typed times become the nearest sample.

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli.h"
#include "export_fixtures.h"
#include "fixtures.h"
#include "job.h"

namespace chime::test {
namespace {

// The amplitude of a sine of hz in the left channel over [from, from + count), by a least-squares
// fit of its sine and cosine (exact for any part of a period).
double FitAmplitude(const std::vector<float>& stereo, size_t from, size_t count, double hz) {
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t i = from; i < from + count; ++i) {
        const double w = 2 * M_PI * hz * static_cast<double>(i) / 44100;
        const double s = std::sin(w), c = std::cos(w), y = stereo[i * 2];
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y * s;
        yc += y * c;
    }
    const double det = ss * cc - sc * sc;
    return std::hypot((ys * cc - yc * sc) / det, (yc * ss - ys * sc) / det);
}

// The largest step of a decoded tone's level from one AAC frame (1024 samples) to the next, and
// its largest spectral component outside the tone's own main lobe (+-21.5 Hz, a Blackman-Harris
// window of 16384), relative to the tone; both over the steady middle (0.2 s off each end).
struct ToneFigures {
    double stepDb = 0;
    double spurDbc = -300;
};

ToneFigures Measure(const std::vector<float>& stereo, double hz) {
    ToneFigures f;
    const size_t frames = stereo.size() / 2, edge = 44100 / 5;
    double last = NAN;
    for (size_t at = edge; at + 1024 <= frames - edge; at += 1024) {
        const double db = 20 * std::log10(FitAmplitude(stereo, at, 1024, hz));
        if (!std::isnan(last)) f.stepDb = std::max(f.stepDb, std::fabs(db - last));
        last = db;
    }
    constexpr int kN = 16384;
    std::vector<double> in(kN), power(kN / 2 + 1, 0.0);
    std::vector<fftw_complex> out(kN / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(kN, in.data(), out.data(), FFTW_ESTIMATE);
    for (size_t at = edge; at + kN <= frames - edge; at += kN / 2) {
        for (int i = 0; i < kN; ++i) {
            const double x = 2 * M_PI * i / kN;
            const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) -
                             0.01168 * std::cos(3 * x);
            in[i] = w * stereo[(at + i) * 2];
        }
        fftw_execute(plan);
        for (int k = 0; k <= kN / 2; ++k)
            power[k] += out[k][0] * out[k][0] + out[k][1] * out[k][1];
    }
    fftw_destroy_plan(plan);
    const double binHz = 44100.0 / kN;
    double tone = 0, spur = 0;
    for (int k = 2; k < kN / 2; ++k) {
        const double lobe = power[k - 1] + power[k] + power[k + 1];
        if (std::fabs(k * binHz - hz) <= 21.5) {
            tone = std::max(tone, lobe);
        } else {
            spur = std::max(spur, lobe);
        }
    }
    f.spurDbc = 10 * std::log10(spur / tone);
    return f;
}

std::vector<float> Export(const std::string& song, double end) {
    const fs::path folder = Folder();
    ExportJob job(Request(song, folder / "tone.m4r", 0, end));
    RunToEnd(job);
    EXPECT_EQ(job.GetState(), ExportJob::State::Done) << job.Message();
    return DecodeStereo((folder / "tone.m4r").string());
}

struct SteadyTone {
    double hz;
    double dbfs;
};
void PrintTo(const SteadyTone& t, std::ostream* os) {
    *os << t.hz << " Hz at " << t.dbfs << " dBFS";
}
class Tones : public Engine, public ::testing::WithParamInterface<SteadyTone> {};

// A steady tone stays steady: within 0.5 dB from frame to frame, with nothing beside it above
// -40 dBc. FFmpeg's two-loop search, which the encoder uses, holds these tones within 0.3 dB
// and -45 dBc (its noise in the tone's own band, at the frame rate); its fast search let a loud
// tone swing by 2.4 dB from frame to frame with components at -25 dBc beside it.
TEST_P(Tones, SteadyLevelAndNoSpur) {
    const SteadyTone& t = GetParam();
    const double amplitude = std::pow(10.0, t.dbfs / 20);
    const std::string sine =
        std::to_string(amplitude) + "*sin(2*PI*" + std::to_string(t.hz) + "*t)";
    const std::string song =
        Made("tone-" + std::to_string(static_cast<int>(t.hz)) + "-" +
                 std::to_string(static_cast<int>(-t.dbfs * 10)) + ".wav",
             "-f lavfi -i \"aevalsrc=" + sine + "|" + sine + ":s=44100:d=3\" -c:a pcm_s16le");
    const std::vector<float> heard = Export(song, 3);
    ASSERT_EQ(heard.size(), 3u * 44100 * 2);
    const ToneFigures f = Measure(heard, t.hz);
    EXPECT_LE(f.stepDb, 0.5);
    EXPECT_LE(f.spurDbc, -40.0);
    // And at its own level.
    EXPECT_NEAR(20 * std::log10(FitAmplitude(heard, 44100, 44100, t.hz)), t.dbfs, 0.2);
}

// Up to the limiter's ceiling (-1.5 dBTP) at 100 Hz, 1 kHz, 3 kHz and 10 kHz.
INSTANTIATE_TEST_SUITE_P(Export, Tones,
                         ::testing::Values(SteadyTone{100, -1.5}, SteadyTone{100, -20},
                                           SteadyTone{1000, -1.5}, SteadyTone{1000, -6},
                                           SteadyTone{1000, -20}, SteadyTone{3000, -1.5},
                                           SteadyTone{3000, -6}, SteadyTone{10000, -1.5},
                                           SteadyTone{10000, -20}),
                         [](const auto& info) {
                             return std::to_string(static_cast<int>(info.param.hz)) + "Hz_" +
                                    std::to_string(static_cast<int>(-info.param.dbfs * 10));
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
