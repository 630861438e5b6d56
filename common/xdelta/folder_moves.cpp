#include "common/xdelta/folder_moves.hpp"

#include <algorithm>
#include <string>

#include "common/files/files.hpp"
#include "common/files/folder.hpp"
#include "common/files/modes.hpp"

namespace xdelta {

namespace fs = std::filesystem;

namespace {

// The folder part and the name of a patch path ("" for a top-level name).
std::pair<std::string_view, std::string_view> splitPath(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

void FolderMoves::note(const archive::OperationLine& op) {
    const auto [folder, name] = splitPath(op.FilePath);
    Plan& plan = plans_[folder];
    if (op.Kind() == archive::OperationKind::NewFile) {
        plan.names.push_back(name);
    } else if (op.Kind() != archive::OperationKind::Unknown) {
        // A subfolder, a link, a delta or a deletion in the folder: its files go one by one.
        plan.whole = false;
    }
}

bool FolderMoves::moveWhole(std::string_view folder, archive::Archive& patch,
                            const fs::path& target, const manifest::Manifest& complete) {
    auto found = plans_.find(folder);
    if (found == plans_.end() || !found->second.whole || found->second.names.empty()) {
        return false;
    }
    std::vector<std::string_view> names = found->second.names;
    std::sort(names.begin(), names.end());

    auto extracted = patch.ExtractFile(folder);
    if (!extracted) return false;
    const fs::path source = files::FromUtf8(*extracted);
    // Exactly the new files, each once, and nothing else (no partial file of an earlier run, no
    // subfolder): the listing is sorted by name like `names`.
    auto listed = files::ReadDir(source);
    if (!listed || listed->size() != names.size()) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if ((*listed)[i].name != names[i] || (*listed)[i].type != fs::file_type::regular)
            return false;
    }

    // The files are looked at through the open folder: one name each instead of the long path.
    auto opened = files::Folder::Open(source);
    if (!opened) return false;
    std::unordered_map<std::string_view, std::int64_t> sizes;
    std::string path(folder);
    path += '/';
    for (std::string_view name : names) {
        path.resize(folder.size() + 1);
        path += name;
        const manifest::FileEntry* entry = complete.FindLastEntry(path);
        if (entry == nullptr || entry->FileMode() == 0) return false;
        auto info = opened->lstat(name);
        // A file of another size than listed goes on its own, to be refused there.
        if (!info || !info->isRegular() || static_cast<std::int64_t>(info->size) != entry->Size) {
            return false;
        }
        const unsigned mode = files::SharedMode(entry->FileMode());
        if ((static_cast<unsigned>(info->mode) & 07777) != mode && !opened->chmod(name, mode)) {
            return false;
        }
        sizes.emplace(name, static_cast<std::int64_t>(info->size));
    }

    // The moved folder takes the mode of the one just created, then replaces it (still empty).
    auto created = files::Lstat(target);
    auto own = files::Lstat(source);
    if (!created || !created->isDir() || !own) return false;
    const unsigned folderMode = static_cast<unsigned>(created->mode) & 07777;
    if ((static_cast<unsigned>(own->mode) & 07777) != folderMode &&
        !files::Chmod(source, folderMode)) {
        return false;
    }
    if (!files::Rename(source, target)) return false;
    moved_.emplace(folder, std::move(sizes));
    return true;
}

std::optional<std::int64_t> FolderMoves::movedFile(std::string_view path) const {
    const auto [folder, name] = splitPath(path);
    auto inFolder = moved_.find(folder);
    if (inFolder == moved_.end()) return std::nullopt;
    auto file = inFolder->second.find(name);
    if (file == inFolder->second.end()) return std::nullopt;
    return file->second;
}

}  // namespace xdelta
