#include "option_scan.h"

#include <getopt.h>

namespace chime {
namespace {

// getopt_long's code for the long option at index i (above every one-letter name).
constexpr int kLongBase = 0x100;

// The long options whose names start with the word's ("--s" names both --snap and --start).
std::vector<std::string> Starting(std::span<const OptionSpec> specs, const std::string& word) {
    std::vector<std::string> names;
    const std::string given = word.substr(2, word.find('=') - 2);
    for (const OptionSpec& spec : specs) {
        if (std::string(spec.name).rfind(given, 0) == 0)
            names.push_back(std::string("--") + spec.name);
    }
    return names;
}

}  // namespace

bool ScanOptions(const std::vector<std::string>& args, std::span<const OptionSpec> specs,
                 bool (*nextIsValue)(size_t spec, const std::string& word), ScannedWords& words,
                 std::string& error) {
    words = {};
    // getopt_long reorders the pointers it is given, never the words: it gets copies.
    std::vector<std::string> owned = args;
    std::vector<char*> argv = {const_cast<char*>("chimewright")};
    for (std::string& word : owned)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size()) - 1;

    // "-": the other words come back in their place (code 1), whatever POSIXLY_CORRECT says;
    // ":": a missing value is told apart from an unknown option.
    std::string shortNames = "-:";
    std::vector<option> longs;
    for (size_t i = 0; i < specs.size(); ++i) {
        const int takes = specs[i].takes == OptionSpec::Takes::Nothing ? no_argument
                          : specs[i].takes == OptionSpec::Takes::Value ? required_argument
                                                                       : optional_argument;
        if (specs[i].shortName != 0) {
            shortNames += specs[i].shortName;
            if (takes == required_argument) shortNames += ':';
        }
        longs.push_back({specs[i].name, takes, nullptr, kLongBase + static_cast<int>(i)});
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    opterr = 0;
    optind = 0;  // glibc: start afresh, whatever an earlier scan left
    for (;;) {
        const int code = getopt_long(argc, argv.data(), shortNames.c_str(), longs.data(), nullptr);
        if (code == -1) break;
        if (code == 1) {
            words.operands.push_back(optarg);
            continue;
        }
        const std::string word = argv[optind - 1];
        // The option's index among the specs, from its code or its one-letter name.
        auto specOf = [&](int c) -> size_t {
            if (c >= kLongBase) return static_cast<size_t>(c - kLongBase);
            for (size_t i = 0; i < specs.size(); ++i)
                if (specs[i].shortName == c) return i;
            return specs.size();
        };
        if (code == ':') {
            error = "option --" + std::string(specs[specOf(optopt)].name) + " needs a value";
            return false;
        }
        if (code == '?') {
            if (optopt >= kLongBase) {
                error = "option --" + std::string(specs[specOf(optopt)].name) + " takes no value";
            } else if (optopt != 0) {
                error = std::string("unknown option '-") + static_cast<char>(optopt) + "'";
            } else if (const auto names = Starting(specs, word); names.size() > 1) {
                error = "option '" + word.substr(0, word.find('=')) + "' is ambiguous: it may be ";
                for (size_t i = 0; i < names.size(); ++i)
                    error += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
            } else {
                error = "unknown option '" + word.substr(0, word.find('=')) + "'";
            }
            return false;
        }
        ScannedOption scanned;
        scanned.spec = specOf(code);
        scanned.name = std::string("--") + specs[scanned.spec].name;
        if (optarg != nullptr) {
            scanned.value = optarg;
        } else if (specs[scanned.spec].takes == OptionSpec::Takes::OptionalValue && optind < argc &&
                   nextIsValue != nullptr && nextIsValue(scanned.spec, argv[optind])) {
            scanned.value = argv[optind++];
        }
        words.options.push_back(std::move(scanned));
    }
    // After "--": every word is the command's own, whatever it starts with.
    for (int i = optind; i < argc; ++i)
        words.operands.push_back(argv[i]);
    return true;
}

}  // namespace chime
