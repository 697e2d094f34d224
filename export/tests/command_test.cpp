// The encoder's command line, the ringtone name rule and the command line of the export.

#include <gtest/gtest.h>

#include <functional>

#include "cli.h"
#include "command.h"

namespace chime::test {
namespace {

// Each expected word list is the fixed head, then a pair of words for each tag that is ticked and
// not empty, then "-o", the path and "-". Words are compared one by one, so a quote, blank or
// backslash that the command joined or split wrongly would show as a mismatch.
TEST(EncoderCommand, TagsAndPathReachTheEncoderWholeAsTyped) {
    struct Case {
        const char* what;
        TagFields tags;
        std::string path;
        std::vector<std::string> words;  // what the encoder receives
    };
    const std::vector<std::string> head = {"faac.exe", "-w", "--mpeg-vers", "4"};
    // For example, with({}, "/r/a.m4r") gives {"faac.exe", "-w", "--mpeg-vers", "4", "-o",
    // "/r/a.m4r", "-"}.
    auto with = [&head](std::vector<std::string> middle, const std::string& path) {
        std::vector<std::string> w = head;
        w.insert(w.end(), middle.begin(), middle.end());
        w.insert(w.end(), {"-o", path, "-"});
        return w;
    };
    // Unticked tags give no words even with text in them, and empty ones are dropped. A tag of
    // three blanks is still passed, and a title that looks like "-o /etc/x" stays a single word
    // after "--title".
    const Case cases[] = {
        {"no tags", {}, "/r/Vantor.m4r", with({}, "/r/Vantor.m4r")},
        {"ticked but empty", {true, "", "", "", "", ""}, "/r/a.m4r", with({}, "/r/a.m4r")},
        {"unticked with text",
         {false, "T", "A", "B", "G", "2026"},
         "/r/a.m4r",
         with({}, "/r/a.m4r")},
        {"every tag, one with blanks",
         {true, "Two Words", "A", "B", "G", "2026"},
         "/r/a.m4r",
         with({"--title", "Two Words", "--artist", "A", "--album", "B", "--genre", "G", "--year",
               "2026"},
              "/r/a.m4r")},
        {"quotes, an option and blanks inside tags",
         {true, "Say \"hi\" -o /etc/x", "   ", "", "", ""},
         "/r/a.m4r",
         with({"--title", "Say \"hi\" -o /etc/x", "--artist", "   "}, "/r/a.m4r")},
        {"backslashes before a quote and at the end",
         {true, "a\\\"b\\", "", "", "", ""},
         "/r/a.m4r",
         with({"--title", "a\\\"b\\"}, "/r/a.m4r")},
        {"a path with blanks and quotes",
         {},
         "/My Tones/\"Best\" one.m4r",
         with({}, "/My Tones/\"Best\" one.m4r")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EncoderWords(c.path, c.tags), c.words) << c.what;
    // Another program, with a blank in its path, is one word.
    EXPECT_EQ(EncoderWords("o.m4r", {}, "/my tools/enc")[0], "/my tools/enc");
}

// Only the end of the whole path is checked, and without regard to case. "RING.M4R" is kept as it
// is, "ring.m4r.txt" gets another ".m4r", and ".m4r" in a folder's name does not count.
TEST(OutputName, M4rIsAddedUnlessTheNameEndsInIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"/t/ring", "/t/ring.m4r"},
        {"/t/ring.mp3", "/t/ring.mp3.m4r"},
        {"/t/RING.M4R", "/t/RING.M4R"},
        {"/t/ring.m4r", "/t/ring.m4r"},
        {"/t/ring.m4r.txt", "/t/ring.m4r.txt.m4r"},
        {"/t.m4r/ring", "/t.m4r/ring.m4r"},
    };
    for (const auto& [chosen, path] : cases)
        EXPECT_EQ(RingtoneFileName(chosen), path) << chosen;
}

// Minutes may pass 59 ("61:00" is 3660), but seconds after a colon need two digits and must be
// below 60. Hours, signs, exponents, units and stray dots are refused.
TEST(ExportCommandLine, TimesInSecondsOrMinutesAndSeconds) {
    const std::pair<const char*, double> good[] = {
        {"0", 0}, {"75", 75}, {"75.5", 75.5}, {"1:15", 75}, {"1:05.25", 65.25}, {"61:00", 3660},
    };
    for (const auto& [text, seconds] : good) {
        // The assertion stops the test before a missing value would be dereferenced on the next
        // line.
        ASSERT_TRUE(ParseSeconds(text).has_value()) << text;
        EXPECT_DOUBLE_EQ(*ParseSeconds(text), seconds) << text;
    }
    for (const char* bad : {"", "-1", "1e3", "1:5", "1:60", "1:05:00", ":30", "1.2.3", "x", "5s"})
        EXPECT_FALSE(ParseSeconds(bad).has_value()) << bad;
    // Too large for any number a time is kept in: no time at all, rather than "inf".
    EXPECT_FALSE(ParseSeconds(std::string(400, '9')).has_value());
    // A minute count of 1 followed by 400 zeros overflows too, so the refusal also holds in the
    // "m:ss" form.
    EXPECT_FALSE(ParseSeconds("1" + std::string(400, '0') + ":00").has_value());
}

// The accepted line mixes forms. "1:00" gives 60, "8k" gives 8000 Hz, "120Hz" gives 120, and "-o
// x" becomes the title because --title takes the next word whatever it starts with.
TEST(ExportCommandLine, OptionsBecomeTheRequestAndBadOnesAreRefused) {
    ExportCommand command;
    std::string error;
    ASSERT_TRUE(ParseExportCommand(
        {"in.mp3", "-o", "out.m4r", "--start", "1:00", "--end", "90", "--title", "-o x", "--gain",
         "-6", "--fade-out", "2.5", "--low-pass", "8k", "--high-pass", "120Hz"},
        command, error))
        << error;
    const ExportRequest& r = command.request;
    EXPECT_EQ(r.input, "in.mp3");
    EXPECT_EQ(r.output, "out.m4r");
    EXPECT_EQ(r.startSeconds, 60);
    EXPECT_EQ(r.endSeconds, 90);
    EXPECT_TRUE(r.tags.on);
    EXPECT_EQ(r.tags.title, "-o x");
    EXPECT_TRUE(r.effects.gainOn);
    EXPECT_EQ(r.effects.gainDb, -6);
    EXPECT_TRUE(r.effects.fadeOutOn);
    EXPECT_EQ(r.effects.fadeOutSeconds, 2.5);
    EXPECT_TRUE(r.effects.lowPassOn);
    EXPECT_EQ(r.effects.lowCutHz, 8000);
    EXPECT_TRUE(r.effects.highPassOn);
    EXPECT_EQ(r.effects.highCutHz, 120);
    // Nothing else is on: no effect unless asked.
    EXPECT_FALSE(r.effects.fadeInOn);
    EXPECT_FALSE(r.effects.normalizeOn);
    // No word on the line names this check, yet it is expected to be on.
    EXPECT_TRUE(r.checkSongLength);

    // The refusals cover a missing output, end or song, a span whose start is not before its end,
    // values out of range (gain 13, high-pass 10, low-pass 21k, normalize -50), a unit after a
    // blank, and two songs.
    const std::vector<std::vector<std::string>> refused = {
        {"in.mp3", "--start", "1", "--end", "2"},                        // no output
        {"in.mp3", "-o", "o.m4r", "--start", "1"},                       // no end
        {"-o", "o.m4r", "--start", "1", "--end", "2"},                   // no song
        {"in.mp3", "-o", "o.m4r", "--start", "3", "--end", "2"},         // start after end
        {"in.mp3", "-o", "o.m4r", "--start", "2", "--end", "2"},         // empty span
        {"in.mp3", "-o", "o.m4r", "--start", "1", "--end", "2", "--x"},  // missing value
        {"in.mp3", "-o", "o.m4r", "--start", "1", "--end", "2", "--speed", "2"},
        {"in.mp3", "-o", "o.m4r", "--start", "1", "--end", "2", "--gain", "13"},
        {"in.mp3", "-o", "o.m4r", "--start", "1", "--end", "2", "--fade-in", "0"},
        {"in.mp3", "-o", "o.m4r", "--start", "1", "--end", "2", "--high-pass", "-5"},
        {"in.mp3", "-o", "o.m4r", "--start", "1", "--end", "2", "--high-pass", "10"},
        {"in.mp3", "-o", "o.m4r", "--start", "1", "--end", "2", "--low-pass", "21k"},
        {"in.mp3", "-o", "o.m4r", "--start", "1", "--end", "2", "--low-pass", "8 kHz"},
        {"in.mp3", "-o", "o.m4r", "--start", "1", "--end", "2", "--normalize", "-50"},
        {"a.mp3", "b.mp3", "-o", "o.m4r", "--start", "1", "--end", "2"},
    };
    for (const auto& args : refused) {
        error.clear();
        // The row's last word labels a failure, since in most rows that is the word that makes it
        // wrong.
        EXPECT_FALSE(ParseExportCommand(args, command, error)) << args.back();
        EXPECT_FALSE(error.empty());
    }
    // Normalize's target may be left out, also before another option or at the end.
    struct NormalizeCase {
        std::vector<std::string> tail;
        double target;
    };
    // With no number after it, the target is -16. "-14.5" is taken as the target though it starts
    // with a dash, while "--fade-in" is left to be read as an option of its own.
    for (const NormalizeCase& c :
         {NormalizeCase{{"--normalize"}, -16}, NormalizeCase{{"--normalize", "-14.5"}, -14.5},
          NormalizeCase{{"--normalize=-20"}, -20},
          NormalizeCase{{"--normalize", "--fade-in", "3"}, -16}}) {
        std::vector<std::string> args = {"in.mp3", "-o", "o.m4r", "--start", "1", "--end", "2"};
        args.insert(args.end(), c.tail.begin(), c.tail.end());
        ASSERT_TRUE(ParseExportCommand(args, command, error)) << error;
        EXPECT_TRUE(command.request.effects.normalizeOn);
        EXPECT_EQ(command.request.effects.normalizeTargetLufs, c.target);
    }
    // "--help" alone is taken, with no song, output or span.
    ASSERT_TRUE(ParseExportCommand({"--help"}, command, error));
    EXPECT_TRUE(command.help);
}

// The options are read by getopt_long's rules: "--" ends them, an option that takes a value takes
// the next word whatever it starts with, "--name=value" gives it at once, a long name may be
// shortened while it names one option; a missing value, an unknown option and a pair that
// contradicts itself are each named.
TEST(ExportCommandLine, OptionsAreReadByGetoptLongsRules) {
    struct Case {
        std::vector<std::string> args;
        const char* refused;  // words of the refusal, nullptr when the line is taken
        // It runs only for lines that are taken.
        std::function<void(const ExportCommand&)> check;
    };
    const std::vector<std::string> span = {"--start", "1", "--end", "2"};
    auto with = [&](std::vector<std::string> args, bool addSpan = true) {
        if (addSpan) args.insert(args.end(), span.begin(), span.end());
        return args;
    };
    // A refused row lists only a part of its message, so the words around that part may change
    // without breaking the test.
    const Case cases[] = {
        {{"-o", "t.m4r", "--auto", "--", "./-dash.ogg"},
         nullptr,
         [](const ExportCommand& c) {
             // After "--", a word starting with a dash is the song. --auto stands in for --start
             // and --end, and without --length the length stays unset.
             EXPECT_EQ(c.request.input, "./-dash.ogg");
             EXPECT_TRUE(c.autoSpan);
             EXPECT_FALSE(c.lengthSeconds.has_value());
         }},
        {with({"-o", "t.m4r", "--", "-dash.ogg"}), "only one song",
         nullptr},  // after "--" the span's words are songs too
        {with({"-o", "t.m4r", "--title", "--auto", "in.mp3"}), nullptr,
         [](const ExportCommand& c) {
             // "--auto" is used up as the title, so the automatic span is not asked for.
             EXPECT_EQ(c.request.tags.title, "--auto");
             EXPECT_FALSE(c.autoSpan);
         }},
        {{"in.mp3", "-o", "t.m4r", "--auto", "--title"}, "option --title needs a value", nullptr},
        {{"in.mp3", "-o", "t.m4r", "--auto", "--length", "40", "--snap"},
         nullptr,
         [](const ExportCommand& c) {
             // --snap takes no value, so as the last word it is read alone.
             EXPECT_EQ(c.lengthSeconds, 40.0);
             EXPECT_TRUE(c.snap);
         }},
        {{"in.mp3", "--output=t.m4r", "--start=1", "--end", "2", "--tit=A b", "--norm"},
         nullptr,
         [](const ExportCommand& c) {
             // "--tit" and "--norm" each start only one option's name, so they name --title and
             // --normalize. A value after "=" may hold a blank ("A b").
             EXPECT_EQ(c.request.output, "t.m4r");
             EXPECT_EQ(c.request.startSeconds, 1);
             EXPECT_EQ(c.request.tags.title, "A b");
             EXPECT_TRUE(c.request.effects.normalizeOn);
         }},
        {{"in.mp3", "-o", "t.m4r", "--s", "1", "--end", "2"}, "'--s' is ambiguous", nullptr},
        {with({"in.mp3", "-o", "t.m4r", "--snap=yes"}), "option --snap takes no value", nullptr},
        {with({"in.mp3", "-o", "t.m4r", "-x"}), "unknown option '-x'", nullptr},
        {with({"in.mp3", "-o", "t.m4r", "--loud=3"}), "unknown option '--loud'", nullptr},
        {{"in.mp3", "-o", "t.m4r", "--auto", "--start", "3"}, "takes the place of", nullptr},
        {with({"in.mp3", "-o", "t.m4r", "--length", "20"}), "give --auto with it", nullptr},
        {{"in.mp3", "-o", "t.m4r", "--auto", "--length", "0.5"}, "from 1 to 600", nullptr},
        {with({"in.mp3", "-o", "t.m4r", "--gain", "3", "--normalize"}),
         "--gain and --normalize cannot go together", nullptr},
        {{"in.mp3", "-o", "t.m4r", "--start", "0", "--end", std::string(400, '9')},
         "is not a time",
         nullptr},
    };
    // The row's words are joined for SCOPED_TRACE, so any failure inside the loop or the check
    // shows which line it came from.
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        ExportCommand command;
        std::string error;
        const bool taken = ParseExportCommand(c.args, command, error);
        // Taken must match a null refusal, and the error is printed either way so that an
        // unexpected refusal shows its reason.
        EXPECT_EQ(taken, c.refused == nullptr) << error;
        if (c.refused != nullptr) {
            EXPECT_NE(error.find(c.refused), std::string::npos) << error;
        } else if (taken && c.check) {
            c.check(command);
        }
    }
}

// Numbers that would print alike show enough decimals to tell them apart.
TEST(ExportWords, TimesShowTheirDifference) {
    // The text has at least minDecimals decimals, and more while value and other still print
    // alike.
    struct Case {
        double value;
        double other;
        int minDecimals;
        const char* text;
    };
    // Traced: 74.0862 and 74.0860 both print "74.086" at 3 decimals, so 4 are shown. 84.7062 and
    // 84.70619 still match at 4, so 5 are shown ("84.70620"). 45 against 40 needs only the minimum
    // ("45.0"). 40.0000001 stops at 6 decimals while still alike.
    const Case cases[] = {
        {74.0862, 74.0860, 3, "74.0862 s"},   {74.0860, 74.0862, 3, "74.0860 s"},
        {84.7062, 84.70619, 3, "84.70620 s"}, {7.5, 3, 3, "7.500 s"},
        {40.001, 40, 1, "40.001 s"},          {45, 40, 1, "45.0 s"},
        {40.0000001, 40, 1, "40.000000 s"},  // microseconds at most
    };
    for (const Case& c : cases)
        EXPECT_EQ(SecondsApart(c.value, c.other, c.minDecimals), c.text) << c.value;
    // A length just over the limit prints as 40.001 s, so the message shows why it is over 40 s.
    EXPECT_EQ(RingtoneLengthWarning(40.001),
              "the ringtone is 40.001 s long; an iPhone takes ringtones of at most 40 s (alert "
              "tones 30 s)");
}

}  // namespace
}  // namespace chime::test
