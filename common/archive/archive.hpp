#pragma once
// Patch archives: a zip file or a plain folder holding the operations file and the payloads the
// operations refer to (new files, binary deltas, symbolic-link targets).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace archive {

using core::Result;
using core::Status;

// A readable byte stream of one archive entry. Closed by the destructor when not closed before.
class Reader {
public:
    virtual ~Reader() = default;
    // Reads up to `size` bytes; 0 at the end of the stream.
    virtual Result<std::size_t> Read(void* buffer, std::size_t size) = 0;
    virtual Status Close() = 0;
    // How many bytes the stream says it holds, where it says; only a hint for the memory to set
    // aside, never trusted as the length.
    virtual std::optional<std::uint64_t> SizeHint() const { return std::nullopt; }
};
using ReaderPtr = std::unique_ptr<Reader>;

// Reads a stream to its end into memory (for small entries: the operations file, link targets),
// setting its size hint aside at once where there is one (up to a cap), so that a large
// operations file is not held twice while the buffer grows.
Result<std::string> ReadAll(Reader& reader);

// The name of the entry that lists the operations of a patch.
inline constexpr std::string_view OPERATIONS_FILE = "operations";

// Entry names are relative paths with "/" as separator, compared byte for byte. A name that would
// lead outside the archive (absolute, or climbing with "..") is refused.
class Archive {
public:
    virtual ~Archive() = default;
    virtual Status Close() = 0;
    // The number of entries; for a folder only the files are counted.
    virtual Result<std::int64_t> Count() = 0;
    // Makes every entry available as a file and returns the folder that holds them.
    virtual Result<std::string> ExtractAll() = 0;
    // Makes the entry available as a file and returns its path.
    virtual Result<std::string> ExtractFile(std::string_view name) = 0;
    // The entry's permission and type bits in the Unix st_mode form.
    virtual Result<std::uint32_t> GetFileMode(std::string_view name) = 0;
    virtual Result<ReaderPtr> GetFileReader(std::string_view name) = 0;
    virtual Result<ReaderPtr> GetOperationsReader() = 0;
    // True when every entry is a file of its own on disk, at the path ExtractFile returns without
    // copying anything (a folder archive); a zip archive's entries can only be read.
    virtual bool HoldsFiles() const { return false; }
};
using ArchivePtr = std::unique_ptr<Archive>;

// A directory gives a folder archive; anything else is opened as a zip file. Extracted zip
// entries land in `tempExtractionPath`, which belongs to the archive and is removed by Close.
Result<ArchivePtr> NewArchive(const std::string& archivePath,
                              const std::string& tempExtractionPath);
Result<ArchivePtr> NewZipArchive(const std::string& path, const std::string& tempExtractionPath);

}  // namespace archive
