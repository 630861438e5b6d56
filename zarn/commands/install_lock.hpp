#pragma once
// One writer per installation. The operations that change an installation (patch, heal,
// uninstall) hold an exclusive lock on the file ".lock" in the application folder for as long as
// they change it; readers (verify, installed-version, exe-path) take no lock. The system releases
// the lock when its holder ends, however it ends. Only accounts that may write the application
// folder may open the lock file, so no other account can hold the lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/files/lock.hpp"
#include "zarn/options/options.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

// The lock file's name inside the application folder.
inline constexpr std::string_view LOCK_FILE = ".lock";

// What a missing application folder means to the lock.
enum class MissingFolder {
    Create,  // a first install: the folders are made (and remembered, see created())
    Skip,    // nothing is installed: the lock holds nothing and the caller's checks decide
};

class InstallationLock {
public:
    // Takes the lock of the application folder of `repo`, waiting as `wait` says. Fails at once
    // (or when the wait runs out) with an error naming the installation while another run holds
    // it; a stopped token gives core::ErrCancelled.
    static core::Result<InstallationLock> Acquire(const zarn_repository::RepositoryConnector& repo,
                                                  const options::LockWait& wait,
                                                  MissingFolder missing);
    // The same for an application folder given by its path; `name` describes the installation in
    // messages. With MissingFolder::Create the folders are made down from `outermost` (the
    // target directory).
    static core::Result<InstallationLock> AcquireFolder(
        const std::filesystem::path& appFolder, const std::string& name,
        const options::LockWait& wait, MissingFolder missing,
        const std::filesystem::path& outermost = {});

    bool held() const { return lock_.has_value(); }
    // The folders made for the lock (the target directory, the metadata folder, the application
    // folder, as far as each was missing), outermost first.
    const std::vector<std::filesystem::path>& created() const { return created_; }

    // Removes the lock file, then releases the lock; used once the application folder is going
    // away with everything else in it.
    core::Status RemoveAndRelease();

private:
    InstallationLock() = default;
    std::optional<files::FileLock> lock_;
    std::vector<std::filesystem::path> created_;
};

// Removes everything in an application folder but the lock file, which stays until its holder
// is done with it.
core::Status EmptyApplicationFolder(const std::filesystem::path& appFolder);

// The error of an installation that another run is changing.
core::Error installationBusy(std::string_view name, const options::LockWait& wait);

}  // namespace commands
