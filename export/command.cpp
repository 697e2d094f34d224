#include "command.h"

#include "formats.h"

namespace chime {

std::vector<std::string> EncoderWords(const std::string& outputPath, const TagFields& tags,
                                      const std::string& program) {
    std::vector<std::string> words = {program, "-w", "--mpeg-vers", "4"};
    if (tags.on) {
        const std::pair<const char*, const std::string*> pieces[] = {
            {"--title", &tags.title}, {"--artist", &tags.artist}, {"--album", &tags.album},
            {"--genre", &tags.genre}, {"--year", &tags.year},
        };
        // A field of blanks is a value; only a field with nothing in it is left out.
        for (const auto& [option, value] : pieces) {
            if (!value->empty()) words.insert(words.end(), {option, *value});
        }
    }
    words.insert(words.end(), {"-o", outputPath, "-"});
    return words;
}

std::string RingtoneFileName(const std::string& chosen) {
    return ExtensionOf(chosen) == ".m4r" ? chosen : chosen + ".m4r";
}

}  // namespace chime
