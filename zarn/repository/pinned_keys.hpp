#pragma once
// The repository keys an installation trusts. Once an installation has taken a key, another key
// is taken only when the root certified it later than the pinned one (a rotation goes forward,
// never back), and a key that was seen revoked stays refused even when it is served again
// without its revocation. The keys pinned before are kept, so the manifests stored under them
// still check out after a rotation.
//
// The file T/.zarn/A/_keys/pinned holds one line per fact:
//   key <fingerprint> <creation time of its newest root certification, Unix seconds>
//   previous <fingerprint>     (a key pinned before; its block is _keys/previous/<fingerprint>)
//   distrusted <fingerprint>   (revoked or retired: never taken again)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/integrity/pgp.hpp"

namespace zarn_repository {

inline constexpr std::string_view PINS_PATH = "_keys/pinned";
inline constexpr std::string_view PREVIOUS_KEYS_FOLDER = "_keys/previous";

struct PinnedKey {
    std::string fingerprint;
    std::int64_t certifiedAt = 0;
};

struct KeyPins {
    std::optional<PinnedKey> pinned;
    std::vector<std::string> previous;    // oldest first
    std::vector<std::string> distrusted;  // in the order they were seen

    bool distrusts(std::string_view fingerprint) const;
    // Adds the fingerprint to the distrusted ones (once).
    void distrust(std::string_view fingerprint);
};

// How a certified key stands against the pins.
enum class KeyChange {
    First,    // nothing pinned yet
    Same,     // the pinned key
    Rotated,  // another key, certified later than the pinned one
};

// Judges a key the root certifies against the pins: a distrusted key, or another key whose
// certification is not newer than the pinned one's, is refused.
core::Result<KeyChange> JudgeKey(const KeyPins& pins, const integrity::KeyCertification& key);

// Pins the key: a rotation moves the pinned key to the previous ones; the same key keeps the
// newest certification time seen.
void PinKey(KeyPins& pins, const integrity::KeyCertification& key);

std::string EncodePins(const KeyPins& pins);
core::Result<KeyPins> DecodePins(std::string_view text);

// The pins stored in the application folder; none when the file is not there.
core::Result<std::optional<KeyPins>> ReadPins(const std::filesystem::path& appFolder);
// Replaces the stored pins through the atomic writer.
core::Status WritePins(const std::filesystem::path& appFolder, const KeyPins& pins);
// Keeps a key block that was pinned before, under its fingerprint.
core::Status KeepPreviousKey(const std::filesystem::path& appFolder, std::string_view fingerprint,
                             std::string_view keyBlock);

}  // namespace zarn_repository
