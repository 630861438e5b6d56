/*
 * Holds the process-wide download settings and the size caps of downloads. A path registered
 * through expect() is capped at its expected size, any other by its name. Where a hash was given
 * too, confirm() records that matching content was seen, and takeConfirmed() hands that out once.
 * The settings and each SizeCaps table are guarded by separate mutexes.
 */
#include "zarn/repository/limits.hpp"

namespace zarn_repository {

namespace {

std::mutex settingsMutex;
DownloadSettings settings;

}  // namespace

void SetDownloadSettings(const DownloadSettings& newSettings) {
    std::lock_guard lock(settingsMutex);
    settings = newSettings;
}

DownloadSettings CurrentDownloadSettings() {
    std::lock_guard lock(settingsMutex);
    return settings;
}

std::int64_t SizeCapByName(std::string_view relativePath) {
    // Without a "/", find_last_of() gives npos, and npos + 1 wraps to 0, so the whole path is the
    // name.
    std::string_view name = relativePath.substr(relativePath.find_last_of('/') + 1);
    if (relativePath == "repository.json") return repository::MAX_DOCUMENT_BYTES;
    if (relativePath == "_keys/public.gpg") return MAX_KEY_BYTES;
    if (name.ends_with(".asc")) return MAX_SIGNATURE_BYTES;
    return MAX_MANIFEST_BYTES;
}

void SizeCaps::expect(const std::string& relativePath, std::int64_t size) {
    expect(relativePath, ExpectedContent{size, {}, {}});
}

void SizeCaps::expect(const std::string& relativePath, ExpectedContent content) {
    if (content.size < 0) content.size = 0;
    std::lock_guard lock(mutex_);
    // Replacing the entry also drops a confirmation given for the earlier content.
    expected_[relativePath] = Expected{std::move(content)};
}

std::int64_t SizeCaps::capFor(const std::string& relativePath) const {
    {
        std::lock_guard lock(mutex_);
        if (auto it = expected_.find(relativePath); it != expected_.end()) {
            return it->second.content.size;
        }
    }
    return SizeCapByName(relativePath);
}

std::optional<ExpectedContent> SizeCaps::contentFor(const std::string& relativePath) const {
    std::lock_guard lock(mutex_);
    auto it = expected_.find(relativePath);
    if (it == expected_.end() || it->second.content.hash.empty()) return std::nullopt;
    return it->second.content;
}

void SizeCaps::confirm(const std::string& relativePath, std::string_view hash) {
    std::lock_guard lock(mutex_);
    auto it = expected_.find(relativePath);
    if (it == expected_.end() || hash.empty() || it->second.content.hash != hash) return;
    it->second.confirmed = true;
}

bool SizeCaps::takeConfirmed(const std::string& relativePath, std::string_view hash) {
    std::lock_guard lock(mutex_);
    auto it = expected_.find(relativePath);
    if (it == expected_.end() || !it->second.confirmed) return false;
    // Cleared before the hashes are compared, so a confirmation is used up even when the caller
    // asks about another hash.
    it->second.confirmed = false;
    return !hash.empty() && it->second.content.hash == hash;
}

}  // namespace zarn_repository
