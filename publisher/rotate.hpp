#pragma once
// A change of the repository key. The new key is published and everything is signed again with
// it as one publication (the path of `sign --public`); before that, the change is checked the way
// zarn judges it: an installation takes another key only when the root certified it later than
// the key it trusts, so a new key certified no later than the published one would lock every
// installation out.

#include <filesystem>
#include <optional>
#include <string>

#include "common/core/error.hpp"

namespace publisher {

struct RotationRequest {
    std::filesystem::path root;       // the repository folder
    std::filesystem::path oldSecret;  // the secret half of the published key
    std::optional<std::string> oldPassphrase{};
    std::filesystem::path newPublic;  // the new key, certified by the root
    std::string rootKeyText;          // the armoured root key the installations trust
};

struct Rotation {
    std::string from;          // fingerprint of the published key
    std::string to;            // fingerprint of the new key
    bool madeAlready = false;  // the published key is the new one: nothing to do
};

// Checks the rotation before anything is written: the old secret key belongs to the published
// key, the new key is another one that the root certifies, and its certification is newer than
// the published key's.
core::Result<Rotation> CheckRotation(const RotationRequest& request);

}  // namespace publisher
