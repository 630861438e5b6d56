// The version queries against signed local repositories: versions, repository tree and exe path,
// their JSON forms and the progress records of a run.

#include <gtest/gtest.h>

#include "tests/repo_builder/folder_server.hpp"
#include "tests/repo_builder/repo_builder.hpp"
#include "tests/repo_builder/repository_test.hpp"
#include "tests/repo_builder/signer.hpp"
#include "tests/support/temp_dir.hpp"
#include "zarn/commands/versions.hpp"

namespace {

namespace fs = std::filesystem;
using commands::RepoDescriptor;
using commands::VersionDescriptor;
using nlohmann::ordered_json;

// Returns a queue's records in the order they were received. Call it only after the operation
// under test has returned: the loop ends when receive() gives back an empty item, which takes a
// queue that is closed and has nothing left in it.
template <class T>
std::vector<T> drainClosed(const core::QueuePtr<T>& queue) {
    // The operation must have closed the queue itself; draining an open queue would wait forever.
    EXPECT_TRUE(queue->closed());
    // EXPECT_TRUE does not leave the function, so an operation that forgot to close its queue
    // still gets here. Closing the queue now lets the loop end, and the test reports a failure
    // instead of hanging.
    queue->close();
    std::vector<T> out;
    while (auto item = queue->receive()) out.push_back(*item);
    return out;
}

// The JSON keeps two cases apart: sub-repositories that were not looked up (nullopt) are written
// as null, and a version known to have none (an empty vector) as []. In a RepoDescriptor an empty
// relative path and an empty version list are left out altogether, so the bare root is just
// {"name":"root"}.
TEST(Descriptors, JsonForms) {
    struct Case {
        ordered_json got;
        const char* expected;
    };
    RepoDescriptor leaf{"sub", "addons/sub", {{"2.0", std::vector<RepoDescriptor>{}}}};
    const Case cases[] = {
        {commands::ToJson(std::vector<VersionDescriptor>{}), "[]"},
        {commands::ToJson(std::vector<VersionDescriptor>{{"1.0", std::nullopt}}),
         R"([{"name":"1.0","subrepos":null}])"},
        {commands::ToJson(RepoDescriptor{"root", "", {}}), R"({"name":"root"})"},
        {commands::ToJson(leaf),
         R"({"name":"sub","relativePath":"addons/sub","versions":[{"name":"2.0","subrepos":[]}]})"},
        {commands::ToJson(RepoDescriptor{"root", "", {{"1.0", std::vector{leaf}}}}),
         R"({"name":"root","versions":[{"name":"1.0","subrepos":[{"name":"sub",)"
         R"("relativePath":"addons/sub","versions":[{"name":"2.0","subrepos":[]}]}]}]})"},
    };
    // The texts are compared, not the parsed values, so the order of the keys is part of the
    // expected result. ordered_json keeps them in the order of insertion.
    for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.expected);
    // JsonText is the indented form, with four spaces a level, where dump() above gives everything
    // on one line.
    EXPECT_EQ(commands::JsonText(commands::ToJson(RepoDescriptor{"r", "", {{"1", std::nullopt}}})),
              "{\n    \"name\": \"r\",\n    \"versions\": [\n        {\n            \"name\": "
              "\"1\",\n            \"subrepos\": null\n        }\n    ]\n}");
}

// Options and progress queues for queries against the repository that build() writes from
// repoSpec. A query closes the queues it is given, so a test can hand these two to one query only;
// a test that runs several makes new queues for the others.
class Queries : public repo_builder::RepositoryTest {
protected:
    options::VersionsOptions versionsOptions() const {
        return {"app", repo().string(), "local", target().string(), ""};
    }
    options::RepositoryTreeOptions treeOptions() const {
        return {"app", repo().string(), "local", target().string(), ""};
    }

    // googletest constructs a new fixture object for each test, so both queues start open and
    // empty.
    progress::PatchQueue patch = core::makeQueue<progress::PatchProgress>();
    progress::FileQueue files = core::makeQueue<progress::FileProgress>();
};

TEST_F(Queries, VersionsInVersionOrderWithTheirProgress) {
    // The reverse of the order the sample repository gives when this is not set (1.0, then 1.1, as
    // the HTTP test sees it). The result therefore shows that the repository's own order is kept
    // and the names are not sorted.
    repoSpec.versionOrder = std::vector<std::string>{"1.1", "1.0"};
    build();
    auto opts = versionsOptions();
    auto versions = commands::GetVersions(&opts, "", {.Files = files, .Overall = patch});
    ASSERT_TRUE(versions) << versions.error().message();
    EXPECT_EQ(commands::ToJson(*versions).dump(),
              R"([{"name":"1.1","subrepos":null},{"name":"1.0","subrepos":null}])");

    // init, the four metadata records, done; the metadata stage counts as complete once its
    // last record arrived.
    auto records = drainClosed(patch);
    struct Expected {
        const char* name;
        int current, total, inProgress, done;
    };
    // In the metadata rows in progress and done add up to the total: 3 + 0, 2 + 1, 1 + 2, 0 + 3.
    // The first of them is sent before any file is done, which makes four records for three files.
    const Expected expected[] = {
        {"init", 1, 0, 0, 0},
        {"download-metadata", 2, 3, 3, 0},
        {"download-metadata", 2, 3, 2, 1},
        {"download-metadata", 2, 3, 1, 2},
        {"download-metadata", 2, 3, 0, 3},
        {"done", 3, 0, 0, 0},
    };
    // This has to be an ASSERT: the loop below runs to records.size() and would read past the end
    // of the table if more records came.
    ASSERT_EQ(records.size(), std::size(expected));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].StageName, expected[i].name);
        EXPECT_EQ(records[i].StageCount, 3);
        EXPECT_EQ(records[i].StageCurrent, expected[i].current);
        EXPECT_EQ(records[i].FilesTotal, expected[i].total);
        EXPECT_EQ(records[i].FilesInProgress, expected[i].inProgress);
        EXPECT_EQ(records[i].FilesDone, expected[i].done);
    }
    EXPECT_TRUE(records.back().Done());
    EXPECT_FALSE(drainClosed(files).empty());
}

// The same queries against the repository served over HTTP.
TEST_F(Queries, QueriesOverHttp) {
    // The test runs three queries in an order that matters: the first two fetch over HTTP, and the
    // exe path query then reads metadata from the target, as its options name no repository
    // location.
    build();
    repo_builder::FolderServer server(repo());
    options::VersionsOptions versionsOpts{"app", server.url(), "url", target().string(), ""};
    auto versions =
        commands::GetVersionsJson(&versionsOpts, "", {.Files = files, .Overall = patch});
    ASSERT_TRUE(versions) << versions.error().message();
    EXPECT_EQ(versions->dump(),
              R"([{"name":"1.0","subrepos":null},{"name":"1.1","subrepos":null}])");

    // The tree query gets queues of its own, because the versions query above has already closed
    // the fixture's.
    options::RepositoryTreeOptions treeOpts{"app", server.url(), "url", target().string(), ""};
    auto tree =
        commands::GetRepositoryTreeJson(&treeOpts, "",
                                        {.Files = core::makeQueue<progress::FileProgress>(),
                                         .Overall = core::makeQueue<progress::PatchProgress>()});
    ASSERT_TRUE(tree) << tree.error().message();
    // The root is named by the location it was asked for, here the server's URL. Its versions show
    // [] where the versions query shows null, since the tree query does look for sub-repositories.
    // The doubled braces are fmt's escape for a single one.
    EXPECT_EQ(tree->dump(),
              fmt::format(R"({{"name":"{}","versions":[{{"name":"1.0","subrepos":[]}},)"
                          R"({{"name":"1.1","subrepos":[]}}]}})",
                          server.url()));

    options::ExePathOptions exeOpts{"app", target().string(), "1.0"};
    auto exe = commands::GetExePath(&exeOpts);
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_EQ(*exe, "bin/game.exe");

    // The signature and the public key must have been requested from the server. Only their
    // presence in the list is checked, not the order of the requests.
    auto asked = server.requests();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "/base/repository.json.asc"), asked.end());
    EXPECT_NE(std::find(asked.begin(), asked.end(), "/base/_keys/public.gpg"), asked.end());
}

TEST_F(Queries, EmptyVersionOrderIsAnEmptyList) {
    // The layout keeps its versions and only the order is empty. The query follows the order, so
    // the answer is an empty list and not an error.
    repoSpec.versionOrder = std::vector<std::string>{};
    build();
    auto opts = versionsOptions();
    auto json = commands::GetVersionsJson(&opts, "", {.Files = files, .Overall = patch});
    ASSERT_TRUE(json) << json.error().message();
    EXPECT_EQ(commands::JsonText(*json), "[]");
}

// A failed query sends no done record and still closes both queues.
TEST_F(Queries, VersionsFailures) {
    build();
    struct Case {
        std::string type;
        std::string location;
        std::string message;
    };
    // Each case gets one step further: the type is not known, the folder does not exist, and the
    // folder exists but holds no repository metadata directly inside it. The last message is given
    // only up to "open ", as a path and system text may follow.
    const Case cases[] = {
        {"repo", repo().string(), "unknown repository type repo"},
        {"local", (dir / "missing").string(),
         "contacting local repo: directory does not exist: " + (dir / "missing").string()},
        {"local", dir.path().string(), "downloading repo metadata: open "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        auto p = core::makeQueue<progress::PatchProgress>();
        auto f = core::makeQueue<progress::FileProgress>();
        options::VersionsOptions opts{"app", c.location, c.type, target().string(), ""};
        auto versions = commands::GetVersions(&opts, "", {.Files = f, .Overall = p});
        ASSERT_FALSE(versions);
        EXPECT_TRUE(versions.error().message().starts_with(c.message))
            << versions.error().message();
        // The failure kind must be set exactly when the download itself failed. The first two
        // cases end before that, so has() must be false for them.
        EXPECT_EQ(versions.error().has(core::Failure::DownloadingMetadata),
                  c.message.starts_with("downloading repo metadata"));
        auto records = drainClosed(p);
        // front() and back() on an empty vector are undefined, so the test stops here if no record
        // came.
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.front().StageName, "init");
        EXPECT_NE(records.back().StageName, "done");
        drainClosed(f);
    }
}

// Gives both sample versions sub-repositories, so that a tree query has a second level to visit.
// The two folders exist but stay empty, which is enough: the tree takes the names of their
// versions from the parent's entry. A folder that does not exist is an error instead, as
// SubRepositoryErrors shows.
class Tree : public Queries {
protected:
    // Two sub-repositories (local ones are named by their directories); "a" is used by both
    // versions with different relative paths.
    void SetUp() override {
        // The lines below index versions[0] and versions[1], so the base set-up must run first and
        // leave a layout with two versions.
        Queries::SetUp();
        fs::create_directories(subA());
        fs::create_directories(subB());
        repoSpec.versions[0].subRepositories = {{subA().string(), {"2.0", "2.1"}, "addons/a"}};
        // An entry holds the location, the versions used and the relative path. The second one has
        // neither versions nor a path, so it appears in the tree as its name alone.
        repoSpec.versions[1].subRepositories = {{subA().string(), {"2.1"}, "addons/a-new"},
                                                {subB().string(), {}, ""}};
    }
    fs::path subA() const { return dir / "sub-a"; }
    fs::path subB() const { return dir / "sub-b"; }
};

TEST_F(Tree, RootVersionsWithTheirSubRepositories) {
    build();
    auto opts = treeOptions();
    auto tree = commands::GetRepositoryTreeJson(&opts, "", {.Files = files, .Overall = patch});
    ASSERT_TRUE(tree) << tree.error().message();

    const std::string a = subA().string(), b = subB().string();
    // nlohmann reads a braced list as an object when every element is a pair that starts with a
    // string, and as an array otherwise. An array with a single object therefore needs one more
    // pair of braces; dropping it would turn the array into an object.
    ordered_json expected = {
        {"name", repo().string()},
        {"versions",
         {{{"name", "1.0"},
           {"subrepos",
            {{{"name", a},
              {"relativePath", "addons/a"},
              {"versions",
               {{{"name", "2.0"}, {"subrepos", ordered_json::array()}},
                {{"name", "2.1"}, {"subrepos", ordered_json::array()}}}}}}}},
          {{"name", "1.1"},
           {"subrepos",
            {{{"name", a},
              {"relativePath", "addons/a-new"},
              {"versions", {{{"name", "2.1"}, {"subrepos", ordered_json::array()}}}}},
             {{"name", b}}}}}}}};
    EXPECT_EQ(tree->dump(2), expected.dump(2));

    auto records = drainClosed(patch);
    // The exact number of records is left open, but the index size() - 2 below needs at least two
    // of them.
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records.front().StageName, "init");
    EXPECT_EQ(records.back().StageName, "done");
    EXPECT_EQ(records[records.size() - 2].StageName, "download-metadata");
    EXPECT_EQ(records[records.size() - 2].FilesTotal, 0);
}

// A folder without metadata makes GetVersions fail, as in VersionsFailures, but the tree query
// succeeds here and ends with a done record.
TEST_F(Tree, RootWithoutMetadataIsJustItsName) {
    fs::create_directories(repo());  // exists, but holds no repository
    auto opts = treeOptions();
    auto tree = commands::GetRepositoryTreeJson(&opts, "", {.Files = files, .Overall = patch});
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(tree->dump(), ordered_json({{"name", repo().string()}}).dump());
    auto records = drainClosed(patch);
    EXPECT_EQ(records.back().StageName, "done");
}

// One bad sub-repository fails the whole query: version 1.0 keeps its valid entry in both cases,
// and only the entry of version 1.1 is replaced.
TEST_F(Tree, SubRepositoryErrors) {
    struct Case {
        const char* name;
        repo_builder::SubRepoSpec sub;
        std::string message;
    };
    const std::string missing = (dir / "no-such-sub").string();
    const Case cases[] = {
        {"missing local sub-repository",
         {missing, {"1"}, "x"},
         "contacting local repo: directory does not exist: " + missing},
        {"relative path outside the target",
         {subA().string(), {"1"}, "../../elsewhere"},
         "path \"../../elsewhere\" leads out of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the repository is removed between the cases. The target keeps whatever metadata the
        // previous case left there.
        fs::remove_all(repo());
        repoSpec.versions[1].subRepositories = {c.sub};
        repoSpec.lastUpdated += 60;  // each republished document is a later one
        build();
        auto p = core::makeQueue<progress::PatchProgress>();
        auto f = core::makeQueue<progress::FileProgress>();
        auto opts = treeOptions();
        auto tree = commands::GetRepositoryTree(&opts, "", {.Files = f, .Overall = p});
        ASSERT_FALSE(tree);
        EXPECT_TRUE(tree.error().message().starts_with(c.message)) << tree.error().message();
        auto records = drainClosed(p);
        EXPECT_NE(records.back().StageName, "done");
        drainClosed(f);
    }
}

// The repository is not built here. The error is still about the type, so the type is checked
// before the location is contacted, and both queues are closed even on this early exit.
TEST_F(Queries, UnknownRepositoryTypeFailsTheTree) {
    auto opts = treeOptions();
    opts.RepositoryType = "repo";
    auto tree = commands::GetRepositoryTree(&opts, "", {.Files = files, .Overall = patch});
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message(), "unknown repository type repo");
    drainClosed(patch);
    drainClosed(files);
}

TEST_F(Queries, ExePathFromTheInstalledMetadata) {
    build();
    auto vopts = versionsOptions();
    // GetExePath reads the metadata kept in the target, so a query has to bring it there first.
    ASSERT_TRUE(commands::GetVersions(&vopts, "", {.Files = files, .Overall = patch}));

    struct Case {
        std::string version;
        bool ok;
        std::string result;
    };
    // An empty version is not taken to mean the latest one; it is looked up like a name and not
    // found.
    const Case cases[] = {
        {"1.0", true, "bin/game.exe"},
        {"1.1", true, "bin/game11.exe"},
        {"", false, "Version does not exist: "},
        {"2.0", false, "Version does not exist: 2.0"},
    };
    for (const auto& c : cases) {
        options::ExePathOptions opts{"app", target().string(), c.version};
        auto exe = commands::GetExePath(&opts);
        ASSERT_EQ(exe.has_value(), c.ok) << c.version;
        EXPECT_EQ(exe ? *exe : exe.error().message(), c.result);
    }

    // Metadata is kept per application: the same target has none for this name, and the error
    // mentions the document that could not be read.
    options::ExePathOptions other{"other-app", target().string(), "1.0"};
    auto missing = commands::GetExePath(&other);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("repository.json"), std::string::npos);
}

}  // namespace
