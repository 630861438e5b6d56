/*
 * Feeds argument lists to the parser of the zarn command line and checks what comes back. Errors
 * compares the exact message for refused input, Values looks at the option record that a
 * successful parse has filled, and HelpKeyLines checks the wording and order of the help text. No
 * verb is carried out: parseZarn ties the flags to the caller's ZarnOptions and parses, so a test
 * reads its results from that same record.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zarn/zarn.console/command_line.hpp"

using console::ParseOutcome;
using options::ZarnOptions;

namespace {

// The flags write straight into `o`, so the caller must keep it alive through the call and should
// pass a fresh one for each parse.
core::Result<ParseOutcome> parseZarn(ZarnOptions& o, const std::vector<std::string>& args) {
    return console::parse(console::zarnCommandLine(o), args);
}

TEST(ZarnCommandLine, Errors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Flags belong to their place in the line. In "-a x uninstall" the parser meets -a before a
    // verb, where it is not known, so everything from there on is reported as trailing. In "-qc
    // f.json" the -c stands in a cluster and cannot take the next argument as its value. Messages
    // about a flag use its long name even when the short one was typed.
    const Case cases[] = {
        {{"patch", "-h"}, "Invalid trailing arguments: [-h]"},
        {{"versions", "-a", "x", "--help"}, "Invalid trailing arguments: [--help]"},
        {{"patch", "-a", "x", "-v", "2.0", "-n"},
         "Exactly one of --version, --newest must be specified"},
        {{"patch-size", "-a", "x", "-n", "-v", "2.0"},
         "Exactly one of --version, --newest must be specified"},
        {{"installed-version", "-a", "x"}, "--destination must be specified"},
        {{"installed-version", "-d", "x"}, "--appName must be specified"},
        {{"patch"}, "--appName must be specified"},
        {{"versions", "-d", "x"}, "--appName must be specified"},
        {{"uninstall"}, "--appName must be specified"},
        {{"version", "extra"}, "Invalid trailing arguments: [extra]"},
        {{"uninstall", "-a", "x", "-q"}, "Invalid trailing arguments: [-q]"},
        {{"-a", "x", "uninstall"}, "Invalid trailing arguments: [-a x uninstall]"},
        {{"daemon", "-p", "fifty"}, "Invalid value 'fifty' for flag --port: not a decimal number"},
        {{"daemon", "-p"}, "Flag --port needs an argument"},
        {{"-qc", "f.json"}, "Flag --config needs an argument"},
        {{"-U", "a", "-U", "b"}, "Flag --username can only be specified once"},
        // A password given where it is not accepted is not echoed back.
        {{"patch", "-a", "x", "-P", "s3cret"}, "Invalid trailing arguments: [-P ********]"},
        {{"patch", "-a", "x", "--password", "s3cret", "y"},
         "Invalid trailing arguments: [--password ******** y]"},
    };
    for (const auto& c : cases) {
        ZarnOptions o;
        auto result = parseZarn(o, c.args);
        // Stops the test if the parse succeeded, since the next line reads error(), which exists
        // only in a failed result.
        ASSERT_FALSE(result.has_value()) << fmt::format("{}", fmt::join(c.args, " "));
        EXPECT_EQ(result.error().message(), c.error);
    }
}

TEST(ZarnCommandLine, Values) {
    struct Case {
        std::vector<std::string> args;
        std::function<void(const ZarnOptions&)> check;
    };
    // Each row holds its own check, so it can look at just the fields its arguments touch. The row
    // with "--port -1" also shows that a value may start with a dash: it is taken as the flag's
    // argument and not as another flag.
    const Case cases[] = {
        {{},
         [](const ZarnOptions& o) {
             EXPECT_EQ(o.Verbs, "");
             // The default stands although neither --version nor --newest was given; the parser
             // objects only when both are.
             EXPECT_EQ(o.Patch.TargetVersion, "1.0");
             EXPECT_EQ(o.Daemon.Port, 50000);
         }},
        {{"-c", "conf.json", "uninstall", "-a", "x"},
         [](const ZarnOptions& o) {
             // Before the verb, -c is the global flag for the configuration file and takes a
             // value. After uninstall, as in the next row, the same letter is that verb's Clean
             // switch and takes none.
             EXPECT_EQ(o.Config, "conf.json");
             EXPECT_FALSE(o.Uninstall.Clean);
         }},
        {{"uninstall", "-a", "x", "-c", "-d", "dir"},
         [](const ZarnOptions& o) {
             EXPECT_EQ(o.Config, "");
             EXPECT_TRUE(o.Uninstall.Clean);
             EXPECT_EQ(o.Uninstall.TargetDirectory, "dir");
         }},
        {{"patch", "-a", "x", "-n"},
         [](const ZarnOptions& o) {
             EXPECT_TRUE(o.Patch.NewestVersion);
             // Asking for the newest version does not clear the default, so code that reads
             // TargetVersion must look at NewestVersion first.
             EXPECT_EQ(o.Patch.TargetVersion, "1.0");
         }},
        {{"-qH", "-U", "me", "-P", "pw", "-N", "ns", "-l", "z.log", "version"},
         [](const ZarnOptions& o) {
             // Switches without a value can share one dash: -qH sets both Quiet and
             // DisableHardLink.
             EXPECT_TRUE(o.Quiet);
             EXPECT_TRUE(o.DisableHardLink);
             EXPECT_EQ(o.Username, "me");
             EXPECT_EQ(o.Password, "pw");
             EXPECT_EQ(o.Namespace, "ns");
             EXPECT_EQ(o.LogFile, "z.log");
             EXPECT_EQ(o.Verbs, "version");
         }},
        {{"daemon"}, [](const ZarnOptions& o) { EXPECT_EQ(o.Daemon.Port, 50000); }},
        // Range checks belong to the dispatch; the parser takes any decimal number.
        {{"daemon", "-p", "65536"}, [](const ZarnOptions& o) { EXPECT_EQ(o.Daemon.Port, 65536); }},
        {{"daemon", "--port", "-1"}, [](const ZarnOptions& o) { EXPECT_EQ(o.Daemon.Port, -1); }},
        {{"daemon", "-p", "0"}, [](const ZarnOptions& o) { EXPECT_EQ(o.Daemon.Port, 0); }},
        {{"patch", "-a", "app", "-r", "repo", "-t", "url", "-s", "src", "-d", "dst", "-v", "2.1",
          "-b", "http://b", "-x", "/usr/bin/xdelta3"},
         [](const ZarnOptions& o) {
             const auto& p = o.Patch;
             EXPECT_EQ(p.AppName, "app");
             EXPECT_EQ(p.Repository, "repo");
             EXPECT_EQ(p.RepositoryType, "url");
             EXPECT_EQ(p.SourceDirectory, "src");
             EXPECT_EQ(p.TargetDirectory, "dst");
             EXPECT_EQ(p.TargetVersion, "2.1");
             EXPECT_EQ(p.BackendUrl, "http://b");
             EXPECT_EQ(p.XDeltaPath, "/usr/bin/xdelta3");
         }},
        {{"repository-tree", "--appName", "a", "--repository", "r", "--type", "cdn",
          "--destination", "d", "--backend", "b"},
         [](const ZarnOptions& o) {
             const auto& r = o.RepositoryTree;
             // One comparison covers five fields: "a", "r", "cdn", "d" and "b" join to "arcdndb",
             // and two swapped values would change the order.
             EXPECT_EQ(
                 r.AppName + r.Repository + r.RepositoryType + r.TargetDirectory + r.BackendUrl,
                 "arcdndb");
             // Every verb has a record of its own, so the -a given to repository-tree must not
             // show up in the one of versions.
             EXPECT_EQ(o.Versions.AppName, "");
         }},
        {{"exe-path", "-a", "a", "-v", "3"},
         [](const ZarnOptions& o) {
             EXPECT_EQ(o.ExePath.TargetVersion, "3");
             // For exe-path the parser does not insist on a destination; a missing one stays empty
             // and is no error here.
             EXPECT_EQ(o.ExePath.TargetDirectory, "");
         }},
        {{"patch-size", "-a", "a", "-v", "3"},
         [](const ZarnOptions& o) {
             EXPECT_EQ(o.PatchSize.TargetVersion, "3");
             EXPECT_FALSE(o.PatchSize.NewestVersion);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        ZarnOptions o;
        auto result = parseZarn(o, c.args);
        // Ends the test on a failed parse, because the lines below dereference the result.
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(*result, ParseOutcome::Parsed);
        c.check(o);
    }
}

TEST(ZarnCommandLine, HelpKeyLines) {
    const std::string help = console::zarnHelp("zarn");
    // The start of the help is compared exactly, while the blocks further down may stand anywhere
    // in it.
    EXPECT_TRUE(help.starts_with(
        "Usage: zarn [global options] <verb> [verb options]\n\nGlobal options:\n"
        "    -h, --help            Show this help\n"
        "    -c, --config          path to config file, containing defaults for repo location & "
        "target directory \n"))
        << help;
    // Each element is a block of several help lines, written as adjacent literals.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    const std::string lines[] = {
        "    -H, --disableHardLink Disable hard linking when copying\n"
        "        --limit-rate      most bytes per second all downloads take together, with K or M "
        "for KiB or MiB (0: no limit)\n"
        "        --progress        progress on a terminal: line (one live status line) or lines "
        "(log lines)\n\nVerbs:\n    daemon:\n"
        "        -p, --port            the port to try to connect to for receiving commands "
        "(default: 50000)\n    exe-path:\n",
        "    installed-version:\n"
        "        -a, --appName         specifies the folder name to keep installation meta-data "
        "within the .zarn folder (*)\n"
        "        -d, --destination     directory where the metadata folder is (*)\n    patch:\n",
        "        -v, --version         version to patch to (default: 1.0)\n"
        "        -n, --newest          automatically patch to newest version available in the "
        "repository\n",
        "    uninstall:\n        -a, --appName ",
        "    version:\n    versions:\n",
    };
    // NOLINTEND(bugprone-suspicious-missing-comma)
    for (const auto& line : lines) EXPECT_NE(help.find(line), std::string::npos) << line;

    // Verbs in alphabetical order.
    const char* verbs[] = {
        "daemon",          "exe-path",  "heal",   "installed-version", "patch",   "patch-size",
        "repository-tree", "uninstall", "verify", "version",           "versions"};
    // Zero works as the start value because the help opens with the usage line, so even the first
    // verb is found at a later position.
    std::size_t previous = 0;
    for (const char* verb : verbs) {
        // The line break, the indent and the colon pin the whole heading. A bare search for
        // "version" could stop at "versions", and one for "patch" at "patch-size".
        std::size_t at = help.find(fmt::format("\n    {}:\n", verb));
        // Must come before the order check: npos is the largest possible value, so a verb that is
        // absent would pass as coming after the previous one.
        ASSERT_NE(at, std::string::npos) << verb;
        EXPECT_GT(at, previous) << verb;
        previous = at;
    }
}

}  // namespace
