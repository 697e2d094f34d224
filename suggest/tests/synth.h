#pragma once
// Songs of a known structure made at test time: sections of chords, a bass line and drums,
// each with its key, progression, instrument and beat, in an order such as "VCVCBCC".

#include <cstdint>
#include <string>
#include <vector>

namespace chime::test {

// The drums of a section; each keeps the beat in its own way.
enum class Drums {
    Kick,      // a kick on every beat, harder on the bar's first
    Busy,      // that, with eighth hats and a snare on two and four
    Backbeat,  // a kick on one and three, a snare on two and four, eighth hats
    Stabs,     // no drums: the chord struck anew on every beat
    Sparse,    // a kick on the bar's first beat only, a soft hat on each beat
};

struct SectionStyle {
    int keyMidi = 60;              // the key's root
    std::vector<int> progression;  // scale degrees (0-based), one chord a bar
    int harmonics = 1;             // the instrument: 1 pure, more for brighter
    double gain = 0.5;             // 0..1 of the full scale
    Drums drums = Drums::Kick;
    int bars = 8;
};

struct SongPlan {
    double bpm = 120.0;
    double silenceSeconds = 0.0;     // before the first section
    double quietIntroSeconds = 0.0;  // a soft drone after the silence
    std::string order;               // one letter a section
    std::vector<std::pair<char, SectionStyle>> styles;
};

struct MadeSong {
    int rate = 22050;
    std::vector<int16_t> samples;  // stereo, interleaved
    std::vector<double> beats;     // seconds of every beat of every section
    std::vector<double> bars;      // seconds of every bar's first beat, and of the last bar's end
    // Start and end, in seconds, of each section, with its letter.
    std::vector<std::pair<char, std::pair<double, double>>> sections;
    double Seconds() const { return samples.size() / 2.0 / rate; }
};

// rate: samples a second of the song made.
MadeSong MakeSong(const SongPlan& plan, unsigned seed, int rate = 22050);
// The song as a 16-bit stereo WAV file.
void WriteWav(const std::string& path, const MadeSong& song);

}  // namespace chime::test
