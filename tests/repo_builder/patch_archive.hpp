#pragma once
// Writes real patch archives for tests and the example repository: a zip holding the operations
// file, the complete content of every new file and a VCDIFF delta (encoded with xdelta3) for every
// changed file.

#include <filesystem>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "tests/repo_builder/repo_builder.hpp"

namespace repo_builder {

// The xdelta3 program found on PATH (the engine and the encoder must be the same program).
std::string xdeltaProgram();

// Encodes a delta from `oldFile` to `newFile` (from nothing when `oldFile` is empty).
core::Status EncodeDelta(const std::filesystem::path& oldFile, const std::filesystem::path& newFile,
                         const std::filesystem::path& delta);

// Zips every regular file below `folder`, named by its path relative to it with "/".
core::Status ZipFolder(const std::filesystem::path& folder, const std::filesystem::path& zip);

// The operations and payloads that turn `from` into `to`: c lines for new folders, n lines for
// new files, p lines with a delta for changed files, s lines for new or changed symbolic links,
// then d lines for files, links and folders that are gone (folders deepest first). `from` empty
// gives a full install. With `asFolder` the archive is written as a folder at `zip` instead.
core::Status WritePatchArchive(const std::vector<FileSpec>& from, const std::vector<FileSpec>& to,
                               const std::filesystem::path& zip, bool asFolder = false);

}  // namespace repo_builder
