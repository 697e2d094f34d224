#pragma once
// The finished MP4 file laid out as players expect it: the sample table ('moov') before the
// audio ('mdat'), so that a player can start at once, and the gapless note of iTunes
// ("iTunSMPB") beside the tags, for players that take the priming and the padding from there
// rather than from the edit list.

#include <cstdint>
#include <string>

namespace chime::faac {

// What the note says: samples of priming before the first one of the output, the output's
// length, and samples of padding after its last one.
struct GaplessNote {
    int64_t priming = 0;
    int64_t length = 0;
    int64_t padding = 0;
};

// The note's text, as iTunes writes it: twelve fields of hexadecimal digits.
std::string GaplessText(const GaplessNote& note);

// Rearranges the MP4 file open on fd (as the muxer left it: the audio, then the sample table
// last): the sample table goes before the audio, with its chunk offsets moved to match, and
// gets an "iTunSMPB" tag whose priming, length and padding are those of the audio track's edit
// list and its media's duration (note, when given, takes them). False, with error set, when the
// file cannot be read, parsed or written; errno tells a write's failure.
bool ArrangeForPlayers(int fd, std::string& error, GaplessNote* note = nullptr);

}  // namespace chime::faac
