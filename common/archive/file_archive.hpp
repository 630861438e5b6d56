#pragma once
// A patch archive that is a plain folder: entries are the folder's own files.

#include <string>

#include "common/archive/archive.hpp"

namespace archive {

class FileArchive final : public Archive {
public:
    explicit FileArchive(std::string path) : Path(std::move(path)) {}

    Status Close() override { return {}; }
    Result<std::int64_t> Count() override;
    Result<std::string> ExtractAll() override { return Path; }
    // The entry's own path inside the folder; nothing is copied, and a missing file is no error.
    Result<std::string> ExtractFile(std::string_view name) override;
    Result<std::uint32_t> GetFileMode(std::string_view name) override;
    Result<ReaderPtr> GetFileReader(std::string_view name) override;
    Result<ReaderPtr> GetOperationsReader() override { return GetFileReader(OPERATIONS_FILE); }
    bool HoldsFiles() const override { return true; }

    std::string Path;
};

}  // namespace archive
