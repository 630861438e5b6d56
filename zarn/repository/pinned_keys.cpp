/*
 * Decides whether a repository key may take the place of the one an installation trusts, and
 * stores that trust as lines of text. ReadPins loads the state through DecodePins, JudgeKey
 * compares a certified key with it without changing it, PinKey records an accepted key, and
 * WritePins saves the result through EncodePins. PinKey checks neither distrust nor age, so
 * JudgeKey has to accept the key first. Changes to KeyPins stay in memory until WritePins runs.
 */
#include "zarn/repository/pinned_keys.hpp"

#include <algorithm>
#include <charconv>

#include "common/core/try.hpp"
#include "common/files/atomic_file.hpp"
#include "common/files/files.hpp"
#include "common/files/own_files.hpp"
#include "common/integrity/clock.hpp"

namespace zarn_repository {

namespace fs = std::filesystem;

namespace {

// A few lines per key the repository ever had; a larger file is not one this program wrote.
constexpr std::uint64_t MAX_PINS_BYTES = 64u << 10;

// Takes 40 or 64 hex digits in upper case only, since fingerprints are compared as plain text and
// need one spelling.
bool isFingerprint(std::string_view text) {
    return (text.size() == 40 || text.size() == 64) &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        // With no further space, find gives npos and min turns it into the line's end. A run of
        // spaces gives end == at, which adds no empty word.
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

}  // namespace

bool KeyPins::distrusts(std::string_view fingerprint) const {
    return std::find(distrusted.begin(), distrusted.end(), fingerprint) != distrusted.end();
}

void KeyPins::distrust(std::string_view fingerprint) {
    if (!distrusts(fingerprint)) distrusted.emplace_back(fingerprint);
}

core::Result<KeyChange> JudgeKey(const KeyPins& pins, const integrity::KeyCertification& key) {
    // Comes before the comparison with the pin, so a distrusted key is refused even when it is the
    // pinned one or nothing is pinned.
    if (pins.distrusts(key.fingerprint)) {
        return core::fail(
            "the repository key {} was seen revoked before and is never taken again for this "
            "installation",
            key.fingerprint);
    }
    if (!pins.pinned) return KeyChange::First;
    if (pins.pinned->fingerprint == key.fingerprint) return KeyChange::Same;
    // Strictly later: with a pin certified at 1000, another key certified at 1001 rotates and one
    // at 1000 is refused.
    if (key.certifiedAt > pins.pinned->certifiedAt) return KeyChange::Rotated;
    return core::fail(
        "the repository key was replaced by an older one: {} is certified by the root since {}, "
        "the key this installation trusts ({}) since {}; refusing it",
        key.fingerprint, integrity::FormatUnixTime(key.certifiedAt), pins.pinned->fingerprint,
        integrity::FormatUnixTime(pins.pinned->certifiedAt));
}

void PinKey(KeyPins& pins, const integrity::KeyCertification& key) {
    if (pins.pinned && pins.pinned->fingerprint == key.fingerprint) {
        // The time only moves forward, so an older certification of the same key cannot lower the
        // bar for the next rotation.
        pins.pinned->certifiedAt = std::max(pins.pinned->certifiedAt, key.certifiedAt);
        return;
    }
    // A key may come back under a newer certification. Pinning A, B, A, B in turn leaves A, B in
    // previous, each added once.
    if (pins.pinned && std::find(pins.previous.begin(), pins.previous.end(),
                                 pins.pinned->fingerprint) == pins.previous.end()) {
        pins.previous.push_back(pins.pinned->fingerprint);
    }
    pins.pinned = PinnedKey{key.fingerprint, key.certifiedAt};
}

std::string EncodePins(const KeyPins& pins) {
    std::string text;
    if (pins.pinned) {
        text += "key " + pins.pinned->fingerprint + " " + std::to_string(pins.pinned->certifiedAt) +
                "\n";
    }
    for (const auto& fingerprint : pins.previous) text += "previous " + fingerprint + "\n";
    for (const auto& fingerprint : pins.distrusted) text += "distrusted " + fingerprint + "\n";
    return text;
}

core::Result<KeyPins> DecodePins(std::string_view text) {
    KeyPins pins;
    std::size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        const auto parts = words(line);
        if (parts.empty()) continue;
        auto bad = [&] { return core::fail("line {} is not a pinned key: \"{}\"", number, line); };
        if (parts.size() < 2 || !isFingerprint(parts[1])) return bad();
        const std::string fingerprint(parts[1]);
        // A second key line fails the !pins.pinned test, matches no other branch and makes the
        // whole text an error, so one pin never silently replaces another.
        if (parts[0] == "key" && parts.size() == 3 && !pins.pinned) {
            std::int64_t certifiedAt = 0;
            auto [rest, ec] =
                std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), certifiedAt);
            // The number must fill the word: 12x parses as 12 but leaves rest at the x, and is
            // refused.
            if (ec != std::errc() || rest != parts[2].data() + parts[2].size()) return bad();
            pins.pinned = PinnedKey{fingerprint, certifiedAt};
        } else if (parts[0] == "previous" && parts.size() == 2) {
            pins.previous.push_back(fingerprint);
        } else if (parts[0] == "distrusted" && parts.size() == 2) {
            pins.distrust(fingerprint);
        } else {
            return bad();
        }
    }
    return pins;
}

core::Result<std::optional<KeyPins>> ReadPins(const fs::path& appFolder) {
    const fs::path path = appFolder / PINS_PATH;
    auto text = files::ReadFile(path, MAX_PINS_BYTES);
    // Only a missing file counts as no pins. Any other failure is an error, because with empty
    // pins JudgeKey would take whichever key comes next as First.
    if (!text && files::isNotExist(text.error())) return std::optional<KeyPins>();
    if (!text) return std::unexpected(text.error());
    auto pins = DecodePins(*text);
    if (!pins) {
        return core::wrapped(
            "the installation's trusted keys in {} do not read ({}); remove the file to trust "
            "the repository's current key anew",
            files::ToUtf8(path), pins.error());
    }
    return std::optional<KeyPins>(std::move(*pins));
}

core::Status WritePins(const fs::path& appFolder, const KeyPins& pins) {
    const fs::path path = appFolder / PINS_PATH;
    TRY(files::MkdirOwn(appFolder, path.parent_path(), 0755));
    return files::WriteFileAtomic(path, EncodePins(pins));
}

core::Status KeepPreviousKey(const fs::path& appFolder, std::string_view fingerprint,
                             std::string_view keyBlock) {
    const fs::path folder = appFolder / PREVIOUS_KEYS_FOLDER;
    TRY(files::MkdirOwn(appFolder, folder, 0755));
    // The bare fingerprint is the file name, so keeping the same key again replaces its block.
    return files::WriteFileAtomic(folder / std::string(fingerprint), keyBlock);
}

}  // namespace zarn_repository
