#pragma once
// Whole folders of new files, moved into the target at once. A patch that holds its files on the
// target's file system gives each new file away with a rename, which costs about as much as
// making the file did; a folder of the patch that holds nothing but the new files of a folder the
// target lacks can go in one rename instead of one per file. The outcome is the same as moving
// its files one after the other: the same files, with their manifest modes, in a folder with the
// mode a created folder gets.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/archive/archive.hpp"
#include "common/archive/operations.hpp"
#include "common/manifest/manifest.hpp"

namespace xdelta {

class FolderMoves {
public:
    // Learns one operation of the patch; every operation is noted before the first is applied.
    // The views must stay valid for the life of this object (they point into the operations
    // text).
    void note(const archive::OperationLine& op);

    // At the creation of `folder` (a path of the patch) in the target: moves the patch's folder
    // to `target` when the patch's folder holds exactly the regular files of the operations that
    // add new files to it and the manifest lists each of them with its size. `target` must be the
    // folder just created where nothing stood before, still empty. True when moved; false leaves
    // everything as it was apart from modes already given, for the files to be moved one by one.
    // POSIX only: Windows cannot rename a folder over an empty one.
    bool moveWhole(std::string_view folder, archive::Archive& patch,
                   const std::filesystem::path& target, const manifest::Manifest& complete);

    // The size of a new file that went with its folder; none for any other path.
    std::optional<std::int64_t> movedFile(std::string_view path) const;

private:
    struct Plan {
        std::vector<std::string_view> names;  // of the new files directly in the folder
        bool whole = true;                    // no other operation touches the folder's contents
    };
    std::unordered_map<std::string_view, Plan> plans_;
    // By folder: the sizes of its files, by name.
    std::unordered_map<std::string_view, std::unordered_map<std::string_view, std::int64_t>> moved_;
};

}  // namespace xdelta
