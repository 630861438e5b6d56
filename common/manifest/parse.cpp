#include <algorithm>
#include <array>
#include <cstring>

#include "common/core/text.hpp"
#include "common/core/try.hpp"
#include "common/manifest/csv.hpp"
#include "common/manifest/line_reader.hpp"
#include "common/manifest/manifest.hpp"
#include "common/manifest/path_limits.hpp"
#include "common/manifest/text.hpp"

namespace manifest {

namespace {

// A signed decimal 64-bit integer with an optional leading "+" or "-" and nothing else.
bool parseInt64(std::string_view text, std::int64_t& value) {
    const auto parsed = core::ParseDecimal<std::int64_t>(text);
    if (parsed) value = *parsed;
    return parsed.has_value();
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
    } else if (key == "Version") {
        manifest.Version = value;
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
            case 'x': flags.set(static_cast<FileFlag>(c)); break;
            default: invalid = true;
        }
    }
    if (invalid) {
        return core::fail("manifest.Parse: Could not parse file flag - Valid \"drwxcs\", got: '{}'",
                          text);
    }
    return {};
}

core::Status columnCountError(std::size_t needed, const std::vector<std::string_view>& columns) {
    return core::fail("manifest.Parse: Could not parse file row - Needs {} columns: '{}'", needed,
                      listText(columns));
}

// Fills `entry` from the columns of one row; on failure the entry is left half filled.
core::Status parseContentRow(const std::vector<std::string_view>& columns, FileEntry& entry) {
    if (columns.size() < 4) return columnCountError(4, columns);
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
        required = 6;
    }
    if (columns.size() != required) return columnCountError(required, columns);
    entry.setTexts(
        trimSpace(columns[FILE_PATH]), trimSpace(columns[FILE_HASH]),
        required == 6 ? trimSpace(columns[FILE_COMPRESSION_ALGORITHM]) : std::string_view());
    return {};
}

// The entry list is allocated once, at the size the line count gives, instead of growing step by
// step: growing copies every entry several times and for a moment holds the old and the new list,
// which made the first parse in a fresh process slow and its peak memory high. The count is an
// upper bound of the rows (header and blank lines count too) and is capped, so that a text of
// many short lines cannot make a large allocation before a single row has been checked.
constexpr std::size_t MAX_RESERVED_ROWS = std::size_t{1} << 21;

core::Result<Manifest> parseLines(LineReader& reader, std::size_t lineCount) {
    Manifest manifest;
    manifest.FileEntries.reserve(std::min(lineCount, MAX_RESERVED_ROWS));
    ReaderState state = ReaderState::HEADERS;
    std::vector<std::string_view> columns;
    std::string unquoted;
    while (true) {
        TRY_ASSIGN(auto line, reader.next());
        if (!line) break;
        std::string_view text = *line;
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
        if (auto status = splitRecord(text, columns, unquoted); !status) {
            return core::wrapped("line {}, {}", reader.lineNumber(), status.error());
        }
        // Filled in place: the row's texts are copied once, into the block where they stay.
        if (auto status = parseContentRow(columns, manifest.FileEntries.emplace_back()); !status) {
            return std::unexpected(status.error());
        }
        if (auto length = CheckPathLength(manifest.FileEntries.back().Path()); !length) {
            return core::wrapped("manifest.Parse: line {}: {}", reader.lineNumber(),
                                 length.error());
        }
    }
    return manifest;
}

// The number of lines from the current position of a stream that can seek, which is left where
// it was; 0 for a stream that cannot seek (its entries then grow as they come). Counting stops
// at the reservation cap, and after MAX_COUNTED_BYTES, so that an endless source (a device, say)
// reaches the parse, whose line limit rejects it.
constexpr std::size_t MAX_COUNTED_BYTES = std::size_t{512} << 20;

core::Result<std::size_t> countLines(std::istream& input) {
    const std::istream::pos_type start = input.tellg();
    if (start == std::istream::pos_type(-1)) return 0;
    std::array<char, 64 * 1024> block;
    std::size_t lines = 1;
    std::size_t bytes = 0;
    while (lines < MAX_RESERVED_ROWS && bytes < MAX_COUNTED_BYTES &&
           (input.read(block.data(), block.size()) || input.gcount() > 0)) {
        bytes += static_cast<std::size_t>(input.gcount());
        lines +=
            static_cast<std::size_t>(std::count(block.data(), block.data() + input.gcount(), '\n'));
    }
    if (input.bad()) return core::fail("reading manifest: input stream failed");
    input.clear();
    if (!input.seekg(start)) return core::fail("reading manifest: cannot return to its start");
    return lines;
}

}  // namespace

core::Result<Manifest> Parse(std::istream* input) {
    if (input == nullptr) return core::fail("Cannot parse nil Reader");
    TRY_ASSIGN(auto lines, countLines(*input));
    LineReader reader([input](char* buffer, std::size_t size) -> core::Result<std::size_t> {
        input->read(buffer, static_cast<std::streamsize>(size));
        if (input->bad()) return core::fail("reading manifest: input stream failed");
        return static_cast<std::size_t>(input->gcount());
    });
    return parseLines(reader, lines);
}

core::Result<Manifest> ParseText(std::string_view text) {
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    LineReader reader([text](char* buffer, std::size_t size) mutable -> core::Result<std::size_t> {
        std::size_t n = std::min(size, text.size());
        std::memcpy(buffer, text.data(), n);
        text.remove_prefix(n);
        return n;
    });
    return parseLines(reader, lines);
}

}  // namespace manifest
