// The installation lock in an installation that other accounts share or cannot write: the lock
// file's mode lets only accounts that may write the application folder open it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.hpp"
#include "zarn/commands/install_lock.hpp"

namespace {

namespace fs = std::filesystem;
using commands::InstallationLock;
using commands::MissingFolder;

class InstallLockTest : public testing_support::TempDirTest {
protected:
    fs::path appFolder() const { return dir / "game" / ".zarn" / "game"; }
    fs::path lockFile() const { return appFolder() / commands::LOCK_FILE; }

    core::Result<InstallationLock> acquire() {
        return InstallationLock::AcquireFolder(appFolder(), "game", {}, MissingFolder::Create,
                                               dir / "game");
    }
};

TEST_F(InstallLockTest, TheLockFileOpensOnlyToAccountsThatMayWriteTheFolder) {
    struct Case {
        std::string name;
        mode_t folder;
        std::optional<mode_t> existing;  // a lock file left by an older run, with this mode
        mode_t umask;
        fs::perms expected;
    };
    const Case cases[] = {
        {"private installation", 0755, std::nullopt, 022, fs::perms(0600)},
        {"under umask 077", 0700, std::nullopt, 077, fs::perms(0600)},
        {"group-shared, umask 077", 0775, std::nullopt, 077, fs::perms(0660)},
        {"an older lock file readable by all", 0755, 0644, 022, fs::perms(0600)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "game");
        fs::create_directories(appFolder());
        ASSERT_EQ(::chmod(appFolder().c_str(), c.folder), 0);
        if (c.existing) {
            testing_support::writeFile(lockFile(), "");
            ASSERT_EQ(::chmod(lockFile().c_str(), *c.existing), 0);
        }
        const mode_t previous = ::umask(c.umask);
        auto lock = acquire();
        ::umask(previous);
        ASSERT_TRUE(lock) << lock.error().message();
        EXPECT_TRUE(lock->held());
        EXPECT_EQ(fs::status(lockFile()).permissions(), c.expected);
    }
}

// The attack: an account that can only read the installation opens the lock file for reading
// and takes the lock, which would block every patch and uninstall of it.
TEST_F(InstallLockTest, AnAccountThatCannotWriteTheInstallationCannotHoldTheLock) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
    fs::create_directories(appFolder());
    for (fs::path folder = appFolder(); folder != dir.path(); folder = folder.parent_path()) {
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    { ASSERT_TRUE(acquire()); }  // an earlier run made the lock file

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const int fd = ::open(lockFile().c_str(), O_RDONLY);
        const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &held, 1);
        ::sleep(held == 'y' ? 5 : 0);
        _exit(0);
    }
    close(ready[1]);
    char held = '?';
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    EXPECT_EQ(held, 'n');
    auto lock = acquire();
    EXPECT_TRUE(lock) << lock.error().message();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace
