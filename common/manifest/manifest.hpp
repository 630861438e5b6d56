#pragma once
// The in-memory model of a manifest: the list of every file and directory of one version of an
// application with its size, content hash and flags, and the reader and writer of its text form.

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/manifest/file_flags.hpp"

namespace manifest {

// Column indices of a content row.
inline constexpr std::size_t FILE_PATH = 0;
inline constexpr std::size_t FILE_SIZE = 1;
inline constexpr std::size_t FILE_HASH = 2;
inline constexpr std::size_t FILE_FLAG = 3;
inline constexpr std::size_t FILE_UNCOMPRESSED_SIZE = 4;
inline constexpr std::size_t FILE_COMPRESSION_ALGORITHM = 5;

// The reader's two states: before and after the first blank line.
enum class ReaderState { HEADERS = 0, CONTENT = 1 };

// One row of a manifest. Its three texts (path, hash and compression algorithm) share one heap
// block instead of a string each: a manifest of a hundred thousand rows otherwise spent most of
// its memory, and of its first parse, on the strings' own allocations and headers. An entry owns
// its block, so a copy is independent of the entry it was copied from and of any manifest.
class FileEntry {
public:
    FileEntry() = default;
    FileEntry(std::string_view path, std::int64_t size, std::string_view hash, FileFlags flags = {},
              std::int64_t uncompressedSize = 0, std::string_view compressionAlgorithm = {});
    FileEntry(const FileEntry& other);
    // A moved-from entry reads as empty texts.
    FileEntry(FileEntry&& other) noexcept;
    FileEntry& operator=(const FileEntry& other);
    FileEntry& operator=(FileEntry&& other) noexcept;
    ~FileEntry() = default;

    // Relative to the installation root, "/" as separator.
    std::string_view Path() const { return {text_.get(), pathSize_}; }
    std::string_view Hash() const { return {text_.get() + pathSize_, hashSize_}; }
    // Only with the c flag.
    std::string_view CompressionAlgorithm() const {
        return {text_.get() + pathSize_ + hashSize_, algorithmSize_};
    }

    // Each setter copies its text; the views that the getters returned before become invalid.
    void setPath(std::string_view path);
    void setHash(std::string_view hash);
    void setCompressionAlgorithm(std::string_view algorithm);
    // All three at once, with one allocation.
    void setTexts(std::string_view path, std::string_view hash, std::string_view algorithm);

    bool hasFlag(FileFlag flag) const;

    // True when the d flag is present at all, whatever its value.
    bool IsDir() const;
    bool IsSymlink() const;
    // The permission bits (octal 0400, 0200, 0100) that the r, w and x flags give.
    unsigned FileMode() const;

    bool operator==(const FileEntry& other) const;

    std::int64_t Size = 0;
    std::int64_t UncompressedSize = 0;  // only with the c flag

private:
    // Path, hash and algorithm back to back, without terminators; null when all are empty.
    std::unique_ptr<char[]> text_;
    std::uint32_t pathSize_ = 0;
    std::uint32_t hashSize_ = 0;
    std::uint32_t algorithmSize_ = 0;

public:
    FileFlags Flags;
};

// The flags as text in the fixed order c, s, d, r, w, x (set flags only).
std::string getStringifiedFlags(const FileEntry& entry);

class Manifest {
public:
    std::string RepositoryName;
    std::string HashAlgorithm;
    // The version the manifest belongs to, from the "Version" header row; empty when the text has
    // none (manifests written before the row existed, which readers then ignore).
    std::string Version;
    std::vector<FileEntry> FileEntries;

    Manifest();
    Manifest(const Manifest& other);
    Manifest(Manifest&& other) noexcept;
    Manifest& operator=(const Manifest& other);
    Manifest& operator=(Manifest&& other) noexcept;
    ~Manifest();

    // The text that Compose writes.
    std::string String() const;
    // Appends without looking for a duplicate path.
    void AddFileEntry(FileEntry entry);
    // A copy of the first entry whose Path equals `path` byte for byte, or the error
    // "No file with path `<path>` in manifest".
    core::Result<FileEntry> FindFileEntryByPath(std::string_view path) const;
    // The last entry whose Path equals `path` byte for byte, as the patch engine takes it; null
    // when there is none. Valid until the list of entries changes.
    const FileEntry* FindLastEntry(std::string_view path) const;
    // The sum of Size over all entries.
    std::int64_t PatchSize() const;

    // Describes the file or directory at <rootPath>/<filePathRaw> (links followed) as an entry
    // and appends it; on failure the manifest is unchanged.
    core::Status AddFile(const std::filesystem::path& rootPath, std::string_view filePathRaw);
    // Checks the local file against this manifest's entry for it and reports the first
    // difference: type (directory or file), size, hash, then flags; the x flag is ignored.
    core::Status VerifyFile(const std::filesystem::path& rootPath,
                            std::string_view filePathRaw) const;
    // The entry the file on disk would get: d for a directory; otherwise its size, its hash in
    // HashAlgorithm, r/w/x from the owner's permission bits and, for a name ending in ".zip",
    // the c flag with the members' uncompressed size. filePathRaw must stay inside rootPath.
    core::Result<FileEntry> makeFileEntry(const std::filesystem::path& rootPath,
                                          std::string_view filePathRaw) const;

    bool operator==(const Manifest& other) const;

private:
    // Path lookups go through an index that is rebuilt whenever the list of entries has grown,
    // shrunk or moved, so that checking every entry of a large manifest stays linear.
    struct PathIndex;
    enum class Match { First, Last };
    const FileEntry* find(std::string_view path, Match match) const;
    mutable std::unique_ptr<PathIndex> index_;
};

// Reads a manifest from `input` (nullptr is an error). The text is read in large blocks; no
// partial manifest is returned on failure.
core::Result<Manifest> Parse(std::istream* input);
// Reads a manifest from text already in memory.
core::Result<Manifest> ParseText(std::string_view text);
// Writes `manifest` in its text form.
core::Status Compose(const Manifest& manifest, std::ostream& output);

}  // namespace manifest
