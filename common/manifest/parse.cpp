#include <charconv>
#include <cstring>

#include "common/manifest/csv.hpp"
#include "common/manifest/line_reader.hpp"
#include "common/manifest/manifest.hpp"
#include "common/manifest/text.hpp"

namespace manifest {

namespace {

// A signed decimal 64-bit integer with an optional leading "+" or "-" and nothing else.
bool parseInt64(std::string_view text, std::int64_t& value) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || (digits.front() == '-' && text.front() == '+')) return false;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value, 10);
    return ec == std::errc() && ptr == end;
}

core::Status parseHeaderRow(std::string_view row, Manifest& manifest) {
    std::size_t colon = row.find(':');
    if (colon == std::string_view::npos || row.find(':', colon + 1) != std::string_view::npos) {
        return core::fail("manifest.Parse: Could not parse header row: '{}'", row);
    }
    std::string_view key = trimSpace(row.substr(0, colon));
    std::string_view value = trimSpace(row.substr(colon + 1));
    if (key == "Hash") {
        manifest.HashAlgorithm = value;
    } else if (key == "Name") {
        manifest.RepositoryName = value;
    }
    return {};
}

// Collects every flag letter; an unknown character makes the whole flag text invalid, but the
// scan still goes through the text so that the set is complete for the caller.
core::Status parseFlags(std::string_view text, FileFlags& flags) {
    flags.clear();
    bool invalid = false;
    for (char c : text) {
        switch (c) {
            case 'c':
            case 'd':
            case 'r':
            case 's':
            case 'w':
            case 'x': flags[static_cast<FileFlag>(c)] = true; break;
            default: invalid = true;
        }
    }
    if (invalid) {
        return core::fail("manifest.Parse: Could not parse file flag - Valid \"drwxcs\", got: '{}'",
                          text);
    }
    return {};
}

core::Status columnCountError(std::size_t needed, const std::vector<std::string>& columns) {
    return core::fail("manifest.Parse: Could not parse file row - Needs {} columns: '{}'", needed,
                      listText(columns));
}

core::Status parseContentRow(const std::vector<std::string>& columns, Manifest& manifest) {
    if (columns.size() < 4) return columnCountError(4, columns);
    FileEntry entry;
    if (auto status = parseFlags(trimSpace(columns[FILE_FLAG]), entry.Flags); !status) {
        return status;
    }
    auto sizeError = [&] {
        return core::fail("manifest.Parse: Could not parse file size - Not an integer: '{}'",
                          listText(columns));
    };
    if (!parseInt64(trimSpace(columns[FILE_SIZE]), entry.Size)) return sizeError();
    std::size_t required = 4;
    if (entry.hasFlag(FileFlag::COMPRESSED)) {
        if (columns.size() < 6) return columnCountError(6, columns);
        if (!parseInt64(trimSpace(columns[FILE_UNCOMPRESSED_SIZE]), entry.UncompressedSize)) {
            return sizeError();
        }
        entry.CompressionAlgorithm = trimSpace(columns[FILE_COMPRESSION_ALGORITHM]);
        required = 6;
    }
    if (columns.size() != required) return columnCountError(required, columns);
    entry.Path = trimSpace(columns[FILE_PATH]);
    entry.Hash = trimSpace(columns[FILE_HASH]);
    manifest.FileEntries.push_back(std::move(entry));
    return {};
}

core::Result<Manifest> parseLines(LineReader& reader) {
    Manifest manifest;
    ReaderState state = ReaderState::HEADERS;
    std::vector<std::string> columns;
    while (true) {
        auto line = reader.next();
        if (!line) return std::unexpected(line.error());
        if (!*line) break;
        std::string_view text = **line;
        if (isBlank(text)) {
            state = ReaderState::CONTENT;
            continue;
        }
        if (state == ReaderState::HEADERS) {
            if (auto status = parseHeaderRow(text, manifest); !status) {
                return std::unexpected(status.error());
            }
            continue;
        }
        if (auto status = splitRecord(text, columns); !status) {
            return core::wrapped(fmt::format("line {}, {{}}", reader.lineNumber()), status.error());
        }
        if (auto status = parseContentRow(columns, manifest); !status) {
            return std::unexpected(status.error());
        }
    }
    return manifest;
}

}  // namespace

core::Result<Manifest> Parse(std::istream* input) {
    if (input == nullptr) return core::fail("Cannot parse nil Reader");
    LineReader reader([input](char* buffer, std::size_t size) -> core::Result<std::size_t> {
        input->read(buffer, static_cast<std::streamsize>(size));
        if (input->bad()) return core::fail("reading manifest: input stream failed");
        return static_cast<std::size_t>(input->gcount());
    });
    return parseLines(reader);
}

core::Result<Manifest> ParseText(std::string_view text) {
    LineReader reader([text](char* buffer, std::size_t size) mutable -> core::Result<std::size_t> {
        std::size_t n = std::min(size, text.size());
        std::memcpy(buffer, text.data(), n);
        text.remove_prefix(n);
        return n;
    });
    return parseLines(reader);
}

}  // namespace manifest
