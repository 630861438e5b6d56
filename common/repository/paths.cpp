#include "common/repository/paths.hpp"

#include <vector>

namespace repository {

std::string joinClean(std::initializer_list<std::string_view> parts, char separator) {
    auto isSeparator = [separator](char c) { return c == separator || c == '/'; };
    bool rooted = false;
    bool first = true;
    std::vector<std::string_view> elements;
    for (std::string_view part : parts) {
        if (part.empty()) continue;
        if (first) rooted = isSeparator(part.front());
        first = false;
        std::size_t start = 0;
        while (start <= part.size()) {
            std::size_t end = start;
            while (end < part.size() && !isSeparator(part[end])) ++end;
            std::string_view element = part.substr(start, end - start);
            if (element == "..") {
                if (!elements.empty() && elements.back() != "..") {
                    elements.pop_back();
                } else if (!rooted) {
                    elements.push_back(element);
                }
            } else if (!element.empty() && element != ".") {
                elements.push_back(element);
            }
            start = end + 1;
        }
    }
    std::string out = rooted ? std::string(1, separator) : std::string();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += separator;
        out += elements[i];
    }
    if (out.empty()) out = ".";
    return out;
}

std::string GetPatchName(std::string_view from, std::string_view to) {
    std::string name(from);
    name += "_to_";
    name += to;
    return name;
}

std::string GetPatchURLPath(std::string_view from, std::string_view to) {
    return joinClean({to, GetPatchName(from, to)}, '/');
}

std::string GetPatchPath(std::string_view from, std::string_view to) {
    return joinClean({to, GetPatchName(from, to)}, PLATFORM_SEPARATOR);
}

std::string GetArchivePath(std::string_view from, std::string_view to) {
    return joinClean({GetPatchPath(from, to), GetPatchName(from, to) + ".zip"}, PLATFORM_SEPARATOR);
}

std::string GetCompleteURLPath(std::string_view version) {
    return joinClean({version, "complete"}, '/');
}

std::string GetDependencyURLPath(std::string_view version) {
    return joinClean({version, "_dependencies"}, '/');
}

std::string SignatureFor(std::string_view fileName) {
    std::string name(fileName);
    name += ".asc";
    return name;
}

std::string ManifestSignaturePath() {
    return SignatureFor("manifest");
}

}  // namespace repository
