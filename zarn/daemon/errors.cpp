#include "zarn/daemon/errors.hpp"

#include <initializer_list>

namespace zarn_daemon {

namespace {

struct Rule {
    std::initializer_list<std::string_view> substrings;
    std::string_view code;
};

// In order: the first match wins, so a system message inside a wrapped download error still
// gives the system's reason.
const Rule rules[] = {
    {{"elevation"}, "elevation-needed"},
    {{"Access is denied", "permission denied"}, "access-denied"},
    {{"Already at requested version:"}, "already-at-version"},
    {{"repository.json expired at"}, "metadata-expired"},
    {{"downloading repo metadata"}, "error-downloading-metadata"},
    {{"downloading patch:"}, "error-downloading-patch"},
    {{"could not download file permission data:"}, "error-downloading-file-permissions"},
    {{"Couldn't fetch file:"}, "could-not-fetch-file"},
    {{"not enough space", "space left on device"}, "insufficient-space"},
    {{"Failed to delete "}, "delete-failed"},
    {{"repository inaccessible"}, "repository-inaccessible"},
};

}  // namespace

std::string ParseError(std::string_view rawErrorMsg) {
    for (const Rule& rule : rules) {
        for (std::string_view part : rule.substrings) {
            if (rawErrorMsg.find(part) != std::string_view::npos) return std::string(rule.code);
        }
    }
    return "internal-error";
}

}  // namespace zarn_daemon
