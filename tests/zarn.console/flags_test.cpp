/*
 * Pins down the command line parser and its help text with a small made-up set of flags bound to
 * the fields of a struct. A test builds the struct, passes the CommandLine made from it to the
 * parser, then compares either the error message or the fields that parsing filled in. The tables
 * show the order the parser keeps: global options, then a verb, then that verb's own options, with
 * whatever cannot be placed reported as trailing arguments. Help text is compared as a whole, so
 * spacing matters as much as wording.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/zarn.console/flags.hpp"

using namespace console;

namespace {

// A small command line with every kind of flag, used to pin down the parser's mechanics.
struct Small {
    bool help = false;
    std::string name;
    bool quiet = false;
    std::string verb;
    bool force = false;
    // The initial value doubles as the default: it remains when the flag is absent and is what the
    // help text prints.
    long long count = 3;
    std::string mode = "fast";
    std::string id;
    bool alpha = false;
    bool beta = false;

    // The flags write into this object's fields after line() has returned, so the object must stay
    // alive and in place for as long as the CommandLine is used.
    CommandLine line() {
        CommandLine l;
        // Receives the name of the verb that was found and stays empty when none is given.
        l.verbField = &verb;
        l.globals = {helpFlag('h', "help", "Show this help", help),
                     textFlag('n', "name", "the name", name),
                     switchFlag('q', "quiet", "less output", quiet)};
        // Flags appear in the help text in the order given here, but "clean" is printed before
        // "run" although it is added later. Of the flags sharing group "g", two together are an
        // error, while none at all is accepted.
        l.verbs.push_back(
            {"run",
             {integerFlag('c', "count", "how often", count), textFlag('m', "mode", "how", mode),
              textFlag('i', "identifier", "which one", id).required(),
              switchFlag('a', "alpha", "first", alpha).group("g"),
              switchFlag('b', "beta", "second", beta).group("g")}});
        l.verbs.push_back({"clean", {switchFlag('f', "force", "no questions", force)}});
        return l;
    }
};

// The temporary CommandLine lives until parse() returns; the parsed values remain in s.
core::Result<ParseOutcome> parseArgs(Small& s, std::vector<std::string> args) {
    return parse(s.line(), args);
}

TEST(Flags, HelpTextLayout) {
    Small s;
    // The long names share one column across global and verb flags: "--identifier" has 12
    // characters, so text starts after 13, and "--help" gets 7 spaces. A longer name in any verb
    // would shift every line. An empty default, as for --name, is not shown, and (*) marks a
    // required flag.
    const std::string expected =
        "Usage: tool [global options] <verb> [verb options]\n"
        "\n"
        "Global options:\n"
        "    -h, --help       Show this help\n"
        "    -n, --name       the name\n"
        "    -q, --quiet      less output\n"
        "\n"
        "Verbs:\n"
        "    clean:\n"
        "        -f, --force      no questions\n"
        "    run:\n"
        "        -c, --count      how often (default: 3)\n"
        "        -m, --mode       how (default: fast)\n"
        "        -i, --identifier which one (*)\n"
        "        -a, --alpha      first\n"
        "        -b, --beta       second\n";
    EXPECT_EQ(helpText(s.line(), "tool"), expected);
}

TEST(Flags, ColumnsAreAtLeastFourWide) {
    bool x = false;
    CommandLine l;
    // No short form at all: the empty short column still takes four characters.
    l.globals = {switchFlag(0, "x", "ex", x)};
    // Eight spaces are four of indent plus the empty short column. "--x" is itself the longest
    // name, so one space follows it. The "Verbs:" heading is printed even without verbs.
    EXPECT_EQ(helpText(l, "t"),
              "Usage: t [global options] <verb> [verb options]\n\nGlobal options:\n"
              "        --x ex\n\nVerbs:\n");
}

TEST(Flags, ParseErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // A flag that takes a value cannot be bundled, not even in last place, as "-qn x" shows.
    // Parsing stops at the first argument it cannot place and reports everything from there: -f
    // belongs to "clean", so before the verb it yields [-f clean]. One unknown letter rejects its
    // whole bundle, as in "-fz". The twenty-digit count exceeds what a long long can hold.
    const Case cases[] = {
        {{"-n"}, "Flag --name needs an argument"},
        {{"-qn", "x"}, "Flag --name needs an argument"},
        {{"-nq", "x"}, "Flag --name needs an argument"},
        {{"run", "-i"}, "Flag --identifier needs an argument"},
        {{"-q", "-q"}, "Flag --quiet can only be specified once"},
        {{"-qq"}, "Flag --quiet can only be specified once"},
        {{"-q", "--quiet"}, "Flag --quiet can only be specified once"},
        {{"run", "-i", "a", "--identifier", "b"}, "Flag --identifier can only be specified once"},
        {{"run", "-i", "x", "-c", "abc"},
         "Invalid value 'abc' for flag --count: not a decimal number"},
        {{"run", "-i", "x", "-c", "12x"},
         "Invalid value '12x' for flag --count: not a decimal number"},
        {{"run", "-i", "x", "-c", ""}, "Invalid value '' for flag --count: not a decimal number"},
        {{"run", "-i", "x", "-c", "1.5"},
         "Invalid value '1.5' for flag --count: not a decimal number"},
        {{"run", "-i", "x", "-c", "99999999999999999999"},
         "Invalid value '99999999999999999999' for flag --count: out of range"},
        {{"run"}, "--identifier must be specified"},
        {{"run", "-i", "x", "-a", "-b"}, "Exactly one of --alpha, --beta must be specified"},
        {{"run", "-i", "x", "-ab"}, "Exactly one of --alpha, --beta must be specified"},
        {{"bogus", "x"}, "Invalid trailing arguments: [bogus x]"},
        {{"run", "-i", "x", "-q"}, "Invalid trailing arguments: [-q]"},
        {{"-f", "clean"}, "Invalid trailing arguments: [-f clean]"},
        {{"clean", "run"}, "Invalid trailing arguments: [run]"},
        {{"clean", "-fz"}, "Invalid trailing arguments: [-fz]"},
        {{"--name=x"}, "Invalid trailing arguments: [--name=x]"},
        {{"-", "clean"}, "Invalid trailing arguments: [- clean]"},
        {{"--", "clean"}, "Invalid trailing arguments: [-- clean]"},
        {{"run", "-h"}, "Invalid trailing arguments: [-h]"},
    };
    for (const auto& c : cases) {
        Small s;
        auto result = parseArgs(s, c.args);
        // Ends the test here, before error() is asked of a result that has none.
        ASSERT_FALSE(result.has_value()) << fmt::format("{}", fmt::join(c.args, " "));
        EXPECT_EQ(result.error().message(), c.error);
    }
}

TEST(Flags, ParseValues) {
    struct Case {
        std::vector<std::string> args;
        // Rows are filled by position, so a field added in the middle shifts the values of every
        // row.
        std::string verb, name, id, mode;
        bool quiet;
        long long count;
        bool alpha, force;
    };
    // A flag with a value takes the next argument whatever it looks like: "--name -q" sets the
    // name to "-q" and leaves quiet false, and "-c -5" gives -5. An empty argument is a value too,
    // so -m "" replaces "fast".
    const Case cases[] = {
        {{}, "", "", "", "fast", false, 3, false, false},
        {{"-q", "-n", "me"}, "", "me", "", "fast", true, 3, false, false},
        {{"--name", "-q"}, "", "-q", "", "fast", false, 3, false, false},
        {{"-n", "--quiet", "clean", "-f"}, "clean", "--quiet", "", "fast", false, 3, false, true},
        {{"run", "--identifier", "7", "-c", "-5"}, "run", "", "7", "fast", false, -5, false, false},
        {{"run", "-i", "x", "-c", "+7", "-a", "-m", ""}, "run", "", "x", "", false, 7, true, false},
        {{"clean"}, "clean", "", "", "fast", false, 3, false, false},
    };
    for (const auto& c : cases) {
        // A new object for each row, since values written by one row would otherwise carry over
        // into the next.
        Small s;
        auto result = parseArgs(s, c.args);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(*result, ParseOutcome::Parsed);
        EXPECT_EQ(s.verb, c.verb);
        EXPECT_EQ(s.name, c.name);
        EXPECT_EQ(s.id, c.id);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.quiet, c.quiet);
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.alpha, c.alpha);
        EXPECT_EQ(s.force, c.force);
    }
}

TEST(Flags, HelpAmongGlobalOptionsEndsParsing) {
    // Nothing after the help flag is examined: "bogus" is not reported, and "run" is not faulted
    // for its missing --identifier. Help also works inside a bundle, as in "-qh".
    const std::vector<std::string> cases[] = {
        {"-h"}, {"--help"}, {"-q", "-h", "bogus"}, {"-qh"}, {"-h", "run"}};
    for (const auto& args : cases) {
        Small s;
        auto result = parseArgs(s, args);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        // Help counts as a successful result, so callers must look at the outcome to tell it from
        // a normal parse.
        EXPECT_EQ(*result, ParseOutcome::HelpRequested);
        EXPECT_TRUE(s.help);
    }
}

}  // namespace
