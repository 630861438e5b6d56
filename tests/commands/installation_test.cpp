// An installation that stays whole: one writer at a time (the lock of the application folder),
// failed first installs that leave nothing, the working folders a killed run leaves, the modes of
// a shared installation, and symbolic links that survive a repair.

#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <thread>

#include "common/core/cancel.hpp"
#include "common/files/lock.hpp"
#include "common/files/modes.hpp"
#include "tests/commands/operation_fixture.hpp"
#include "zarn/commands/heal.hpp"
#include "zarn/commands/in_progress.hpp"
#include "zarn/commands/install_lock.hpp"
#include "zarn/commands/leftovers.hpp"
#include "zarn/commands/patch.hpp"
#include "zarn/commands/uninstall.hpp"
#include "zarn/repository/connector.hpp"

namespace operation_test {
namespace {

using namespace std::chrono_literals;
using testing_support::writeFile;

// Fixture for tests of one installation under target(). The helpers run the real commands, which
// ask for the installation's lock themselves, so a test that keeps the result of holdLock() makes
// patch, heal and uninstall fail until it lets go.
class Installation : public OperationTest {
protected:
    fs::path lockFile() const { return appFolder(target()) / commands::LOCK_FILE; }

    // Holds the installation's lock as another run would.
    std::optional<files::FileLock> holdLock() {
        // Does nothing if the folder is already there, so the helper works on a target with or
        // without an application folder.
        fs::create_directories(appFolder(target()));
        // The result has two layers: an error if the attempt itself failed, and an empty optional
        // if another holder has the lock. Both must be checked before the lock is used.
        auto lock = files::FileLock::TryAcquire(lockFile());
        EXPECT_TRUE(lock && *lock);
        // Ownership moves to the caller, and the lock lasts as long as the returned optional holds
        // it. After a failed attempt the test goes on with nullopt, already marked as failed.
        return lock && *lock ? std::move(*lock) : std::nullopt;
    }

    commands::VerifyReport verify() {
        options::VerifyOptions o{APP, target().string()};
        // EXPECT is used because a fatal ASSERT can't return from a function that has a value to
        // give. On an error the test is marked failed and a default report comes back, so the
        // callers can still read its fields.
        auto report = commands::VerifyInstallation(&o);
        EXPECT_TRUE(report) << report.error().message();

        return report ? *report : commands::VerifyReport{};
    }

    core::Status heal() {
        options::HealOptions o{APP, repo().string(), "local", target().string(), "", {}};
        // Nothing reads these queues while heal runs, so they are made large enough to take its
        // progress messages without a consumer.
        auto pq = core::makeQueue<progress::PatchProgress>(1'000'000);
        auto fq = core::makeQueue<progress::FileProgress>(1'000'000);
        return commands::ExecuteHeal(&o, "", {.Files = fq, .Overall = pq});
    }

    // With the default wait, a held lock makes uninstall fail at once instead of blocking the
    // test.
    core::Status uninstall(options::LockWait wait = {}) {
        options::UninstallOptions o{APP, false, target().string(), std::move(wait)};
        return commands::ExecuteUninstall(&o);
    }

    // The example repository with a link to a file and a link to a folder in 1.1.
    repo_builder::RepoLayout linkLayout() const {
        // Only 1.1 is changed. Version 1.0 keeps no trace of the links, so an update from 1.0 to
        // 1.1 has to create them.
        auto layout = exampleSpec();
        for (auto& v : layout.versions) {
            if (v.name != "1.1") continue;
            v.files.push_back({.path = "added", .directory = true});
            v.files.push_back({.path = "added/map.txt", .content = "a map\n"});
            v.files.push_back({.path = "latest", .directory = true, .linkTarget = "added"});
            v.files.push_back({.path = "latest.dat",
                               .content = "a new level\n",
                               .linkTarget = "data/level2.dat"});
        }
        return layout;
    }
};

// --- one writer
// -----------------------------------------------------------------------------------

TEST_F(Installation, FileLockIsExclusiveAndFollowsTheName) {
    fs::create_directories(dir / "f");
    const fs::path path = dir / "f" / "the.lock";
    auto first = files::FileLock::TryAcquire(path);
    ASSERT_TRUE(first && *first);
    // Exclusion works between two opens in one process too, so threads compete for the lock just
    // as processes do. Being busy is not an error: the result is good and the optional inside it
    // is empty.
    auto second = files::FileLock::TryAcquire(path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << "a second open of the file does not get the lock";

    // The holder removes the file as it ends: the next one locks a new file under the name.
    ASSERT_TRUE((*first)->RemoveAndRelease());
    EXPECT_FALSE(fs::exists(path));
    // `first` is still in scope here, so this also shows that a holder object which has removed
    // and released its file blocks nobody.
    auto third = files::FileLock::TryAcquire(path);
    ASSERT_TRUE(third && *third);
    EXPECT_TRUE(fs::exists(path));
    third->reset();  // released by closing
    auto fourth = files::FileLock::TryAcquire(path);
    EXPECT_TRUE(fourth && *fourth);
}

// The steps share one installation and build on each other: each refused run must leave it at 1.0,
// or the last patch would have no update to do.
TEST_F(Installation, ABusyInstallationFailsAtOnceWaitsOrIsCancelled) {
    const auto layout = exampleSpec();
    build(layout);
    installByHand(layout, "1.0", target());
    auto held = holdLock();

    // At once, without a wait: the error names the installation and nothing changes.
    auto busy = patch(patchOptions("1.1"));
    ASSERT_FALSE(busy);
    // The whole text is compared, since it has to name the application, the folder and the option
    // that would make the run wait.
    EXPECT_EQ(busy.error().message(),
              "the installation of game in " + target().string() +
                  " is being changed by another zarn run; nothing was changed (try again once it "
                  "has finished, or give --wait SECONDS)");
    EXPECT_EQ(installedVersion(target()), "1.0");
    // No repository metadata was written, so the refused patch stopped before it touched the
    // application folder's contents.
    EXPECT_FALSE(fs::exists(appFolder(target()) / "repository.json"));
    EXPECT_FALSE(uninstall());
    EXPECT_TRUE(fs::exists(target() / "bin/game"));
    EXPECT_FALSE(heal());

    // A wait that runs out.
    auto o = patchOptions("1.1");
    // The lock stays held for the whole 200 ms, so this wait can only run out. Its message says
    // "still being changed", which tells it from the refusal without a wait.
    o.Lock.timeout = 200ms;
    auto timedOut = patch(o);
    ASSERT_FALSE(timedOut);
    EXPECT_NE(timedOut.error().message().find("still being changed by another zarn run"),
              std::string::npos);

    // A wait without end, cancelled while it waits (as the daemon's cancel command does).
    auto cancel = std::make_shared<core::CancelContext>();
    // An empty timeout means no limit, so the cancel below is the only thing that can end this
    // run.
    o.Lock.timeout.reset();
    std::jthread canceller([&] {
        // The delay lets patch() reach its wait first, so the cancel arrives while it is waiting
        // for the lock.
        std::this_thread::sleep_for(200ms);
        cancel->cancel();
    });
    auto cancelled = patch(o, cancel);
    ASSERT_FALSE(cancelled);
    // A cancelled wait must be recognisable as such and not look like another busy error.
    EXPECT_TRUE(core::isCancelled(cancelled.error()));
    canceller.join();

    // A wait that ends when the holder is done: the update then runs.
    std::jthread releaser([&] {
        // The lock is still held when patch() starts, so the run has to wait and then go on by
        // itself.
        std::this_thread::sleep_for(300ms);
        // Once this thread runs, nothing else touches `held`. The thread is declared after it and
        // joins when destroyed, so `held` outlives it even if an assertion leaves the test early.
        held.reset();
    });
    // An upper bound, not a delay: the wait ends soon after the release at about 300 ms. If the
    // release went unnoticed, the test would fail after a minute instead of hanging.
    o.Lock.timeout = 60s;
    ASSERT_TRUE(patch(o)) << log->all();
    EXPECT_EQ(installedVersion(target()), "1.1");
    EXPECT_TRUE(verify().intact());
}

#ifndef _WIN32
TEST_F(Installation, AKilledHolderNeverBlocksTheNextRun) {
    const auto layout = exampleSpec();
    build(layout);
    installByHand(layout, "1.0", target());
    // Made before the fork, because parent and child both open the lock file in this folder.
    fs::create_directories(appFolder(target()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child keeps the lock in a local variable and then sleeps. SIGKILL runs no
        // destructor, so the release has to come from the system closing the dead process's files.
        auto lock = files::FileLock::TryAcquire(lockFile());
        if (!lock || !*lock) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    // Until the child holds it.
    for (int i = 0; i < 500; ++i) {
        auto probe = files::FileLock::TryAcquire(lockFile());
        // A good result with an empty optional means that someone else, here the child, has the
        // lock. An error or a lock of our own keeps the loop going.
        if (probe && !*probe) break;
        // Gives the lock back before sleeping; otherwise the probe itself would keep the child
        // from taking it.
        probe = {};
        // At most 500 rounds of 10 ms, so about five seconds for the child to start.
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(patch(patchOptions("1.1")));
    ::kill(child, SIGKILL);
    // kill() only sends the signal. Waiting for the child makes sure that it is gone, and its lock
    // with it, before the next patch, which does not wait for the lock.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    EXPECT_EQ(installedVersion(target()), "1.1");
}
#endif

TEST_F(Installation, ConcurrentPatchesInOneProcessEndIntact) {
    const auto layout = exampleSpec();
    build(layout);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round starts without a target, so both runs compete for a first install.
        fs::remove_all(target());
        // Sized before the threads start. Each thread writes its own element, so no mutex is
        // needed.
        std::vector<core::Status> results(2);
        auto run = [&](int i, const std::string& version, std::chrono::milliseconds delay) {
            std::this_thread::sleep_for(delay);
            auto o = patchOptions(version);
            auto pq = core::makeQueue<progress::PatchProgress>(1'000'000);
            auto fq = core::makeQueue<progress::FileProgress>(1'000'000);
            results[static_cast<std::size_t>(i)] =
                commands::ExecutePatch(&o, "", {.Files = fq, .Overall = pq});
        };
        {
            std::jthread a(run, 0, "1.0", 0ms);
            // The second run starts 0, 5 and 10 ms after the first in rounds 0, 1 and 2, which
            // varies where the two overlap. Both threads join at the closing brace, before the
            // results are read.
            std::jthread b(run, 1, "1.1", std::chrono::milliseconds(round * 5));
        }
        int succeeded = 0;
        for (const auto& result : results) {
            if (result) {
                ++succeeded;
                continue;
            }
            // A run may lose only in these two ways. Any other error means that the two disturbed
            // each other.
            const std::string& text = result.error().message();
            EXPECT_TRUE(text.find("is being changed by another zarn run") != std::string::npos ||
                        text.starts_with("Already at requested version"))
                << text;
        }
        // Both may succeed, if the first has released the lock by the time the second asks for it.
        EXPECT_GE(succeeded, 1);
        // Either version may be the final one, so the check is that the installation is whole, and
        // the version is printed only on failure.
        EXPECT_TRUE(verify().intact()) << installedVersion(target());
    }
}

// --- failed installs
// ------------------------------------------------------------------------------

TEST_F(Installation, AFailedFirstInstallLeavesNothingAndNamesTheVersions) {
    build(exampleSpec());
    struct Case {
        std::string name;
        bool targetExists;
    };
    for (const Case& c : {Case{"new target", false}, Case{"existing empty target", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target());
        if (c.targetExists) fs::create_directories(target());
        auto result = patch(patchOptions("7.0"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  "could not find target version 7.0 metadata; the repository has 1.0, 1.1");
        // The target must be as it was before: a folder the run made is gone again, and one that
        // was already there stays.
        EXPECT_EQ(fs::exists(target()), c.targetExists);
        if (c.targetExists) {
            // Checked only where the folder should exist, because is_empty throws for a missing
            // path.
            EXPECT_TRUE(fs::is_empty(target()));
        }
    }
}

TEST_F(Installation, UninstallWithoutAVersionRemovesTheMetadata) {
    // The empty string stands for no version file at all, since the file is written only for a
    // non-empty value; "-1" is written into it as text.
    for (const std::string version : {"", "-1"}) {
        SCOPED_TRACE("version file: '" + version + "'");
        fs::create_directories(appFolder(target()) / "1.0");
        writeFile(appFolder(target()) / "repository.json", "{}");
        if (!version.empty()) writeFile(appFolder(target()) / "version", version);
        // A file that belongs to the user. It must survive although the uninstall has no version
        // to tell it which files are the application's.
        writeFile(target() / "notes.txt", "mine");
        ASSERT_TRUE(uninstall()) << log->all();
        EXPECT_FALSE(fs::exists(target() / ".zarn"));
        EXPECT_TRUE(fs::exists(target() / "notes.txt"));
    }
}

// --- leftovers
// ------------------------------------------------------------------------------------

TEST_F(Installation, WorkingFoldersOfAKilledRunAreReportedAndRemoved) {
    const auto layout = exampleSpec();
    build(layout);
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
    // Each name is a known prefix followed by digits only. Each folder gets a file inside, so
    // removing it has to be recursive.
    const std::vector<std::string> leftovers{"TempPatch123", "t4567", "staging89"};
    for (const auto& name : leftovers) writeFile(appFolder(target()) / name / "big.bin", "data");
    // Named like one, but not one: a version's folder, a file, a name with letters after.
    fs::create_directories(appFolder(target()) / "t1/complete");
    writeFile(appFolder(target()) / "t22", "a file");
    fs::create_directories(appFolder(target()) / "t3x");

    auto report = verify();
    EXPECT_FALSE(report.intact());
    ASSERT_EQ(report.leftovers.size(), 3u);
    // Leftovers are reported apart from differences: the program's files all match, yet the
    // installation does not count as intact.
    EXPECT_TRUE(report.differences.empty());

    ASSERT_TRUE(heal()) << log->all();
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(appFolder(target()) / name));
    EXPECT_TRUE(fs::exists(appFolder(target()) / "t1/complete"));
    EXPECT_TRUE(fs::exists(appFolder(target()) / "t22"));
    EXPECT_TRUE(fs::exists(appFolder(target()) / "t3x"));
    // The three lookalikes are still there, so this also shows that they do not spoil the report.
    EXPECT_TRUE(verify().intact());

    // A patch cleans up as well.
    writeFile(appFolder(target()) / "TempPatch5" / "x", "data");
    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    EXPECT_FALSE(fs::exists(appFolder(target()) / "TempPatch5"));
}

// A run that completed its update and then failed to remove the downloaded patch leaves it in the
// installed version's folder. The version's own full-install patch, which heal repairs from, and a
// patch folder into another version may hold downloads a later run continues, and stay.
TEST_F(Installation, ADownloadedPatchIntoTheInstalledVersionIsALeftover) {
    const auto layout = exampleSpec();
    build(layout);
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
    const fs::path app = appFolder(target());
    writeFile(app / "1.0/0.9_to_1.0/0.9_to_1.0.zip", "the whole patch");
    // The first lies in the installed version's folder but is its full-install patch; the second
    // leads from 1.0 into 1.1. Neither may be reported or removed.
    const std::vector<fs::path> kept{app / "1.0/-1_to_1.0/.-1_to_1.0.zip.partial",
                                     app / "1.1/1.0_to_1.1/.1.0_to_1.1.zip.partial"};
    for (const fs::path& path : kept) writeFile(path, "kept bytes");
    writeFile(app / "1.0/x_to_1.0", "a file, no patch folder");

    auto report = verify();
    EXPECT_FALSE(report.intact());
    ASSERT_EQ(report.leftovers.size(), 1u);
    // The report names the patch folder, not the archive inside it.
    EXPECT_EQ(fs::path(report.leftovers[0]), app / "1.0/0.9_to_1.0");

    ASSERT_TRUE(heal()) << log->all();
    EXPECT_FALSE(fs::exists(app / "1.0/0.9_to_1.0"));
    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(verify().intact());
}

// --- modes
// ----------------------------------------------------------------------------------------

#ifndef _WIN32
TEST_F(Installation, ASharedInstallationIsReadableByOthersAsTheUmaskAllows) {
    const auto layout = exampleSpec();
    build(layout);
    // The test does not set a umask of its own, so the expected modes are worked out from the one
    // it was started with.
    const unsigned mask = files::ProcessUmask();
    // Others get read where the owner has read, and execute where the owner has execute, less what
    // the umask takes; write is never passed on. With umask 022, 0700 becomes 0755 and 0600
    // becomes 0644; with 027, 0700 becomes 0750.
    auto expected = [&](unsigned owner) {
        unsigned shared = 0;
        if (owner & 0400u) shared |= 0044u;
        if (owner & 0100u) shared |= 0011u;
        return owner | (shared & ~mask);
    };
    auto modeOf = [](const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        // Drops the file type and keeps the permission bits along with setuid, setgid and sticky,
        // so an unexpected special bit fails the comparison too.
        return static_cast<unsigned>(st.st_mode & 07777);
    };
    // A first install (extracted files), then an update (decoded files).
    for (const std::string version : {"1.0", "1.1"}) {
        SCOPED_TRACE(version);
        ASSERT_TRUE(patch(patchOptions(version))) << log->all();
        EXPECT_EQ(modeOf(target() / "bin/game"), expected(0700));
        EXPECT_EQ(modeOf(target() / "data/readme.txt"), expected(0600));
        EXPECT_EQ(modeOf(target() / "data/level1.dat"), expected(0600)) << "decoded from a delta";
        // Folders start from 0777, so unlike files they can be writable by the group: umask 002
        // gives 0775.
        EXPECT_EQ(modeOf(target() / "data"), 0777u & ~mask);
    }
    // Where the test runs as root and the umask lets others read: another account reads a file.
    if (::geteuid() != 0 || (mask & 0005u) != 0) return;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Exit code 2 marks a failed switch, 1 a file that could not be read or had other
        // text. _exit skips the parent's cleanup code in the child.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        std::ifstream in(target() / "data/readme.txt");
        std::string line;
        ::_exit(in && std::getline(in, line) && line == "The example game." ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status means something only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the account nobody cannot read the installed file";
}
#endif

// --- links
// ----------------------------------------------------------------------------------------

#ifndef _WIN32
TEST_F(Installation, ALinkReplacedByAFolderIsReportedAndHealed) {
    const auto layout = linkLayout();
    build(layout);
    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    EXPECT_TRUE(verify().intact());

    // Removes the link itself; the folder `added` behind it stays.
    fs::remove(target() / "latest");
    fs::create_directory(target() / "latest");  // an empty folder where the link belongs
    fs::remove(target() / "latest.dat");
    // The text is the same as the link entry's content in linkLayout(), so comparing bytes alone
    // would miss the change.
    writeFile(target() / "latest.dat", "a new level\n");  // a copy where the link belongs

    auto report = verify();
    // Fatal, because the lines below index both entries.
    ASSERT_EQ(report.differences.size(), 2u);
    EXPECT_EQ(report.differences[0].message,
              "Local path `latest` should be a symbolic link to `added` but is a folder");
    EXPECT_EQ(report.differences[1].message,
              "Local path `latest.dat` should be a symbolic link to `data/level2.dat` but is a "
              "file");

    ASSERT_TRUE(heal()) << log->all();
    EXPECT_EQ(tree(target()), filesOf(layout, "1.1"));
    EXPECT_TRUE(verify().intact());
}

TEST_F(Installation, AnUpdateCutOffBeforeItsFolderLinkIsRepairedWithTheLink) {
    const auto layout = linkLayout();
    build(layout);
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
    // The state of a run killed after it placed the new files, before the links: the record
    // says where it was going, the version file still says 1.0.
    auto repo = zarn_repository::NewPlainRepository(APP, target().string());
    // The pair is the version the run came from and the one it was going to. Together with the
    // files placed below it forms the interrupted state, in which `latest` and `latest.dat` are
    // still missing.
    ASSERT_TRUE(commands::WriteInProgress(repo, {"1.0", "1.1"}));
    fs::create_directories(target() / "added");
    writeFile(target() / "added/map.txt", "a map\n");

    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    // is_symlink looks at the entry itself; a plain exists() would also accept a real folder under
    // this name.
    EXPECT_TRUE(fs::is_symlink(target() / "latest"));
    EXPECT_EQ(fs::read_symlink(target() / "latest"), "added");
    EXPECT_EQ(tree(target()), filesOf(layout, "1.1"));
    EXPECT_TRUE(verify().intact());
}
#endif

}  // namespace
}  // namespace operation_test
