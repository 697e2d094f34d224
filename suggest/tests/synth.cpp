/*
 * Renders a SongPlan into 16-bit stereo samples, together with the times of its sections, bars and
 * beats, so tests can check the analysis against a known structure. MakeSong sizes one mono mix
 * buffer from the plan and writes the quiet 110 Hz drone after the leading silence. It then walks
 * the section letters and has AddBar add each bar's chord partials and drums into that buffer.
 * Every bar shares one DrumSounds table, built once from the tempo, and one Noise generator seeded
 * from the seed, so a seed gives the same song each time. The mix is clamped and converted to
 * int16 last, and WriteWav can store the result.
 */
#include "synth.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>

namespace chime::test {

namespace {

constexpr int kMajorScale[] = {0, 2, 4, 5, 7, 9, 11};

double Hz(double midi) {
    // MIDI note 69 is 440 Hz and each step is a semitone, so 57 gives 220 Hz and 81 gives 880 Hz.
    return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0);
}

// One cycle of a sine, looked up by the top bits of a 32-bit phase: the chords' many partials
// would cost seconds with sin().
constexpr int kTableBits = 12;
const std::vector<float>& SineTable() {
    // Built on first use and kept; its 4096 entries are indexed directly by a 32-bit phase shifted
    // right by 20 bits.
    static const std::vector<float> table = [] {
        std::vector<float> t(1 << kTableBits);
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = static_cast<float>(std::sin(2 * M_PI * i / t.size()));
        return t;
    }();
    return table;
}

// White noise in [-1, 1), cheap and repeatable.
struct Noise {
    uint32_t state;
    double operator()() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Dividing the 32-bit state by 2^31 gives [0, 2), shifted down to [-1, 1); a state of zero
        // would stay zero under these shifts.
        return state / 2147483648.0 - 1.0;
    }
};

// The drums' sounds over one beat (and the hats' over half a beat), made once a song.
struct DrumSounds {
    double beatFrames = 0;
    std::vector<double> kick, snare, hat, tick, stab;

    DrumSounds(double bpm, int rate) : beatFrames(60.0 / bpm * rate) {
        // One entry more than the rounded-up beat, because AddBar's inBeat can reach that rounded
        // length and must still index inside these tables.
        const size_t n = static_cast<size_t>(std::ceil(beatFrames)) + 1;
        for (size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / rate;
            // The phase's derivative gives a frequency of 50 + 60·exp(-30t) Hz, sweeping from 110
            // Hz down toward 50 Hz while the level decays as exp(-18t).
            kick.push_back(std::sin(2 * M_PI * (50.0 * t + 60.0 * (1 - std::exp(-t * 30)) / 30)) *
                           std::exp(-t * 18.0));
            snare.push_back(std::exp(-t * 20.0) * 0.25);
            hat.push_back(std::exp(-t * 60.0) * 0.08);
            tick.push_back(std::exp(-t * 50.0) * 0.05);
            stab.push_back(std::min(1.0, t / 0.005) * std::exp(-t * 3.0));
        }
    }
};

// Adds one bar: a triad with its root an octave down, and the drums of its style.
void AddBar(const SectionStyle& style, int degree, const DrumSounds& sounds, double at, int rate,
            std::vector<double>& mix, Noise& noise) {
    const double beat = sounds.beatFrames;
    const size_t first = static_cast<size_t>(at * rate);
    const size_t frames = static_cast<size_t>(4 * beat);
    struct Partial {
        uint32_t phase;
        uint32_t step;
        float amplitude;
    };
    std::vector<Partial> partials;
    std::vector<double> notes;
    for (int k = 0; k < 3; ++k) {
        // Stacked thirds on the major scale: degree 5 in key 60 gives d = 5, 7, 9, so notes 69, 72
        // and 76, with d / 7 carrying the octave.
        const int d = degree + 2 * k;
        notes.push_back(style.keyMidi + kMajorScale[d % 7] + 12 * (d / 7));
    }
    // The bass is the triad's root an octave down, so every chord has four notes and each
    // amplitude divides by 4.
    notes.push_back(notes[0] - 12);
    // The step is the frequency's share of the rate scaled to 2^32: 440 Hz at 44100 Hz gives about
    // 42.85 million, and unsigned wrap completes each cycle. Harmonic h gets 1/(4h), so the
    // fundamental stays loudest.
    for (double note : notes)
        for (int h = 1; h <= style.harmonics; ++h)
            partials.push_back(
                {0, static_cast<uint32_t>(std::llround(Hz(note) * h / rate * 4294967296.0)),
                 static_cast<float>(1.0 / (h * notes.size()))});
    const std::vector<float>& sine = SineTable();
    const Drums drums = style.drums;
    // Stops at the mix's end, so a bar reaching past the buffer is cut short.
    for (size_t i = 0; i < frames && first + i < mix.size(); ++i) {
        // The beat length need not be whole frames: at 112 BPM and 22050 Hz it is 11812.5, so
        // positions are found by truncating multiples of it.
        const int beatNo = static_cast<int>(i / beat);
        const size_t inBeat = i - static_cast<size_t>(beatNo * beat);
        const size_t inHalf =
            i - static_cast<size_t>(static_cast<int>(i / (beat / 2)) * (beat / 2));
        double v = 0.0;
        for (Partial& p : partials) {
            v += p.amplitude * sine[p.phase >> (32 - kTableBits)];
            p.phase += p.step;
        }
        // Held over the bar with a soft attack, or struck on every beat and dying away.
        const double envelope = drums == Drums::Stabs
                                    ? sounds.stab[inBeat] * (beatNo == 0 ? 1.0 : 0.75)
                                    : std::min(1.0, static_cast<double>(i) / (0.02 * rate));
        v *= envelope * style.gain * 0.6;
        double hit = 0.0;
        switch (drums) {
            case Drums::Kick:
            case Drums::Busy:
                hit += sounds.kick[inBeat] * (beatNo == 0 ? 0.5 : 0.3);
                break;
            case Drums::Backbeat:
                if (beatNo % 2 == 0) hit += sounds.kick[inBeat] * 0.45;
                break;
            case Drums::Sparse:
                if (beatNo == 0) hit += sounds.kick[inBeat] * 0.5;
                hit += noise() * sounds.tick[inBeat];
                break;
            case Drums::Stabs:
                break;
        }
        // Hats on every half beat, and a snare on the odd zero-based beats, which are two and four
        // counted from one.
        if (drums == Drums::Busy || drums == Drums::Backbeat) {
            hit += noise() * sounds.hat[inHalf];
            if (beatNo % 2 == 1) hit += noise() * sounds.snare[inBeat];
        }
        mix[first + i] += v + hit * style.gain;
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
    // The multiplier spreads nearby seeds apart, and the +1 gives seed 0 a state of 1.
    Noise noise{seed * 2654435761u + 1};
    const DrumSounds sounds(plan.bpm, rate);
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
            song.bars.push_back(at);
            for (int b = 0; b < 4; ++b)
                song.beats.push_back(at + b * beat);
            AddBar(*style, style->progression[bar % style->progression.size()], sounds, at,
                   song.rate, mix, noise);
            at += 4 * beat;
        }
        song.sections.push_back({letter, {start, at}});
    }
    // Closes the final bar, so bars holds one entry more than the bars played.
    if (!plan.order.empty()) song.bars.push_back(at);
    song.samples.resize(mix.size() * 2);
    for (size_t i = 0; i < mix.size(); ++i) {
        // Clamped before scaling, so a loud sum saturates at ±32000 instead of wrapping; the right
        // channel is 0.9 of the left.
        const double v = std::clamp(mix[i], -1.0, 1.0) * 32000.0;
        song.samples[2 * i] = static_cast<int16_t>(std::lround(v));
        song.samples[2 * i + 1] = static_cast<int16_t>(std::lround(v * 0.9));
    }
    return song;
}

void WriteWav(const std::string& path, const MadeSong& song) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t data = static_cast<uint32_t>(song.samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size counts what follows this field: 4 bytes for WAVE, 24 for the fmt chunk and 8
    // for the data header, plus the data.
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(2);
    u32(song.rate);
    // Byte rate and block align for two 16-bit channels, which take 4 bytes a frame.
    u32(song.rate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(data);
    out.write(reinterpret_cast<const char*>(song.samples.data()), data);
}

}  // namespace chime::test
