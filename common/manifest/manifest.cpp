#include "common/manifest/manifest.hpp"

#include <mutex>
#include <sstream>
#include <unordered_map>

namespace manifest {

namespace {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

}  // namespace

struct Manifest::PathIndex {
    std::mutex mutex;
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> firstByPath;
    const FileEntry* data = nullptr;
    std::size_t size = 0;

    void rebuild(const std::vector<FileEntry>& entries) {
        firstByPath.clear();
        firstByPath.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            firstByPath.try_emplace(std::string(entries[i].Path()), i);
        data = entries.data();
        size = entries.size();
    }

    // Makes the next lookup rebuild the index whatever the entry list looks like then.
    void forget() {
        std::lock_guard lock(mutex);
        firstByPath.clear();
        data = nullptr;
        size = 0;
    }
};

Manifest::Manifest() : index_(std::make_unique<PathIndex>()) {}

Manifest::Manifest(const Manifest& other)
    : RepositoryName(other.RepositoryName),
      HashAlgorithm(other.HashAlgorithm),
      FileEntries(other.FileEntries),
      index_(std::make_unique<PathIndex>()) {}

Manifest::Manifest(Manifest&& other) noexcept
    : RepositoryName(std::move(other.RepositoryName)),
      HashAlgorithm(std::move(other.HashAlgorithm)),
      FileEntries(std::move(other.FileEntries)),
      index_(std::make_unique<PathIndex>()) {}

Manifest& Manifest::operator=(const Manifest& other) {
    if (this != &other) {
        RepositoryName = other.RepositoryName;
        HashAlgorithm = other.HashAlgorithm;
        FileEntries = other.FileEntries;
        // A vector copied into storage large enough keeps its address and, for a list of equal
        // length, its size too, so the old index would look current; it must go.
        if (index_) index_->forget();
    }
    return *this;
}

Manifest& Manifest::operator=(Manifest&& other) noexcept {
    RepositoryName = std::move(other.RepositoryName);
    HashAlgorithm = std::move(other.HashAlgorithm);
    FileEntries = std::move(other.FileEntries);
    // The index describes the storage just released, whose address a later list may reuse.
    if (index_) index_->forget();
    return *this;
}

Manifest::~Manifest() = default;

bool Manifest::operator==(const Manifest& other) const {
    return RepositoryName == other.RepositoryName && HashAlgorithm == other.HashAlgorithm &&
           FileEntries == other.FileEntries;
}

std::string Manifest::String() const {
    std::ostringstream out;
    (void)Compose(*this, out);
    return std::move(out).str();
}

void Manifest::AddFileEntry(FileEntry entry) {
    FileEntries.push_back(std::move(entry));
}

// The index is trusted only while the entry list has the same storage and length as when it was
// built, and a hit is confirmed against the entry itself. A miss falls back to a full scan, so
// that an entry whose Path was edited in place is still found; misses are the rare error path.
// Assigning a whole manifest drops the index. One edit stays unnoticed: giving an earlier entry,
// in place, the path of a later one while the list keeps its storage and length; the later entry
// is then returned until the list changes. Catching that would mean looking at every earlier
// entry on every lookup, which makes checking a whole installation quadratic.
const FileEntry* Manifest::findFirst(std::string_view path) const {
    if (!index_) index_ = std::make_unique<PathIndex>();
    std::lock_guard lock(index_->mutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0 || index_->data != FileEntries.data() ||
            index_->size != FileEntries.size()) {
            index_->rebuild(FileEntries);
        }
        auto it = index_->firstByPath.find(path);
        if (it == index_->firstByPath.end()) break;
        if (it->second < FileEntries.size() && FileEntries[it->second].Path() == path) {
            return &FileEntries[it->second];
        }
    }
    for (const FileEntry& entry : FileEntries) {
        if (entry.Path() == path) return &entry;
    }
    return nullptr;
}

core::Result<FileEntry> Manifest::FindFileEntryByPath(std::string_view path) const {
    if (const FileEntry* entry = findFirst(path)) return *entry;
    return core::fail("No file with path `{}` in manifest", path);
}

std::int64_t Manifest::PatchSize() const {
    std::int64_t total = 0;
    for (const FileEntry& entry : FileEntries) total += entry.Size;
    return total;
}

}  // namespace manifest
