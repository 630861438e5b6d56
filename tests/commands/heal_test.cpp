// verify and heal against real signed repositories: every kind of damage listed, only the
// damaged entries fetched from the full-install patch (zip or folder form), files the manifest
// does not list left alone, and the patch operation's repair after an interrupted update.

#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "common/core/scope_exit.hpp"
#include "common/files/atomic_file.hpp"
#include "tests/commands/operation_fixture.hpp"
#include "tests/repo_builder/folder_server.hpp"
#include "tests/repo_builder/patch_archive.hpp"
#ifndef _WIN32
#include "tests/support/nginx.hpp"
#endif
#include "tests/support/test_server.hpp"
#include "zarn/commands/heal.hpp"
#include "zarn/commands/in_progress.hpp"
#include "zarn/commands/patch_size.hpp"
#include "zarn/repository/connector.hpp"
#include "zarn/repository/rate_limit.hpp"

namespace operation_test {
namespace {

using orvane_log::Level;
using testing_support::readFile;
using testing_support::writeFile;

enum class Form { Zip, Folder };

#ifndef _WIN32
unsigned ownerBits(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 01000;  // no such file
    return st.st_mode & 0700;
}
#endif

class Heal : public OperationTest, public ::testing::WithParamInterface<Form> {
protected:
    // The example repository with a symbolic link in 1.1, its patches in the parameter's form.
    repo_builder::RepoLayout layout() const {
        auto repoLayout = exampleSpec();
        for (auto& v : repoLayout.versions) {
            if (v.name == "1.1") {
                v.files.push_back({.path = "latest.dat",
                                   .content = "a new level\n",
                                   .linkTarget = "data/level2.dat"});
            }
        }
        for (auto& p : repoLayout.patches) p.folderArchive = GetParam() == Form::Folder;
        return repoLayout;
    }

    commands::VerifyReport verify() {
        options::VerifyOptions o{APP, target().string()};
        auto report = commands::VerifyInstallation(&o);
        EXPECT_TRUE(report) << report.error().message();
        return report ? *report : commands::VerifyReport{};
    }

    core::Status heal(const std::string& repository, const std::string& type) {
        options::HealOptions o{APP, repository, type, target().string(), "", {}};
        auto pq = core::makeQueue<progress::PatchProgress>(1'000'000);
        auto fq = core::makeQueue<progress::FileProgress>(1'000'000);
        auto result = commands::ExecuteHeal(&o, "", {.Files = fq, .Overall = pq});
        EXPECT_TRUE(pq->closed() && fq->closed());
        return result;
    }

    static std::vector<std::string> paths(const commands::VerifyReport& report) {
        std::vector<std::string> found;
        found.reserve(report.differences.size());
        for (const auto& d : report.differences) found.push_back(d.path);
        std::ranges::sort(found);
        return found;
    }

    // The requests for entries of the full-install patch of 1.1, below its folder.
    static std::vector<std::string> patchRequests(repo_builder::FolderServer& server) {
        std::vector<std::string> found;
        const std::string folder = "/base/1.1/-1_to_1.1/";
        for (const auto& path : server.requests()) {
            if (path.starts_with(folder) && !path.ends_with("manifest") &&
                !path.ends_with("manifest.asc")) {
                found.push_back(path.substr(folder.size()));
            }
        }
        std::ranges::sort(found);
        return found;
    }
};

TEST_P(Heal, VerifyListsEveryDifferenceAndHealFetchesOnlyThose) {
    const auto repoLayout = layout();
    build(repoLayout);
    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    EXPECT_TRUE(verify().intact());

    // One of each kind of damage, and a file of the user's that no manifest lists.
    writeFile(target() / "data/readme.txt", "The Example game.\n");  // same size, other bytes
    fs::remove(target() / "data/level1.dat");
    fs::remove(target() / "bin/game");
    writeFile(target() / "bin/game/inside.txt", "a folder where a file belongs");
    fs::permissions(target() / "data/level2.dat", fs::perms::owner_write, fs::perm_options::remove);
    fs::remove(target() / "latest.dat");
    writeFile(target() / "notes.txt", "mine");

    const auto damaged = verify();
    EXPECT_FALSE(damaged.intact());
    EXPECT_EQ(paths(damaged),
              (std::vector<std::string>{"bin/game", "data/level1.dat", "data/level2.dat",
                                        "data/readme.txt", "latest.dat"}));
    auto messageOf = [&](const std::string& path) {
        for (const auto& d : damaged.differences) {
            if (d.path == path) return d.message;
        }
        return std::string();
    };
    EXPECT_NE(messageOf("data/readme.txt").find("mismatching hash"), std::string::npos);
    EXPECT_NE(messageOf("data/level1.dat").find("does not exist"), std::string::npos);
    EXPECT_NE(messageOf("bin/game").find("is not a file"), std::string::npos);
    EXPECT_NE(messageOf("data/level2.dat").find("mismatching file flags"), std::string::npos);

    repo_builder::FolderServer server(repo());
    auto healed = heal(server.url(), "url");
    ASSERT_TRUE(healed) << healed.error().message() << "\n" << log->all();
    auto expected = filesOf(repoLayout, "1.1");
    expected["notes.txt"] = "mine";
    EXPECT_EQ(tree(target()), expected);
#ifndef _WIN32
    EXPECT_EQ(ownerBits(target() / "bin/game"), 0700u);
    EXPECT_EQ(ownerBits(target() / "data/level2.dat"), 0600u);
#endif
    EXPECT_TRUE(verify().intact());
    EXPECT_EQ(installedVersion(target()), "1.1");

    // Only the damaged files were fetched (the read-only file needed none); the link came from
    // the links recorded at install, so neither its entry nor the operations file was needed.
    if (GetParam() == Form::Zip) {
        EXPECT_EQ(patchRequests(server), std::vector<std::string>{"-1_to_1.1.zip"});
    } else {
        EXPECT_EQ(patchRequests(server), (std::vector<std::string>{
                                             "-1_to_1.1.zip/bin/game",
                                             "-1_to_1.1.zip/data/level1.dat",
                                             "-1_to_1.1.zip/data/readme.txt",
                                         }));
    }
    EXPECT_FALSE(fs::exists(appFolder(target()) / "1.1" / "-1_to_1.1"));
}

TEST_P(Heal, NothingIsFetchedForAnIntactInstallation) {
    build(layout());
    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    repo_builder::FolderServer server(repo());
    ASSERT_TRUE(heal(server.url(), "url")) << log->all();
    EXPECT_TRUE(patchRequests(server).empty());
    auto info = log->messages("zarn", Level::Info);
    EXPECT_NE(
        std::ranges::find_if(
            info, [](const std::string& line) { return line.starts_with("Nothing to heal"); }),
        info.end());
}

// verify reports how far its check has come: every file once on the file queue, and records
// whose last one counts every entry and byte of the manifest.
TEST_P(Heal, VerifyReportsItsProgressWhenAskedTo) {
    build(layout());
    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    const progress::RunContext run{.Files = core::makeQueue<progress::FileProgress>(1'000'000),
                                   .Overall = core::makeQueue<progress::PatchProgress>(1'000'000)};
    options::VerifyOptions o{APP, target().string()};
    auto report = commands::VerifyInstallation(&o, run);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->intact());
    run.Files->close();
    run.Overall->close();

    auto manifest = zarn_repository::NewPlainRepository(APP, target().string()).GetLocalManifest();
    ASSERT_TRUE(manifest) << manifest.error().message();
    std::vector<std::string> expectedFiles;
    std::int64_t bytes = 0;
    for (const auto& e : manifest->FileEntries) {
        if (e.IsDir()) continue;
        expectedFiles.emplace_back(e.Path());
        bytes += e.Size;
    }
    std::vector<std::string> files;
    while (auto record = run.Files->tryReceive()) {
        EXPECT_EQ(record->Completed, record->Size) << record->Filename;
        files.push_back(record->Filename);
    }
    std::ranges::sort(files);
    std::ranges::sort(expectedFiles);
    EXPECT_EQ(files, expectedFiles);

    std::vector<progress::PatchProgress> records;
    while (auto record = run.Overall->tryReceive()) records.push_back(*record);
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) EXPECT_EQ(r.StageName, "verifying");
    const auto& last = records.back();
    EXPECT_TRUE(last.Done());
    EXPECT_EQ(last.FilesTotal, static_cast<int>(manifest->FileEntries.size()));
    EXPECT_EQ(last.AmountOfBytes, bytes);
    EXPECT_EQ(last.AmountOfBytesProcessed, bytes);
    EXPECT_GT(bytes, 0);
}

#ifndef _WIN32
// A heal killed while it wrote a file and a link leaves their temporaries beside them: verify
// names them, and the next heal removes them. Names that merely look alike, of files the version
// does not list, are the user's and stay.
TEST_P(Heal, TheTemporariesOfAKilledHealAreReportedAndRemoved) {
    const auto repoLayout = layout();
    build(repoLayout);
    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    // The writer's own temporary file, left as a killed process leaves it.
    const pid_t child = ::fork();
    if (child == 0) {
        auto file = files::AtomicFile::Create(target() / "data/level1.dat", 0600);
        if (file && file->Write("half of a lev")) ::_exit(0);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fs::create_symlink("data/level2.dat", target() / ".latest.dat.00112233445566ff.tmp");
    const std::vector<std::string> mine = {".notes.txt.0123456789abcdef.tmp",
                                           "data/.level1.dat.tmp", "data/.level1.dat.0123.tmp"};
    for (const auto& name : mine) writeFile(target() / name, "mine");

    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(target())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".level1.dat.") && name.size() == 12 + 16 + 4) {
            left.push_back(entry.path());
        }
    }
    ASSERT_EQ(left.size(), 1u) << "the writer's temporary name";
    left.push_back((target() / ".latest.dat.00112233445566ff.tmp").string());
    auto report = verify();
    EXPECT_FALSE(report.intact());
    std::ranges::sort(report.temporaries);
    std::ranges::sort(left);
    EXPECT_EQ(report.temporaries, left);

    repo_builder::FolderServer server(repo());
    auto healed = heal(server.url(), "url");
    ASSERT_TRUE(healed) << healed.error().message();
    for (const auto& path : left) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    for (const auto& name : mine) EXPECT_EQ(readFile(target() / name), "mine") << name;
    EXPECT_TRUE(verify().intact());
}
#endif

// An update cut off while it moved the downloaded files into place: some new files stand in
// the installation, the downloaded patch lies in the application folder without them, and the
// record is left. The next run repairs the target version from the full-install patch and takes
// the leftover patch away.
TEST_P(Heal, AnUpdateCutOffBetweenItsMovesIsRepaired) {
    const auto repoLayout = layout();
    build(repoLayout);
    installByHand(repoLayout, "1.0", target());
    auto local = zarn_repository::NewPlainRepository(APP, target().string());
    ASSERT_TRUE(commands::WriteInProgress(local, {"1.0", "1.1"}));
    const fs::path leftover = appFolder(target()) / "1.1" / "1.0_to_1.1";
    fs::create_directories(leftover);
    fs::copy(repo() / "1.1" / "1.0_to_1.1", leftover, fs::copy_options::recursive);
    for (auto it = fs::recursive_directory_iterator(leftover); it != fs::end(it); ++it) {
        if (it->path().filename() == "level2.dat") {
            fs::remove(it->path());
            break;
        }
    }
    writeFile(target() / "data/level2.dat", "a new level\n");
    fs::permissions(target() / "data/level2.dat", fs::perms(0600));

    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    EXPECT_EQ(tree(target()), filesOf(repoLayout, "1.1"));
    EXPECT_EQ(installedVersion(target()), "1.1");
    EXPECT_FALSE(fs::exists(appFolder(target()) / "in-progress"));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(verify().intact());
}

INSTANTIATE_TEST_SUITE_P(Forms, Heal, ::testing::Values(Form::Zip, Form::Folder),
                         [](const auto& info) {
                             return info.param == Form::Zip ? "zip" : "folder";
                         });

class HealLocal : public Heal {};

TEST_P(HealLocal, VerifyReportsAnInterruptedUpdateAndTheLimitsOfHeal) {
    auto repoLayout = layout();
    build(repoLayout);
    installByHand(repoLayout, "1.0", target());
    EXPECT_TRUE(verify().intact());

    auto local = zarn_repository::NewPlainRepository(APP, target().string());
    ASSERT_TRUE(commands::WriteInProgress(local, {"1.0", "1.1"}));
    const auto report = verify();
    ASSERT_TRUE(report.interrupted.has_value());
    EXPECT_EQ(report.interrupted->targetVersion, "1.1");
    EXPECT_TRUE(report.differences.empty());
    EXPECT_FALSE(report.intact());

    // patch-size counts the reinstall the next run falls back to: a full install, less what the
    // installed files take, since the full install replaces them.
    const auto patchSize = [&](const fs::path& where) {
        options::PatchSizeOptions size{APP,   repo().string(), "local", where.string(),
                                       "1.1", false,           ""};
        auto pq = core::makeQueue<progress::PatchProgress>(1000);
        auto fq = core::makeQueue<progress::FileProgress>(1000);
        auto bytes = commands::CalculatePatchSize(&size, "", {.Files = fq, .Overall = pq});
        EXPECT_TRUE(bytes) << bytes.error().message();
        return bytes.value_or(-1);
    };
    const std::int64_t reinstall = patchSize(target());
    const std::int64_t firstInstall = patchSize(dir / "probe");
    EXPECT_GT(reinstall, 0);
    EXPECT_LT(reinstall, firstInstall);

    // A version the repository no longer lists cannot be healed.
    ASSERT_TRUE(commands::RemoveInProgress(local));
    repoLayout.versions.erase(repoLayout.versions.begin());
    repoLayout.patches.erase(
        std::remove_if(repoLayout.patches.begin(), repoLayout.patches.end(),
                       [](const auto& p) { return p.to == "1.0" || p.from == "1.0"; }),
        repoLayout.patches.end());
    fs::remove_all(dir / "repo");
    repoLayout.lastUpdated += 60;  // a republished document is a later one
    build(repoLayout);
    auto refused = heal(repo().string(), "local");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "cannot heal version 1.0: the repository no longer lists it; patch to a listed "
              "version instead");
}

// An update cut off while it was applied: the next patch run says so once, repairs from the
// full-install patch and removes what only the old version had.
TEST_P(HealLocal, PatchRepairsAfterAnInterruptedUpdate) {
    const auto repoLayout = layout();
    build(repoLayout);
    struct Case {
        std::string name;
        std::string versionFile;  // what the interrupted run left in the version file
    };
    for (const Case& c :
         {Case{"cut off while applying", "1.0"}, Case{"cut off after the version file", "1.1"}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target());
        installByHand(repoLayout, "1.0", target());
        auto local = zarn_repository::NewPlainRepository(APP, target().string());
        ASSERT_TRUE(commands::WriteInProgress(local, {"1.0", "1.1"}));
        // Half of the update: a new file in place, a changed one half written.
        writeFile(target() / "data/level2.dat", "a new level\n");
        writeFile(target() / "data/level1.dat", "half");
        writeFile(appFolder(target()) / "version", c.versionFile);
        log = testing_support::captureLog();

        ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
        EXPECT_EQ(tree(target()), filesOf(repoLayout, "1.1"));
        EXPECT_EQ(installedVersion(target()), "1.1");
        EXPECT_FALSE(fs::exists(appFolder(target()) / "in-progress"));
        EXPECT_EQ(log->messages("zarn", Level::Warning).size(), 1u) << log->all();
        EXPECT_TRUE(verify().intact());
        // The repair kept the version's links: a link replaced by a copy of its target is found.
        fs::remove(target() / "latest.dat");
        writeFile(target() / "latest.dat", "a new level\n");
        const auto damaged = verify();
        ASSERT_EQ(damaged.differences.size(), 1u);
        EXPECT_EQ(damaged.differences[0].path, "latest.dat");
    }
}

// Without a full-install patch only permission flags can be put right; damaged content is
// refused before anything changes.
TEST_P(HealLocal, WithoutAFullInstallPatchOnlyFlagsAreRepaired) {
    auto repoLayout = layout();
    repoLayout.patches.erase(std::remove_if(repoLayout.patches.begin(), repoLayout.patches.end(),
                                            [](const auto& p) { return p.from == "-1"; }),
                             repoLayout.patches.end());
    build(repoLayout);
    installByHand(repoLayout, "1.0", target());

    fs::permissions(target() / "data/readme.txt", fs::perms::owner_write, fs::perm_options::remove);
    ASSERT_TRUE(heal(repo().string(), "local")) << log->all();
    EXPECT_TRUE(verify().intact());

    writeFile(target() / "data/readme.txt", "changed");
    auto refused = heal(repo().string(), "local");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "cannot heal version 1.0: the repository has no full-install patch of it");
    EXPECT_EQ(readFile(target() / "data/readme.txt"), "changed");
    EXPECT_FALSE(fs::exists(appFolder(target()) / "in-progress"));
}

INSTANTIATE_TEST_SUITE_P(Forms, HealLocal, ::testing::Values(Form::Zip),
                         [](const auto&) { return "zip"; });

// How the repository server answers requests for the full-install zip.
enum class ZipServe {
    Ranges,             // honours ranges
    IgnoreRanges,       // always the whole file with 200
    HostileTail,        // ranges of a copy whose end record puts the directory outside the file
    HostileEverywhere,  // that copy, whole or in ranges
    Forged,             // another zip of the signed size, whole or in ranges
};

// A repository server that counts the bytes it sends of the full-install zip.
class CountingServer {
public:
    CountingServer(fs::path folder, ZipServe how, fs::path forged = {})
        : folder_(std::move(folder)), how_(how), forged_(std::move(forged)) {
        http_.server.Get(R"(/base/(.*))", [this](const httplib::Request& req,
                                                 httplib::Response& res) { answer(req, res); });
        http_.start();
    }
    std::string url() const { return http_.url("/base"); }
    std::int64_t zipBytesSent() const { return zipSent_; }
    int zipRequests() const { return zipRequests_; }

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        const fs::path path = folder_ / std::string(req.matches[1]);
        if (!fs::is_regular_file(path)) {
            res.status = 404;
            return;
        }
        const bool zip = path.filename() == "-1_to_1.1.zip";
        auto body = std::make_shared<std::string>(
            readFile(zip && how_ == ZipServe::Forged ? forged_ : path));
        if (zip) {
            ++zipRequests_;
            const bool ranged = req.has_header("Range");
            if (how_ == ZipServe::IgnoreRanges) const_cast<httplib::Request&>(req).ranges.clear();
            if (how_ == ZipServe::HostileEverywhere || (how_ == ZipServe::HostileTail && ranged)) {
                // The end record's directory offset, then the first entry's local offset.
                const std::size_t end = body->size() - 22;
                for (std::size_t i = 0; i < 4; ++i) (*body)[end + 16 + i] = '\xf0';
            }
        }
        res.set_content_provider(
            body->size(), "application/octet-stream",
            [this, body, zip](size_t offset, size_t length, httplib::DataSink& sink) {
                const std::size_t n = std::min<std::size_t>(length, 64 * 1024);
                if (zip) zipSent_ += static_cast<std::int64_t>(n);
                return sink.write(body->data() + offset, n);
            });
    }

    fs::path folder_;
    ZipServe how_;
    fs::path forged_;
    std::atomic<std::int64_t> zipSent_{0};
    std::atomic<int> zipRequests_{0};
    testing_support::TestServer http_;  // last: stopped first
};

class HealByRange : public Heal {
protected:
    // Many files of bytes that do not compress, so that the zip is far larger than the bytes of
    // one entry and its directory.
    repo_builder::RepoLayout bulkLayout() const {
        auto repoLayout = layout();
        for (auto& v : repoLayout.versions) {
            if (v.name != "1.1") continue;
            std::uint32_t state = 12345;
            for (int i = 0; i < 120; ++i) {
                std::string content(16 * 1024, '\0');
                for (char& c : content) {
                    state = state * 1664525u + 1013904223u;
                    c = static_cast<char>(state >> 24);
                }
                v.files.push_back(
                    {.path = fmt::format("data/bulk/{:03}.bin", i), .content = std::move(content)});
            }
        }
        return repoLayout;
    }
    std::int64_t zipSize() const {
        return static_cast<std::int64_t>(fs::file_size(repo() / "1.1/-1_to_1.1/-1_to_1.1.zip"));
    }
};

// One damaged file out of many: its entry comes by range, a small part of the zip, whatever the
// server does with ranges; a server that ignores them, or whose zip end is hostile, still heals
// from the whole zip, and a zip that is hostile as a whole fails against the signed manifest.
TEST_P(HealByRange, OneDamagedFileOfManyFetchesLittleOfTheZip) {
    const auto repoLayout = bulkLayout();
    build(repoLayout);
    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    const std::int64_t whole = zipSize();
    ASSERT_GT(whole, 1800 * 1024);
    auto expected = filesOf(repoLayout, "1.1");

    struct Case {
        const char* name;
        ZipServe how;
        bool heals;
        std::int64_t mostSent;  // of the zip's bytes
        std::int64_t leastSent;
    };
    const Case cases[] = {
        {"ranges", ZipServe::Ranges, true, whole / 10, 1},
        {"ranges ignored", ZipServe::IgnoreRanges, true, 3 * whole, whole},
        {"hostile end by range", ZipServe::HostileTail, true, 3 * whole, whole},
        {"hostile zip", ZipServe::HostileEverywhere, false, 3 * whole, whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(target() / "data/bulk/017.bin", "damaged");
        fs::remove(target() / "data/bulk/042.bin");
        CountingServer server(repo(), c.how);
        auto healed = heal(server.url(), "url");
        if (c.heals) {
            ASSERT_TRUE(healed) << healed.error().message() << "\n" << log->all();
            const auto healedTree = tree(target());
            for (const auto& [path, content] : expected) {
                auto found = healedTree.find(path);
                EXPECT_TRUE(found != healedTree.end() && found->second == content) << path;
            }
        } else {
            ASSERT_FALSE(healed);
            EXPECT_NE(healed.error().message().find("does not match the signed manifest"),
                      std::string::npos)
                << healed.error().message();
            EXPECT_EQ(readFile(target() / "data/bulk/017.bin"), "damaged");
        }
        RecordProperty(fmt::format("zip bytes sent ({}) of {}", c.name, whole),
                       std::to_string(server.zipBytesSent()));
        EXPECT_LE(server.zipBytesSent(), c.mostSent) << "of " << whole;
        EXPECT_GE(server.zipBytesSent(), c.leastSent) << "of " << whole;
        EXPECT_FALSE(fs::exists(appFolder(target()) / "1.1" / "-1_to_1.1"));
    }
}

// A mirror without any key serves, in place of the full-install zip, another zip of exactly the
// signed size: its operations make damaged entries links (one to a file, one to a folder outside
// the installation) and one entry inflates far past its manifest size. Heal takes kinds and
// targets only from the recorded links (or, without them, from the zip checked whole), reads only
// regular files by range, and stops the inflated entry at its signed size: nothing outside the
// target is reachable afterwards, and what does not match fails the run.
TEST_P(HealByRange, AForgedZipOfTheSignedSizePlantsNothing) {
    auto repoLayout = bulkLayout();
    for (auto& v : repoLayout.versions) {
        if (v.name == "1.1") v.files.push_back({.path = "data/empty", .directory = true});
    }
    build(repoLayout);
    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    writeFile(outside / "secret", "not the game's");

    // The forged zip: ZipFolder deflates, so 8 MiB of zeros take a few KiB; incompressible
    // padding brings it to the signed size.
    const fs::path forgedFolder = dir / "forged";
    const fs::path forged = dir / "forged.zip";
    writeFile(forgedFolder / "operations",
              "s:data/level1.dat\ns:data/empty\nn:data/bulk/017.bin\nn:pad\n");
    writeFile(forgedFolder / "data/level1.dat", (outside / "secret").string());
    writeFile(forgedFolder / "data/empty", outside.string());
    writeFile(forgedFolder / "data/bulk/017.bin", std::string(8 << 20, '\0'));
    std::int64_t padSize = zipSize() / 2;
    for (int round = 0; round < 20; ++round) {
        std::string pad(static_cast<std::size_t>(padSize), '\0');
        std::uint32_t state = 99;
        for (char& c : pad) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        writeFile(forgedFolder / "pad", pad);
        fs::remove(forged);
        ASSERT_TRUE(repo_builder::ZipFolder(forgedFolder, forged));
        const auto got = static_cast<std::int64_t>(fs::file_size(forged));
        if (got == zipSize()) break;
        padSize += zipSize() - got;
    }
    ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(forged)), zipSize());
    const fs::path linksFile = appFolder(target()) / "1.1" / "links";
    ASSERT_TRUE(fs::exists(linksFile));
    const std::string links = readFile(linksFile);

    struct Case {
        const char* name;
        std::vector<std::string> damaged;
        bool recordedLinks;
        const char* error;  // empty: heals
    };
    const Case cases[] = {
        {"a file made a link", {"data/level1.dat"}, true, "does not match the signed manifest"},
        {"a folder made a link", {"data/empty"}, true, ""},
        {"an entry inflating past its size",
         {"data/bulk/017.bin"},
         true,
         "holds more than the 16384 bytes"},
        {"no recorded links",
         {"data/level1.dat", "data/empty"},
         false,
         "does not match the signed manifest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& path : c.damaged) fs::remove_all(target() / path);
        if (c.recordedLinks) {
            writeFile(linksFile, links);
        } else {
            fs::remove(linksFile);
        }
        CountingServer server(repo(), ZipServe::Forged, forged);
        auto healed = heal(server.url(), "url");
        if (*c.error == '\0') {
            EXPECT_TRUE(healed) << healed.error().message() << "\n" << log->all();
        } else {
            ASSERT_FALSE(healed);
            EXPECT_NE(healed.error().message().find(c.error), std::string::npos)
                << healed.error().message();
        }
        for (const auto& path : c.damaged) {
            EXPECT_FALSE(fs::is_symlink(target() / path)) << path;
        }
        EXPECT_FALSE(fs::is_symlink(target() / "data/level1.dat"));
        EXPECT_FALSE(fs::is_symlink(target() / "data/empty"));
        EXPECT_EQ(tree(outside),
                  (std::map<std::string, std::string>{{"secret", "not the game's"}}));
        // What the refused entry wrote went with it. (The metadata folder holds the dependency's
        // installer, a test program that a sanitizer build makes larger than the cap.)
        for (auto it = fs::recursive_directory_iterator(target());
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == ".zarn") {
                it.disable_recursion_pending();
            } else if (it->is_regular_file()) {
                EXPECT_LE(it->file_size(), 2u << 20) << it->path();
            }
        }
        // The genuine repository repairs whatever the forged one could not.
        CountingServer genuine(repo(), ZipServe::Ranges);
        auto repaired = heal(genuine.url(), "url");
        ASSERT_TRUE(repaired) << repaired.error().message();
        EXPECT_TRUE(verify().intact());
    }
}

#ifndef _WIN32
// The amount in a closing line's "N downloaded", in bytes; -1 without one.
double downloadedIn(const std::string& log, std::string_view verb) {
    const auto line = log.find(fmt::format("{} complete:", verb));
    if (line == std::string::npos) return -1;
    const auto end = log.find(" downloaded", line);
    if (end == std::string::npos) return -1;
    const auto start = log.rfind(", ", end);
    std::istringstream amount(log.substr(start + 2, end - start - 2));
    double value = -1;
    std::string unit;
    amount >> value >> unit;
    const std::map<std::string, double> units = {{"B", 1}, {"KiB", 1024}, {"MiB", 1024 * 1024}};
    return units.contains(unit) ? value * units.at(unit) : -1;
}

// Ranged reads go through the download path of whole files: under a speed limit a heal from
// nginx takes at least the bytes nginx sent over the limit (less the one burst the limiter
// allows), and its closing line counts what nginx sent.
TEST_P(HealByRange, UnderASpeedLimitOverNginxRangesAreLimitedAndCounted) {
    if (!testing_support::nginxInstalled()) GTEST_SKIP() << "nginx is not installed";
    const auto repoLayout = bulkLayout();
    build(repoLayout);
    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    // Every other bulk file: ranges of their own, about half the zip.
    for (int i = 0; i < 120; i += 2) fs::remove(target() / fmt::format("data/bulk/{:03}.bin", i));
    testing_support::openToNginx(dir.path(), repo());
    auto server = testing_support::Nginx::serving(dir / "nginx", repo(),
                                                  testing_support::Nginx::AccessLog::BytesSent);
    testing_support::Nginx& nginx = *server;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();

    constexpr std::int64_t LIMIT = 1024 * 1024;
    auto& limiter = zarn_repository::DownloadRateLimiter();
    const core::ScopeExit unlimited([&] { limiter.setLimit(0); });
    limiter.setLimit(LIMIT);
    const auto started = std::chrono::steady_clock::now();
    auto healed = heal(nginx.url(), "url");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(healed) << healed.error().message() << "\n" << log->all();
    EXPECT_TRUE(verify().intact());

    const auto sent = static_cast<double>(nginx.bytesSent());
    ASSERT_GT(sent, static_cast<double>(zipSize()) / 3) << "the heal read the zip by range";
    ASSERT_LT(sent, static_cast<double>(zipSize())) << "the heal read the zip by range";
    const double reported = downloadedIn(log->all(), "Heal");
    EXPECT_NEAR(reported, sent, sent * 0.05) << log->all();
    const double burst = static_cast<double>(zarn_repository::RateLimiter::burstFor(LIMIT));
    EXPECT_GE(seconds, (sent - burst) / static_cast<double>(LIMIT)) << sent << " bytes";
}
#endif

INSTANTIATE_TEST_SUITE_P(Forms, HealByRange, ::testing::Values(Form::Zip),
                         [](const auto&) { return "zip"; });

}  // namespace
}  // namespace operation_test
