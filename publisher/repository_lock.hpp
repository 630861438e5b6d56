#pragma once
// One publisher at a time. Every verb that writes holds an exclusive lock on the repository's
// ".zarn-publish/lock" from before it reads the document until it has put its files in place,
// so that two runs never work from the same document and one's result lost to the other. The
// system releases the lock when its holder ends, however it ends.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/core/error.hpp"
#include "common/files/lock.hpp"
#include "publisher/progress.hpp"

namespace publisher {

inline constexpr std::string_view LOCK_FILE = ".zarn-publish/lock";
// Who holds the lock, for the message of a run that finds it taken.
inline constexpr std::string_view HOLDER_FILE = ".zarn-publish/holder";

class RepositoryLock {
public:
    // Takes the lock of the repository at `root` (made, with the publisher's folder, when
    // missing) for `what` (the verb and its version, told to a run that finds the lock taken).
    // Without `wait` it fails at once when another run holds it, naming the repository and that
    // run; with it, it waits that long, saying once that it waits.
    static core::Result<RepositoryLock> Acquire(const std::filesystem::path& root,
                                                const std::string& what,
                                                std::optional<std::chrono::seconds> wait,
                                                const Progress& progress);

    // A moved-from lock holds nothing (and removes nothing when it goes).
    RepositoryLock(RepositoryLock&& other) noexcept;
    RepositoryLock& operator=(RepositoryLock&&) = delete;
    // Removes the holder's line, then releases the lock.
    ~RepositoryLock();

    // The repository folder did not exist before this run made it for the lock.
    bool madeRoot() const { return madeRoot_; }
    // Releases the lock and removes the repository folder this run made (after a failure that
    // leaves nothing to keep).
    void releaseAndRemoveRoot();

private:
    RepositoryLock() = default;
    std::filesystem::path root_;
    std::optional<files::FileLock> lock_;
    bool madeRoot_ = false;
};

}  // namespace publisher
