// The connector's construction, the questions it answers from the metadata, and the work it does
// on the installed side alone (executable path, local manifest).

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/files/files.hpp"
#include "orvane-log/log.hpp"
#include "tests/zarn_repository/connector_test_support.hpp"
#include "zarn/repository/file_fetcher.hpp"

namespace connector_test {
namespace {

// Matching is by exact lower-case name. The test below shows that an upper-case spelling is
// refused, not folded.
TEST(NewRepository, ReadsExactlyTheThreeTypeNames) {
    using zarn_repository::RepositoryType;
    const std::pair<std::string, RepositoryType> names[] = {{"cdn", RepositoryType::Cdn},
                                                            {"url", RepositoryType::Url},
                                                            {"local", RepositoryType::Local}};
    for (const auto& [name, type] : names) {
        EXPECT_EQ(zarn_repository::ParseRepositoryType(name), type) << name;
    }
}

// A bad repository fails at one of two points: the type name is refused by the parser, or the
// parsed type reaches NewRepository, which checks the directory. Each case names the one message
// expected, wherever it arises.
TEST(NewRepository, RefusesUnknownTypesAndMissingDirectories) {
    testing_support::TempDir dir;
    // The path lies inside the fresh temporary directory and is not created, so it is sure to be
    // absent.
    const std::string missing = (dir / "nowhere").string();
    struct Case {
        std::string type;
        std::string location;
        std::string message;
    };
    // The first three cases stop at the parser, so their location plays no part. The last has a
    // valid type and gets as far as the directory check.
    const Case cases[] = {
        {"repo", missing, "unknown repository type repo"},
        {"", missing, "unknown repository type "},
        {"LOCAL", missing, "unknown repository type LOCAL"},
        {"local", missing, "contacting local repo: directory does not exist: " + missing},
    };
    for (const auto& c : cases) {
        auto type = zarn_repository::ParseRepositoryType(c.type);
        if (!type) {
            EXPECT_EQ(type.error().message(), c.message);
            // Without a type there is nothing to build a connector from, so the case ends here.
            continue;
        }
        auto connector =
            zarn_repository::NewRepository({c.location, *type, "", ""}, "app", dir.path().string());
        ASSERT_FALSE(connector) << c.type;
        EXPECT_EQ(connector.error().message(), c.message);
    }
}

// The directory exists but holds no repository, and construction still succeeds. Metadata
// therefore comes in with a later call, and until then the name, the versions and the last read
// version are empty.
TEST(NewRepository, LocalConnectorStartsEmpty) {
    testing_support::TempDir dir;
    auto connector = zarn_repository::NewRepository(
        {dir.path().string(), zarn_repository::RepositoryType::Local, "", ""}, "app",
        (dir / "t").string());
    ASSERT_TRUE(connector) << connector.error().message();
    EXPECT_NE(connector->Fetcher(), nullptr);
    EXPECT_TRUE(connector->Info().Name.empty());
    EXPECT_TRUE(connector->Info().MetaData.Versions.empty());
    EXPECT_TRUE(connector->LastReadVersion().empty());
    EXPECT_EQ(connector->AppName(), "app");
}

// A plain connector has no fetcher, so a download has to come back as a failed status instead of
// using the null pointer. Such a connector serves questions about what is already installed.
TEST(PlainRepository, CannotDownload) {
    auto connector = zarn_repository::NewPlainRepository("app", "/nonexistent");
    EXPECT_EQ(connector.Fetcher(), nullptr);
    auto st = connector.DownloadMetadata();
    EXPECT_FALSE(st);
}

// Feeds decoded metadata straight into a plain connector, so the answers depend on the JSON below
// and on neither a repository nor an installation.
class Questions : public ::testing::Test {
protected:
    void SetUp() override {
        // Some values are unusable on purpose: "x", "big" and "abc" are not numbers, and one path
        // is the number 12 instead of a string. Version 3.0 has neither patches nor dependencies.
        // The tests below rely on each of these gaps.
        const char* content = R"({
          "versions": {
            "1.0": {"completeSize": "1000", "patches": {"-1": {"sizePacked": "10", "sizeUnpacked": "20"}},
                    "dependencies": [
                      {"exe": {"dependencySize": "5", "path": "a"}},
                      {"exe": {"dependencySize": "x", "path": "b"}},
                      {"name": "no installer"},
                      {"exe": {"dependencySize": "7", "path": "c"}}]},
            "2.0": {"completeSize": "big",
                    "patches": {"1.0": {"sizePacked": "abc", "sizeUnpacked": "300"},
                                "-1": {"sizePacked": "40", "sizeUnpacked": "50"}},
                    "dependencies": [{"exe": {"dependencySize": "9", "path": 12}}]},
            "3.0": {"completeSize": "30"}
          },
          "versionOrder": ["1.0", "2.0", "3.0"]})";
        auto metadata = repository::DecodeMetadata(nlohmann::json::parse(content));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on missing
        // metadata.
        ASSERT_TRUE(metadata) << metadata.error().message();
        connector.UseMetadata(*metadata);
        // Capturing starts after decoding, so the log holds just what the questions themselves
        // write.
        log = testing_support::captureLog();
    }
    // TearDown runs even when an assertion ended the test early, so the capture does not stay
    // attached for the next test.
    void TearDown() override { orvane_log::setOutput(nullptr); }

    zarn_repository::RepositoryConnector connector =
        zarn_repository::NewPlainRepository("app", "/t");
    std::shared_ptr<testing_support::LogCapture> log;
};

// An unknown version is an error, while a missing patch between known versions is a plain false.
// Patches are listed under their target: 1.0 to 2.0 is found under 2.0, but 2.0 to 1.0 is not,
// because 1.0 lists "-1" alone.
TEST_F(Questions, DoesPatchExist) {
    struct Case {
        std::string source, target;
        bool exists;
        std::string error;
    };
    const Case cases[] = {
        {"-1", "1.0", true, ""},
        {"-1", "2.0", true, ""},
        {"-1", "3.0", false, ""},
        {"1.0", "2.0", true, ""},
        {"2.0", "1.0", false, ""},
        {"1.0", "9.9", false, "target version 9.9 does not exist"},
        {"8.8", "2.0", false, "source version 8.8 does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.target);
        auto result = connector.DoesPatchExist(c.source, c.target);
        if (c.error.empty()) {
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, c.exists);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
    EXPECT_TRUE(connector.DoesVersionExist("3.0"));
    // "-1" is accepted as a patch source above, yet it is not a version of its own.
    EXPECT_FALSE(connector.DoesVersionExist("-1"));
}

// One unreadable number does not spoil the other: 1.0 to 2.0 has "abc" packed and "300" unpacked,
// which gives 0 and 300. A missing patch or an unknown version gives two zeros, not an error.
TEST_F(Questions, PatchSizesConvertEachNumberOnItsOwn) {
    struct Case {
        std::string source, target;
        std::int64_t packed, unpacked;
    };
    const Case cases[] = {
        {"-1", "1.0", 10, 20}, {"1.0", "2.0", 0, 300}, {"-1", "2.0", 40, 50},
        {"-1", "3.0", 0, 0},   {"1.0", "9.9", 0, 0},
    };
    for (const auto& c : cases) {
        auto [packed, unpacked] = connector.GetPatchSize(c.source, c.target);
        EXPECT_EQ(packed, c.packed) << c.source << " -> " << c.target;
        EXPECT_EQ(unpacked, c.unpacked) << c.source << " -> " << c.target;
    }
    EXPECT_NE(log->all().find("Fetching Patch size between 1.0 and 2.0"), std::string::npos);
}

TEST_F(Questions, CompleteAndDependencySizes) {
    EXPECT_EQ(connector.GetCompleteSize("1.0"), 1000);
    // The size "big" does not convert and counts as 0, the same answer as for an unknown version,
    // so a caller cannot tell the two apart by the number.
    EXPECT_EQ(connector.GetCompleteSize("2.0"), 0);
    EXPECT_EQ(connector.GetCompleteSize("9.9"), 0);
    // 5 + 7: a size that does not convert is skipped, a dependency without "exe" passed over.
    EXPECT_EQ(connector.GetDependenciesSize("1.0"), 12);
    // Version 3.0 has no dependencies key at all, which counts as an empty list.
    EXPECT_EQ(connector.GetDependenciesSize("3.0"), 0);
    EXPECT_EQ(connector.GetDependenciesSize("9.9"), 0);
    // An "exe" entry that cannot be read gives 0 and an error line.
    EXPECT_EQ(connector.GetDependenciesSize("2.0"), 0);

    EXPECT_NE(log->all().find("[DEBUG] Fetching Complete size for: 1.0      1000\n"),
              std::string::npos)
        << log->all();
    EXPECT_NE(log->all().find("[DEBUG] Fetching Dependencies size for: 1.0      12\n"),
              std::string::npos);
    EXPECT_NE(log->all().find("[ERROR]"), std::string::npos);
    // This searches the whole log, so it has to come after both questions about 9.9.
    EXPECT_EQ(log->all().find("9.9"), std::string::npos) << "unknown versions log nothing";
}

// One connector installs, and later checks use fresh ones without a fetcher. What those find must
// come from the files on disk, not from memory left by the download.
class InstalledSide : public RepositoryTest {
protected:
    // Downloads the metadata and the complete manifest of 1.0, as a patch to 1.0 would.
    void install() {
        // The repository is built from repoSpec here, so a test that wants a different one must
        // change repoSpec before it calls install().
        build();
        auto connector = zarn_repository::NewRepository(
            {repo().string(), zarn_repository::RepositoryType::Local, "", ""}, "app",
            target().string());
        // A fatal assertion in a helper returns from the helper alone; the calling test carries on
        // after it.
        ASSERT_TRUE(connector) << connector.error().message();
        auto st = connector->DownloadMetadata();
        ASSERT_TRUE(st) << st.error().message();
        // The returned manifest is not used further; the call matters for the copy it leaves in
        // the application folder. Version 1.1 gets no manifest this way, only its entry in the
        // metadata.
        auto m = connector->GetCompleteManifest("1.0", nullptr);
        ASSERT_TRUE(m) << m.error().message();
    }
    zarn_repository::RepositoryConnector plain() {
        return zarn_repository::NewPlainRepository("app", target().string());
    }
};

// The path comes from the metadata, so 1.1 is answered although its manifest was not fetched. An
// empty version is looked up like any other and fails with nothing after the colon.
TEST_F(InstalledSide, ReadExePathFromTheStoredMetadata) {
    install();
    struct Case {
        std::string version;
        std::string result;  // or the error
        bool ok;
    };
    const Case cases[] = {
        {"1.0", "bin/game.exe", true},
        {"1.1", "bin/game11.exe", true},
        {"", "Version does not exist: ", false},
        {"9.9", "Version does not exist: 9.9", false},
    };
    for (const auto& c : cases) {
        // A new connector for each case makes every answer depend on the stored files, not on what
        // an earlier case loaded.
        auto connector = plain();
        auto exe = connector.ReadExePath(c.version);
        ASSERT_EQ(exe.has_value(), c.ok) << c.version;
        EXPECT_EQ(exe ? *exe : exe.error().message(), c.result);
    }
}

TEST_F(InstalledSide, ReadExePathNeedsBothMetadataFiles) {
    install();
    // The document itself stays in place. Without its signature beside it the read must fail, and
    // the error has to name the missing file.
    fs::remove(appFolder() / "repository.json.asc");
    auto connector = plain();
    auto exe = connector.ReadExePath("1.0");
    ASSERT_FALSE(exe);
    EXPECT_NE(exe.error().message().find("repository.json.asc"), std::string::npos);
}

TEST_F(InstalledSide, LocalManifestOfTheInstalledVersion) {
    install();
    // No version file has been written yet, so the lookup goes to the folder "-1", where no
    // manifest exists.
    auto none = plain().GetLocalManifest();
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message().find((fs::path("-1") / "complete" / "manifest").string()),
              std::string::npos)
        << none.error().message();

    // The version file decides which manifest is the local one: with "1.0" in it, the lookup moves
    // to 1.0/complete/manifest.
    testing_support::writeFile(appFolder() / "version", "1.0");
    auto connector = plain();
    auto m = connector.GetLocalManifest();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->FileEntries.size(), 3u);
    // Reading the local manifest also records the version it was read for.
    EXPECT_EQ(connector.LastReadVersion(), "1.0");

    // The manifest gains a line while manifest.asc stays as it was, so the signature no longer
    // covers the bytes on disk.
    testing_support::writeFile(
        appFolder() / "1.0/complete/manifest",
        testing_support::readFile(appFolder() / "1.0/complete/manifest") + "extra.bin,1,abc,rw\n");
    // Another fresh connector is used so that the changed file is read again.
    auto changed = plain().GetLocalManifest();
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().message().starts_with(
        "failed to verify manifest signature at " +
        (appFolder() / "1.0" / "complete" / "manifest.asc").string() + ": "))
        << changed.error().message();
}

}  // namespace
}  // namespace connector_test

namespace connector_test {
namespace {

class Integrity : public InstalledSide {
protected:
    // Puts the files of version 1.0 into the target directory, as a patch would have.
    void placeFiles() {
        // Index 0 has to be version 1.0, the one that install() fetches the manifest for.
        for (const auto& f : repoSpec.versions[0].files) {
            if (f.directory) {
                fs::create_directories(target() / f.path);
            } else {
                testing_support::writeFile(target() / f.path, f.content);
            }
        }
        // The integrity check finds its manifest through this file, so placing the files without
        // it would not make a complete installation.
        testing_support::writeFile(appFolder() / "version", "1.0");
    }
};

TEST_F(Integrity, InstallationMatchesItsManifest) {
    install();
    placeFiles();
    auto connector = plain();
    auto ok = connector.ValidateInstallationIntegrity();
    EXPECT_TRUE(ok) << ok.error().message();

    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string message;
    };
    // The lambdas only describe the damage; each runs inside the loop, after the installation has
    // been restored. Messages are compared by their beginning, since the "open " error goes on
    // with further text.
    const Case cases[] = {
        {"changed content", [&] { testing_support::writeFile(target() / "data/a.bin", "bbbb"); },
         "Local file `data/a.bin` has mismatching hash"},
        {"missing file", [&] { fs::remove(target() / "bin/game.exe"); },
         "Local file `bin/game.exe` could not be checked, it does not exist"},
        {"no version", [&] { fs::remove(appFolder() / "version"); }, "open "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the damage of the case before: the changed and deleted files and the version file
        // are all written again, so each case has exactly one fault.
        placeFiles();
        c.damage();
        auto st = plain().ValidateInstallationIntegrity();
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message().starts_with(c.message)) << st.error().message();
    }
}

// A manifest entry that points outside the installation is refused before any file is read.
TEST_F(Integrity, RefusesEntriesOutsideTheTargetDirectory) {
    // The entry must be added before install(), so that it is part of the built manifest and the
    // refusal is not a signature failure.
    repoSpec.versions[0].files.push_back({"../outside.txt", "x"});
    install();
    // This also writes ../outside.txt with the listed content, so neither a missing file nor a
    // wrong hash can explain the failure.
    placeFiles();
    testing_support::writeFile(dir / "outside.txt", "x");
    auto st = plain().ValidateInstallationIntegrity();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("leads out of"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace connector_test

// The document is fed through a POSIX named pipe, watched with inotify.
#ifndef _WIN32
namespace connector_test {
namespace {

// Serves the repository from dir/repo, except that repository.json is never copied: a named
// pipe takes its place in the destination, which hands out the signed document on the first
// read and another document on any later read.
class PipeDocumentFetcher : public zarn_repository::Fetcher {
public:
    explicit PipeDocumentFetcher(const fs::path& repo)
        : inner(std::make_shared<zarn_repository::FileFetcher>(repo.string())) {}
    core::Status FetchFiles(const std::string& basePath,
                            const std::vector<std::string>& relativePaths,
                            const std::string& destination,
                            const progress::RunContext& run) override {
        // Only a request for the document alone is intercepted. Any other list, such as one for
        // the signature, goes to the real fetcher.
        if (relativePaths == std::vector<std::string>{std::string(repository::REPOSITORY_FILE)}) {
            const fs::path pipe = fs::path(destination) / repository::REPOSITORY_FILE;
            if (::mkfifo(pipe.c_str(), 0600) != 0) return core::fail("mkfifo failed");
            // The path is handed over after the pipe exists, so the writer thread cannot look for
            // it too early. A promise takes one value, which fits a single fetch of the document.
            pipePath.set_value(pipe);
            // Success is reported with no bytes delivered yet; a reader that opens the pipe
            // normally waits there until the writer opens its end.
            return {};
        }
        return inner->FetchFiles(basePath, relativePaths, destination, run);
    }
    std::shared_ptr<zarn_repository::FileFetcher> inner;
    std::promise<fs::path> pipePath;
};

// Opens the pipe for writing once a reader waits on it (or gives up when `done` is set) and
// writes `text`.
bool feedPipe(const fs::path& pipe, const std::string& text, const std::atomic<bool>& done) {
    while (!done.load()) {
        // Opening a pipe for writing without blocking fails while no reader has it open. A
        // blocking open could wait forever for a second read that does not come, whereas this loop
        // can notice `done`.
        int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ::fcntl(fd, F_SETFL, 0);
        // The descriptor is blocking again by now, so a text larger than the pipe's capacity waits
        // for the reader instead of being cut short.
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return ok;
    }
    return false;
}

// Waits until a reader has closed the pipe (or `done` is set), so that the next document is not
// appended to what that reader still reads.
bool awaitReaderClosed(int watch, const std::atomic<bool>& done) {
    // The buffer is read as inotify_event structures, so it needs their alignment.
    alignas(inotify_event) char buffer[4096];
    while (!done.load()) {
        pollfd p{watch, POLLIN, 0};
        // The 10 ms limit lets the loop look at `done` again when no event arrives.
        if (::poll(&p, 1, 10) <= 0) continue;
        ssize_t n = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + at);
            // This event means that a descriptor opened without write access was closed, which is
            // the reader's. The feeder's own close is reported as a different event and is passed
            // over.
            if (event->mask & IN_CLOSE_NOWRITE) return true;
            // Events vary in length: a fixed header, then `len` bytes of name. Stepping by the
            // header alone would land inside the name of an event that has one.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return false;
}

// The document that is parsed is the one whose signature was checked, even when the file
// changes after the check.
TEST_F(InstalledSide, ParsesTheDocumentWhoseSignatureWasChecked) {
    build();
    auto signedText = files::ReadFile(repo() / repository::REPOSITORY_FILE);
    ASSERT_TRUE(signedText);
    // The other document has no versions, so if it were the one parsed, the version checks at the
    // end would fail.
    auto otherText = repository::encodeRepositoryDocument(repository::Metadata{});
    ASSERT_TRUE(otherText);

    auto fetcher = std::make_shared<PipeDocumentFetcher>(repo());
    auto pipeReady = fetcher->pipePath.get_future();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const fs::path pipe = pipeReady.get();
        // The watch is set before the first document is written; otherwise the reader could close
        // the pipe before anyone listened, and the wait would miss it.
        int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch < 0 || ::inotify_add_watch(watch, pipe.c_str(), IN_CLOSE_NOWRITE) < 0) return;
        if (feedPipe(pipe, *signedText, done) && awaitReaderClosed(watch, done)) {
            // With a connector that reads the document once, no second reader appears, and this
            // call ends when `done` is set.
            feedPipe(pipe, *otherText, done);
        }
        ::close(watch);
    });

    auto connector = zarn_repository::NewPlainRepository("app", target().string());
    connector.SetFetcher(fetcher);
    auto st = connector.DownloadMetadata();
    // Must come before the join, because the writer may still be looping for another reader and
    // stops only at this flag.
    done = true;
    writer.join();
    // Checked after the join: a fatal assertion returns at once, and destroying a thread that is
    // still joinable ends the program.
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(connector.DoesVersionExist("1.0"));
    EXPECT_TRUE(connector.DoesVersionExist("1.1"));
}

}  // namespace
}  // namespace connector_test
#endif  // _WIN32
