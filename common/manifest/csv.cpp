#include "common/manifest/csv.hpp"

#include "common/manifest/text.hpp"

namespace manifest {

namespace {

core::Status columnError(std::size_t column, std::string_view what) {
    return core::fail("column {}: {}", column, what);
}

}  // namespace

core::Status splitRecord(std::string_view line, std::vector<std::string>& fields) {
    std::size_t count = 0;
    std::size_t pos = 0;
    auto next = [&]() -> std::string& {
        if (count == fields.size()) fields.emplace_back();
        std::string& field = fields[count++];
        field.clear();
        return field;
    };
    while (true) {
        std::string& field = next();
        if (pos < line.size() && line[pos] == '"') {
            ++pos;
            while (true) {
                std::size_t quote = line.find('"', pos);
                if (quote == std::string_view::npos) {
                    fields.resize(count);
                    return columnError(line.size() + 1, "missing closing \" in quoted field");
                }
                field.append(line.substr(pos, quote - pos));
                pos = quote + 1;
                if (pos < line.size() && line[pos] == '"') {
                    field.push_back('"');
                    ++pos;
                    continue;
                }
                break;
            }
            if (pos == line.size()) break;
            if (line[pos] != ',') {
                fields.resize(count);
                return columnError(pos + 1,
                                   "extraneous character after closing \" of quoted field");
            }
            ++pos;
            continue;
        }
        std::size_t comma = line.find(',', pos);
        std::size_t end = comma == std::string_view::npos ? line.size() : comma;
        std::string_view raw = line.substr(pos, end - pos);
        if (std::size_t quote = raw.find('"'); quote != std::string_view::npos) {
            fields.resize(count);
            return columnError(pos + quote + 1, "bare \" in non-quoted field");
        }
        field.assign(raw);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    fields.resize(count);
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
