#pragma once
// A repository folder opened for writing: its metadata document, its published key and the
// secret key that signs. Everything written through it is written atomically and signed with a
// detached, armoured signature next to it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/integrity/signer.hpp"
#include "common/manifest/manifest.hpp"
#include "common/repository/metadata.hpp"

namespace publisher {

inline constexpr std::string_view KEY_FILE = "_keys/public.gpg";

struct StoreOptions {
    std::filesystem::path root;
    std::filesystem::path secretKey;          // the repository key that signs
    std::optional<std::string> passphrase{};  // unlocks a protected secret key
    // A certified public key to publish as _keys/public.gpg: needed for a new repository, and
    // for a key change (with replaceKey).
    std::optional<std::filesystem::path> publicKey{};
    bool replaceKey = false;
    std::string name{};  // written into the manifests' Name header; empty: the folder's name
    // Days from each save until the document expires; 0: it never expires. Absent: the period
    // the document was last saved with (none for a document without an expiry).
    std::optional<int> expiresInDays{};
};

class Store {
public:
    // Opens the folder (a new repository's is made by the first write), loads the signing key
    // and checks that its signatures verify against the published key (or the one given), so
    // that nothing is signed with a key that zarn would not accept for this repository. A key
    // given to publish is written by save(), just before the document.
    static core::Result<Store> Open(const StoreOptions& options);

    const std::filesystem::path& root() const { return root_; }
    const std::string& name() const { return name_; }
    repository::Metadata& metadata() { return metadata_; }

    // Writes <root>/<relative> and its signature.
    core::Status writeSigned(const std::filesystem::path& relative, std::string_view content) const;
    // Signs a file that is already in place (a manifest) again.
    core::Status signExisting(const std::filesystem::path& file) const;
    // Writes <folder>/manifest and manifest.asc (folder is absolute).
    core::Status writeManifest(const std::filesystem::path& folder,
                               const manifest::Manifest& manifest) const;
    // Stamps the document with the current time (and, with an expiry period, the expiry that
    // follows from it) and writes it, signed, as the last step of a verb. On failure the key,
    // the document and its signature are left as they were.
    core::Status save();
    // The expiry period that save() applies; none: the document does not expire.
    std::optional<std::chrono::seconds> expiryPeriod() const { return expiryPeriod_; }
    // Removes the repository folder again when Open found none and no save has succeeded since:
    // what a failed verb wrote into a new repository goes with it.
    void discardIfNew() const;

private:
    Store(std::filesystem::path root, std::string name, integrity::Signer signer,
          repository::Metadata metadata);

    std::filesystem::path root_;
    std::string name_;
    integrity::Signer signer_;
    repository::Metadata metadata_;
    std::optional<std::chrono::seconds> expiryPeriod_;
    bool newRoot_ = false;                   // the folder did not exist when opened
    std::optional<std::string> pendingKey_;  // the public key that the next save publishes
};

// The document of a repository folder; an empty record when the folder has none yet.
core::Result<repository::Metadata> ReadDocument(const std::filesystem::path& root);

}  // namespace publisher
