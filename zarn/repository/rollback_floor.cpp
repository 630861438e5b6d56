/*
 * Keeps one small text file per application folder, holding the time of an accepted repository
 * document, and compares other times with it. floorFile turns the application folder into that
 * file's path, and both reading and recording go through checkPrivate before they use the content.
 * The two sides treat trouble differently: RollbackFloor goes on as if no floor were kept, while
 * RecordRollbackFloor returns the error.
 */
#include "zarn/repository/rollback_floor.hpp"

#include <cstdlib>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/files/atomic_file.hpp"
#include "common/files/files.hpp"
#include "common/integrity/hash.hpp"

namespace zarn_repository {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MAX_FLOOR_BYTES = 256;

// An empty variable counts as unset. Otherwise an empty XDG_STATE_HOME would give the relative
// path "zarn" instead of falling through to HOME.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// Seconds decide, and nanoseconds only break a tie: (10, 5) is later than (10, 4) but not than
// (11, 0). Equal times are not later, so a document dated exactly at the floor still passes
// CheckRollbackFloor.
bool later(const repository::DateTime& a, const repository::DateTime& b) {
    return std::pair(a.unixSeconds, a.nanoseconds) > std::pair(b.unixSeconds, b.nanoseconds);
}

core::Result<fs::path> floorFile(const fs::path& appFolder) {
    const fs::path folder = RollbackFloorFolder();
    if (folder.empty()) return core::fail("this account has no home folder to keep it in");
    auto absolute = files::Absolute(appFolder);
    if (!absolute) return std::unexpected(absolute.error());
    // The path is normalized before hashing, so "/games/a/../b" and "/games/b" share one floor.
    // The hash also gives a flat file name with no separators in it.
    const std::string key =
        integrity::HashHex(integrity::HashBytes(files::ToUtf8(absolute->lexically_normal())));
    return folder / "floors" / key;
}

// The floors folder must be this account's alone: a floor another account could rewrite would
// be no better than the one in the installation.
core::Status checkPrivate(const fs::path& folder) {
#ifdef _WIN32
    (void)folder;
    return {};
#else
    struct stat info {};
    // lstat does not follow a link, so a symbolic link in the folder's place fails the S_ISDIR
    // test below.
    if (::lstat(folder.c_str(), &info) != 0)
        return core::fail("cannot examine {}", folder.string());
    // 0022 is the write bit of group and others: mode 0755 passes, 0775 is refused. Being readable
    // by others does no harm here.
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 0022) != 0) {
        return core::fail("{} is not a folder of this account's alone", folder.string());
    }
    return {};
#endif
}

std::optional<repository::DateTime> readFloor(const fs::path& file) {
    auto text = files::ReadFile(file, MAX_FLOOR_BYTES);
    if (!text) return std::nullopt;
    std::istringstream fields(*text);
    repository::DateTime floor;
    if (!(fields >> floor.unixSeconds >> floor.nanoseconds)) return std::nullopt;
    return floor;
}

bool isNewInstallation(const fs::path& appFolder) {
    for (const char* name : {"version", "repository.json"}) {
        if (auto info = files::Lstat(appFolder / name); info) return false;
    }
    return true;
}

}  // namespace

fs::path RollbackFloorFolder() {
    if (auto dir = environment("ZARN_STATE_DIR")) return fs::path(*dir);
#ifdef _WIN32
    if (auto local = environment("LOCALAPPDATA")) return fs::path(*local) / "zarn";
#else
    if (auto state = environment("XDG_STATE_HOME")) return fs::path(*state) / "zarn";
    if (auto home = environment("HOME")) return fs::path(*home) / ".local" / "state" / "zarn";
#endif
    return {};
}

std::optional<repository::DateTime> RollbackFloor(
    const fs::path& appFolder, const std::optional<repository::DateTime>& stored) {
    std::optional<repository::DateTime> kept;
    // Asking for the floor can also delete it: for a new installation the old file is removed and
    // `kept` stays empty, so only `stored` counts. Without a usable path or a private folder the
    // answer is `stored` as well.
    if (auto file = floorFile(appFolder); file && checkPrivate(file->parent_path())) {
        if (isNewInstallation(appFolder)) {
            (void)files::Remove(*file);
        } else {
            kept = readFloor(*file);
        }
    }
    if (!kept) return stored;
    if (!stored) return kept;
    return later(*kept, *stored) ? kept : stored;
}

core::Status CheckRollbackFloor(const fs::path& appFolder,
                                const repository::DateTime& lastUpdated) {
    const auto floor = RollbackFloor(appFolder, std::nullopt);
    if (!floor || !later(*floor, lastUpdated)) return {};
    return core::fail(
        "repository.json was last updated {}, before the newest copy this account accepted for "
        "the installation ({}); refusing to roll back (the setting AllowRollback permits it)",
        repository::FormatDateTime(lastUpdated), repository::FormatDateTime(*floor));
}

core::Status RecordRollbackFloor(const fs::path& appFolder, const repository::DateTime& accepted,
                                 FloorChange change) {
    auto file = floorFile(appFolder);
    if (!file) return core::wrapped("keeping the rollback floor: {}", file.error());
    const fs::path folder = file->parent_path();
    if (auto made = files::MkdirAll(folder, 0700); !made) {
        return core::wrapped("keeping the rollback floor: {}", made.error());
    }
    // The mode 0700 is meant for folders made just now. One that was there before may have another
    // owner or wider rights, so it is examined before the floor in it is read or replaced.
    if (auto mine = checkPrivate(folder); !mine) {
        return core::wrapped("keeping the rollback floor: {}", mine.error());
    }
    // With 200 kept and 100 accepted, RaiseOnly returns success and leaves 200, while Set goes on
    // to write 100. An equal time is not written again in either case, and a missing or unreadable
    // floor is always written.
    if (auto kept = readFloor(*file);
        kept && (change == FloorChange::RaiseOnly ? !later(accepted, *kept) : *kept == accepted)) {
        return {};
    }
    auto out = files::AtomicFile::Create(*file, 0600);
    if (!out) return core::wrapped("keeping the rollback floor: {}", out.error());
    if (auto written =
            out->Write(fmt::format("{} {}\n", accepted.unixSeconds, accepted.nanoseconds));
        !written) {
        return core::wrapped("keeping the rollback floor: {}", written.error());
    }
    if (auto committed = out->Commit(); !committed) {
        return core::wrapped("keeping the rollback floor: {}", committed.error());
    }
    return {};
}

}  // namespace zarn_repository
