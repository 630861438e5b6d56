#pragma once
// A repository folder opened for writing: its metadata document, its published key and the
// secret key that signs. Nothing a verb publishes is written where zarn reads it: new files and
// folders are made in the repository's pending folder and put in place, with the document and its
// signature last, through a journal when the verb saves (see journal.hpp).

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/integrity/signer.hpp"
#include "common/manifest/manifest.hpp"
#include "common/repository/metadata.hpp"
#include "publisher/journal.hpp"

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

// A run's own folder inside the pending folder, removed with what is in it unless the run's
// journal (which names what is in it) was written.
class PendingFolder {
public:
    PendingFolder() = default;
    PendingFolder(PendingFolder&& other) noexcept;
    PendingFolder& operator=(PendingFolder&& other) noexcept;
    ~PendingFolder();

    // Made on first use.
    core::Result<std::filesystem::path> path(const std::filesystem::path& root);
    void keep() { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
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

    // Writes <path> and its signature <path>.asc (path is absolute: a folder being made).
    core::Status writeSigned(const std::filesystem::path& path, std::string_view content) const;
    // Signs a published file (a manifest) again; the new signature goes in place with save().
    core::Status signAgain(const std::string& relative);
    // Writes <folder>/manifest and manifest.asc (folder is absolute: a folder being made) for a
    // folder of `version`.
    core::Status writeManifest(const std::filesystem::path& folder, const std::string& version,
                               const manifest::Manifest& manifest) const;
    // The text of a manifest of a folder of `version`, as writeManifest writes it.
    static std::string manifestText(const std::string& version, const manifest::Manifest& manifest);

    // A new path in this run's pending folder, for a file or folder that save() puts in place.
    core::Result<std::filesystem::path> pendingPath(std::string_view name);
    // Puts `made` (a complete file or folder under pendingPath) at <root>/<relative> with the
    // next save, over whatever stands there. `proof` is the file inside a folder whose hash
    // tells the new folder from an old one (its manifest); empty for a file.
    void placeOnSave(const std::filesystem::path& made, const std::string& relative,
                     const std::string& proof);
    // The folder where the files of `version` are written in this run: a new version's folder
    // is made in the pending folder (see makeVersionFolder) and put in place by save().
    std::filesystem::path versionFolder(const std::string& version) const;
    core::Result<std::filesystem::path> makeVersionFolder(const std::string& version);
    bool isNewVersion(const std::string& version) const { return newVersions_.contains(version); }

    // Stamps the document with the current time (and, with an expiry period, the expiry that
    // follows from it), signs it and puts everything this run made in place, the key first and
    // the document and its signature last, one right after the other. A failure before the
    // journal is written leaves the repository as it was; after it, the next verb that writes
    // finishes the publication first.
    core::Status save();
    // The published files that the last save replaced with other bytes (paths relative to the
    // root): what caches in front of the repository must forget.
    const std::vector<std::string>& replacedFiles() const { return replacedFiles_; }
    // The expiry period that save() applies; none: the document does not expire.
    std::optional<std::chrono::seconds> expiryPeriod() const { return expiryPeriod_; }

private:
    Store(std::filesystem::path root, std::string name, integrity::Signer signer,
          repository::Metadata metadata);

    std::filesystem::path root_;
    std::string name_;
    integrity::Signer signer_;
    repository::Metadata metadata_;
    std::optional<std::chrono::seconds> expiryPeriod_;
    std::optional<std::string> pendingKey_;  // the public key that the next save publishes
    PendingFolder pending_;
    std::vector<Placement> placements_;  // what the next save puts in place, in order
    std::map<std::string, std::filesystem::path> newVersions_;  // being made in pending_
    std::vector<std::string> replacedFiles_;

    // Where the file that save() puts at <root>/<path> is now.
    std::filesystem::path placedFrom(const std::string& path) const;
    // Lists the size and hash of every manifest the document refers to, in the document.
    core::Status listManifests();
};

// Signs a probe text with the signer and checks it against the public key block: whether the
// signer is the secret half of that key.
core::Status CheckKeyPair(const integrity::Signer& signer, const std::string& publicBlock);

// The document of a repository folder; an empty record when the folder has none yet.
core::Result<repository::Metadata> ReadDocument(const std::filesystem::path& root);

}  // namespace publisher
