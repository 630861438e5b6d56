#include "zarn/commands/install_lock.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/files/files.hpp"
#include "orvane-log/log.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace commands {

namespace fs = std::filesystem;

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("zarn");
}

// How often a waiting run tries the lock again.
constexpr std::chrono::milliseconds RETRY_INTERVAL{50};

// Sleeps up to `duration`; returns early when the token stops.
void pause(const std::stop_token& token, std::chrono::milliseconds duration) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wakeup does not end the pause; only the token or
    // the elapsed time does.
    wake.wait_for(lock, token, duration, [] { return false; });
}

// The missing folders from `outermost` down to the application folder, outermost first.
std::vector<fs::path> missingFolders(const fs::path& appFolder, const fs::path& outermost) {
    std::vector<fs::path> missing;
    for (fs::path folder = appFolder; !files::Stat(folder); folder = folder.parent_path()) {
        missing.push_back(folder);
        if (folder == outermost || folder == folder.parent_path()) break;
    }
    std::ranges::reverse(missing);
    return missing;
}

#ifndef _WIN32
// The lock file's mode: read and write for the owner, and for the group and for everybody only
// where they may write the application folder. flock needs no more than a file opened for
// reading, so an account that may read the lock file could hold the lock of an installation it
// cannot change and block every patch and uninstall of it.
mode_t lockFileMode(const fs::path& appFolder) {
    struct stat folder {};
    if (::stat(appFolder.c_str(), &folder) != 0) return 0600;
    return 0600 | ((folder.st_mode & S_IWGRP) != 0 ? 0060 : 0) |
           ((folder.st_mode & S_IWOTH) != 0 ? 0006 : 0);
}
#endif

// Makes the lock file with that mode before it is first opened, so no other account ever opens
// it; an existing one of this account (one made by an older zarn, or under a loose umask) is
// narrowed to it. Nothing where the system keeps no such modes.
void guardLockFile(const fs::path& appFolder) {
#ifndef _WIN32
    const fs::path path = appFolder / LOCK_FILE;
    const mode_t mode = lockFileMode(appFolder);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
        // The umask must not take the group's access from a shared installation.
        (void)::fchmod(fd, mode);
        ::close(fd);
        return;
    }
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        existing.st_uid == geteuid() && (existing.st_mode & 07777) != mode) {
        (void)::chmod(path.c_str(), mode);
    }
#else
    (void)appFolder;
#endif
}

}  // namespace

core::Error installationBusy(std::string_view name, const options::LockWait& wait) {
    // A zero timeout means no waiting took place, so it shares the message for no timeout. The
    // cast drops fractions: 2500 ms would read as 2 seconds.
    if (wait.timeout && wait.timeout->count() > 0) {
        return core::errorf(
            "the installation of {} is still being changed by another zarn run after waiting {} "
            "seconds; nothing was changed",
            name, std::chrono::duration_cast<std::chrono::seconds>(*wait.timeout).count());
    }
    return core::errorf(
        "the installation of {} is being changed by another zarn run; nothing was changed (try "
        "again once it has finished, or give --wait SECONDS)",
        name);
}

core::Result<InstallationLock> InstallationLock::Acquire(
    const zarn_repository::RepositoryConnector& repo, const options::LockWait& wait,
    MissingFolder missing) {
    auto appFolder = repo.GetAbsolutePath({""});
    if (!appFolder) return std::unexpected(appFolder.error());
    const std::string target = repo.TargetPath().empty() ? std::string(".") : repo.TargetPath();
    const std::string name =
        repo.AppName().empty() ? target : fmt::format("{} in {}", repo.AppName(), target);
    auto outermost =
        files::Absolute(repo.TargetPath().empty() ? fs::path(".") : fs::path(repo.TargetPath()));
    if (!outermost) return std::unexpected(outermost.error());
    return AcquireFolder(*appFolder, name, wait, missing, *outermost);
}

core::Result<InstallationLock> InstallationLock::AcquireFolder(const fs::path& appFolder,
                                                               const std::string& name,
                                                               const options::LockWait& wait,
                                                               MissingFolder missing,
                                                               const fs::path& outermost) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    InstallationLock result;
    bool told = false;
    constexpr int MAX_REMAKES = 5;
    int remade = 0;
    for (;;) {
        if (missing == MissingFolder::Create) {
            auto made = missingFolders(appFolder, outermost);
            if (!made.empty()) {
                if (auto ok = files::MkdirAll(appFolder, 0777); !ok) {
                    // A concurrent uninstall can take a folder on the way away between two of
                    // the steps; the folders are made again from the top, a few times.
                    if (files::isNotExist(ok.error()) && ++remade < MAX_REMAKES) continue;
                    return std::unexpected(ok.error());
                }
                if (result.created_.empty()) result.created_ = std::move(made);
            }
        }
        guardLockFile(appFolder);
        auto got = files::FileLock::TryAcquire(appFolder / LOCK_FILE);
        if (!got) {
            // The application folder went away (or never was): nothing is installed to lock.
            if (files::isNotExist(got.error())) {
                if (missing == MissingFolder::Skip) return result;
                continue;
            }
            return core::wrapped("locking the installation of {}: {}", name, got.error());
        }
        if (*got) {
            result.lock_ = std::move(**got);
            if (told) log().info("The other run has finished with the installation of {}", name);
            return result;
        }
        if (wait.token.stop_requested()) return std::unexpected(core::ErrCancelled());
        std::chrono::milliseconds step = RETRY_INTERVAL;
        if (wait.timeout) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            if (waited >= *wait.timeout) return std::unexpected(installationBusy(name, wait));
            step = std::min(step, *wait.timeout - waited);
        }
        if (!told) {
            log().info("Another zarn run is changing the installation of {}; waiting for it", name);
            told = true;
        }
        pause(wait.token, step);
        if (wait.token.stop_requested()) return std::unexpected(core::ErrCancelled());
    }
}

core::Status EmptyApplicationFolder(const fs::path& appFolder) {
    auto entries = files::ReadDir(appFolder);
    if (!entries) {
        if (files::isNotExist(entries.error())) return {};
        return std::unexpected(entries.error());
    }
    for (const files::DirEntry& entry : *entries) {
        // Deleting the file while it is locked could let another run create and lock a new one
        // under the same name.
        if (entry.name == LOCK_FILE) continue;
        if (auto removed = files::RemoveAll(appFolder / entry.name); !removed) return removed;
    }
    return {};
}

core::Status InstallationLock::RemoveAndRelease() {
    if (!lock_) return {};
    core::Status removed = lock_->RemoveAndRelease();
    // Dropped even when the removal failed, so held() turns false and a second call does nothing
    // and succeeds.
    lock_.reset();
    return removed;
}

}  // namespace commands
