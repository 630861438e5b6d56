#include "common/manifest/manifest.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <sstream>

namespace manifest {

// An open-addressing table of entry positions keyed by path: per slot the first and the last
// entry of one path, so eight bytes a slot where a map of path copies cost a heap node and a
// copy of the path for every entry. The paths themselves stay in the entries.
struct Manifest::PathIndex {
    struct Slot {
        std::uint32_t first = EMPTY;
        std::uint32_t last = EMPTY;
    };
    static constexpr std::uint32_t EMPTY = std::numeric_limits<std::uint32_t>::max();

    std::mutex mutex;
    std::vector<Slot> slots;
    const FileEntry* data = nullptr;
    std::size_t size = 0;

    // A list too long for the table's positions keeps no table; lookups then scan.
    void rebuild(const std::vector<FileEntry>& entries) {
        slots.clear();
        data = entries.data();
        size = entries.size();
        if (entries.empty() || entries.size() >= EMPTY) return;
        // At most three quarters of the slots in use.
        std::size_t capacity = 16;
        while (capacity / 4 * 3 < entries.size()) capacity *= 2;
        slots.assign(capacity, Slot{});
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Slot& slot = slotOf(entries, entries[i].Path());
            if (slot.first == EMPTY) slot.first = static_cast<std::uint32_t>(i);
            slot.last = static_cast<std::uint32_t>(i);
        }
    }

    // The slot that holds `path`, or the empty slot where it would go.
    Slot& slotOf(const std::vector<FileEntry>& entries, std::string_view path) {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t at = std::hash<std::string_view>{}(path)&mask;; at = (at + 1) & mask) {
            Slot& slot = slots[at];
            if (slot.first == EMPTY || entries[slot.first].Path() == path) return slot;
        }
    }

    // Makes the next lookup rebuild the index whatever the entry list looks like then.
    void forget() {
        std::lock_guard lock(mutex);
        slots = {};
        data = nullptr;
        size = 0;
    }
};

Manifest::Manifest() : index_(std::make_unique<PathIndex>()) {}

Manifest::Manifest(const Manifest& other)
    : RepositoryName(other.RepositoryName),
      HashAlgorithm(other.HashAlgorithm),
      Version(other.Version),
      FileEntries(other.FileEntries),
      index_(std::make_unique<PathIndex>()) {}

Manifest::Manifest(Manifest&& other) noexcept
    : RepositoryName(std::move(other.RepositoryName)),
      HashAlgorithm(std::move(other.HashAlgorithm)),
      Version(std::move(other.Version)),
      FileEntries(std::move(other.FileEntries)),
      index_(std::make_unique<PathIndex>()) {}

Manifest& Manifest::operator=(const Manifest& other) {
    if (this != &other) {
        RepositoryName = other.RepositoryName;
        HashAlgorithm = other.HashAlgorithm;
        Version = other.Version;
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
    Version = std::move(other.Version);
    FileEntries = std::move(other.FileEntries);
    // The index describes the storage just released, whose address a later list may reuse.
    if (index_) index_->forget();
    return *this;
}

Manifest::~Manifest() = default;

bool Manifest::operator==(const Manifest& other) const {
    return RepositoryName == other.RepositoryName && HashAlgorithm == other.HashAlgorithm &&
           Version == other.Version && FileEntries == other.FileEntries;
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
const FileEntry* Manifest::find(std::string_view path, Match match) const {
    if (!index_) index_ = std::make_unique<PathIndex>();
    std::lock_guard lock(index_->mutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0 || index_->data != FileEntries.data() ||
            index_->size != FileEntries.size()) {
            index_->rebuild(FileEntries);
        }
        if (index_->slots.empty()) break;
        const PathIndex::Slot& slot = index_->slotOf(FileEntries, path);
        if (slot.first == PathIndex::EMPTY) break;
        const std::uint32_t at = match == Match::First ? slot.first : slot.last;
        if (at < FileEntries.size() && FileEntries[at].Path() == path) return &FileEntries[at];
    }
    auto named = [&](const FileEntry& entry) { return entry.Path() == path; };
    if (match == Match::First) {
        auto found = std::ranges::find_if(FileEntries, named);
        return found == FileEntries.end() ? nullptr : &*found;
    }
    auto found = std::ranges::find_if(FileEntries.rbegin(), FileEntries.rend(), named);
    return found == FileEntries.rend() ? nullptr : &*found;
}

const FileEntry* Manifest::FindLastEntry(std::string_view path) const {
    return find(path, Match::Last);
}

core::Result<FileEntry> Manifest::FindFileEntryByPath(std::string_view path) const {
    if (const FileEntry* entry = find(path, Match::First)) return *entry;
    return core::fail("No file with path `{}` in manifest", path);
}

std::int64_t Manifest::PatchSize() const {
    std::int64_t total = 0;
    for (const FileEntry& entry : FileEntries) total += entry.Size;
    return total;
}

}  // namespace manifest
