// The main job through the console's dispatch with the real operations: a first install, an
// update through a delta patch, the patch size and an uninstall, against a signed repository served
// from a folder, over HTTP and through the CDN stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/commands/operation_fixture.hpp"
#include "tests/repo_builder/cdn_stand_in.hpp"
#include "tests/repo_builder/folder_server.hpp"
#include "tests/repo_builder/patch_archive.hpp"
#include "zarn/commands/installed_version.hpp"
#include "zarn/commands/patch.hpp"
#include "zarn/commands/patch_size.hpp"
#include "zarn/commands/uninstall.hpp"
#include "zarn/options/config.hpp"
#include "zarn/zarn.console/command_line.hpp"
#include "zarn/zarn.console/dispatch.hpp"
#include "zarn/zarn.console/log_setup.hpp"

namespace operation_test {
namespace {

using orvane_log::Level;

// The suite's parameter: it decides which -r and -t values the verbs get, and whether account
// options are added.
enum class Kind { Local, Url, Cdn };

// Every test runs on a fresh fixture, which sends verbs through the console's parser and
// dispatcher instead of calling the operations directly. Within a test the runs share one target
// folder, so a later verb works on what the earlier ones left there.
class PatchVerbs : public OperationTest, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override {
        OperationTest::SetUp();
        // Conf outlives a test and run() changes it for the Cdn kind, so it is reset here to keep
        // that setting out of the next test.
        options::Conf = options::Config{};
        console::configureLogger(false);
        // The operations assigned below replace entries of this table; verbs without an assignment
        // keep the entry it came with.
        ops = console::unavailableOperations();
        // Accepts whatever credentials it is given and returns a fixed token.
        ops.login = [](const options::LoginOptions&, const std::string&) {
            return console::LoginOutcome{"session-token", std::nullopt, {}};
        };
        ops.patch = commands::ExecutePatch;
        ops.patchSize = commands::CalculatePatchSize;
        ops.uninstall = commands::ExecuteUninstall;
        ops.installedVersion = commands::InstalledVersion;
    }

    // The repository options of the verbs for the parameter's kind of repository.
    std::vector<std::string> repositoryArgs() {
        switch (GetParam()) {
            case Kind::Local: return {"-r", repo().string(), "-t", "local"};
            case Kind::Url:
                // Started on first use and kept, so later verbs of the same test see the same
                // address.
                if (!http) http = std::make_unique<repo_builder::FolderServer>(repo());
                return {"-r", http->url(), "-t", "url"};
            case Kind::Cdn:
                if (!cdn) cdn = std::make_unique<repo_builder::CdnStandIn>(repo());
                return {"-r", "testrepo", "-t", "cdn", "-b", cdn->url()};
        }
        return {};
    }

    // Parses and runs one command line as the console would and returns the verb's exit code. What
    // the verb prints is dropped, so tests judge by the code, the log and the files.
    int run(std::vector<std::string> args) {
        if (GetParam() == Kind::Cdn) {
            // Global options must precede the verb: {"uninstall", "-a", ...} becomes {"-U",
            // "player", ..., "ns", "uninstall", "-a", ...}.
            args.insert(args.begin(), {"-U", "player", "-P", "secret", "-N", "ns"});
            // The account stand-in serves plain http on 127.0.0.1.
            options::Conf.AllowInsecureLogin = true;
        }
        // Parsing fills opts, which runVerb then reads. A new object for each run keeps values of
        // an earlier verb from carrying over.
        options::ZarnOptions opts;
        auto parsed = console::parse(console::zarnCommandLine(opts), args);
        EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
        std::ostringstream out;
        ::testing::internal::CaptureStdout();
        // Must stay between the capture calls: GoogleTest allows one stdout capture at a time, so
        // each has to be ended before the next run.
        const int code = console::runVerb(opts, ops, out);
        ::testing::internal::GetCapturedStdout();
        return code;
    }

    std::vector<std::string> verb(const std::string& name, std::vector<std::string> extra) {
        std::vector<std::string> args{name, "-a", APP, "-d", target().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // Compares the whole message, so a line with a varying tail needs a prefix check instead.
    bool logged(Level level, const std::string& module, const std::string& line) {
        auto lines = log->messages(module, level);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    console::Operations ops;
    // Null until repositoryArgs() needs it; destroyed with the fixture.
    std::unique_ptr<repo_builder::FolderServer> http;
    std::unique_ptr<repo_builder::CdnStandIn> cdn;
};

// The steps depend on their order: the update needs the installed 1.0, and the uninstall needs an
// installation to remove.
TEST_P(PatchVerbs, InstallUpdateSizeAndUninstall) {
    const auto layout = exampleSpec();
    build(layout);

    ASSERT_EQ(run(with(verb("patch", {"-v", "1.0", "-x", repo_builder::xdeltaProgram()}),
                       repositoryArgs())),
              0)
        << log->all();
    EXPECT_EQ(tree(target()), filesOf(layout, "1.0"));
    ASSERT_EQ(run(verb("installed-version", {})), 0);
    EXPECT_TRUE(logged(Level::Info, "main", "Installed version: '1.0'"));

    ASSERT_EQ(run(with(verb("patch-size", {"-v", "1.1"}), repositoryArgs())), 0) << log->all();
    // rfind(prefix, 0) can match only at position 0, so a result of 0 means the message starts
    // with the prefix; the size after it is not compared.
    EXPECT_EQ(log->messages("zarn", Level::Info).back().rfind("Done getting patch size: ", 0), 0u);

    ASSERT_EQ(run(with(verb("patch", {"-v", "1.1", "-x", repo_builder::xdeltaProgram()}),
                       repositoryArgs())),
              0)
        << log->all();
    EXPECT_EQ(tree(target()), filesOf(layout, "1.1"));
    // Shows that the update started from the installed 1.0 and was not a fresh install.
    EXPECT_TRUE(logged(Level::Info, "zarn", "Patching from 1.0 to 1.1"));
    // An exact match after both patches: a second installer line would fail it.
    EXPECT_EQ(testing_support::readFile(installsLog()), "runtime --quiet\n");

    ASSERT_EQ(run(verb("uninstall", {})), 0) << log->all();
    EXPECT_FALSE(std::filesystem::exists(target()));
    EXPECT_TRUE(logged(Level::Info, "zarn", "Uninstalled game"));
}

// The lambda's result ends the test name, as in
// Repositories/PatchVerbs.InstallUpdateSizeAndUninstall/cdn.
INSTANTIATE_TEST_SUITE_P(Repositories, PatchVerbs,
                         ::testing::Values(Kind::Local, Kind::Url, Kind::Cdn),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Kind::Local: return "local";
                                 case Kind::Url: return "url";
                                 case Kind::Cdn: return "cdn";
                             }
                             return "";
                         });

// GoogleTest instantiates by suite, so tests on this subclass run for Local alone and not once per
// kind.
class PatchVerbsLocal : public PatchVerbs {};

// -n with an empty version order keeps -v's initial value, "1.0".
TEST_P(PatchVerbsLocal, NewestWithAnEmptyVersionOrderPatchesToOnePointZero) {
    auto layout = exampleSpec();
    layout.versionOrder = std::vector<std::string>{};
    build(layout);
    ASSERT_EQ(
        run(with(verb("patch", {"-n", "-x", repo_builder::xdeltaProgram()}), repositoryArgs())), 0)
        << log->all();
    EXPECT_TRUE(logged(Level::Info, "zarn", "Version order not found"));
    EXPECT_EQ(installedVersion(target()), "1.0");
    EXPECT_EQ(tree(target()), filesOf(layout, "1.0"));
}

TEST_P(PatchVerbsLocal, FailuresEndWithTheVerbsPrefix) {
    build(exampleSpec());
    // A full install needs no xdelta3; the update between two versions does.
    ASSERT_EQ(
        run(with(verb("patch", {"-v", "1.0", "-x", "/nonexistent/xdelta3"}), repositoryArgs())), 0)
        << log->all();
    EXPECT_EQ(
        run(with(verb("patch", {"-v", "1.1", "-x", "/nonexistent/xdelta3"}), repositoryArgs())), 1);
    auto errors = log->messages("main", Level::Error);
    // Stops the test here if nothing was logged, since back() on an empty vector is undefined.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().rfind("patch: Could not find xdelta: ", 0), 0u) << errors.back();

    const std::string empty = (dir / "empty").string();
    // Built by hand because verb() would put in target(), which holds an installation at this
    // point.
    EXPECT_EQ(run({"uninstall", "-a", APP, "-d", empty}), 1);
    EXPECT_EQ(log->messages("main", Level::Error).back(),
              "uninstall: cannot uninstall, not a repository: '" + empty + "'");
}

// A constant name works for a single value; a second one would need its own, as names must be
// unique within a suite.
INSTANTIATE_TEST_SUITE_P(Repositories, PatchVerbsLocal, ::testing::Values(Kind::Local),
                         [](const auto&) { return "local"; });

}  // namespace
}  // namespace operation_test
