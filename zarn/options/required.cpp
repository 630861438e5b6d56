/*
 * Checks an options record against a list of requirements and reports the first unmet one, so the
 * caller's order decides which problem is named when several exist.
 */
#include "zarn/options/required.hpp"

#include "zarn/repository/connector.hpp"

namespace options {

namespace {

bool met(const RepositoryFields& fields, Required requirement) {
    switch (requirement) {
        case Required::AppName: return !fields.AppName.empty();
        case Required::TargetDirectory: return !fields.TargetDirectory.empty();
        case Required::RepositoryType: return !fields.RepositoryType.empty();
        case Required::KnownRepositoryType:
            return zarn_repository::ParseRepositoryType(fields.RepositoryType).has_value();
        case Required::Repository: return !fields.Repository.empty();
        // A type that does not parse also differs from Cdn, so "ftp" with no backend address
        // passes here; KnownRepositoryType is the requirement that rejects it.
        case Required::BackendUrl:
            return !fields.BackendUrl.empty() ||
                   zarn_repository::ParseRepositoryType(fields.RepositoryType) !=
                       zarn_repository::RepositoryType::Cdn;
    }
    return true;
}

}  // namespace

std::optional<Required> FirstMissing(const RepositoryFields& fields,
                                     std::initializer_list<Required> order) {
    for (Required requirement : order) {
        if (!met(fields, requirement)) return requirement;
    }
    return std::nullopt;
}

}  // namespace options
