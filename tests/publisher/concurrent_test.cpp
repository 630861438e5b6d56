// Two zarn-publish runs on one repository at once, the second started after a varied delay (and
// in both orders): every run that exits 0 is reflected in the document, the other one fails at
// once naming the repository and the run that holds it, or with --wait waits and then does its
// work; the repository verifies after every pair.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/repository/repository_info.hpp"
#include "tests/publisher/publish_support.hpp"
#include "tests/publisher/version_trees.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace publisher_test;
using testing_support::readFile;

// What a run must have changed in the document when it exited 0.
enum class Effect { Listed, Unlisted, PatchListed, Verifies };

// One command line together with the trace it must leave in the repository document if it
// succeeds.
struct Job {
    std::vector<std::string> args;  // after "zarn-publish": REPO and Vx.y stand for paths
    Effect effect;
    std::string version;    // the version it lists, unlists or patches to
    // Stays empty for the other effects, whose initialisers leave it out.
    std::string from = {};  // PatchListed: the patch's first version
};

struct Pair {
    // Also used as the test's name, so it must be unique and consist of letters, digits or
    // underscores.
    const char* name;
    Job first;
    Job second;
};

// The version text gives each folder content of its own, so no two of these versions are identical
// trees.
Model versionModel(const std::string& version) {
    Model model = V2;
    model["data/version.txt"] = {Item::File, "version " + version, 0644, {}};
    return model;
}

class ConcurrentVerbsTest : public testing::TestWithParam<Pair> {
protected:
    testing_support::TempDir dir;

    fs::path repo() const { return dir / "repo"; }
    // A prepared repository that serves as the template: each round works on a fresh copy of it in
    // repo().
    fs::path base() const { return dir / "base"; }
    fs::path folder(const std::string& version) const { return dir / ("v" + version); }

    void SetUp() override {
        writeModel(V1, folder("1.0"));
        for (const char* version : {"1.1", "2.0", "3.0", "4.0"}) {
            writeModel(versionModel(version), folder(version));
        }
        // Only 1.0 and 1.1 are published here. The folders for 2.0, 3.0 and 4.0 are merely
        // written, so that the jobs can add those versions themselves.
        for (const char* version : {"1.0", "1.1"}) {
            auto r = publish(
                expand(base(), {"add-version", "REPO", version, "V" + std::string(version)}));
            ASSERT_EQ(r.code, 0) << r.err;
        }
    }

    // REPO becomes root, which is base() while the template is built and repo() for the competing
    // runs.
    std::vector<std::string> expand(const fs::path& root,
                                    const std::vector<std::string>& args) const {
        return signedWithPaths(root, dir.path(), args);
    }
    std::string command(const Job& run, const std::vector<std::string>& extra) const {
        // Every argument is quoted on its own because the text goes into a shell script, where a
        // space in a path would otherwise split it.
        std::string text = shellQuoted(ZARN_PUBLISH);
        for (const auto& a : expand(repo(), run.args)) text += " " + shellQuoted(a);
        for (const auto& a : extra) text += " " + shellQuoted(a);
        return text;
    }

    struct Outcome {
        int code;
        std::string err;
    };
    // Starts `a`, then `b` after `delay`, and waits for both.
    std::pair<Outcome, Outcome> runTogether(const Job& a, const Job& b,
                                            std::chrono::milliseconds delay,
                                            const std::vector<std::string>& extra) {
        // Each run sits in its own background subshell, which saves the exit code to a file
        // straight after the run, so neither result hides the other. The delay is written in
        // seconds, 3 ms as 0.003, so sleep must accept fractions.
        const std::string script = fmt::format(
            "({a} >/dev/null 2>{d}/a.err; echo $? >{d}/a.code) &\n"
            "sleep {s}\n"
            "({b} >/dev/null 2>{d}/b.err; echo $? >{d}/b.code) &\n"
            "wait\n",
            fmt::arg("a", command(a, extra)), fmt::arg("b", command(b, extra)),
            fmt::arg("d", shellQuoted(dir.path().string())),
            fmt::arg("s", fmt::format("{:.3f}", delay.count() / 1000.0)));
        testing_support::writeFile(dir / "together.sh", script);
        // A zero here means only that the script ran through; the exit codes of the two runs are
        // read from their files.
        EXPECT_EQ(testing_support::sh("sh " + shellQuoted((dir / "together.sh").string())), 0);
        auto outcome = [&](const char* name) {
            return Outcome{std::atoi(readFile(dir / fmt::format("{}.code", name)).c_str()),
                           readFile(dir / fmt::format("{}.err", name))};
        };
        return {outcome("a"), outcome("b")};
    }

    void expectEffect(const Job& run, const repository::Metadata& document,
                      const std::string& what) {
        const auto& order = document.VersionOrder;
        const bool listed = std::find(order.begin(), order.end(), run.version) != order.end();
        switch (run.effect) {
            case Effect::Listed:
                EXPECT_TRUE(listed) << what << ": " << run.version << " lost";
                break;
            case Effect::Unlisted:
                EXPECT_FALSE(listed) << what << ": withdrawn " << run.version << " is back";
                break;
            case Effect::PatchListed:
                // The listing is tested first because Versions.at throws for a version that is not
                // there.
                EXPECT_TRUE(listed && document.Versions.at(run.version).Patches.contains(run.from))
                    << what << ": the patch from " << run.from << " to " << run.version << " lost";
                break;
            // Signing leaves no entry to look for; the verify run after each pair covers it.
            case Effect::Verifies: break;
        }
    }

    // The document must decode whether or not the run succeeded. Success then requires the run's
    // effect in it, while failure is accepted only without --wait, and only as a refusal by the
    // lock with exit code 1 that changed nothing.
    void check(const Job& run, const Outcome& outcome, bool waited, const std::string& what) {
        auto document = repository::decodeRepositoryDocument(readFile(repo() / "repository.json"));
        ASSERT_TRUE(document) << what;
        if (outcome.code == 0) {
            expectEffect(run, *document, what);
            return;
        }
        EXPECT_FALSE(waited) << what << ": a run that waits must not fail: " << outcome.err;
        EXPECT_EQ(outcome.code, 1) << what << outcome.err;
        EXPECT_NE(
            outcome.err.find("the repository " + repo().string() + " is locked by zarn-publish "),
            std::string::npos)
            << what << ": " << outcome.err;
        EXPECT_NE(outcome.err.find("nothing was changed"), std::string::npos)
            << what << outcome.err;
    }
};

TEST_P(ConcurrentVerbsTest, EveryRunThatSucceedsIsInTheDocument) {
    using namespace std::chrono_literals;
    const auto& pair = GetParam();
    int failed = 0;
    // Two wait modes, six delays and two orders give 24 rounds for each pair.
    for (const bool wait : {false, true}) {
        const std::vector<std::string> extra =
            wait ? std::vector<std::string>{"--wait", "120"} : std::vector<std::string>{};
        // The steps from 0 to 120 ms let the second run arrive at different stages of the first
        // one's work.
        for (const auto delay : {0ms, 3ms, 10ms, 30ms, 60ms, 120ms}) {
            for (const bool swapped : {false, true}) {
                const Job& a = swapped ? pair.second : pair.first;
                const Job& b = swapped ? pair.first : pair.second;
                const std::string what =
                    fmt::format("{}{} after {} ms{}", pair.name, swapped ? " (swapped)" : "",
                                delay.count(), wait ? " with --wait" : "");
                SCOPED_TRACE(what);
                // Without a fresh copy, the versions added or withdrawn in the previous round
                // would still be so, and the same jobs could not be repeated.
                fs::remove_all(repo());
                fs::copy(base(), repo(), fs::copy_options::recursive);
                auto [first, second] = runTogether(a, b, delay, extra);
                failed += (first.code != 0) + (second.code != 0);
                // `first` belongs to `a`, the job started first, also when the pair is swapped.
                // The macro is needed because a fatal assertion inside check() leaves only
                // check().
                ASSERT_NO_FATAL_FAILURE(check(a, first, wait, what));
                ASSERT_NO_FATAL_FAILURE(check(b, second, wait, what));
                auto verified =
                    publish({"verify", repo().string(), "--root", sandboxRootKey().string()});
                ASSERT_EQ(verified.code, 0) << what << ": " << verified.out;
            }
        }
    }
    // How often the lock refuses a run depends on timing, so the number is recorded for the report
    // and not asserted.
    RecordProperty("runs_refused_by_the_lock", failed);
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, ConcurrentVerbsTest,
    testing::Values(Pair{"AddVersionPair",
                         {{"add-version", "REPO", "2.0", "V2.0"}, Effect::Listed, "2.0"},
                         {{"add-version", "REPO", "3.0", "V3.0"}, Effect::Listed, "3.0"}},
                    Pair{"WithdrawBesideAddVersion",
                         {{"withdraw", "REPO", "1.0"}, Effect::Unlisted, "1.0"},
                         {{"add-version", "REPO", "4.0", "V4.0"}, Effect::Listed, "4.0"}},
                    Pair{"MakePatchBesideSign",
                         {{"make-patch", "REPO", "V1.0", "1.0", "V1.1", "1.1"},
                          Effect::PatchListed,
                          "1.1",
                          "1.0"},
                         {{"sign", "REPO"}, Effect::Verifies, ""}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
