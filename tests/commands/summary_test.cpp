// The closing line of patch and heal: after a first install, an update (local and over HTTP), the
// repair of an interrupted update and a heal, the run's last INFO line of the operations names
// the application, the version now installed, the directory, what changed, what was downloaded
// and how long it took.

#include <gtest/gtest.h>

#include <regex>

#include "tests/commands/operation_fixture.hpp"
#include "tests/repo_builder/folder_server.hpp"
#include "zarn/commands/heal.hpp"
#include "zarn/commands/summary.hpp"

namespace operation_test {
namespace {

using orvane_log::Level;

struct Summary {
    std::string verb, app, version, directory;
    int changed = -1;
    std::string downloaded;
};

// Reads "<verb> complete: <app> <version> in <dir>: <n> file(s) changed, <size> downloaded,
// <time>"; verb "" when the line is not one.
Summary parse(const std::string& line) {
    static const std::regex form(
        R"(^(\w+) complete: (\S+) (\S+) in (.+): (\d+) files? changed, (\d+(?:\.\d)? (?:B|KiB|MiB|GiB)) downloaded, \d+(?:\.\d)? s$)");
    std::smatch m;
    if (!std::regex_match(line, m, form)) return {};
    return {m[1], m[2], m[3], m[4], std::stoi(m[5]), m[6]};
}

class RunSummary : public OperationTest {
protected:
    // The last INFO line of the operations since `from` lines were captured.
    Summary last(std::size_t from = 0) const {
        const auto lines = log->messages("zarn", Level::Info);
        EXPECT_GT(lines.size(), from);
        if (lines.size() <= from) return {};
        Summary summary = parse(lines.back());
        EXPECT_FALSE(summary.verb.empty()) << "not a summary: " << lines.back();
        return summary;
    }
    std::size_t infoLines() const { return log->messages("zarn", Level::Info).size(); }

    core::Status heal() {
        options::HealOptions o{APP, repo().string(), "local", target().string(), "", {}};
        auto pq = core::makeQueue<progress::PatchProgress>(1'000'000);
        auto fq = core::makeQueue<progress::FileProgress>(1'000'000);
        return commands::ExecuteHeal(&o, "", {.Files = fq, .Overall = pq});
    }
};

TEST_F(RunSummary, FirstInstallOverHttpThenUpdateThenHeal) {
    const auto layout = exampleSpec();
    build(layout);
    repo_builder::FolderServer server(repo());

    auto first = patchOptions("1.0");
    first.Repository = server.url();
    first.RepositoryType = "url";
    ASSERT_TRUE(patch(first)) << log->all();
    Summary s = last();
    EXPECT_EQ(s.verb, "Patch");
    EXPECT_EQ(s.app, APP);
    EXPECT_EQ(s.version, "1.0");
    EXPECT_EQ(s.directory, target().string());
    EXPECT_GT(s.changed, 0) << "a first install creates every entry";
    EXPECT_NE(s.downloaded, "0 B") << "metadata and the patch came over HTTP";

    std::size_t before = infoLines();
    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    s = last(before);
    EXPECT_EQ(s.verb, "Patch");
    EXPECT_EQ(s.version, "1.1");
    EXPECT_GT(s.changed, 0);
    EXPECT_NE(s.downloaded, "0 B") << "a local repository's copies count too";

    // One damaged file: heal changes exactly that one.
    testing_support::writeFile(target() / "data/readme.txt", "damaged");
    before = infoLines();
    ASSERT_TRUE(heal()) << log->all();
    s = last(before);
    EXPECT_EQ(s.verb, "Heal");
    EXPECT_EQ(s.version, "1.1");
    EXPECT_EQ(s.changed, 1);

    // Nothing to do still ends with the line, naming what is installed.
    before = infoLines();
    auto newest = patchOptions("");
    newest.NewestVersion = true;
    ASSERT_TRUE(patch(newest)) << log->all();
    s = last(before);
    EXPECT_EQ(s.version, "1.1");
    EXPECT_EQ(s.changed, 0);
}

TEST_F(RunSummary, AFailedRunHasNoSummary) {
    build(exampleSpec());
    ASSERT_FALSE(patch(patchOptions("9.9")));
    for (const auto& line : log->messages("zarn", Level::Info)) {
        EXPECT_EQ(line.find(" complete: "), std::string::npos) << line;
    }
}

TEST(SummaryLine, Wording) {
    using namespace std::chrono_literals;
    EXPECT_EQ(commands::summaryLine({.verb = "Patch",
                                     .appName = "game",
                                     .version = "1.1",
                                     .directory = "/opt/game",
                                     .filesChanged = 12,
                                     .bytesDownloaded = 3 * 1024 * 1024 + 512 * 1024,
                                     .elapsed = 2300ms}),
              "Patch complete: game 1.1 in /opt/game: 12 files changed, 3.5 MiB downloaded, 2.3 s");
    EXPECT_EQ(commands::summaryLine({.verb = "Heal",
                                     .appName = "game",
                                     .version = "2",
                                     .directory = "d",
                                     .filesChanged = 1,
                                     .bytesDownloaded = 100,
                                     .elapsed = 125s}),
              "Heal complete: game 2 in d: 1 file changed, 100 B downloaded, 2 min 05 s");
}

}  // namespace
}  // namespace operation_test
