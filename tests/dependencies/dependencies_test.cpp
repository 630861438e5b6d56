// The dependency installation: which dependencies are new, how exit codes are judged, the stage
// records, cancellation, and the installer runner.

#include <gtest/gtest.h>

#include "tests/repo_builder/stand_in.hpp"
#include "tests/support/temp_dir.hpp"
#include "zarn/commands/patch_dependencies.hpp"
#include "zarn/dependencies/dependencies.hpp"

namespace {

namespace fs = std::filesystem;
using repository::Dependency;

// An installer stand-in that reports the exit code it was given (0: success), or a start failure.
struct FakeInstaller final : executor::Executor {
    std::optional<int> exit;
    explicit FakeInstaller(std::optional<int> code) : exit(code) {}
    // The two kinds of error lead to different messages in applyExe: an ExitError carries a code
    // to compare with the accepted ones, while a failed start has none.
    executor::Status Run() override {
        if (!exit) return core::fail("fork/exec: permission denied");
        if (*exit == 0) return {};
        return std::unexpected(executor::ExitError(*exit));
    }
    executor::Status Start() override { return {}; }
    executor::Status Wait() override { return {}; }
};

// The returned function notes "exe arg arg" in `calls` when an executor is asked for, not when it
// runs. It keeps the bare pointer, so the vector must outlive it.
dependencies::GetExecutorFunc installerExiting(std::optional<int> code,
                                               std::vector<std::string>* calls = nullptr) {
    return
        [code, calls](const std::string& exe,
                      const std::vector<std::string>& args) -> core::Result<executor::ExecutorPtr> {
            if (calls != nullptr) {
                std::string call = exe;
                for (const auto& a : args) call += " " + a;
                calls->push_back(call);
            }
            return std::make_unique<FakeInstaller>(code);
        };
}

TEST(ApplyExe, ExitCodes) {
    struct Case {
        std::string name;
        std::optional<int> exit;  // none: the installer does not start
        std::vector<double> accepted;
        std::string error;  // empty: accepted
    };
    // Accepted codes are doubles and lose their fraction before the comparison: 3010.9 becomes
    // 3010 and matches. An exit of -1 is reported as the unsigned 32-bit value 4294967295, which
    // an accepted -1 does not equal. 1e300 fits no integer type, so it must match nothing instead
    // of being converted blindly.
    const Case cases[] = {
        {"success", 0, {}, ""},
        {"3010 not accepted", 3010, {}, "setup, Unexpected Exit Status: 3010"},
        {"3010 accepted", 3010, {1638, 3010}, ""},
        {"3010.9 cut toward zero", 3010, {3010.9}, ""},
        {"-1 never matches", -1, {-1}, "setup, Unexpected Exit Status: 4294967295"},
        {"huge accepted codes are harmless",
         7,
         {1e300, -1e300},
         "setup, Unexpected Exit Status: 7"},
        {"start failure",
         std::nullopt,
         {},
         "failed to install dependency setup (fork/exec: permission denied)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        auto result = dependencies::applyExe("setup", {"/q"}, c.accepted, installerExiting(c.exit));
        ::testing::internal::GetCapturedStdout();
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().message();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
}

// The size is a text, as Apply has to convert it itself. For "a" the installer is "a/setup",
// relative to the _dependencies folder of the version.
repository::DependencyExeInfo exe(const std::string& path, const std::string& size = "10") {
    return {size, path, path + "/setup", {"--quiet"}, {}};
}

TEST(Apply, RunsInOrderAndReportsStageFour) {
    // Nothing receives until Apply has returned, so the queue needs room for all its records, or
    // the sending would block.
    auto stages = core::makeQueue<progress::StageProgress>(100);
    std::vector<std::string> calls;
    ASSERT_TRUE(dependencies::Apply("/app", "1.1", {exe("a", "10"), exe("b", "x")},
                                    installerExiting(0, &calls), 99, {.Stages = stages}));
    // Apply hands over paths with the platform's own separators, so the expected text is converted
    // the same way.
    auto installer = [](const char* path) {
        return fs::path(path).make_preferred().string() + " --quiet";
    };
    EXPECT_EQ(calls, (std::vector<std::string>{installer("/app/1.1/_dependencies/a/setup"),
                                               installer("/app/1.1/_dependencies/b/setup")}));
    // Closing lets the loop below end once the queue is drained; on an open queue the last
    // receive() would wait for ever.
    stages->close();
    // One record comes before the first installer and one after each: done goes 0, 1, 2 and the
    // processed bytes 0, 10, 10. The total of 99 is the number passed to Apply, not a sum of the
    // sizes.
    std::vector<std::tuple<int, int, int, int, std::int64_t, std::int64_t>> records;
    while (auto r = stages->receive()) {
        records.emplace_back(r->StageId, r->OperationsTotal, r->OperationsInProgress,
                             r->OperationsDone, r->AmountOfBytes, r->AmountOfBytesProcessed);
    }
    // The second size does not convert and adds nothing.
    EXPECT_EQ(records,
              (decltype(records){{4, 2, 0, 0, 99, 0}, {4, 2, 1, 1, 99, 10}, {4, 2, 1, 2, 99, 10}}));
}

TEST(Apply, EmptyListCancellationAndFailures) {
    auto stages = core::makeQueue<progress::StageProgress>(100);
    // Even without dependencies the stage is reported, so a listener still sees it.
    ASSERT_TRUE(dependencies::Apply("/app", "1.1", {}, installerExiting(0), 0, {.Stages = stages}));
    EXPECT_EQ(stages->size(), 1u) << "one record, 0 of 0";

    std::stop_source stop;
    // The stop is requested before Apply begins. That `calls` stays empty shows that cancellation
    // is checked before an executor is even asked for.
    stop.request_stop();
    std::vector<std::string> calls;
    auto cancelled = dependencies::Apply("/app", "1.1", {exe("a")}, installerExiting(0, &calls), 0,
                                         {.Cancel = stop.get_token()});
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is(core::ErrCancelled()));
    EXPECT_TRUE(calls.empty());

    calls.clear();
    // Exit code 5 fails "a", and Apply returns at once without asking for the executor of "b".
    auto failed = dependencies::Apply("/app", "1.1", {exe("a"), exe("b")},
                                      installerExiting(5, &calls), 0, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(calls.size(), 1u) << "the dependencies after a failure do not run";

    // From /app/1.1/_dependencies this path climbs to /app/evil. The installer would report
    // success, so the failure can only come from the check of the path.
    auto outside = repository::DependencyExeInfo{"1", "a", "../../evil", {}, {}};
    EXPECT_FALSE(dependencies::Apply("/app", "1.1", {outside}, installerExiting(0), 0, {}));
}

class GetExecutor : public testing_support::TempDirTest {};

TEST_F(GetExecutor, MissingInstallerAndARealOne) {
    // The file is looked up when the executor is made, so a missing installer fails here and not
    // at its start.
    auto missing = dependencies::GetExecutor((dir / "nothing").string(), {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("stat "));

    // A real program that ends with code 3, placed in the temporary folder.
    const fs::path installer =
        repo_builder::placeStandIn(dir.path(), "setup", repo_builder::step({"exit", "3"}));
    auto runner = dependencies::GetExecutor(installer.string(), {"--quiet"});
    ASSERT_TRUE(runner) << runner.error().message();
    ::testing::internal::CaptureStdout();
    auto result = dependencies::applyExe(installer.string(), {}, {3}, dependencies::GetExecutor);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result) << result.error().message();
}

// Copies the top-level keys of a JSON object into a Dependency, with each value left as JSON. A
// value of the wrong type is therefore noticed only by the code that reads it.
Dependency parse(const std::string& text) {
    Dependency dependency;
    const auto json = nlohmann::json::parse(text);
    for (auto& [key, value] : json.items()) dependency[key] = value;
    return dependency;
}

// "vcredist" is in both lists, so its changed exePath and parameters do not make it new. Entries
// without "exe" are passed over, which leaves "directx" alone.
TEST(DetermineNewDependencies, OnlyPathDecides) {
    const std::vector<Dependency> source = {
        parse(R"({"note":"no exe"})"),
        parse(R"({"exe":{"path":"vcredist","exePath":"vcredist/old.exe","parameters":["/q"]}})")};
    const std::vector<Dependency> target = {
        parse(R"({"exe":{"path":"vcredist","exePath":"vcredist/new.exe","parameters":["/x"]}})"),
        parse(R"({"other":1})"), parse(R"({"exe":{"path":"directx","exePath":"directx/dx.exe"}})")};
    auto fresh = commands::determineNewDependencies(source, target);
    ASSERT_TRUE(fresh) << fresh.error().message();
    ASSERT_EQ(fresh->size(), 1u);
    EXPECT_EQ((*fresh)[0].Path, "directx");

    // With no source nothing counts as installed: of the three target entries, the two with an
    // "exe" are returned.
    auto all = commands::determineNewDependencies({}, target);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u) << "a first install installs every exe dependency";

    // An entry without "exe" is skipped, but one whose "exe" cannot be read fails the whole call,
    // so a damaged entry is not silently left out.
    auto broken = commands::determineNewDependencies({}, {parse(R"({"exe":{"path":5}})")});
    EXPECT_FALSE(broken) << "a number where a text belongs fails the selection";
}

}  // namespace
