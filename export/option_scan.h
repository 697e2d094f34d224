#pragma once
// The options of a command's words read by getopt_long's rules, so that every form of the
// command line reads them alike: options and other words in any order, "--" ends the options, an
// option that takes a value takes the next word whatever it starts with ("--title --auto" is the
// title "--auto"), "--name=value" gives the value in the same word, and a long name may be
// shortened as long as no other option starts the same way. Main thread: getopt_long keeps its
// place in the process's own state.

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace chime {

struct OptionSpec {
    enum class Takes { Nothing, Value, OptionalValue };
    const char* name;  // the long name, without its "--"
    char shortName;    // the one-letter name, 0 for none
    Takes takes;
};

struct ScannedOption {
    size_t spec = 0;   // its index among the specs
    std::string name;  // its whole long name with "--", for messages ("--title")
    std::optional<std::string> value;
};

struct ScannedWords {
    std::vector<ScannedOption> options;  // in the order given
    std::vector<std::string> operands;   // the other words, in order
};

// Reads args by specs. An optional value is taken from "--name=value", or from the next word
// when nextIsValue says that word is one (a number after --normalize). False, with the reason in
// error ("unknown option '--loud'", "option --end needs a value"), when a word is refused.
bool ScanOptions(const std::vector<std::string>& args, std::span<const OptionSpec> specs,
                 bool (*nextIsValue)(size_t spec, const std::string& word), ScannedWords& words,
                 std::string& error);

}  // namespace chime
