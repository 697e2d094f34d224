#include "synth.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace chime::test {

namespace {

constexpr int kMajorScale[] = {0, 2, 4, 5, 7, 9, 11};

double Hz(double midi) {
    return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0);
}

// One cycle of a sine, looked up: the chords' many partials would cost seconds with sin().
double Sine(double cycles) {
    constexpr int kTable = 4096;
    static const std::vector<double> table = [] {
        std::vector<double> t(kTable);
        for (int i = 0; i < kTable; ++i)
            t[i] = std::sin(2 * M_PI * i / kTable);
        return t;
    }();
    const double at = (cycles - std::floor(cycles)) * kTable;
    return table[static_cast<int>(at) % kTable];
}

// Adds one bar: a triad held with a soft attack, its root an octave down, and the drums.
void AddBar(const SectionStyle& style, int degree, double bpm, double at, int rate,
            std::vector<double>& mix, std::mt19937& noise) {
    const double beat = 60.0 / bpm;
    const size_t first = static_cast<size_t>(at * rate);
    const size_t frames = static_cast<size_t>(4 * beat * rate);
    std::vector<double> notes;
    for (int k = 0; k < 3; ++k) {
        const int d = degree + 2 * k;
        notes.push_back(style.keyMidi + kMajorScale[d % 7] + 12 * (d / 7));
    }
    notes.push_back(notes[0] - 12);
    for (double& note : notes)
        note = Hz(note);
    std::uniform_real_distribution<double> white(-1.0, 1.0);
    for (size_t i = 0; i < frames && first + i < mix.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        double v = 0.0;
        for (double hz : notes)
            for (int h = 1; h <= style.harmonics; ++h)
                v += Sine(hz * h * t) / (h * notes.size());
        v *= std::min(1.0, t / 0.02) * style.gain * 0.6;
        const double inBeat = std::fmod(t, beat);
        const int beatNo = static_cast<int>(t / beat);
        // Kick on every beat, harder on the bar's first.
        const double kick =
            std::sin(2 * M_PI * (50.0 * inBeat + 60.0 * (1 - std::exp(-inBeat * 30)) / 30)) *
            std::exp(-inBeat * 18.0) * (beatNo == 0 ? 0.5 : 0.3);
        v += kick * style.gain;
        if (style.busyDrums) {
            const double inHalf = std::fmod(t, beat / 2);
            v += white(noise) * std::exp(-inHalf * 60.0) * 0.08 * style.gain;
            if (beatNo % 2 == 1) v += white(noise) * std::exp(-inBeat * 20.0) * 0.25 * style.gain;
        }
        mix[first + i] += v;
    }
}

}  // namespace

MadeSong MakeSong(const SongPlan& plan, unsigned seed, int rate) {
    MadeSong song;
    song.rate = rate;
    const double beat = 60.0 / plan.bpm;
    double seconds = plan.silenceSeconds + plan.quietIntroSeconds;
    for (char letter : plan.order)
        for (const auto& [name, style] : plan.styles)
            if (name == letter) seconds += style.bars * 4 * beat;
    std::vector<double> mix(static_cast<size_t>(seconds * song.rate) + 1, 0.0);
    std::mt19937 noise(seed);
    double at = plan.silenceSeconds;
    for (size_t i = 0; i < static_cast<size_t>(plan.quietIntroSeconds * song.rate); ++i)
        mix[static_cast<size_t>(at * song.rate) + i] +=
            0.02 * std::sin(2 * M_PI * 110.0 * i / song.rate);
    at += plan.quietIntroSeconds;
    for (char letter : plan.order) {
        const SectionStyle* style = nullptr;
        for (const auto& [name, s] : plan.styles)
            if (name == letter) style = &s;
        const double start = at;
        for (int bar = 0; bar < style->bars; ++bar) {
            for (int b = 0; b < 4; ++b)
                song.beats.push_back(at + b * beat);
            AddBar(*style, style->progression[bar % style->progression.size()], plan.bpm, at,
                   song.rate, mix, noise);
            at += 4 * beat;
        }
        song.sections.push_back({letter, {start, at}});
    }
    song.samples.resize(mix.size() * 2);
    for (size_t i = 0; i < mix.size(); ++i) {
        const double v = std::clamp(mix[i], -1.0, 1.0) * 32000.0;
        song.samples[2 * i] = static_cast<int16_t>(std::lround(v));
        song.samples[2 * i + 1] = static_cast<int16_t>(std::lround(v * 0.9));
    }
    return song;
}

}  // namespace chime::test
