// The patch operation against real signed repositories with real patch archives, applied with the
// real xdelta3: first installs, updates, the fallbacks to a full reinstall, separate targets,
// dependencies, hostile repositories and cancellation at each of its points.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/core/scope_exit.hpp"
#include "tests/archive/zip_writer.hpp"
#include "tests/commands/operation_fixture.hpp"
#include "tests/repo_builder/folder_server.hpp"
#include "tests/repo_builder/patch_archive.hpp"
#include "tests/repo_builder/stand_in.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/test_server.hpp"
#include "zarn/commands/heal.hpp"
#include "zarn/commands/patch.hpp"
#include "zarn/commands/versions.hpp"

namespace operation_test {
namespace {

using orvane_log::Level;
using testing_support::readFile;
using testing_support::writeFile;

// Adds checks on the log, on the stored metadata and on leftover files to the fixture. The
// cancellation tests further down inherit them.
class Patch : public OperationTest {
protected:
    // Compares whole log lines, so the expected text must be complete and not just a part of the
    // line.
    bool contains(const std::vector<std::string>& lines, const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    std::vector<std::string> zarnInfo() { return log->messages("zarn", Level::Info); }
    // The installation at `version` passes verify and answers exe-path from its stored metadata.
    void expectVerifiedAt(const std::string& version, const std::string& exePath) {
        // The version file, the files against the stored manifest and the stored executable path
        // are checked in turn. No repository is passed to either command, so the metadata kept in
        // the target has to suffice. A failed assertion leaves only this helper, not the calling
        // test.
        EXPECT_EQ(installedVersion(target()), version);
        options::VerifyOptions verifyOptions{APP, target().string()};
        auto report = commands::VerifyInstallation(&verifyOptions);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->intact());
        options::ExePathOptions exeOptions;
        exeOptions.AppName = APP;
        exeOptions.TargetDirectory = target().string();
        exeOptions.TargetVersion = version;
        auto exe = commands::GetExePath(&exeOptions);
        ASSERT_TRUE(exe) << exe.error().message();
        EXPECT_EQ(*exe, exePath);
    }
    // Leftovers of a run in the application folder: downloaded patches and extraction folders.
    std::vector<std::string> leftovers(const fs::path& t) {
        std::vector<std::string> found;
        // tree() leaves out names that begin with .zarn relative to its root. Starting inside the
        // application folder, the metadata is therefore listed. A patch folder shows up as a name
        // such as 1.1/1.0_to_1.1, while names starting with t are taken for extraction folders.
        for (const auto& [name, content] : tree(appFolder(t))) {
            if (name.find("_to_") != std::string::npos || name.starts_with("t")) {
                found.push_back(name);
            }
        }
        return found;
    }
};

TEST_F(Patch, FirstInstallIntoAnEmptyDirectory) {
    const auto layout = exampleSpec();
    build(layout);
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();

    // The maps must be equal in both directions, so a surplus file in the target fails the test
    // just as a missing one does.
    EXPECT_EQ(tree(target()), filesOf(layout, "1.0"));
    EXPECT_EQ(installedVersion(target()), "1.0");
    struct stat st {};
    ASSERT_EQ(::stat((target() / "bin/game").string().c_str(), &st), 0);
    // Only the owner's bits are compared; those of group and others are masked out.
    EXPECT_EQ(st.st_mode & 0700, 0700u) << "rwx from the manifest";
    ASSERT_EQ(::stat((target() / "data/readme.txt").string().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0700, 0600u) << "rw from the manifest";
    EXPECT_TRUE(leftovers(target()).empty());
    EXPECT_TRUE(contains(zarnInfo(), "Patching from -1 to 1.0"));
    // The patch from -1 is the normal way for a first install, so the log must not speak of a
    // fallback although the same patch serves both.
    for (const auto& line : zarnInfo()) EXPECT_EQ(line.find("falling back"), std::string::npos);
}

// Folder patches are downloaded file by file and their checked files renamed into place: the
// installation is whole, every file with the size, hash and permission bits of its signed entry,
// and the downloaded patch is gone afterwards.
TEST_F(Patch, FolderPatchesPlaceTheirFilesWithTheSignedContentAndModes) {
    auto layout = exampleSpec();
    // Every patch becomes a folder of single files, so the loop below covers the first install as
    // well as the update.
    for (auto& p : layout.patches) p.folderArchive = true;
    build(layout);
    // The order matters: the second round updates the installation that the first one left behind.
    for (const std::string version : {"1.0", "1.1"}) {
        SCOPED_TRACE(version);
        ASSERT_TRUE(patch(patchOptions(version))) << log->all();
        EXPECT_EQ(tree(target()), filesOf(layout, version));
        EXPECT_EQ(installedVersion(target()), version);
        EXPECT_TRUE(leftovers(target()).empty());
        options::VerifyOptions verify{APP, target().string()};
        auto report = commands::VerifyInstallation(&verify);
        ASSERT_TRUE(report) << report.error().message();
        // The message after the check is evaluated only when the check fails, so front() is never
        // called on an empty list.
        EXPECT_TRUE(report->differences.empty()) << report->differences.front().message;
#ifndef _WIN32  // Windows files carry no POSIX permission bits
        struct stat st {};
        ASSERT_EQ(::stat((target() / "bin/game").string().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0700, 0700u) << "rwx from the manifest";
        ASSERT_EQ(::stat((target() / "data/readme.txt").string().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0700, 0600u) << "rw from the manifest";
#endif
    }
}

TEST_F(Patch, UpdateThroughADeltaInstallsTheNewDependency) {
    const auto layout = exampleSpec();
    build(layout);
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
    // The installer creates this log by appending to it, so a missing log shows that no installer
    // has run yet.
    EXPECT_FALSE(fs::exists(installsLog())) << "1.0 has no dependency";
    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();

    EXPECT_EQ(tree(target()), filesOf(layout, "1.1"));
    EXPECT_EQ(installedVersion(target()), "1.1");
    // Exactly one line means that the installer ran once, with the quiet argument.
    EXPECT_EQ(readFile(installsLog()), "runtime --quiet\n");
    EXPECT_TRUE(contains(zarnInfo(), "Patching from 1.0 to 1.1"));
    EXPECT_TRUE(leftovers(target()).empty());
    for (const auto& line : zarnInfo()) EXPECT_EQ(line.find("falling back"), std::string::npos);
}

// A file decoded from a delta is written with default permission bits, and a file whose flags
// alone change is not in the patch at all; both end with the flags of the new manifest.
TEST_F(Patch, PermissionFlagsFollowTheManifestAfterAnUpdate) {
    auto layout = exampleSpec();
    // The last version is 1.1. Version 1.0 keeps the readme without the flag, so its owner bits
    // have to go from 0600 after the first run to 0700 after the second, with the content
    // unchanged.
    for (auto& file : layout.versions.back().files) {
        if (file.path == "data/readme.txt") file.executable = true;
    }
    build(layout);
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    struct Case {
        const char* path;
        unsigned owner;
    };
    for (const Case& c : {Case{"bin/game", 0700u}, Case{"data/readme.txt", 0700u},
                          Case{"data/level1.dat", 0600u}, Case{"data/level2.dat", 0600u}}) {
        struct stat st {};
        ASSERT_EQ(::stat((target() / c.path).string().c_str(), &st), 0) << c.path;
        EXPECT_EQ(st.st_mode & 0700, c.owner) << c.path;
    }
    // The record of a running update must be gone once the update has succeeded.
    EXPECT_FALSE(fs::exists(appFolder(target()) / "in-progress"));
}

TEST_F(Patch, WithdrawnInstalledVersionFallsBackToAReinstall) {
    auto layout = exampleSpec();
    installByHand(layout, "1.0", target());
    std::erase_if(layout.versions, [](const auto& v) { return v.name == "1.0"; });
    std::erase_if(layout.patches, [](const auto& p) { return p.to == "1.0" || p.from == "1.0"; });
    build(layout);

    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    EXPECT_TRUE(contains(zarnInfo(),
                         "Could not find source version 1.0 (patching to 1.1), falling "
                         "back to reinstall via -1 patch"));
    EXPECT_EQ(tree(target()), filesOf(layout, "1.1"));
    EXPECT_EQ(readFile(installsLog()), "runtime --quiet\n");
    // The uninstall took the dependency folder with it; the verified metadata and the trusted
    // key are stored again.
    std::map<std::string, std::string> meta = tree(appFolder(target()));
    std::vector<std::string> names;
    names.reserve(meta.size());
    for (const auto& [name, content] : meta) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         ".lock", "1.1", "1.1/complete", "1.1/complete/manifest",
                         "1.1/complete/manifest.asc", "1.1/links", "_keys", "_keys/pinned",
                         "_keys/public.gpg", "repository.json", "repository.json.asc", "version"}));
    EXPECT_EQ(readFile(appFolder(target()) / "repository.json"),
              readFile(repo() / "repository.json"));
    expectVerifiedAt("1.1", "bin/game");
}

// A newer installation asked for an older version: no patch leads back, so the fallback
// reinstall runs, and the installation it leaves has all its metadata.
TEST_F(Patch, DowngradeThroughTheReinstallKeepsTheMetadataComplete) {
    const auto layout = exampleSpec();
    build(layout);
    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
    EXPECT_TRUE(contains(zarnInfo(),
                         "Could not find version patch from 1.1 to 1.0, falling back "
                         "to reinstall via -1 patch"));
    EXPECT_EQ(tree(target()), filesOf(layout, "1.0"));
    // The stored files must equal those of the repository byte for byte, signatures included,
    // since later commands read them without asking the repository again.
    for (const char* name : {"_keys/public.gpg", "repository.json", "repository.json.asc",
                             "1.0/complete/manifest", "1.0/complete/manifest.asc"}) {
        EXPECT_EQ(readFile(appFolder(target()) / name), readFile(repo() / name)) << name;
    }
    expectVerifiedAt("1.0", "bin/game");
    // And back up again through the delta, which needs the stored manifest of 1.0.
    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    expectVerifiedAt("1.1", "bin/game");
}

TEST_F(Patch, MissingPatchFallsBackToAReinstallAndKeepsUserFiles) {
    auto layout = exampleSpec();
    // Only the patch that starts at 1.0 is removed; those from -1 stay, and the reinstall needs
    // the one to 1.1.
    std::erase_if(layout.patches, [](const auto& p) { return p.from == "1.0"; });
    build(layout);
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
    // No manifest lists this file, so the uninstall must leave it alone and also keep the data
    // folder that holds it.
    writeFile(target() / "data/mine.txt", "my notes");

    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    EXPECT_TRUE(contains(zarnInfo(),
                         "Could not find version patch from 1.0 to 1.1, falling back "
                         "to reinstall via -1 patch"));
    auto expected = filesOf(layout, "1.1");
    expected["data/mine.txt"] = "my notes";
    EXPECT_EQ(tree(target()), expected);
    EXPECT_EQ(installedVersion(target()), "1.1");
}

TEST_F(Patch, SeparateTargetGetsTheUnchangedFilesAndLeavesTheSource) {
    const auto layout = exampleSpec();
    build(layout);
    const fs::path source = dir / "source";
    installByHand(layout, "1.0", source);
    // This snapshot includes the metadata folder, so the later comparison also catches changes to
    // the version file or the manifests of the source.
    const auto before = tree(source, true);

    auto o = patchOptions("1.1");
    o.SourceDirectory = source.string();
    ASSERT_TRUE(patch(o)) << log->all();
    EXPECT_EQ(tree(target()), filesOf(layout, "1.1"));
    EXPECT_EQ(installedVersion(target()), "1.1");
    EXPECT_EQ(tree(source, true), before);
    EXPECT_TRUE(contains(zarnInfo(), "Applied to separate folder, need to copy remaining files"));
}

// Covers requests that end before any patch is applied. The two cases in the table are refused
// with their exact message and failure kind; the unknown version at the end is told apart by its
// message alone.
TEST_F(Patch, RefusedOrNothingToDo) {
    auto layout = exampleSpec();
    build(layout);
    installByHand(layout, "1.0", target());
    const fs::path other = dir / "other";
    // The folder is empty, yet its existence alone is enough for the refusal.
    fs::create_directories(other);

    struct Case {
        std::string name;
        std::string version;
        bool newest;
        std::string source;  // a separate source folder
        std::string error;   // empty: success
        // The default stands for an error without a kind of its own. Being at the requested
        // version already has one, so callers can recognise it without reading the message.
        core::Failure failure = core::Failure::None;
    };
    const Case cases[] = {
        {"separate target exists", "1.1", false, target().string(),
         "Cannot patch to separate directory that already exists (" + other.string() + ")"},
        {"already at the requested version", "1.0", false, "", "Already at requested version: 1.0",
         core::Failure::AlreadyAtVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = patchOptions(c.version);
        o.NewestVersion = c.newest;
        if (!c.source.empty()) {
            o.SourceDirectory = c.source;
            o.TargetDirectory = other.string();
        }
        auto result = patch(o);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_EQ(result.error().failure(), c.failure);
    }
    EXPECT_TRUE(tree(other, true).empty());
    EXPECT_EQ(installedVersion(target()), "1.0");
    EXPECT_FALSE(fs::exists(appFolder(target()) / "repository.json"))
        << "nothing is downloaded before the version check";

    // The message lists the versions the repository offers, so this error can arise only after the
    // metadata has been downloaded.
    auto unknown = patch(patchOptions("7.0"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(),
              "could not find target version 7.0 metadata; the repository has 1.0, 1.1");
}

TEST_F(Patch, NewestWhenTheNewestIsInstalledIsSuccess) {
    const auto layout = exampleSpec();
    build(layout);
    installByHand(layout, "1.1", target());
    // The newest flag must win over the named version. If 1.0 were honoured, this run would be a
    // downgrade. Unlike an explicit request for the installed version, asking for the newest one
    // when it is there already is a success.
    auto o = patchOptions("1.0");
    o.NewestVersion = true;
    ASSERT_TRUE(patch(o)) << log->all();
    EXPECT_TRUE(contains(zarnInfo(), "Already at newest version."));
    EXPECT_EQ(installedVersion(target()), "1.1");
}

// A patch download cut off by the network fails the run but keeps what arrived; the next run asks
// only for the rest and installs the update.
TEST_F(Patch, ACutOffPatchDownloadContinuesOnTheNextRun) {
    const auto layout = exampleSpec();
    build(layout);
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
    const std::string zipPath = "1.1/1.0_to_1.1/1.0_to_1.1.zip";
    const std::string zip = readFile(repo() / zipPath);
    // With more than 100 bytes, the cut at nine tenths surely leaves data on both sides. An
    // archive of 1000 bytes would be cut at 900.
    ASSERT_GT(zip.size(), 100u);
    const std::size_t cut = zip.size() * 9 / 10;

    // The request handler runs on threads of the server, so the list it fills needs a lock.
    std::mutex mutex;
    std::vector<std::string> zipRanges;  // the Range header of every request for the archive
    testing_support::TestServer server;
    server.server.Get(R"(/base/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string path = req.matches[1];
        if (!fs::is_regular_file(repo() / path)) {
            res.status = 404;
            return;
        }
        // Stays 0 for every other file. For the archive it is the number of the request, so only
        // the very first one is cut short.
        std::size_t seen = 0;
        if (path == zipPath) {
            std::lock_guard lock(mutex);
            zipRanges.push_back(req.get_header_value("Range"));
            seen = zipRanges.size();
        }
        if (seen == 1) {
            // The full size is announced although less will be sent, so the client can notice that
            // the body is incomplete. The provider is called after the handler has returned and
            // may therefore refer only to variables of the test, such as zip and cut, not to
            // locals of the handler.
            res.set_content_provider(zip.size(), "application/zip",
                                     [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                         if (offset >= cut) return false;  // drops the connection
                                         // The chunk is limited so that it never passes the cut.
                                         // With the cut at 900, a call at offset 600 sends at most
                                         // 300 bytes, and the next call at 900 drops the
                                         // connection.
                                         return sink.write(zip.data() + offset,
                                                           std::min(length, cut - offset));
                                     });
            return;
        }
        // The server library itself reduces this body to the range the client asked for, so the
        // handler needs no code for the second request.
        res.set_content(readFile(repo() / path), "application/octet-stream");
    });
    server.start();
    auto o = patchOptions("1.1");
    o.Repository = server.url("/base");
    o.RepositoryType = "url";

    // The options are passed by value, so the second run starts from the same ones.
    ASSERT_FALSE(patch(o));
    EXPECT_EQ(installedVersion(target()), "1.0");
    ASSERT_TRUE(patch(o)) << log->all();
    EXPECT_EQ(installedVersion(target()), "1.1");
    EXPECT_EQ(tree(target()), filesOf(layout, "1.1"));
    EXPECT_TRUE(leftovers(target()).empty());
    // Two requests in all: the first without a range, the second from the cut to the end. This
    // shows that the first run did not try again by itself and that all bytes received were kept.
    EXPECT_EQ(zipRanges, (std::vector<std::string>{"", "bytes=" + std::to_string(cut) + "-"}));
}

TEST_F(Patch, MissingXdeltaFailsBeforeTheDownload) {
    const auto layout = exampleSpec();
    build(layout);
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
    auto o = patchOptions("1.1");
    // A path that is given but leads nowhere must fail the run, even if the program could be found
    // elsewhere.
    o.XDeltaPath = (dir / "no-xdelta-here").string();
    auto result = patch(o);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("Could not find xdelta: "))
        << result.error().message();
    EXPECT_EQ(installedVersion(target()), "1.0");
    EXPECT_EQ(tree(target()), filesOf(layout, "1.0"));
    EXPECT_TRUE(leftovers(target()).empty());
}

// xdelta3 is needed only by a patch with deltas. With none anywhere (no -x, not in the current
// folder, not on PATH) a full install still succeeds, and an update between two versions fails
// before it asks the repository for anything of the new version, with an error that says where
// it looked.
TEST_F(Patch, XdeltaIsLookedForOnlyWhereThePatchNeedsIt) {
    const auto layout = exampleSpec();
    build(layout);
    // Serving the repository over HTTP makes it possible to see which files the operation asked
    // for.
    repo_builder::FolderServer server(repo());
    const fs::path nowhere = dir / "no-programs";
    fs::create_directories(nowhere);
    testing_support::ScopedEnvironment environment;
    environment.set("PATH", nowhere.string());
    const fs::path previous = fs::current_path();
    fs::current_path(nowhere);
    // Runs on each way out, including a failed assertion. Otherwise later tests would start in a
    // working folder that belongs to this test's temporary directory.
    const core::ScopeExit back([&] { fs::current_path(previous); });

    auto o = patchOptions("1.0");
    // Without a given path the search has to use the current folder and PATH, which are both the
    // same empty folder here.
    o.XDeltaPath.clear();
    o.Repository = server.url();
    o.RepositoryType = "url";
    ASSERT_TRUE(patch(o)) << log->all();
    EXPECT_EQ(installedVersion(target()), "1.0");

    // Requests up to here belong to the full install and are not examined.
    const auto before = server.requests().size();
    o.TargetVersion = "1.1";
    auto result = patch(o);
    ASSERT_FALSE(result);
    const std::string message = result.error().message();
    EXPECT_TRUE(message.starts_with("Could not find xdelta: ")) << message;
    EXPECT_NE(message.find("nor on PATH"), std::string::npos) << message;
    EXPECT_NE(message.find(nowhere.string()), std::string::npos) << message;
    const auto requests = server.requests();
    // The repository metadata may well be read again, but nothing below the folder of 1.1 may be
    // requested.
    for (std::size_t i = before; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].find("/1.1/"), std::string::npos) << requests[i];
    }
    EXPECT_EQ(installedVersion(target()), "1.0");
    EXPECT_EQ(tree(target()), filesOf(layout, "1.0"));
}

TEST_F(Patch, FailingInstallerStopsThePatch) {
    auto layout = exampleSpec();
    // Entry 1 is version 1.1, whose installer now does nothing but exit with status 3. The change
    // is made before the build, so the signatures match and the program is really started.
    layout.versions[1].dependencies[0].files =
        repo_builder::standInFiles("install", repo_builder::step({"exit", "3"}));
    build(layout);
    installByHand(layout, "1.0", target());
    auto result = patch(patchOptions("1.1"));
    ASSERT_FALSE(result);
    // The expected message holds the full path of the program, with the platform's separators and
    // program name. It also shows that the installer runs from the metadata folder of the target.
    const std::string installer =
        (appFolder(target()) / "1.1/_dependencies/runtime" / repo_builder::programName("install"))
            .make_preferred()
            .string();
    EXPECT_EQ(result.error().message(),
              "apply dependencies: " + installer + ", Unexpected Exit Status: 3");
    EXPECT_EQ(installedVersion(target()), "1.0");
    // Dependencies are installed before the patch is applied, so a failing one leaves every file
    // of 1.0 as it was.
    EXPECT_EQ(tree(target()), filesOf(layout, "1.0"));
}

TEST_F(Patch, InstallerChangedAfterSigningNeverRuns) {
    const auto layout = exampleSpec();
    build(layout);
    // The file changes after the build, so the signed manifest still describes the old content.
    // The installation made below is not affected, because it takes its manifests from a separate
    // repository.
    ASSERT_TRUE(repo_builder::TamperFile(
        repo(), "1.1/_dependencies/runtime/" + repo_builder::programName("install")));
    installByHand(layout, "1.0", target());
    auto result = patch(patchOptions("1.1"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("downloading dependencies: "))
        << result.error().message();
    // Writing to this log is the first thing the installer does, so its absence proves that the
    // program was never started.
    EXPECT_FALSE(fs::exists(installsLog()));
    EXPECT_EQ(installedVersion(target()), "1.0");
}

TEST_F(Patch, ArchiveChangedAfterSigningFailsBeforeTheTargetChanges) {
    const auto layout = exampleSpec();
    build(layout);
    ASSERT_TRUE(repo_builder::TamperFile(repo(), "1.1/1.0_to_1.1/1.0_to_1.1.zip"));
    installByHand(layout, "1.0", target());
    const auto before = tree(target());
    auto result = patch(patchOptions("1.1"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("downloading patch: "))
        << result.error().message();
    // Besides the text, the error carries a kind that names the download of the patch as the step
    // that failed.
    EXPECT_EQ(result.error().failure(), core::Failure::DownloadingPatch);
    EXPECT_EQ(tree(target()), before);
    EXPECT_EQ(installedVersion(target()), "1.0");
    EXPECT_TRUE(leftovers(target()).empty());
}

// A signed repository whose patch and complete manifest both name a path outside the target.
TEST_F(Patch, HostilePathsWriteNothingOutsideTheTarget) {
    const fs::path outside = dir / "outside";
    // One path climbs out of the target, the other is absolute. The target is the folder game, so
    // ../outside/escape.txt leads to the same outside folder that the absolute path names.
    for (const std::string& hostile :
         {std::string("../outside/escape.txt"), (outside / "absolute.txt").string()}) {
        SCOPED_TRACE(hostile);
        // The second round must not find the repository or a partly made target of the first one.
        fs::remove_all(repo());
        fs::remove_all(target());
        fs::create_directories(outside);
        auto layout = exampleSpec();
        // Appended at the end, so index 1 used below still finds the content of bin/game.
        layout.versions[0].files.push_back({hostile, "written outside"});
        const fs::path zip = dir / "hostile.zip";
        // The operations entry names the new files, one on each line, and every named file is in
        // the archive. The first line is an ordinary file, so the archive is refused for the path
        // on its second line and not for being empty or broken.
        testing_support::writeZip(zip, {{"operations", "n: bin/game\nn: " + hostile + "\n"},
                                        {"bin/game", layout.versions[0].files[1].content},
                                        {hostile, "written outside"}});
        // Entry 0 is the patch from -1 to 1.0. It is replaced before the build, so the archive is
        // signed like any other and its signature gives no reason to reject it.
        layout.patches[0] = repo_builder::PatchSpec{
            .from = "-1", .to = "1.0", .files = {{"-1_to_1.0.zip", readFile(zip)}}};
        build(layout);
        auto result = patch(patchOptions("1.0"));
        EXPECT_FALSE(result) << "a patch that writes outside must fail";
        EXPECT_TRUE(tree(outside).empty());
        EXPECT_NE(installedVersion(target()), "1.0");
    }
}

TEST_F(Patch, PlantedLinkNeverRedirectsANewFile) {
    const auto layout = exampleSpec();
    build(layout);
    installByHand(layout, "1.0", target());
    // The data folder is replaced by a link to a folder outside the installation.
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    // The folder is moved and not deleted, because its name must be free for the link while the
    // files stay out of the way.
    fs::rename(target() / "data", dir / "moved-data");
    fs::create_directory_symlink(outside, target() / "data");

    (void)patch(patchOptions("1.1"));
    // The result of the run is left open, since it may end either way. What counts is that
    // data/level2.dat, a file of 1.1, did not go through the link.
    EXPECT_FALSE(fs::exists(outside / "level2.dat"));
    EXPECT_TRUE(tree(outside).empty());
}

// Links planted in the metadata folder where the next update writes: the in-progress record,
// the version's folder (the complete manifest and the patch land there) and the patch folder.
// The update removes them, writes nothing outside and ends with a correct installation.
TEST_F(Patch, PlantedLinksInTheMetadataFolderAreNeverWrittenThrough) {
    const auto layout = exampleSpec();
    build(layout);
    const fs::path outside = dir / "outside";
    const fs::path precious = outside / "precious.txt";
    struct Case {
        const char* planted;  // below the application folder
        bool toFolder;
    };
    for (const Case& c : {Case{"in-progress", false}, Case{"1.1", true},
                          Case{"1.1/1.0_to_1.1", true}, Case{"1.1/complete", true}}) {
        SCOPED_TRACE(c.planted);
        // remove_all deletes a link itself and does not follow it, so a link left by the round
        // before cannot empty the outside folder here.
        fs::remove_all(target());
        fs::remove_all(outside);
        fs::create_directories(outside);
        writeFile(precious, "precious");
        installByHand(layout, "1.0", target());
        const fs::path link = appFolder(target()) / c.planted;
        // The two deeper links need the folder 1.1, which an installation of 1.0 does not have.
        fs::create_directories(link.parent_path());
        std::error_code ec;
        // The in-progress record is a file and gets a link to a file; the other places are
        // folders. Where links cannot be made, the error code leads to a skip that ends the whole
        // test, not just this round.
        fs::create_symlink(c.toFolder ? outside : precious, link, ec);
        if (ec) GTEST_SKIP() << "this system cannot make symbolic links";

        ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
        EXPECT_EQ(tree(outside),
                  (std::map<std::string, std::string>{{"precious.txt", "precious"}}));
        // symlink_status looks at the path itself. A path that no longer exists also passes, as it
        // should for the in-progress record and the patch folder.
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
        EXPECT_EQ(tree(target()), filesOf(layout, "1.1"));
        expectVerifiedAt("1.1", "bin/game");
    }
}

// --- cancellation --------------------------------------------------------------------------------

// A file the stand-in program creates, and one it waits for: lets a test act while a child
// process of the operation runs, with the operation held still.
struct Handshake {
    fs::path reached, proceed;
    // The order is essential: the program reports that it has started, waits for permission and
    // only then does its real work. If it waited first, the test would see no sign of it until its
    // own time limit ran out.
    std::string steps(const std::string& then) const {
        return repo_builder::step({"touch", reached.string()}) +
               repo_builder::step({"wait-for", proceed.string()}) + then;
    }
    // Waits (bounded) until the stand-in has started, cancels, lets the stand-in go on.
    std::thread cancelWhenReached(const std::shared_ptr<core::CancelContext>& cancel) const {
        // The thread uses this object through its pointer, so the handshake must live until the
        // thread is joined. The cancel context is shared and needs no such care.
        return std::thread([this, cancel] {
            // The wait ends after 3000 rounds of 10 ms, about 30 seconds. Then the thread cancels
            // and gives permission anyway, so joining it does not hang if the program never
            // started.
            for (int i = 0; i < 3000 && !fs::exists(reached); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Cancelling must come before the permission. In the other order the child could
            // finish and the operation could pass its next check before the cancellation arrives.
            cancel->cancel();
            testing_support::writeFile(proceed, "");
        });
    }
};

class Cancel : public Patch {
protected:
    // A cancelled run has one fixed message, leaves the version file as it was and cleans up after
    // itself. The version -1 stands for a target without an installation. As with the other
    // helpers, a failed assertion ends only this function.
    void expectCancelled(const core::Status& result, const std::string& version) {
        ASSERT_FALSE(result);
        EXPECT_TRUE(core::isCancelled(result.error())) << result.error().message();
        EXPECT_EQ(result.error().message(), "cancelled");
        EXPECT_EQ(installedVersion(target()), version);
        EXPECT_TRUE(leftovers(target()).empty());
    }
    std::vector<std::string> zarnDebug() { return log->messages("zarn", Level::Debug); }
};

TEST_F(Cancel, BeforeDownloadingMetadata) {
    build(exampleSpec());
    auto cancel = std::make_shared<core::CancelContext>();
    // Cancelling before the start makes the very first check of the operation stop it, so not even
    // the target folder is created.
    cancel->cancel();
    expectCancelled(patch(patchOptions("1.0"), cancel), "-1");
    EXPECT_TRUE(contains(zarnDebug(), "Cancelling patch before downloading metadata"));
    EXPECT_FALSE(fs::exists(target()));
}

// Over HTTP, so that the server can cancel at the moment a given file is asked for.
TEST_F(Cancel, AtThePointsBetweenDownloads) {
    struct Case {
        std::string name;
        std::string trigger;  // cancel when this path is requested
        std::string debugLine;
        int request = 1;  // the request of `trigger` that cancels
    };
    const Case cases[] = {
        {"during the metadata download", "/base/repository.json", ""},
        // The room check before the downloads asks for the manifest first.
        {"before apply", "/base/1.1/complete/manifest", "Cancelling before apply patch", 2},
        {"during the patch download", "/base/1.1/1.0_to_1.1/1.0_to_1.1.zip", ""},
    };
    const auto layout = exampleSpec();
    build(layout);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target());
        installByHand(layout, "1.0", target());
        auto cancel = std::make_shared<core::CancelContext>();
        std::atomic<int> requests = 0;  // the server answers on threads of its own
        repo_builder::FolderServer server(repo(), [&](const std::string& path) {
            if (path == c.trigger && ++requests == c.request) cancel->cancel();
        });
        auto o = patchOptions("1.1");
        o.Repository = server.url();
        o.RepositoryType = "url";
        expectCancelled(patch(o, cancel), "1.0");
        if (!c.debugLine.empty()) {
            EXPECT_TRUE(contains(zarnDebug(), c.debugLine));
        }
        EXPECT_EQ(tree(target()), filesOf(layout, "1.0"));
    }
}

TEST_F(Cancel, BeforeRemovingTheExistingVersion) {
    const Handshake handshake{dir / "installer-started", dir / "installer-go"};
    auto layout = exampleSpec();
    // The installer ends with status 0, so the dependency step succeeds and the cancellation is
    // what stops the run.
    layout.versions[1].dependencies[0].files =
        repo_builder::standInFiles("install", handshake.steps(repo_builder::step({"exit", "0"})));
    installByHand(layout, "1.0", target());
    // Without a patch from 1.0 the operation must choose the reinstall, the only way that removes
    // the existing version. The check under test lies between the dependencies and that removal.
    std::erase_if(layout.patches, [](const auto& p) { return p.from == "1.0"; });
    build(layout);

    auto cancel = std::make_shared<core::CancelContext>();
    std::thread canceller = handshake.cancelWhenReached(cancel);
    auto result = patch(patchOptions("1.1"), cancel);
    // The thread has to be joined before anything that can leave the test. Destroying a thread
    // that is still joinable ends the whole process, so no fatal assertion may stand between its
    // start and this line.
    canceller.join();
    expectCancelled(result, "1.0");
    EXPECT_TRUE(contains(zarnDebug(), "Cancelling patch before removing existing versions"));
    EXPECT_EQ(tree(target()), filesOf(layout, "1.0")) << "nothing was uninstalled";
}

// The engine notices the cancellation between its operations and stops with a cleanup error; the
// xdelta3 program is wrapped by the stand-in, which holds the run still until the test has
// cancelled.
TEST_F(Cancel, WhileApplyingEndsWithACleanupError) {
    const auto layout = exampleSpec();
    build(layout);
    installByHand(layout, "1.0", target());
    const Handshake handshake{dir / "xdelta-started", dir / "xdelta-go"};
    // The wrapper takes the place of xdelta3: it reports, waits, then runs the real program. The
    // delta is therefore decoded as usual, and the cancellation is already there when the engine
    // moves on to its next operation.
    const fs::path wrapper = repo_builder::placeStandIn(
        dir.path(), "xdelta-wrapper",
        handshake.steps(repo_builder::step({"run", repo_builder::xdeltaProgram()})));

    auto cancel = std::make_shared<core::CancelContext>();
    std::thread canceller = handshake.cancelWhenReached(cancel);
    auto o = patchOptions("1.1");
    o.XDeltaPath = wrapper.string();
    auto result = patch(o, cancel);
    canceller.join();
    ASSERT_FALSE(result);
    // Once applying has begun, the target may be partly changed, so the run must not be reported
    // as a plain cancellation, which would suggest an untouched installation. For the same reason
    // the files are not compared with those of 1.0 here.
    EXPECT_FALSE(core::isCancelled(result.error()));
    EXPECT_EQ(result.error().message(), "cleanup error: cannot cleanup partially applied patch");
    // The version file still names 1.0, so a patch that was stopped halfway is not mistaken for a
    // finished one.
    EXPECT_EQ(installedVersion(target()), "1.0");
    EXPECT_TRUE(leftovers(target()).empty());
}

}  // namespace
}  // namespace operation_test
