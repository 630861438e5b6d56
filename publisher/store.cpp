#include "publisher/store.hpp"

#include <chrono>

#include "common/files/files.hpp"
#include "common/integrity/pgp.hpp"
#include "common/repository/manifest_list.hpp"
#include "common/repository/paths.hpp"
#include "common/repository/repository_info.hpp"
#include "publisher/atomic_write.hpp"
#include "publisher/renew.hpp"

namespace publisher {

namespace fs = std::filesystem;

namespace {

// Signs a probe text and checks it against the published key block.
core::Status checkKeyPair(const integrity::Signer& signer, const std::string& publicBlock) {
    integrity::PGPVerifier verifier;
    if (auto read = verifier.ReadKey(integrity::readerOf(publicBlock)); !read) {
        return core::wrapped("reading the repository's public key: {}", read.error());
    }
    constexpr std::string_view probe = "zarn-publish key check";
    auto signature = signer.signText(probe);
    if (!signature) return std::unexpected(signature.error());
    if (auto ok = verifier.Verify(integrity::readerOf(probe), integrity::readerOf(*signature));
        !ok) {
        return core::fail(
            "the signing key {} does not belong to the repository's public key ({}); signatures "
            "made with it would be refused",
            signer.fingerprint(), ok.error().message());
    }
    return {};
}

// The name every manifest of the repository carries. It is chosen when the first version is
// added (--name, else the folder's name) and read back from a published manifest afterwards, so
// that a later verb cannot write another name (nor a renamed folder change it).
core::Result<std::string> repositoryName(const fs::path& root, const repository::Metadata& metadata,
                                         const std::string& requested) {
    for (const auto& version : metadata.VersionOrder) {
        const fs::path path = root / repository::GetCompleteURLPath(version) / "manifest";
        auto text = files::ReadFile(path);
        if (!text) return std::unexpected(text.error());
        auto published = manifest::ParseText(*text);
        if (!published) return core::wrapped("{}: {}", path.string(), published.error());
        if (!requested.empty() && requested != published->RepositoryName) {
            return core::fail(
                "the repository is named \"{}\" (its manifests say so, {}); --name \"{}\" "
                "would give the new manifests another name: leave --name out or give that name",
                published->RepositoryName, path.string(), requested);
        }
        return published->RepositoryName;
    }
    return requested.empty() ? root.filename().string() : requested;
}

// A file's content, or none when there is no such file.
core::Result<std::optional<std::string>> readIfThere(const fs::path& path) {
    auto text = files::ReadFile(path);
    if (text) return std::optional<std::string>(std::move(*text));
    if (files::isNotExist(text.error())) return std::optional<std::string>();
    return std::unexpected(text.error());
}

// Puts back what readIfThere found: the old content, or no file.
core::Status restore(const fs::path& path, const std::optional<std::string>& content) {
    if (content) return writeAtomically(path, *content);
    return files::RemoveAll(path);
}

}  // namespace

Store::Store(fs::path root, std::string name, integrity::Signer signer,
             repository::Metadata metadata)
    : root_(std::move(root)),
      name_(std::move(name)),
      signer_(std::move(signer)),
      metadata_(std::move(metadata)) {}

core::Result<Store> Store::Open(const StoreOptions& options) {
    auto signer = integrity::Signer::load(options.secretKey, options.passphrase);
    if (!signer) return std::unexpected(signer.error());
    auto root = files::Absolute(options.root);
    if (!root) return std::unexpected(root.error());
    // Nothing is written before the first save, so that a verb that fails leaves the folder as
    // it was (and a new repository unmade: see discardIfNew).
    auto existed = files::Exists(*root);
    if (!existed) return std::unexpected(existed.error());

    const fs::path keyFile = *root / KEY_FILE;
    auto published = files::ReadFile(keyFile);
    if (!published && !files::isNotExist(published.error())) {
        return std::unexpected(published.error());
    }
    std::string publicBlock;
    if (options.publicKey) {
        auto given = files::ReadFile(*options.publicKey);
        if (!given) return std::unexpected(given.error());
        if (published && *published != *given && !options.replaceKey) {
            return core::fail(
                "{} already holds another public key; use the sign verb to change "
                "the repository's key",
                keyFile.string());
        }
        publicBlock = *given;
    } else if (published) {
        publicBlock = *published;
    } else {
        return core::fail(
            "{} has no public key yet ({}); give the certified public key with "
            "--public",
            root->string(), keyFile.string());
    }
    if (auto ok = checkKeyPair(*signer, publicBlock); !ok) return std::unexpected(ok.error());

    auto metadata = ReadDocument(*root);
    if (!metadata) return std::unexpected(metadata.error());
    auto name = repositoryName(*root, *metadata, options.name);
    if (!name) return std::unexpected(name.error());
    std::optional<std::chrono::seconds> period = ExpiryPeriodOf(*metadata);
    if (options.expiresInDays) {
        period.reset();
        if (*options.expiresInDays > 0) period = std::chrono::days(*options.expiresInDays);
    }
    Store store(*root, std::move(*name), std::move(*signer), std::move(*metadata));
    store.expiryPeriod_ = period;
    store.newRoot_ = !*existed;
    if (!published || *published != publicBlock) store.pendingKey_ = std::move(publicBlock);
    return store;
}

core::Status Store::writeSigned(const fs::path& relative, std::string_view content) const {
    auto signature = signer_.signText(content);
    if (!signature) return std::unexpected(signature.error());
    const fs::path path = root_ / relative;
    const fs::path signaturePath = path.string() + ".asc";
    auto previous = readIfThere(signaturePath);
    if (!previous) return std::unexpected(previous.error());
    // The signature first: a reader never sees new content next to a missing signature, only
    // (after a crash in between) old content with a new signature, which fails verification.
    // When the content cannot be written, the old signature goes back in place.
    if (auto ok = writeAtomically(signaturePath, *signature); !ok) return ok;
    if (auto ok = writeAtomically(path, content); !ok) {
        (void)restore(signaturePath, *previous);
        return ok;
    }
    return {};
}

core::Status Store::signExisting(const fs::path& file) const {
    auto signature = signer_.signFile(file);
    if (!signature) return std::unexpected(signature.error());
    return writeAtomically(file.string() + ".asc", *signature);
}

core::Status Store::writeManifest(const fs::path& folder,
                                  const manifest::Manifest& manifest) const {
    auto relative = folder.lexically_relative(root_);
    // Every manifest names the version its folder belongs to, so that a signed manifest of one
    // version served for another is refused.
    manifest::Manifest named = manifest;
    named.Version = relative.begin()->string();
    return writeSigned(relative / "manifest", named.String());
}

core::Status Store::save() {
    // Clients take one signed time for one document, so a document saved within the same
    // second as the one before still gets a later time.
    const std::int64_t previous = metadata_.LastUpdated.unixSeconds;
    metadata_.LastUpdated = repository::Now();
    if (metadata_.LastUpdated.unixSeconds <= previous) {
        metadata_.LastUpdated.unixSeconds = previous + 1;
    }
    metadata_.Expires.reset();
    if (expiryPeriod_) {
        metadata_.Expires = metadata_.LastUpdated;
        metadata_.Expires->unixSeconds += expiryPeriod_->count();
    }
    if (auto listed = repository::ListManifests(root_, metadata_); !listed) return listed;
    auto text = repository::encodeRepositoryDocument(metadata_);
    if (!text) return std::unexpected(text.error());
    // A key to publish goes out before the document whose signature it checks, and back to
    // what it was when the document cannot be written.
    const fs::path keyFile = root_ / KEY_FILE;
    std::optional<std::string> previousKey;
    if (pendingKey_) {
        auto previous = readIfThere(keyFile);
        if (!previous) return std::unexpected(previous.error());
        previousKey = std::move(*previous);
        if (auto written = writeAtomically(keyFile, *pendingKey_); !written) {
            (void)restore(keyFile, *previousKey);
            return written;
        }
    }
    if (auto written = writeSigned(std::string(repository::REPOSITORY_FILE), *text); !written) {
        if (pendingKey_) (void)restore(keyFile, *previousKey);
        return written;
    }
    pendingKey_.reset();
    newRoot_ = false;
    return {};
}

void Store::discardIfNew() const {
    if (newRoot_) (void)files::RemoveAll(root_);
}

core::Result<repository::Metadata> ReadDocument(const fs::path& root) {
    auto text = files::ReadFile(root / repository::REPOSITORY_FILE);
    if (!text) {
        if (files::isNotExist(text.error())) return repository::Metadata{};
        return std::unexpected(text.error());
    }
    auto metadata = repository::decodeRepositoryDocument(*text);
    if (!metadata) {
        return core::wrapped("{}: {}", (root / repository::REPOSITORY_FILE).string(),
                             metadata.error());
    }
    return metadata;
}

}  // namespace publisher
