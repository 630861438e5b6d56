#pragma once
// What a repository may make this program download and keep. A server or a publisher decides
// what the files hold; these limits decide how much of it, and how slowly, is accepted.
//
// Files whose size no signed manifest gives are capped by kind. Files a signed manifest lists
// may have exactly the size it gives. A transfer stops as soon as it passes its cap, and what it
// wrote is removed.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/repository/repository_info.hpp"
#include "zarn/repository/metadata_deadline.hpp"

namespace zarn_repository {

inline constexpr std::int64_t MiB = 1024 * 1024;

// The metadata document (repository.json): MAX_DOCUMENT_BYTES of the document reader.
// A detached signature (*.asc): one signature is under 2 KiB in armour.
inline constexpr std::int64_t MAX_SIGNATURE_BYTES = 256 * 1024;
// The repository key (_keys/public.gpg).
inline constexpr std::int64_t MAX_KEY_BYTES = 4 * MiB;
// A manifest, and any other file no manifest lists: a million entries fit.
inline constexpr std::int64_t MAX_MANIFEST_BYTES = 512 * MiB;

// The slowest transfer accepted: one whose average speed stays under the floor for the whole
// window fails.
inline constexpr std::int64_t DEFAULT_MIN_BYTES_PER_SECOND = 1024;
inline constexpr int DEFAULT_SLOW_SECONDS = 60;

// The process-wide download settings, set once at start-up from the configuration.
struct DownloadSettings {
    std::int64_t minBytesPerSecond = DEFAULT_MIN_BYTES_PER_SECOND;  // 0: no floor
    int slowSeconds = DEFAULT_SLOW_SECONDS;
    // Accept a signed metadata document that is older than the stored one (a publisher who
    // rolls back on purpose).
    bool allowRollback = false;
    // Accept a signed metadata document past the expiry it carries.
    bool allowExpiredMetadata = false;
    // The longest a metadata download (document, signature and key together) may take; 0: no
    // limit.
    int metadataDeadlineSeconds = DEFAULT_METADATA_DEADLINE_SECONDS;
};
void SetDownloadSettings(const DownloadSettings& settings);
DownloadSettings CurrentDownloadSettings();

// The cap of a file by its kind, from its repository-relative path.
std::int64_t SizeCapByName(std::string_view relativePath);

// What a signed manifest says a file holds. The engine resumes only such files: it can tell
// kept bytes of this very content from those of content published before or since.
struct ExpectedContent {
    std::int64_t size = 0;
    std::string hash;           // the manifest's hash text
    std::string hashAlgorithm;  // the manifest's hash algorithm
};

// The caps of one connector's fetches: the exact sizes that verified manifests gave, and the
// caps by kind for everything else. Safe to use from several fetches at once.
//
// A fetch that sees a file's bytes as it writes them may also confirm that the file it placed is
// exactly the expected content; whoever checks the downloaded files against the manifest then
// need not read that file again.
class SizeCaps {
public:
    // Records the size a signed manifest gives for a file; forgets any confirmation of it.
    void expect(const std::string& relativePath, std::int64_t size);
    // Records size and hash; such a file is resumed when a transfer of it is cut off. Forgets any
    // confirmation of it.
    void expect(const std::string& relativePath, ExpectedContent content);
    std::int64_t capFor(const std::string& relativePath) const;
    // Size and hash of a file recorded with both; none otherwise.
    std::optional<ExpectedContent> contentFor(const std::string& relativePath) const;

    // Records that the file just placed for `relativePath` holds exactly the content with this
    // hash (and the recorded size); ignored unless that is the recorded content.
    void confirm(const std::string& relativePath, std::string_view hash);
    // Whether the placed file was confirmed to hold the recorded content with this hash. The
    // confirmation is used up: a second call, or one after the file was fetched anew, says no.
    bool takeConfirmed(const std::string& relativePath, std::string_view hash);

private:
    struct Expected {
        ExpectedContent content;  // an empty hash: size only
        bool confirmed = false;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Expected> expected_;
};

}  // namespace zarn_repository
