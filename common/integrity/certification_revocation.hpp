#pragma once
// The root key's revocations of its certifications on a repository key (signature type 0x30).
// librnp checks such a revocation only when the key made it about itself, so a revocation by the
// root would never be seen; these are checked here, against the root key's own key material.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace integrity {

struct CertificationRevocation {
    std::string userId;    // the user ID whose certifications it withdraws
    std::int64_t created;  // its creation time: certifications made up to then are withdrawn
};

// The revocations in a binary repository key block that the primary key of the binary root key
// block made, each with a signature that checks out (EdDSA or RSA root keys, SHA-2 hashes).
// Revocations that do not check out, or made after `latest`, are passed over: they withdraw
// nothing.
core::Result<std::vector<CertificationRevocation>> RootRevocations(std::string_view keyBlock,
                                                                   std::string_view rootBlock,
                                                                   std::int64_t latest);

}  // namespace integrity
