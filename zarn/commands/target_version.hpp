#pragma once
// The version that a patch or a patch-size query goes to.

#include <string>

#include "common/repository/metadata.hpp"

namespace commands {

// The newest version of the repository's version order when `newest` is set (the order's last
// entry), otherwise `requested`. An empty order leaves `requested` as it is, with a log line.
std::string chooseTargetVersion(const repository::Metadata& metadata, const std::string& requested,
                                bool newest);

}  // namespace commands
