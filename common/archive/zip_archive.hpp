#pragma once
// A patch archive that is a zip file. Entries are read straight from the zip; ExtractFile copies
// an entry into the archive's own temporary folder, which Close removes. How the zip is read is
// told in zip_handle.hpp.

#include <cstdint>
#include <memory>
#include <string>

#include "common/archive/archive.hpp"

namespace archive {

struct ZipHandle;

class ZipArchive final : public Archive {
public:
    ZipArchive(std::string path, std::shared_ptr<ZipHandle> zipReader, std::string tmpDir);
    ~ZipArchive() override;

    Status Close() override;
    Result<std::int64_t> Count() override;
    Result<std::string> ExtractAll() override;
    Result<std::string> ExtractFile(std::string_view name) override;
    Result<std::uint32_t> GetFileMode(std::string_view name) override;
    Result<ReaderPtr> GetFileReader(std::string_view name) override;
    Result<ReaderPtr> GetOperationsReader() override { return GetFileReader(OPERATIONS_FILE); }

    std::string Path;
    std::shared_ptr<ZipHandle> ZipReader;
    std::string TmpDir;
};

}  // namespace archive
