/*
 * Prepares a publication in a pending folder inside the repository and moves it into place through
 * a journal. Opening a store pairs the signing key with the public key and loads the document; new
 * version folders, files and signatures are then collected as pending sources with their targets.
 * Saving signs the document, records the moves and carries them out. The recorded placements and
 * new versions are shared state: they number the pending files, and they tell where a path can be
 * read before it is moved. A failure before the journal is written leaves the published document
 * and key as they were.
 */
#include "publisher/store.hpp"

#include <chrono>
#include <utility>

#include "common/files/files.hpp"
#include "common/files/scratch_folder.hpp"
#include "common/integrity/pgp.hpp"
#include "common/repository/manifest_list.hpp"
#include "common/repository/paths.hpp"
#include "common/repository/repository_info.hpp"
#include "publisher/atomic_write.hpp"
#include "publisher/renew.hpp"

namespace publisher {

namespace fs = std::filesystem;

namespace {

// The name every manifest of the repository carries. It is chosen when the first version is
// added (--name, else the folder's name) and read back from a published manifest afterwards, so
// that a later verb cannot write another name (nor a renamed folder change it).
core::Result<std::string> repositoryName(const fs::path& root, const repository::Metadata& metadata,
                                         const std::string& requested) {
    // The body returns on each path, so only the first version listed is read. An unreadable
    // manifest is an error and does not fall back to the folder's name.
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

}  // namespace

// Signs a fixed text with the secret key and verifies it with the public block, so a pair that
// does not match is found before real files are signed with it. CheckRotation uses it for the old
// secret too.
core::Status CheckKeyPair(const integrity::Signer& signer, const std::string& publicBlock) {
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
    const fs::path keyFile = *root / KEY_FILE;
    auto published = files::ReadFile(keyFile);
    // A missing key file is let through because options.publicKey may supply the first one. Other
    // read errors end here, so an unreadable key is not mistaken for an absent one.
    if (!published && !files::isNotExist(published.error())) {
        return std::unexpected(published.error());
    }
    std::string publicBlock;
    if (options.publicKey) {
        auto given = files::ReadFile(*options.publicKey);
        if (!given) return std::unexpected(given.error());
        // Giving the bytes that are already published is accepted without replaceKey; only a
        // different key needs it.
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
    // The signer is tested against the block that will be in force after save, so a replacement
    // key must match the given secret key.
    if (auto ok = CheckKeyPair(*signer, publicBlock); !ok) return std::unexpected(ok.error());

    auto metadata = ReadDocument(*root);
    if (!metadata) return std::unexpected(metadata.error());
    auto name = repositoryName(*root, *metadata, options.name);
    if (!name) return std::unexpected(name.error());
    std::optional<std::chrono::seconds> period = ExpiryPeriodOf(*metadata);
    // Without the option the document's own period carries on. A value of 0 leaves no period, and
    // 30 gives 2,592,000 seconds.
    if (options.expiresInDays) {
        period.reset();
        if (*options.expiresInDays > 0) period = std::chrono::days(*options.expiresInDays);
    }
    Store store(*root, std::move(*name), std::move(*signer), std::move(*metadata));
    store.expiryPeriod_ = period;
    // Set only when the key file is missing or differs, so an unchanged key is not moved into
    // place again.
    if (!published || *published != publicBlock) store.pendingKey_ = std::move(publicBlock);
    return store;
}

// The signature is made first, so a signing failure leaves both paths untouched. save() uses this
// on a pending path and moves the two files later.
core::Status Store::writeSigned(const fs::path& path, std::string_view content) const {
    auto signature = signer_.signText(content);
    if (!signature) return std::unexpected(signature.error());
    if (auto ok = writeAtomically(path, content); !ok) return ok;
    return writeAtomically(path.string() + ".asc", *signature);
}

// Signs the file that is now at `relative` below the root, while the new signature waits in the
// pending folder until save(). The file must keep its bytes until then, or the signature will not
// match it.
core::Status Store::signAgain(const std::string& relative) {
    auto signature = signer_.signFile(root_ / relative);
    if (!signature) return std::unexpected(signature.error());
    auto made = pendingPath("signature");
    if (!made) return std::unexpected(made.error());
    if (auto ok = writeAtomically(*made, *signature); !ok) return ok;
    placeOnSave(*made, relative + ".asc", "");
    return {};
}

core::Status Store::writeManifest(const fs::path& folder, const std::string& version,
                                  const manifest::Manifest& manifest) const {
    return writeSigned(folder / "manifest", manifestText(version, manifest));
}

std::string Store::manifestText(const std::string& version, const manifest::Manifest& manifest) {
    // Every manifest names the version its folder belongs to, so that a signed manifest of one
    // version served for another is refused.
    manifest::Manifest named = manifest;
    named.Version = version;
    return named.String();
}

// A moved-from path has an unspecified value, so exchange empties it; otherwise both destructors
// could remove the same folder.
PendingFolder::PendingFolder(PendingFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), kept_(other.kept_) {}

// The folder held so far is removed first unless it was kept. The test for self-assignment stops
// an object from deleting its own folder.
PendingFolder& PendingFolder::operator=(PendingFolder&& other) noexcept {
    if (this != &other) {
        if (!kept_ && !path_.empty()) (void)files::RemoveAll(path_);
        path_ = std::exchange(other.path_, {});
        kept_ = other.kept_;
    }
    return *this;
}

PendingFolder::~PendingFolder() {
    if (!kept_ && !path_.empty()) (void)files::RemoveAll(path_);
}

// The folder is made on first use, so a run that prepares nothing leaves none behind. Later calls
// return the same folder whatever `root` they pass.
core::Result<fs::path> PendingFolder::path(const fs::path& root) {
    if (path_.empty()) {
        auto made = files::CreateTempDir(files::ToUtf8(root / PENDING_FOLDER), "run-");
        if (!made) return std::unexpected(made.error());
        path_ = files::FromUtf8(*made);
    }
    return path_;
}

// With two placements and one new version recorded, "signature" becomes "3-signature". The number
// grows only when something is recorded, so record one path before asking for another of the same
// name.
core::Result<fs::path> Store::pendingPath(std::string_view name) {
    auto folder = pending_.path(root_);
    if (!folder) return std::unexpected(folder.error());
    // Numbered, so that two files of one name (two signatures) never meet.
    return *folder / fmt::format("{}-{}", placements_.size() + newVersions_.size(), name);
}

// `made` must lie below the root, as paths from pendingPath do, because the source is stored
// relative to it. The hash stays empty until save() computes it.
void Store::placeOnSave(const fs::path& made, const std::string& relative,
                        const std::string& proof) {
    placements_.push_back({files::ToUtf8(made.lexically_relative(root_)), relative, proof, {}});
}

// A version made in this run is found in its pending folder and any other in its published place,
// so callers can treat both alike before save().
fs::path Store::versionFolder(const std::string& version) const {
    auto made = newVersions_.find(version);
    return made != newVersions_.end() ? made->second : root_ / version;
}

core::Result<fs::path> Store::makeVersionFolder(const std::string& version) {
    auto folder = pendingPath("version");
    if (!folder) return std::unexpected(folder.error());
    if (auto made = files::MkdirAll(*folder, 0755); !made) return std::unexpected(made.error());
    // Recorded only once the folder exists, since save() turns each entry into a move.
    newVersions_[version] = *folder;
    return *folder;
}

namespace {

// Fills `block` from the file as far as it goes; the bytes read (fewer only at the end).
core::Result<std::size_t> readBlock(files::File& file, std::string& block) {
    std::size_t filled = 0;
    // One read may give fewer bytes than asked for. Filling the block keeps both files at the same
    // offset in sameBytes and lets a short block mean the end.
    while (filled < block.size()) {
        auto got = file.read(block.data() + filled, block.size() - filled);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        filled += *got;
    }
    return filled;
}

// Whether two files hold the same bytes.
core::Result<bool> sameBytes(const fs::path& a, const fs::path& b) {
    auto infoA = files::Stat(a);
    auto infoB = files::Stat(b);
    // A file that cannot be examined counts as different, which is how collectReplaced reports one
    // that has no counterpart. Unequal sizes settle the answer without reading.
    if (!infoA || !infoB || infoA->size != infoB->size) return false;
    auto fileA = files::Open(a);
    if (!fileA) return std::unexpected(fileA.error());
    auto fileB = files::Open(b);
    if (!fileB) return std::unexpected(fileB.error());
    std::string blockA(1 << 16, '\0');
    std::string blockB(1 << 16, '\0');
    for (;;) {
        auto readA = readBlock(*fileA, blockA);
        if (!readA) return std::unexpected(readA.error());
        auto readB = readBlock(*fileB, blockB);
        if (!readB) return std::unexpected(readB.error());
        if (*readA != *readB || blockA.compare(0, *readA, blockB, 0, *readB) != 0) return false;
        // Both blocks are equally long here, so a short one ends both files. A file of exactly
        // 65536 bytes takes a second pass that reads 0 bytes from each.
        if (*readA < blockA.size()) return true;
    }
}

// The files under `old` (a published file or folder) that `made` does not hold with the same
// bytes, as paths relative to the root.
core::Status collectReplaced(const fs::path& old, const fs::path& made, const std::string& relative,
                             std::vector<std::string>& out) {
    auto info = files::Lstat(old);
    // A path that cannot be examined, such as one published for the first time, adds nothing to
    // the list.
    if (!info) return {};
    if (info->isDir()) {
        auto entries = files::ReadDir(old);
        if (!entries) return std::unexpected(entries.error());
        // Only the old tree is walked: if it holds a and b, and the new one holds a changed b and
        // a new c, then a and b are listed and c is not.
        for (const auto& entry : *entries) {
            if (auto ok = collectReplaced(old / entry.name, made / entry.name,
                                          relative + "/" + entry.name, out);
                !ok)
                return ok;
        }
        return {};
    }
    auto same = sameBytes(old, made);
    if (!same) return std::unexpected(same.error());
    if (!*same) out.push_back(relative);
    return {};
}

}  // namespace

fs::path Store::placedFrom(const std::string& path) const {
    for (const auto& [version, folder] : newVersions_) {
        // The slash belongs to the match, so "1.2/x" is not taken for a file of version "1". The
        // rest of the path is looked up below the pending folder.
        if (path.starts_with(version + "/")) return folder / path.substr(version.size() + 1);
    }
    // A placement may be a single file, matched whole, or a folder, whose inner paths carry over
    // to its pending source. A path that matches nothing is read where it is published.
    for (const auto& step : placements_) {
        if (path == step.to) return root_ / step.from;
        if (path.starts_with(step.to + "/"))
            return root_ / step.from / path.substr(step.to.size() + 1);
    }
    return root_ / path;
}

core::Status Store::listManifests() {
    // Each manifest is read where it is now: a new one in the pending folder, from which save()
    // puts it where the document says.
    std::map<std::string, repository::ManifestDigest> listed;
    for (const std::string& path : repository::ManifestPathsOf(metadata_)) {
        const fs::path file = placedFrom(path);
        auto exists = files::Exists(file);
        if (!exists) return std::unexpected(exists.error());
        // A manifest the document names but that is not there gets no entry; it does not fail the
        // save.
        if (!*exists) continue;
        auto opened = files::Open(file);
        if (!opened) return std::unexpected(opened.error());
        auto digest = repository::DigestOf(integrity::readerOf(*opened));
        if (!digest) return std::unexpected(digest.error());
        listed[path] = std::move(*digest);
    }
    // Replaced only after all digests are made, so an error on the way leaves the earlier list as
    // it was.
    metadata_.Manifests = std::move(listed);
    return {};
}

core::Status Store::save() {
    // Clients take one signed time for one document, so a document saved within the same
    // second as the one before still gets a later time.
    const std::int64_t previous = metadata_.LastUpdated.unixSeconds;
    metadata_.LastUpdated = repository::Now();
    // With the previous save at 1000 and the clock at 1000, or set back to 990, the new time is
    // 1001.
    if (metadata_.LastUpdated.unixSeconds <= previous) {
        metadata_.LastUpdated.unixSeconds = previous + 1;
    }
    metadata_.Expires.reset();
    // Counted from the adjusted time, so the difference stays the exact period: 1001 plus 86400
    // gives 87401, from which the next Open gets 86400 back.
    if (expiryPeriod_) {
        metadata_.Expires = metadata_.LastUpdated;
        metadata_.Expires->unixSeconds += expiryPeriod_->count();
    }
    // The digests are part of the document, so they must be in it before it is encoded and signed.
    if (auto listed = listManifests(); !listed) return listed;
    auto text = repository::encodeRepositoryDocument(metadata_);
    if (!text) return std::unexpected(text.error());
    std::vector<Placement> steps;
    // The versions go before the document that names them. The proof is the manifest's path inside
    // the version folder, so GetCompleteURLPath must return a path that starts with the version
    // and a slash: for "1.0" the first four characters are cut off.
    for (const auto& [version, folder] : newVersions_) {
        steps.push_back(
            {files::ToUtf8(folder.lexically_relative(root_)),
             version,
             repository::GetCompleteURLPath(version).substr(version.size() + 1) + "/manifest",
             {}});
    }
    steps.insert(steps.end(), placements_.begin(), placements_.end());
    // A key to publish goes in before the document whose signature it checks.
    if (pendingKey_) {
        auto made = pendingPath("key");
        if (!made) return std::unexpected(made.error());
        if (auto ok = writeAtomically(*made, *pendingKey_); !ok) return ok;
        steps.push_back(
            {files::ToUtf8(made->lexically_relative(root_)), std::string(KEY_FILE), "", {}});
    }
    auto document = pendingPath("document");
    if (!document) return std::unexpected(document.error());
    if (auto ok = writeSigned(*document, *text); !ok) return ok;
    const std::string documentName(repository::REPOSITORY_FILE);
    // The document and then its signature, the last two moves with nothing in between, in the
    // order zarn requests them: a client gets a mismatched pair only when its two requests and
    // the two renames interleave.
    steps.push_back({files::ToUtf8(document->lexically_relative(root_)), documentName, "", {}});
    // writeSigned put the signature beside the pending document under the same name with ".asc"
    // added.
    steps.push_back({files::ToUtf8(document->lexically_relative(root_)) + ".asc",
                     documentName + ".asc",
                     "",
                     {}});

    replacedFiles_.clear();
    // This has to run before the moves: the hashes are taken from the pending sources and go into
    // the journal, and the old files can only be compared while they are still in place. The
    // document, its signature and the key are hashed but left out of replacedFiles_.
    for (auto& step : steps) {
        auto hash = ProofHash(root_ / step.from, step.proof);
        if (!hash) return std::unexpected(hash.error());
        step.hash = std::move(*hash);
        if (step.to == documentName || step.to == documentName + ".asc" || step.to == KEY_FILE)
            continue;
        if (auto ok = collectReplaced(root_ / step.to, root_ / step.from, step.to, replacedFiles_);
            !ok)
            return ok;
    }
    Journal journal{.placements = steps, .removals = {}};
    // Up to here a failure leaves the pending folder unkept, so its destructor clears the prepared
    // files. Once the journal is written they must survive, because the recorded moves read from
    // them.
    if (auto written = WriteJournal(root_, journal); !written) return written;
    // From here on the publication is made, now or by the next run.
    pending_.keep();
    if (auto done = CarryOutRecorded(root_, journal); !done) return done;
    if (auto run = pending_.path(root_); run) (void)files::RemoveAll(*run);
    // Without a new object, path() would go on handing out the folder that was just removed.
    pending_ = PendingFolder();
    placements_.clear();
    newVersions_.clear();
    pendingKey_.reset();
    return {};
}

// A repository without a document reads as an empty one, so a first version can be added to it. A
// document that cannot be read or decoded is an error and is not taken for an empty one.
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
