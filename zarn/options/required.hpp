#pragma once
// The rules both front ends apply to the options of the verbs that reach a repository: the
// defaults the configuration fills in, and which required field is the first one missing. Each
// front end words a missing field its own way (a message, an error code).

#include <initializer_list>
#include <optional>
#include <string_view>

#include "zarn/options/config.hpp"

namespace options {

// A requirement on one field of an options record.
enum class Required {
    AppName,              // not empty
    TargetDirectory,      // not empty
    RepositoryType,       // not empty
    KnownRepositoryType,  // exactly "cdn", "url" or "local"
    Repository,           // not empty
    BackendUrl,           // not empty when the repository type is "cdn"
};

// The fields the requirements look at.
struct RepositoryFields {
    std::string_view AppName;
    std::string_view TargetDirectory;
    std::string_view RepositoryType;
    std::string_view Repository;
    std::string_view BackendUrl;
};

// The first requirement of `order`, in its order, that `fields` does not meet; none when all are
// met.
std::optional<Required> FirstMissing(const RepositoryFields& fields,
                                     std::initializer_list<Required> order);

template <class Record>
std::optional<Required> FirstMissing(const Record& o, std::initializer_list<Required> order) {
    return FirstMissing(RepositoryFields{.AppName = o.AppName,
                                         .TargetDirectory = o.TargetDirectory,
                                         .RepositoryType = o.RepositoryType,
                                         .Repository = o.Repository,
                                         .BackendUrl = o.BackendUrl},
                        order);
}

// Fills the empty target directory, repository type, repository location and backend address
// with the configuration's defaults.
template <class Record>
void CompleteRepositoryFields(Record& o) {
    o.TargetDirectory = DefaultTargetDirectory(o.TargetDirectory);
    o.RepositoryType = DefaultRepositoryType(o.RepositoryType);
    o.Repository = DefaultRepositoryLocation(o.Repository);
    o.BackendUrl = DefaultBackendUrl(o.BackendUrl);
}

}  // namespace options
