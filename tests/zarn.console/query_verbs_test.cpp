// The query verbs through the console's dispatch with the real operations, against a signed
// local repository: what a user sees in the log.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "tests/repo_builder/repo_builder.hpp"
#include "tests/repo_builder/signer.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "zarn/commands/versions.hpp"
#include "zarn/options/config.hpp"
#include "zarn/repository/connector.hpp"
#include "zarn/zarn.console/command_line.hpp"
#include "zarn/zarn.console/dispatch.hpp"
#include "zarn/zarn.console/log_setup.hpp"

using orvane_log::Level;

namespace {

// Each test gets a signed sample repository built in its own temp directory, an operations table
// holding the real versions, tree and exe-path functions, and a log capture that the assertions
// read. run() takes one command line through parsing and runVerb, and what the verb prints then
// lands in the log. The root key, options::Conf and the log output are process-wide, so SetUp has
// to set them before a verb runs.
class QueryVerbs : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        auto root = repo_builder::sandboxRootKey();
        ASSERT_TRUE(root) << root.error().message();
        // The key that signs the sample repository is certified by this root; without it the
        // metadata check would refuse the repository.
        zarn_repository::SetRootPublicKey(*root);
        auto built = repo_builder::Build(repo_builder::SampleRepo(), dir / "repo");
        ASSERT_TRUE(built) << built.error().message();
        // Drops whatever options an earlier test in the same process left behind.
        options::Conf = options::Config{};
        log = testing_support::captureLog();
        console::configureLogger(false);
        // The entries not replaced below keep their unavailable version.
        ops = console::unavailableOperations();
        ops.versions = commands::GetVersionsJson;
        ops.repositoryTree = commands::GetRepositoryTreeJson;
        ops.exePath = commands::GetExePath;
    }
    // Clears the root key and detaches the capture, so that neither carries over into the next
    // test.
    void TearDown() override {
        zarn_repository::SetRootPublicKey("");
        orvane_log::setOutput(nullptr);
    }

    // Returns the verb's exit code. Parsing fills opts through the command line built on it, and
    // runVerb then reads the same object. A parse error is recorded with EXPECT because ASSERT
    // cannot be used in a function that returns a value. Text written to out is dropped, as the
    // tests look at the log.
    int run(std::vector<std::string> args) {
        options::ZarnOptions opts;
        auto parsed = console::parse(console::zarnCommandLine(opts), args);
        EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
        std::ostringstream out;
        return console::runVerb(opts, ops, out);
    }

    // The printers are not waited for by the console; a test waits (bounded) for the line that
    // ends their output.
    std::vector<std::string> debugLinesUntil(const std::string& last) {
        // 500 rounds of 10 ms give up after about five seconds; the caller then gets the lines
        // logged so far and fails on its own comparison instead of hanging.
        for (int i = 0; i < 500; ++i) {
            auto infos = log->messages("main", Level::Info);
            if (std::find(infos.begin(), infos.end(), last) != infos.end()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return log->messages("main", Level::Debug);
    }

    std::string repo() const { return (dir / "repo").string(); }
    std::string target() const { return (dir / "game").string(); }

    std::shared_ptr<testing_support::LogCapture> log;
    console::Operations ops;
};

TEST_F(QueryVerbs, VersionsLogsStagesThenDoneOnceThenTheJson) {
    ASSERT_EQ(run({"versions", "-a", "app", "-d", target(), "-r", repo(), "-t", "local"}), 0)
        << log->all();
    auto debug = debugLinesUntil("Done");
    std::vector<std::string> stages;
    for (const auto& line : debug) {
        // The file printer logs at Debug too; this text picks out the stage lines.
        if (line.find(" out of ") != std::string::npos) stages.push_back(line);
    }
    // The metadata stage covers three files, so it logs an opening line with 0 done and one more
    // after each file.
    EXPECT_EQ(stages, (std::vector<std::string>{
                          "init (1/3): 0 out of 0 files done",
                          "download-metadata (2/3): 0 out of 3 files done",
                          "download-metadata (2/3): 1 out of 3 files done",
                          "download-metadata (2/3): 2 out of 3 files done",
                          "download-metadata (2/3): 3 out of 3 files done",
                          "done (3/3): 0 out of 0 files done",
                      }));
    auto infos = log->messages("main", Level::Info);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Done"), 1);
    // The printers run beside the operation, so the result line and "Done" come in either order.
    EXPECT_EQ(
        std::count(infos.begin(), infos.end(),
                   "[\n    {\n        \"name\": \"1.0\",\n        \"subrepos\": null\n    },\n"
                   "    {\n        \"name\": \"1.1\",\n        \"subrepos\": null\n    }\n]"),
        1);
    // The file printer uses the query wording (no "bytes").
    EXPECT_NE(std::find_if(debug.begin(), debug.end(),
                           [](const std::string& l) { return l.starts_with("repository.json: "); }),
              debug.end());
}

TEST_F(QueryVerbs, ExePathAndFailures) {
    // exe-path takes no repository argument: it reads the metadata this run leaves under the
    // target directory.
    ASSERT_EQ(run({"versions", "-a", "app", "-d", target(), "-r", repo(), "-t", "local"}), 0);
    ASSERT_EQ(run({"exe-path", "-a", "app", "-d", target(), "-v", "1.0"}), 0);
    EXPECT_EQ(log->messages("main", Level::Info).back(), "exe path: 'bin/game.exe'");

    // Without -v the version name is empty, so the message ends right after its colon.
    ASSERT_EQ(run({"exe-path", "-a", "app", "-d", target()}), 1);
    EXPECT_EQ(log->messages("main", Level::Error).back(), "exe path: Version does not exist: ");

    // The directory "none" is never created. The expected text nests the verb, the operation and
    // the cause; the temp path differs per run, so just the beginning is compared.
    ASSERT_EQ(run({"versions", "-a", "app", "-d", target(), "-r", (dir / "none").string(), "-t",
                   "local"}),
              1);
    EXPECT_TRUE(log->messages("main", Level::Error)
                    .back()
                    .starts_with("versions: error getting versions: contacting local repo: "
                                 "directory does not exist: "))
        << log->messages("main", Level::Error).back();
}

}  // namespace
