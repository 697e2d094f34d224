#pragma once
// The encoder's words, the ringtone file name rule and the phone's length limits.

#include <string>
#include <vector>

#include "selection.h"

namespace chime {

// The tag fields as the user typed them, and whether they are to be written.
struct TagFields {
    bool on = false;
    std::string title;
    std::string artist;
    std::string album;
    std::string genre;
    std::string year;
};

// The program the export starts: found beside Chimewright first, then on PATH.
inline constexpr const char* kEncoderProgram = "faac.exe";

// The words the encoder is started with: the program, "-w", "--mpeg-vers", "4", each tag that
// is on and not empty as its option and its value, "-o", the output path and "-" for standard
// input. Each value is one word, so no tag can add an option.
std::vector<std::string> EncoderWords(const std::string& outputPath, const TagFields& tags,
                                      const std::string& program = kEncoderProgram);

// The output path for a name chosen in the save dialog: ".m4r" is added unless the name ends
// in it already (in any letter case).
std::string RingtoneFileName(const std::string& chosen);

// What an iPhone takes (kRingtoneLimitSeconds, kAlertToneLimitSeconds) is the selection's.

}  // namespace chime
