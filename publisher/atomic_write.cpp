/*
 * Creates the parent folder and then hands over to files::WriteFileAtomic; if the folder can't be
 * made, the file is not touched.
 */
#include "publisher/atomic_write.hpp"

#include "common/files/atomic_file.hpp"
#include "common/files/files.hpp"

namespace publisher {

core::Status writeAtomically(const std::filesystem::path& path, std::string_view content,
                             unsigned permission) {
    if (auto made = files::MkdirAll(path.parent_path(), 0755); !made) return made;
    return files::WriteFileAtomic(path, content, permission);
}

}  // namespace publisher
