#pragma once
// The repository that an operation's options name. The options keep the type as the text the
// command line or the daemon received; it is read here, once per operation, into the connector's
// typed source.

#include <string>

#include "common/core/error.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

// `Options` is any options record that names a repository (Repository, RepositoryType,
// BackendUrl).
template <class Options>
core::Result<zarn_repository::RepositorySource> repositorySourceOf(const Options& options,
                                                                   const std::string& authToken) {
    auto type = zarn_repository::ParseRepositoryType(options.RepositoryType);
    if (!type) return std::unexpected(type.error());
    return zarn_repository::RepositorySource{options.Repository, *type, options.BackendUrl,
                                             authToken};
}

}  // namespace commands
