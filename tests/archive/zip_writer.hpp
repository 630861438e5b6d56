/*
 * Adds the given entries to a libzip archive in list order, then has zip_close write the file; a
 * failed open, add, compression setting or close throws std::runtime_error.
 */
#pragma once
// Test helper: writes zip files with libzip, so that the tests build their archives themselves.

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

// Only name and content are required; content is ignored when directory is true.
struct ZipEntry {
    ZipEntry(std::string name_, std::string content_, bool directory_ = false,
             std::optional<std::uint32_t> mode_ = std::nullopt,
             std::optional<zip_int32_t> method_ = std::nullopt)
        : name(std::move(name_)),
          content(std::move(content_)),
          directory(directory_),
          mode(mode_),
          method(method_) {}

    std::string name;
    std::string content;
    bool directory = false;
    std::optional<std::uint32_t> mode;  // Unix st_mode bits recorded for the entry
    std::optional<zip_int32_t> method;  // ZIP_CM_STORE, ZIP_CM_DEFLATE...; libzip's choice if none
};

inline void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    int code = 0;
    zip_t* zip = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (zip == nullptr) throw std::runtime_error("cannot create zip " + path.string());
    for (const auto& entry : entries) {
        zip_int64_t index = -1;
        if (entry.directory) {
            index = zip_dir_add(zip, entry.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
            // the entries must stay alive and unchanged until then; a copy local to this loop
            // would dangle.
            zip_source_t* source =
                zip_source_buffer(zip, entry.content.data(), entry.content.size(), 0);
            index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
            // A successful zip_file_add takes ownership of the source, so it is freed here only on
            // failure.
            if (index < 0) zip_source_free(source);
        }
        if (index < 0) {
            zip_discard(zip);
            throw std::runtime_error("cannot add " + entry.name + ": " + zip_strerror(zip));
        }
        if (entry.method && zip_set_file_compression(zip, static_cast<zip_uint64_t>(index),
                                                     *entry.method, 0) != 0) {
            zip_discard(zip);
            throw std::runtime_error("cannot set the compression of " + entry.name);
        }
        // Unix mode bits go in the upper 16 bits of the external attributes: 0100755 (0x81ED)
        // becomes 0x81ED0000.
        if (entry.mode) {
            zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, *entry.mode << 16);
        }
    }
    // Contents are compressed and written here, so write errors surface only now.
    if (zip_close(zip) != 0) throw std::runtime_error("cannot write zip " + path.string());
}

}  // namespace testing_support
