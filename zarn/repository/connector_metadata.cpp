// The signed documents of a repository: the metadata document with the repository key, and the
// manifests of versions, patches and dependencies, fetched into the application folder and
// verified there before anything is read from them.

#include <unistd.h>

#include <array>
#include <istream>
#include <optional>
#include <streambuf>
#include <utility>

#include "common/core/scope_exit.hpp"
#include "common/core/try.hpp"
#include "common/files/atomic_file.hpp"
#include "common/files/files.hpp"
#include "common/files/own_files.hpp"
#include "common/files/scratch_folder.hpp"
#include "common/integrity/clock.hpp"
#include "common/integrity/pgp.hpp"
#include "common/repository/manifest_list.hpp"
#include "orvane-log/log.hpp"
#include "zarn/repository/connector.hpp"
#include "zarn/repository/fetcher.hpp"
#include "zarn/repository/limits.hpp"
#include "zarn/repository/metadata_deadline.hpp"
#include "zarn/repository/pinned_keys.hpp"
#include "zarn/repository/rollback_floor.hpp"

namespace zarn_repository {

namespace fs = std::filesystem;

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("repository");
}

// An input stream over an open file of the file helpers, for the manifest reader.
class FileStreamBuf : public std::streambuf {
public:
    explicit FileStreamBuf(files::File& file) : file_(file) {}
    bool failed() const { return failed_; }

protected:
    int_type underflow() override {
        auto n = file_.read(buffer_.data(), buffer_.size());
        if (!n) {
            failed_ = true;
            return traits_type::eof();
        }
        if (*n == 0) return traits_type::eof();
        setg(buffer_.data(), buffer_.data(), buffer_.data() + *n);
        return traits_type::to_int_type(buffer_[0]);
    }

    // Seeking lets the manifest reader count the lines first and size its entry list once.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override {
        if (dir == std::ios_base::end) return pos_type(off_type(-1));
        off_type base = 0;
        if (dir == std::ios_base::cur) {
            off_type filePosition = ::lseek(file_.fd(), 0, SEEK_CUR);
            if (filePosition < 0) return pos_type(off_type(-1));
            base = filePosition - (egptr() - gptr());
            if (off == 0) return pos_type(base);  // tellg: the buffer stays
        }
        return seekpos(pos_type(base + off), which);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode) override {
        if (::lseek(file_.fd(), off_type(position), SEEK_SET) < 0) return pos_type(off_type(-1));
        setg(buffer_.data(), buffer_.data(), buffer_.data());
        return position;
    }

private:
    files::File& file_;
    std::array<char, 64 * 1024> buffer_{};
    bool failed_ = false;
};

core::Status rewind(files::File& file) {
    if (::lseek(file.fd(), 0, SEEK_SET) < 0) {
        return std::unexpected(core::systemError("seek " + file.path().string(),
                                                 std::error_code(errno, std::generic_category())));
    }
    return {};
}

// Reads a manifest from the start of an open file. The file was verified through the same
// handle, so the bytes that are parsed are the bytes whose signature was checked.
core::Result<manifest::Manifest> parseFromStart(files::File& file) {
    if (auto st = rewind(file); !st) return std::unexpected(st.error());
    FileStreamBuf buffer(file);
    std::istream input(&buffer);
    auto parsed = manifest::Parse(&input);
    if (buffer.failed()) return core::fail("reading {}: read failed", file.path().string());
    return parsed;
}

// The signature of `data` checked with the connector's verifier.
core::Status verifyWith(integrity::PGPVerifier& verifier, files::File& data,
                        files::File& signature) {
    return verifier.Verify(integrity::readerOf(data), integrity::readerOf(signature));
}

// A document that lists its manifests pins them: the manifest at `path` must be the one listed,
// byte for byte, and one the document does not list is no part of it. The file was verified
// through the same handle, so the bytes hashed are the bytes whose signature was checked.
core::Status checkListed(const repository::Metadata& document, const std::string& path,
                         files::File& file) {
    if (document.Manifests.empty()) return {};
    auto listed = document.Manifests.find(path);
    if (listed == document.Manifests.end()) {
        return core::fail("repository.json does not list the manifest {}; refusing it", path);
    }
    TRY(rewind(file));
    TRY_ASSIGN(auto digest, repository::DigestOf(integrity::readerOf(file)));
    if (digest == listed->second) return {};
    return core::fail(
        "the manifest {} is not the one repository.json lists ({} bytes with hash {}, where the "
        "document gives {} bytes with hash {}): the server mixes files of different "
        "publications; refusing it",
        path, digest.Size, digest.Hash, listed->second.Size, listed->second.Hash);
}

// A manifest that names its version must name the one it was fetched for: a validly signed
// manifest of another version of the same key is refused.
core::Status checkBelongs(const manifest::Manifest& manifest, const std::string& path) {
    const std::string version = repository::VersionOfRepositoryPath(path);
    if (!manifest.Version.empty() && manifest.Version != version) {
        return core::fail("the manifest {} is of version {}, not {}; refusing it", path,
                          manifest.Version, version);
    }
    return {};
}

// The stored copy of a metadata file, named for a person reading the error.
constexpr std::string_view KEY_PATH = "_keys/public.gpg";
constexpr std::string_view SIGNATURE_PATH = "repository.json.asc";

// The three metadata files of a folder (staging or application folder), each within its cap.
core::Result<SignedMetadata> readMetadataFiles(const fs::path& folder) {
    SignedMetadata read;
    TRY_ASSIGN(auto document, files::ReadFile(folder / repository::REPOSITORY_FILE,
                                              repository::MAX_DOCUMENT_BYTES));
    TRY_ASSIGN(auto signature, files::ReadFile(folder / SIGNATURE_PATH, MAX_SIGNATURE_BYTES));
    TRY_ASSIGN(auto key, files::ReadFile(folder / KEY_PATH, MAX_KEY_BYTES));
    read.key = std::move(key);
    read.document = std::move(document);
    read.signature = std::move(signature);
    return read;
}

// A repository key with the root's verdict on it.
struct ExaminedKey {
    std::shared_ptr<integrity::PGPVerifier> verifier;
    integrity::KeyCertification certification;
};

core::Result<ExaminedKey> examineKey(std::string_view keyText) {
    auto verifier = std::make_shared<integrity::PGPVerifier>();
    if (auto read = verifier->ReadKey(integrity::readerOf(keyText)); !read) {
        return std::unexpected(read.error());
    }
    const std::string rootKey = RootPublicKeyOverride();
    TRY_ASSIGN(auto certification,
               verifier->ExamineKeyWith(rootKey.empty() ? integrity::chooseRootKey() : rootKey));
    return ExaminedKey{std::move(verifier), std::move(certification)};
}

// The first link of the chain that every copy of the metadata is checked along, downloaded or
// stored: the repository key must carry a certification by the root key.
core::Result<std::shared_ptr<integrity::PGPVerifier>> certifiedKey(std::string_view keyText) {
    TRY_ASSIGN(auto examined, examineKey(keyText));
    TRY(examined.certification.problem());
    return examined.verifier;
}

// The second link: the document's bytes signed by that key.
core::Status signedBy(integrity::PGPVerifier& verifier, const SignedMetadata& files) {
    return verifier.Verify(integrity::readerOf(std::string_view(files.document)),
                           integrity::readerOf(std::string_view(files.signature)));
}

// A stored file that fails its check: the error names it and says how to get a good copy.
std::unexpected<core::Error> untrustedStoredFile(const fs::path& path, const core::Error& cause) {
    return core::wrapped(
        "the stored metadata file {} failed its check: {}; `zarn versions` or `zarn patch` "
        "fetches a good copy",
        files::ToUtf8(path), cause);
}

// The stored metadata gets the modes of the installation's files, never writable by the group
// or by everybody; accounts that may change the installation can still replace it, which is
// why every read of it checks it again and the rollback floor is kept apart (rollback_floor).
void makeMetadataWritable(const fs::path& root) {
    for (std::string_view name :
         {repository::REPOSITORY_FILE, SIGNATURE_PATH, KEY_PATH, PINS_PATH}) {
        if (name == PINS_PATH && !files::Exists(root / name).value_or(false)) continue;
        if (auto st = makeWritable((root / name).string()); !st) {
            log().warning("failed to set the mode of metadata file {}: {}", name, st.error());
        }
    }
    log().debug("gave the repository files the modes of the installation's files");
}

// The stored repository key, certified by the root key as a downloaded one must be.
core::Result<std::shared_ptr<integrity::PGPVerifier>> storedCertifiedKey(const fs::path& root) {
    const fs::path path = root / KEY_PATH;
    TRY_ASSIGN(auto text, files::ReadFile(path, MAX_KEY_BYTES));
    auto key = certifiedKey(text);
    if (!key) return untrustedStoredFile(path, key.error());
    return key;
}

// The stored metadata with the key it was checked with and its parsed content.
struct StoredCopy {
    SignedMetadata files;
    std::shared_ptr<integrity::PGPVerifier> key;
    repository::Metadata metadata;
};

// The stored copy, when one is stored that still passes its check: one edited in place (its
// lastUpdated moved far ahead, say) must not block every later update.
std::optional<StoredCopy> storedCopy(const fs::path& folder, std::int64_t now) {
    auto stored = readMetadataFiles(folder);
    if (!stored) return std::nullopt;
    auto key = certifiedKey(stored->key);
    if (!key || !signedBy(**key, *stored)) return std::nullopt;
    auto metadata = repository::decodeRepositoryDocument(stored->document);
    if (!metadata) return std::nullopt;
    // A stored document dated beyond this clock's reach (taken by an older program, or under
    // AllowExpiredMetadata) is no floor: it would hold back every genuine document after it.
    if (metadata->LastUpdated.unixSeconds > now + integrity::AllowedClockSkew()) {
        log().warning(
            "the stored repository.json was last updated {}, ahead of the time here ({}); it "
            "does not hold back the documents that follow it",
            repository::FormatDateTime(metadata->LastUpdated), integrity::FormatUnixTime(now));
        return std::nullopt;
    }
    return StoredCopy{std::move(*stored), std::move(*key), std::move(*metadata)};
}

bool before(const repository::DateTime& a, const repository::DateTime& b) {
    return std::pair(a.unixSeconds, a.nanoseconds) < std::pair(b.unixSeconds, b.nanoseconds);
}

repository::DateTime unixTime(std::int64_t seconds) {
    repository::DateTime time;
    time.unixSeconds = seconds;
    return time;
}

// A document written further in the future than the allowed clock skew says that one of the
// two clocks is off; kept, it would also hold back every genuine document after it.
core::Status checkNotFromFuture(const repository::Metadata& fresh, std::int64_t now) {
    if (fresh.LastUpdated.unixSeconds <= now + integrity::AllowedClockSkew()) return {};
    const std::string message =
        integrity::ClockOffMessage("repository.json", fresh.LastUpdated.unixSeconds, now);
    if (CurrentDownloadSettings().allowExpiredMetadata) {
        log().warning("{}; accepted because AllowExpiredMetadata is set", message);
        return {};
    }
    return core::fail("{} (the setting AllowExpiredMetadata skips the check)", message);
}

// How a validly signed download stands against the stored copy.
enum class Freshness { Newer, Stored, Older };

// An older document is what an edge or mirror out of step serves until it catches up, or an old
// document replayed: either way it is not used, and the stored, newer copy serves the run. A
// document as old as the stored one that is not the stored one is refused: one signed time
// stands for one document.
core::Result<Freshness> freshness(const repository::Metadata& fresh, std::string_view document,
                                  const StoredCopy& stored) {
    const auto& kept = stored.metadata.LastUpdated;
    if (before(fresh.LastUpdated, kept)) return Freshness::Older;
    if (before(kept, fresh.LastUpdated)) return Freshness::Newer;
    if (document == stored.files.document) return Freshness::Stored;
    return core::fail(
        "repository.json was last updated {}, as the stored copy was, but is another "
        "document; refusing it",
        repository::FormatDateTime(fresh.LastUpdated));
}

// A document that carries an expiry is refused after it: a server (or anyone on the way to a
// plain-HTTP repository) that keeps serving an old signed document cannot hold the
// installation back for ever. A clock set before the document was even written (by more than
// the allowed skew) cannot judge the expiry either; that is said as such, since the fix is the
// clock and not the repository.
core::Status checkNotExpired(const repository::Metadata& fresh, std::int64_t now) {
    if (!fresh.Expires) return {};
    const repository::DateTime at = unixTime(now);
    const bool clockBehind =
        before(unixTime(now + integrity::AllowedClockSkew()), fresh.LastUpdated);
    const bool expired = !before(at, *fresh.Expires);
    if (!clockBehind && !expired) return {};
    if (CurrentDownloadSettings().allowExpiredMetadata) {
        log().warning(
            "repository.json expires {} and the time here is {}; accepted because "
            "AllowExpiredMetadata is set",
            repository::FormatDateTime(*fresh.Expires), repository::FormatDateTime(at));
        return {};
    }
    if (clockBehind) {
        return core::fail(
            "the clock of this computer is far off: it says {}, before repository.json was last "
            "updated ({}), so the document's expiry cannot be checked; set the date and time "
            "(the setting AllowExpiredMetadata skips the check)",
            repository::FormatDateTime(at), repository::FormatDateTime(fresh.LastUpdated));
    }
    return core::fail(
        core::Failure::MetadataExpired,
        "repository.json expired at {} (the time here is {}); it is refused and the stored copy "
        "kept. The publisher must renew it (the setting AllowExpiredMetadata accepts it)",
        repository::FormatDateTime(*fresh.Expires), repository::FormatDateTime(at));
}

// Fetches the document and its signature again into the staging folder, past any cache, and
// reads them into `staged`; the key stays the one already checked.
core::Status refetchPastCaches(Fetcher& fetcher, const fs::path& staging, SignedMetadata& staged) {
    for (std::string_view path : {repository::REPOSITORY_FILE, SIGNATURE_PATH}) {
        TRY(fetcher.FetchFilePastCaches(std::string(path), staging.string()));
    }
    TRY_ASSIGN(auto document, files::ReadFile(staging / repository::REPOSITORY_FILE,
                                              repository::MAX_DOCUMENT_BYTES));
    TRY_ASSIGN(auto signature, files::ReadFile(staging / SIGNATURE_PATH, MAX_SIGNATURE_BYTES));
    staged.document = std::move(document);
    staged.signature = std::move(signature);
    return {};
}

// Moves the verified files over the stored copies, the document last.
// Destinations are formed by the connector, which refuses a link on the way (a "_keys" that
// leads elsewhere, for instance).
core::Status placeVerified(const RepositoryConnector& connector, const fs::path& staging,
                           std::initializer_list<std::string_view> paths) {
    TRY_ASSIGN(auto root, connector.GetAbsolutePath({""}));
    for (std::string_view path : paths) {
        TRY_ASSIGN(auto from, files::JoinInside(staging, path));
        TRY_ASSIGN(auto to, connector.GetAbsolutePath({path}));
        TRY(files::MkdirOwn(root, fs::path(to).parent_path(), 0755));
        TRY(files::Rename(from, to));
    }
    return {};
}

// The keys this installation trusts. An installation made before keys were pinned trusts the
// key it has stored, when that still checks out.
core::Result<KeyPins> loadPins(const fs::path& root) {
    TRY_ASSIGN(auto stored, ReadPins(root));
    if (stored) return std::move(*stored);
    KeyPins pins;
    auto text = files::ReadFile(root / KEY_PATH, MAX_KEY_BYTES);
    if (!text) return pins;
    auto examined = examineKey(*text);
    if (examined && examined->certification.trust == integrity::KeyTrust::Certified)
        PinKey(pins, examined->certification);
    return pins;
}

// Whether the floor this account keeps lies beyond this clock's reach.
bool keptFloorAhead(const fs::path& root, std::int64_t now) {
    auto floor = RollbackFloor(root, std::nullopt);
    return floor && floor->unixSeconds > now + integrity::AllowedClockSkew();
}

// A revoked key is remembered, so that serving it again without its revocation changes nothing.
void rememberRevocation(const fs::path& root, KeyPins& pins,
                        const integrity::KeyCertification& key) {
    if (key.trust != integrity::KeyTrust::KeyRevoked &&
        key.trust != integrity::KeyTrust::CertificationRevoked) {
        return;
    }
    pins.distrust(key.fingerprint);
    if (auto written = WritePins(root, pins); !written) {
        log().warning("could not remember the revoked repository key {}: {}", key.fingerprint,
                      written.error());
    }
}

// Before a rotation replaces the stored key, its block is kept: the manifests stored under it
// are checked with it.
core::Status keepPinnedKey(const fs::path& root, const KeyPins& pins) {
    if (!pins.pinned) return {};
    auto text = files::ReadFile(root / KEY_PATH, MAX_KEY_BYTES);
    if (!text) return {};  // nothing stored to keep
    integrity::PGPVerifier stored;
    if (!stored.ReadKey(integrity::readerOf(std::string_view(*text))) ||
        stored.fingerprint() != pins.pinned->fingerprint) {
        return {};
    }
    return KeepPreviousKey(root, pins.pinned->fingerprint, *text);
}

// A stored manifest signed by a key this installation trusted before the current one (and has
// not seen revoked since), newest first.
bool signedByPreviousKey(const fs::path& root, files::File& data, files::File& signature) {
    auto pins = ReadPins(root);
    if (!pins || !*pins) return false;
    for (auto it = (*pins)->previous.rbegin(); it != (*pins)->previous.rend(); ++it) {
        if ((*pins)->distrusts(*it)) continue;
        auto text = files::ReadFile(root / PREVIOUS_KEYS_FOLDER / *it, MAX_KEY_BYTES);
        if (!text) continue;
        integrity::PGPVerifier previous;
        if (!previous.ReadKey(integrity::readerOf(std::string_view(*text))) ||
            previous.fingerprint() != *it) {
            continue;
        }
        if (!rewind(data) || !rewind(signature)) return false;
        if (verifyWith(previous, data, signature)) return true;
    }
    return false;
}

}  // namespace

// The key, the document and its signature are fetched at once into a staging folder inside the
// application folder; each fetch reports on its own done queue, and the results are taken in a
// fixed order so that the stage records always read (3,0), (2,1), (1,2), (0,3). Only files whose
// chain checked out replace the stored copies, so a failed download leaves the previous verified
// copy in place and never something a later exe-path would read.
core::Status RepositoryConnector::DownloadMetadata(const progress::RunContext& run) {
    if (!fetcher_) return core::fail("this connector has no fetcher_ and cannot download");
    TRY_ASSIGN(auto root, GetAbsolutePath({""}));
    TRY(files::MkdirAll(root, 0755));
    TRY_ASSIGN(auto stagingDir, files::CreateTempDir(root, METADATA_STAGING_PREFIX));
    const core::ScopeExit removeStaging([&] { (void)files::RemoveAll(stagingDir); });
    const fs::path staging(stagingDir);

    const std::string keyPath = "_keys/public.gpg";
    const std::string documentPath(repository::REPOSITORY_FILE);
    const std::string signaturePath = repository::SignatureFor(repository::REPOSITORY_FILE);
    const std::array<std::string, 3> paths = {keyPath, documentPath, signaturePath};
    std::array<DoneQueue, 3> done;
    // The fetches write into the staging folder, which goes when this returns: declared after the
    // remover, the threads are joined before it runs on every way out.
    // The deadline outlives the fetches, which watch its token.
    const Deadline deadline(
        run.Cancel, std::chrono::seconds(CurrentDownloadSettings().metadataDeadlineSeconds));
    progress::RunContext timed = run;
    timed.Cancel = deadline.token();
    std::array<std::jthread, 3> fetches;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        done[i] = core::makeQueue<core::Status>(1);
        fetches[i] = fetcher_->FetchFileAsync(paths[i], staging.string(), done[i], timed);
    }

    auto stage = [&](int inProgress, int finished) {
        if (run.Stages) {
            run.Stages->send(progress::StageProgress{.StageId = progress::STAGE_DOWNLOAD_METADATA,
                                                     .OperationsTotal = 3,
                                                     .OperationsInProgress = inProgress,
                                                     .OperationsDone = finished});
        }
    };
    stage(3, 0);
    for (std::size_t i = 0; i < done.size(); ++i) {
        auto result = done[i]->receive();
        if (!result) return core::fail("fetching {}: the fetch ended without a result", paths[i]);
        if (!*result && deadline.passed()) return metadataTooSlow(deadline);
        if (!*result) return std::unexpected(result->error());
        stage(2 - static_cast<int>(i), static_cast<int>(i) + 1);
    }

    // The files are read once, and the bytes whose signatures were checked are the bytes that
    // are parsed and kept: reading a file a second time would give whatever it holds by then.
    TRY_ASSIGN(auto staged, readMetadataFiles(staging));
    TRY_ASSIGN(auto pins, loadPins(root));
    auto examined = examineKey(staged.key);
    if (!examined)
        return core::wrapped("failed to verify public key signature: {}", examined.error());
    rememberRevocation(root, pins, examined->certification);
    if (auto problem = examined->certification.problem(); !problem)
        return core::wrapped("failed to verify public key signature: {}", problem.error());
    TRY_ASSIGN(auto change, JudgeKey(pins, examined->certification));
    log().debug("public key signature verified");
    auto candidate = &examined->verifier;
    if (auto st = signedBy(**candidate, staged); !st) {
        // A cache may hold a signature of another document than the one it passes on (the two
        // were fetched at different times); both are fetched once more, past any cache.
        log().warning(
            "repository.json and its signature from {} do not match ({}); fetching both once "
            "more past any cache",
            source_, st.error());
        TRY(refetchPastCaches(*fetcher_, staging, staged));
        if (auto again = signedBy(**candidate, staged); !again) {
            return core::wrapped("failed to verify repository.json signature: {}", again.error());
        }
    }
    log().debug("repository.json signature verified, parsing");

    TRY_ASSIGN(auto metadata, repository::decodeRepositoryDocument(staged.document));
    const std::int64_t now = integrity::ClockNow();
    // A rotation to a later certified key starts afresh: the new key's first document is the
    // floor, so a publisher recovers from a document dated too far ahead by rotating the key.
    if (auto stored = change == KeyChange::Rotated ? std::nullopt : storedCopy(root, now);
        stored && !CurrentDownloadSettings().allowRollback) {
        TRY_ASSIGN(auto standing, freshness(metadata, staged.document, *stored));
        if (standing == Freshness::Older) {
            log().warning(
                "{} serves repository.json last updated {}, older than the stored copy ({}): a "
                "server or cache out of step; going on with the stored copy",
                source_, repository::FormatDateTime(metadata.LastUpdated),
                repository::FormatDateTime(stored->metadata.LastUpdated));
            TRY(checkNotExpired(stored->metadata, now));
            TRY(CheckRollbackFloor(root, stored->metadata.LastUpdated));
            verifier_ = std::move(stored->key);
            verifiedMetadata_ = std::make_shared<const SignedMetadata>(std::move(stored->files));
            info_->MetaData = std::move(stored->metadata);
            return {};
        }
    }
    TRY(checkNotExpired(metadata, now));
    TRY(checkNotFromFuture(metadata, now));
    // A floor kept from a time when this clock ran far ahead is no floor either.
    const bool floorAhead = keptFloorAhead(root, now);
    if (change == KeyChange::Rotated) {
        TRY(keepPinnedKey(root, pins));
    } else if (!CurrentDownloadSettings().allowRollback && !floorAhead) {
        TRY(CheckRollbackFloor(root, metadata.LastUpdated));
    }
    if (auto placed = placeVerified(*this, staging, {keyPath, signaturePath, documentPath});
        !placed) {
        return placed;
    }
    if (change == KeyChange::Rotated) {
        log().warning("the repository key changed from {} to {}, certified by the root key at {}",
                      pins.pinned->fingerprint, examined->certification.fingerprint,
                      integrity::FormatUnixTime(examined->certification.certifiedAt));
    }
    PinKey(pins, examined->certification);
    TRY(WritePins(root, pins));
    pins_ = std::make_shared<const KeyPins>(pins);
    verifier_ = std::move(*candidate);
    verifiedMetadata_ = std::make_shared<const SignedMetadata>(std::move(staged));
    makeMetadataWritable(root);
    // The floor follows a rotation (and a deliberate rollback); a document dated beyond this
    // clock's reach, taken only under AllowExpiredMetadata, never becomes the floor.
    const bool fromFuture = metadata.LastUpdated.unixSeconds > now + integrity::AllowedClockSkew();
    const FloorChange floorChange =
        CurrentDownloadSettings().allowRollback || change == KeyChange::Rotated || floorAhead
            ? FloorChange::Set
            : FloorChange::RaiseOnly;
    if (!fromFuture) {
        if (auto kept = RecordRollbackFloor(root, metadata.LastUpdated, floorChange); !kept) {
            log().warning("{}", kept.error());
        }
    }

    info_->MetaData = std::move(metadata);
    return {};
}

core::Result<manifest::Manifest> RepositoryConnector::GetCompleteManifest(
    std::string_view version, const progress::StageQueue& stageProgress) {
    return fetchManifest(repository::GetCompleteURLPath(version), stageProgress);
}

core::Result<manifest::Manifest> RepositoryConnector::fetchManifest(
    std::string_view folderPath, const progress::StageQueue& /*stageProgress*/) {
    if (!fetcher_) return core::fail("this connector has no fetcher_ and cannot download");
    TRY_ASSIGN(auto root, GetAbsolutePath({""}));

    const std::string manifestPath = fmt::format("{}/manifest", folderPath);
    const std::string signaturePath =
        fmt::format("{}/{}", folderPath, repository::ManifestSignaturePath());
    for (const std::string& path : {manifestPath, signaturePath}) {
        // The local copy must stay inside the application folder whatever the folder path says.
        if (auto inside = files::JoinInside(root, path); !inside)
            return std::unexpected(inside.error());
        if (auto st = fetcher_->FetchFile(path, root, nullptr); !st) {
            return core::wrapped(core::Failure::FetchingFile, "Couldn't fetch file: {} ( {} )\n",
                                 path, st.error());
        }
    }

    auto absManifest = files::JoinInside(root, manifestPath);
    auto absSignature = files::JoinInside(root, signaturePath);
    if (!absManifest) return std::unexpected(absManifest.error());
    if (!absSignature) return std::unexpected(absSignature.error());
    TRY_ASSIGN(auto file, files::Open(*absManifest));
    TRY_ASSIGN(auto signature, files::Open(*absSignature));
    if (auto st = verifyWith(*verifier_, file, signature); !st) {
        return core::wrapped("failed to verify manifest signature: {}", st.error());
    }
    TRY(checkListed(info_->MetaData, manifestPath, file));
    TRY_ASSIGN(auto parsed, parseFromStart(file));
    TRY(checkBelongs(parsed, manifestPath));
    return parsed;
}

core::Result<manifest::Manifest> RepositoryConnector::GetLocalManifest() {
    TRY_ASSIGN(auto version, ReadVersion());
    return GetStoredManifest(version);
}

core::Result<manifest::Manifest> RepositoryConnector::GetStoredManifest(std::string_view version) {
    TRY_ASSIGN(auto root, GetAbsolutePath({""}));

    const std::string folder = repository::GetCompleteURLPath(version);
    TRY_ASSIGN(auto absManifest, files::JoinInside(root, folder + "/manifest"));
    TRY_ASSIGN(auto absSignature,
               files::JoinInside(root, folder + "/" + repository::ManifestSignaturePath()));
    TRY_ASSIGN(auto file, files::Open(absManifest));
    TRY_ASSIGN(auto signature, files::Open(absSignature));

    TRY_ASSIGN(auto key, storedCertifiedKey(root));
    verifier_ = std::move(key);

    if (auto st = verifyWith(*verifier_, file, signature);
        !st && !signedByPreviousKey(root, file, signature)) {
        return core::fail("failed to verify manifest signature at {}: {}", absSignature.string(),
                          st.error());
    }
    TRY_ASSIGN(auto parsed, parseFromStart(file));
    TRY(checkBelongs(parsed, folder + "/manifest"));
    return parsed;
}

// The stored files are read once and checked along the same chain as a download: a document
// changed after it was placed (its exePath, say) is refused, never answered.
core::Status RepositoryConnector::LoadStoredMetadata() {
    TRY_ASSIGN(auto root, GetAbsolutePath({""}));
    const fs::path folder(root);
    TRY_ASSIGN(auto stored, readMetadataFiles(folder));
    auto key = certifiedKey(stored.key);
    if (!key) return untrustedStoredFile(folder / KEY_PATH, key.error());
    if (auto st = signedBy(**key, stored); !st) {
        return untrustedStoredFile(folder / repository::REPOSITORY_FILE, st.error());
    }
    auto metadata = repository::decodeRepositoryDocument(stored.document);
    if (!metadata)
        return untrustedStoredFile(folder / repository::REPOSITORY_FILE, metadata.error());
    verifier_ = std::move(*key);
    info_->MetaData = std::move(*metadata);
    return {};
}

// The files are replaced one by one through the atomic writer, the document last, as a download
// places them.
core::Status RepositoryConnector::StoreVerifiedMetadata() const {
    if (!verifiedMetadata_) return core::fail("no verified metadata to store");
    TRY_ASSIGN(auto root, GetAbsolutePath({""}));
    const std::pair<std::string_view, const std::string*> placed[] = {
        {KEY_PATH, &verifiedMetadata_->key},
        {SIGNATURE_PATH, &verifiedMetadata_->signature},
        {repository::REPOSITORY_FILE, &verifiedMetadata_->document}};
    for (const auto& [name, content] : placed) {
        TRY_ASSIGN(auto path, GetAbsolutePath({name}));
        if (auto made = files::MkdirOwn(root, fs::path(path).parent_path(), 0755); !made)
            return made;
        TRY(files::WriteFileAtomic(path, *content));
    }
    if (pins_) TRY(WritePins(root, *pins_));
    makeMetadataWritable(root);
    return {};
}

core::Result<std::string> RepositoryConnector::ReadExePath(std::string_view version) {
    if (auto loaded = LoadStoredMetadata(); !loaded) return std::unexpected(loaded.error());
    auto it = info_->MetaData.Versions.find(std::string(version));
    if (it == info_->MetaData.Versions.end()) {
        return core::fail("Version does not exist: {}", version);
    }
    // The executable is started from inside the installation, so its path obeys the same rule
    // as every other path a repository gives.
    if (auto inside =
            files::JoinInside(targetPath_.empty() ? "." : targetPath_, it->second.ExePath);
        !inside) {
        return core::fail("executable path of version {}: {}", version, inside.error());
    }
    return it->second.ExePath;
}

}  // namespace zarn_repository
