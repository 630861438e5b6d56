/*
 * Splits one manifest line into fields and writes fields back as a line, quoting where the syntax
 * demands it. Splitting walks the line once and yields views, copying text only for fields with
 * doubled quotes. Writing makes the reverse change, so a quote doubled on output becomes a single
 * one again when the line is split.
 */
#include "common/manifest/csv.hpp"

#include "common/manifest/text.hpp"

namespace manifest {

namespace {

core::Status columnError(std::size_t column, std::string_view what) {
    return core::fail("column {}: {}", column, what);
}

}  // namespace

core::Status splitRecord(std::string_view line, std::vector<std::string_view>& fields,
                         std::string& unquoted) {
    fields.clear();
    unquoted.clear();
    // Unquoted text is never longer than the line, so filling it never moves what earlier views
    // point to.
    unquoted.reserve(line.size());
    std::size_t pos = 0;
    while (true) {
        if (pos < line.size() && line[pos] == '"') {
            ++pos;
            const std::size_t from = unquoted.size();
            bool doubled = false;
            // For the line a,"b""c",d the first pass stores b and one quote in unquoted, the
            // second adds c, and the field becomes a view of b"c. Without doubled quotes the field
            // stays a view into the line.
            while (true) {
                std::size_t quote = line.find('"', pos);
                if (quote == std::string_view::npos) {
                    // The column is one past the end of the line, where the closing quote was
                    // still expected.
                    return columnError(line.size() + 1, "missing closing \" in quoted field");
                }
                std::string_view part = line.substr(pos, quote - pos);
                pos = quote + 1;
                if (pos < line.size() && line[pos] == '"') {
                    doubled = true;
                    unquoted.append(part);
                    unquoted.push_back('"');
                    ++pos;
                    continue;
                }
                if (doubled) {
                    unquoted.append(part);
                    fields.push_back(std::string_view(unquoted).substr(from));
                } else {
                    fields.push_back(part);
                }
                break;
            }
            if (pos == line.size()) break;
            if (line[pos] != ',') {
                return columnError(pos + 1,
                                   "extraneous character after closing \" of quoted field");
            }
            ++pos;
            continue;
        }
        // Also reached with pos at the end of the line, so "a," gives two fields, the second
        // empty, and an empty line gives one empty field.
        std::size_t comma = line.find(',', pos);
        std::size_t end = comma == std::string_view::npos ? line.size() : comma;
        std::string_view raw = line.substr(pos, end - pos);
        if (std::size_t quote = raw.find('"'); quote != std::string_view::npos) {
            // For ab"c at the start of a line, pos is 0 and quote is 2, so column 3 is reported.
            return columnError(pos + quote + 1, "bare \" in non-quoted field");
        }
        fields.push_back(raw);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return {};
}

bool fieldNeedsQuotes(std::string_view field) {
    if (field.empty()) return false;
    if (field == "\\.") return true;
    if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
    return leadingSpaceLength(field) > 0;
}

void appendRecord(std::string& out, const std::vector<std::string_view>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        std::string_view field = fields[i];
        if (!fieldNeedsQuotes(field)) {
            out += field;
            continue;
        }
        // Encloses the field and doubles its inner quotes: a"b is written as "a""b".
        out += '"';
        for (char c : field) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    out += '\n';
}

}  // namespace manifest
