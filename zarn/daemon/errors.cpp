#include "zarn/daemon/errors.hpp"

#include <initializer_list>

namespace zarn_daemon {

namespace {

struct Rule {
    std::initializer_list<std::string_view> substrings;
    std::string_view code;
    // The failure kind that our own code sets where the failure starts; None for the texts that
    // come from the system or from libraries, which are only ever recognised by their wording.
    core::Failure failure = core::Failure::None;
};

// In order: the first match wins, so a system message inside a wrapped download error still
// gives the system's reason.
const Rule rules[] = {
    {{"elevation"}, "elevation-needed"},
    {{"Access is denied", "permission denied"}, "access-denied"},
    {{"Already at requested version:"}, "already-at-version", core::Failure::AlreadyAtVersion},
    {{"repository.json expired at"}, "metadata-expired", core::Failure::MetadataExpired},
    {{"downloading repo metadata"},
     "error-downloading-metadata",
     core::Failure::DownloadingMetadata},
    {{"downloading patch:"}, "error-downloading-patch", core::Failure::DownloadingPatch},
    {{"could not download file permission data:"},
     "error-downloading-file-permissions",
     core::Failure::DownloadingFilePermissions},
    {{"Couldn't fetch file:"}, "could-not-fetch-file", core::Failure::FetchingFile},
    {{"not enough space", "space left on device"}, "insufficient-space"},
    {{"Failed to delete "}, "delete-failed", core::Failure::Deleting},
    {{"repository inaccessible"}, "repository-inaccessible", core::Failure::RepositoryInaccessible},
};

bool containsAny(std::string_view text, const Rule& rule) {
    for (std::string_view part : rule.substrings) {
        if (text.find(part) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::string ParseError(std::string_view rawErrorMsg) {
    for (const Rule& rule : rules) {
        if (containsAny(rawErrorMsg, rule)) return std::string(rule.code);
    }
    return "internal-error";
}

std::string ClassifyError(const core::Error& err) {
    if (err.failure() == core::Failure::None) return ParseError(err.message());
    for (const Rule& rule : rules) {
        const bool matches = rule.failure == core::Failure::None ? containsAny(err.message(), rule)
                                                                 : err.has(rule.failure);
        if (matches) return std::string(rule.code);
    }
    return "internal-error";
}

}  // namespace zarn_daemon
