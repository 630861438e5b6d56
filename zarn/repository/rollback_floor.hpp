#pragma once
// The rollback floor of an installation: the newest lastUpdated of a repository document that
// this account has accepted for it. The stored repository.json says the same, but it sits in the
// installation, where an account that may write the installation (a group member of a shared
// one) can replace it with an older signed copy, or with garbage that fails its check and so
// drops the floor; a replayed old document would then be accepted. The floor is therefore kept a
// second time in a folder of the account that runs zarn, which no other account can change:
//   $ZARN_STATE_DIR, else $XDG_STATE_HOME/zarn, else $HOME/.local/state/zarn (on Windows
//   %LOCALAPPDATA%\zarn), in floors/<SHA-256 of the application folder's absolute path>.

#include <filesystem>
#include <optional>

#include "common/core/error.hpp"
#include "common/repository/date_time.hpp"

namespace zarn_repository {

// The floor to compare a fresh document against: the later of `stored` (the stored document's
// lastUpdated, when it passed its check) and the one this account keeps for `appFolder`. An
// application folder that holds neither a version file nor a stored document is a new
// installation: the floor kept for an earlier one at that path is dropped, so that a removed
// installation installs again from whatever the repository serves now.
std::optional<repository::DateTime> RollbackFloor(
    const std::filesystem::path& appFolder, const std::optional<repository::DateTime>& stored);

// Fails when `lastUpdated` lies before the floor of `appFolder` (RollbackFloor with no stored
// document): a replayed old document, or an older copy another account stored in the
// installation.
core::Status CheckRollbackFloor(const std::filesystem::path& appFolder,
                                const repository::DateTime& lastUpdated);

enum class FloorChange {
    RaiseOnly,  // an ordinary update: the floor never goes down
    Set,        // a deliberate rollback (AllowRollback) was accepted: the floor follows it
};

// Keeps `accepted` as the floor of `appFolder`, as `change` says. A floor that cannot be kept
// (no home folder, a state folder another account could change) is reported, and the caller
// goes on with the stored document's floor alone.
core::Status RecordRollbackFloor(const std::filesystem::path& appFolder,
                                 const repository::DateTime& accepted, FloorChange change);

// The folder that holds the floors; empty when this account has none.
std::filesystem::path RollbackFloorFolder();

}  // namespace zarn_repository
