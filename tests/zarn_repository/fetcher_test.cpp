/*
 * Checks how a fetcher over a local repository folder copies files into a destination folder,
 * which permissions makeWritable leaves on a file, and how a web fetcher builds or refuses
 * addresses. The copying tests share a small repository written anew before each test, and a
 * destination folder that is not there until a fetch makes it. Progress goes into a queue, which a
 * test empties once the fetch has returned. The address tests need neither files nor a server, so
 * they do without the fixture.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/system_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "zarn/repository/file_fetcher.hpp"
#include "zarn/repository/url_fetcher.hpp"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

class FileFetcherTest : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        writeFile(dir / "repo/repository.json", "{}");
        writeFile(dir / "repo/1.0/complete/manifest", "manifest text");
        writeFile(dir / "repo/1.0/complete/manifest.asc", "signature");
    }
    std::string dest() const { return (dir / "dest").string(); }
    // Built with the fixture object, so before SetUp has written the repository; it is given just
    // the folder's path. The initializer may use dir because the base class is constructed first.
    std::shared_ptr<zarn_repository::FileFetcher> fetcher =
        std::make_shared<zarn_repository::FileFetcher>((dir / "repo").string());
};

// Takes what is already queued and stops at the first empty answer, without waiting for the queue
// to be closed. Call it only after the fetch has returned, or later records are missed.
std::vector<progress::FileProgress> drain(const progress::FileQueue& queue) {
    std::vector<progress::FileProgress> records;
    while (auto record = queue->tryReceive()) records.push_back(*record);
    return records;
}

TEST_F(FileFetcherTest, CopiesIntoTheSameRelativePathWithProgress) {
    auto queue = core::makeQueue<progress::FileProgress>();
    ASSERT_TRUE(fetcher->FetchFile("1.0/complete/manifest", dest(), queue));
    EXPECT_EQ(readFile(dir / "dest/1.0/complete/manifest"), "manifest text");
    auto records = drain(queue);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Filename, "1.0/complete/manifest");
    // "manifest text" is 8 + 1 + 4 = 13 bytes; one record with Size equal to Completed reports the
    // finished copy.
    EXPECT_EQ(records[0].Size, 13);
    EXPECT_EQ(records[0].Completed, 13);
}

// Repository paths are UTF-8: a name outside ASCII is read and copied under the same name, and
// a missing one is named in the error as it was given.
TEST_F(FileFetcherTest, NamesOutsideAsciiKeepTheirCharacters) {
    const std::string name = "1.0/caf\u00e9/\u65e5\u672c.txt";
    // The u8 literals make the path from UTF-8 whatever the platform's narrow encoding is, so the
    // file on disk is named independently of how the fetcher converts its string.
    const fs::path onDisk =
        fs::path("1.0") / fs::path(u8"caf\u00e9") / fs::path(u8"\u65e5\u672c.txt");
    writeFile(dir / "repo" / onDisk, "accented");
    auto queue = core::makeQueue<progress::FileProgress>();
    ASSERT_TRUE(fetcher->FetchFile(name, dest(), queue));
    EXPECT_EQ(readFile(dir / "dest" / onDisk), "accented");
    auto records = drain(queue);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Filename, name);

    auto missing = fetcher->FetchFile("\u65e5\u672c-missing", dest(), nullptr);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("\u65e5\u672c-missing"), std::string::npos)
        << missing.error().message();
}

TEST_F(FileFetcherTest, CancelledTokenStillCopiesEverything) {
    std::stop_source source;
    // The stop is requested before the fetch begins, so the token is already cancelled when the
    // first file is copied.
    source.request_stop();
    const std::vector<std::string> paths = {"repository.json", "1.0/complete/manifest",
                                            "1.0/complete/manifest.asc"};
    ASSERT_TRUE(fetcher->FetchFiles("", paths, dest(), {.Cancel = source.get_token()}));
    for (const auto& path : paths) {
        EXPECT_EQ(readFile(dir / "dest" / path), readFile(dir / "repo" / path)) << path;
    }
}

TEST_F(FileFetcherTest, StopsAtTheFirstMissingFileAndKeepsEarlierCopies) {
    // The missing name stands between two good ones: the first shows that earlier copies stay, the
    // last that nothing after the failure is started.
    const std::vector<std::string> paths = {"repository.json", "missing", "1.0/complete/manifest"};
    auto fetched = fetcher->FetchFiles("", paths, dest(), {});
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(testing_support::IsSystemError(
        fetched.error(), "open " + (dir / "repo/missing").make_preferred().string(),
        std::errc::no_such_file_or_directory));
    EXPECT_TRUE(fs::exists(dir / "dest/repository.json"));
    // Even the folder of the third file is absent, so the batch ended before preparing it.
    EXPECT_FALSE(fs::exists(dir / "dest/1.0"));
}

TEST_F(FileFetcherTest, RefusesPathsOutsideTheFolders) {
    // The file really exists beside the repository, so "../secret" would find it if it were
    // followed; a refusal cannot be put down to a missing file.
    writeFile(dir / "secret", "outside the repository");
    // The last path starts inside the repository, but its two parent steps undo "1.0" and then
    // leave the folder, which makes it equal to "../secret".
    for (const std::string path : {"../secret", "/etc/hostname", "1.0/../../secret"}) {
        EXPECT_FALSE(fetcher->FetchFile(path, dest(), nullptr)) << path;
    }
    EXPECT_FALSE(fs::exists(dir / "dest"));
}

// A repository folder that is also the destination (directly or through a link) keeps its
// files: copying a file onto itself must not truncate it.
TEST_F(FileFetcherTest, RepositoryThatIsItsOwnDestinationKeepsItsFiles) {
    fs::create_directory_symlink(dir / "repo", dir / "link");
    for (const fs::path& destination : {dir / "repo", dir / "link"}) {
        auto queue = core::makeQueue<progress::FileProgress>();
        ASSERT_TRUE(fetcher->FetchFiles("", {"repository.json", "1.0/complete/manifest"},
                                        destination.string(), {.Files = queue}))
            << destination;
        EXPECT_EQ(readFile(dir / "repo/repository.json"), "{}") << destination;
        EXPECT_EQ(readFile(dir / "repo/1.0/complete/manifest"), "manifest text") << destination;
        // A file that is its own destination still gets its final record, and the records come in
        // the order of the paths.
        auto records = drain(queue);
        ASSERT_EQ(records.size(), 2u) << destination;
        EXPECT_EQ(records[1].Filename, "1.0/complete/manifest");
        EXPECT_EQ(records[1].Size, 13);
        EXPECT_EQ(records[1].Completed, 13);
    }
}

TEST_F(FileFetcherTest, AsyncFetchPutsOneResultAndCloses) {
    struct Case {
        std::string path;
        bool ok;
    };
    for (const Case& c : {Case{"repository.json", true}, Case{"missing.json", false}}) {
        auto done = core::makeQueue<core::Status>(1);
        // Declared after the queue, so it is destroyed first: the jthread joins at the end of each
        // pass while the queue still exists.
        const std::jthread task = fetcher->FetchFileAsync(c.path, dest(), done, {});
        auto result = done->receive();
        ASSERT_TRUE(result.has_value()) << c.path;
        // Two layers are checked: the outer optional says that a value came through the queue, the
        // inner status says whether the fetch succeeded.
        EXPECT_EQ(result->has_value(), c.ok) << c.path;
        if (!c.ok) {
            EXPECT_TRUE(result->error().message().starts_with("open ")) << c.path;
        }
        EXPECT_FALSE(done->receive().has_value()) << c.path;  // closed after the one value
        EXPECT_TRUE(done->closed());
    }
    EXPECT_EQ(readFile(dir / "dest/repository.json"), "{}");
}

#ifdef _WIN32
// On Windows the file keeps the access list of its folder; the file stays readable, and a
// missing file fails with the path in the message.
TEST_F(FileFetcherTest, MakeWritableKeepsTheFoldersAccessList) {
    writeFile(dir / "metadata", "x");
    EXPECT_TRUE(zarn_repository::makeWritable((dir / "metadata").string()));
    EXPECT_EQ(readFile(dir / "metadata"), "x");
    auto missing = zarn_repository::makeWritable((dir / "gone").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(
        missing.error().message().starts_with("failed to chmod " + (dir / "gone").string() + ": "))
        << missing.error().message();
}
#else
// The file gets the read bits its folder gives (as the installation's files do under the
// umask that made the folder) and is never writable by the group or by everybody.
TEST_F(FileFetcherTest, MakeWritableGivesTheModesOfTheInstallationsFiles) {
    struct Case {
        unsigned folder;
        unsigned before;
        unsigned after;
    };
    // In each row the result is 0600 plus the folder's read bits for group and others. For folder
    // 0750, 0750 & 0044 = 0040, which gives 0640, and the execute bits of the earlier 0755 are
    // gone. The second row shows that bits are added too: 0600 becomes 0644.
    const Case cases[] = {
        {0755, 0664, 0644}, {0755, 0600, 0644}, {0775, 0666, 0644},
        {0750, 0755, 0640}, {0700, 0664, 0600},  // made under umask 077
        {0770, 0777, 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.folder << " " << c.before);
        const fs::path folder = dir / "app";
        fs::create_directories(folder);
        // Folder and file are reused from row to row, so both modes are set outright with chmod,
        // which the umask does not affect. Each mode keeps the owner's write bit, so the next row
        // can write the file again.
        ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
        const fs::path file = folder / "repository.json";
        writeFile(file, "x");
        ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
        ASSERT_TRUE(zarn_repository::makeWritable(file.string()));
        EXPECT_EQ(static_cast<unsigned>(fs::status(file).permissions()), c.after);
    }
    auto missing = zarn_repository::makeWritable((dir / "gone").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(
        missing.error().message().starts_with("failed to chmod " + (dir / "gone").string() + ": "));
    EXPECT_TRUE(missing.error().message().ends_with("no such file or directory"));
}
#endif

TEST(UrlFetcher, FileUrlJoinsThePathOnly) {
    struct Case {
        std::string location;
        std::string relative;
        std::string expected;
    };
    // The relative path goes after the base path and ahead of a query or fragment, with one slash
    // between them. "a/./b//c.bin" is reduced to "a/b/c.bin"; a space in the relative path becomes
    // %20, while a %20 already in the base stays and is not escaped again.
    const Case cases[] = {
        {"http://host/base?q=1", "1.0/complete/manifest",
         "http://host/base/1.0/complete/manifest?q=1"},
        {"https://user@host:8443/base/", "repository.json",
         "https://user@host:8443/base/repository.json"},
        {"http://host", "a/./b//c.bin", "http://host/a/b/c.bin"},
        {"http://host/base#frag", "x", "http://host/base/x#frag"},
        {"http://host/base", "dir/a b.txt", "http://host/base/dir/a%20b.txt"},
        {"http://host/a%20b", "c", "http://host/a%20b/c"},
    };
    for (const auto& c : cases) {
        auto fetcher = zarn_repository::NewWebHttpFetcher(c.location);
        ASSERT_TRUE(fetcher) << c.location << ": " << fetcher.error().message();
        auto url = (*fetcher)->fileURL(c.relative);
        ASSERT_TRUE(url) << c.location;
        EXPECT_EQ(*url, c.expected) << c.location << " + " << c.relative;
    }
}

TEST(UrlFetcher, UnparsableAddressFails) {
    // Nothing at all, a scheme without a host, and text without a scheme: each must fail when the
    // fetcher is made, before a file is asked for.
    for (const std::string bad : {"", "http://", "not an address"}) {
        EXPECT_FALSE(zarn_repository::NewWebHttpFetcher(bad)) << bad;
    }
}

}  // namespace
