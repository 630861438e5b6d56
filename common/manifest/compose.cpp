#include "common/core/try.hpp"
#include "common/manifest/csv.hpp"
#include "common/manifest/manifest.hpp"

namespace manifest {

namespace {

// Records are gathered in a buffer of this size before they go to the output.
constexpr std::size_t FLUSH_SIZE = 64 * 1024;

void composeHeader(const Manifest& manifest, std::ostream& output) {
    output << "Name: " << manifest.RepositoryName << '\n';
    output << "Hash: " << manifest.HashAlgorithm << '\n';
    // Only where a version is named, so that a manifest without one keeps its old text.
    if (!manifest.Version.empty()) output << "Version: " << manifest.Version << '\n';
    output << '\n';
}

void composeFileEntry(const FileEntry& entry, std::string& buffer) {
    auto size = fmt::format_int(entry.Size);
    std::string flags = getStringifiedFlags(entry);
    std::vector<std::string_view> fields = {
        entry.Path(), std::string_view(size.data(), size.size()), entry.Hash(), flags};
    fmt::format_int uncompressed(entry.UncompressedSize);
    if (entry.hasFlag(FileFlag::COMPRESSED)) {
        fields.push_back(std::string_view(uncompressed.data(), uncompressed.size()));
        fields.push_back(entry.CompressionAlgorithm());
    }
    appendRecord(buffer, fields);
}

core::Status flush(std::string& buffer, std::ostream& output) {
    output.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    buffer.clear();
    if (!output) return core::fail("manifest.Compose: writing the output failed");
    return {};
}

}  // namespace

// The header lines go straight to the output; their write errors show up at the latest when
// the records are flushed into the same stream.
core::Status Compose(const Manifest& manifest, std::ostream& output) {
    composeHeader(manifest, output);
    std::string buffer;
    buffer.reserve(FLUSH_SIZE + 1024);
    for (const FileEntry& entry : manifest.FileEntries) {
        composeFileEntry(entry, buffer);
        if (buffer.size() >= FLUSH_SIZE) {
            TRY(flush(buffer, output));
        }
    }
    TRY(flush(buffer, output));
    output.flush();
    if (!output) return core::fail("manifest.Compose: flushing the output failed");
    return {};
}

}  // namespace manifest
