#include "publisher/repository_lock.hpp"

#include <cstdlib>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "common/files/files.hpp"
#include "common/repository/date_time.hpp"
#include "publisher/journal.hpp"

namespace publisher {

namespace fs = std::filesystem;

namespace {

// How often a waiting run tries the lock again.
constexpr std::chrono::milliseconds RETRY_INTERVAL{50};

std::string hostName() {
#ifdef _WIN32
    if (const char* name = std::getenv("COMPUTERNAME")) return name;
    return "this machine";
#else
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "this machine";
    return name;
#endif
}

long processId() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<long>(::getpid());
#endif
}

// How long a run that finds the lock taken waits for its holder to say who it is: the holder
// writes its line right after it took the lock.
constexpr std::chrono::milliseconds HOLDER_GRACE{2000};

// The holder's own line, or a general one when it wrote none (it was killed before it could).
std::string holderOf(const fs::path& root) {
    const auto until = std::chrono::steady_clock::now() + HOLDER_GRACE;
    for (;;) {
        auto text = files::ReadFile(root / HOLDER_FILE, 4096);
        if (text && !text->empty() && text->back() == '\n')
            return text->substr(0, text->find('\n'));
        if (std::chrono::steady_clock::now() >= until) return "another zarn-publish run";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

core::Result<RepositoryLock> RepositoryLock::Acquire(const fs::path& root, const std::string& what,
                                                     std::optional<std::chrono::seconds> wait,
                                                     const Progress& progress) {
    using Clock = std::chrono::steady_clock;
    RepositoryLock result;
    result.root_ = root;
    auto existed = files::Exists(root);
    if (!existed) return std::unexpected(existed.error());
    result.madeRoot_ = !*existed;
    if (auto made = files::MkdirAll(root / STATE_FOLDER, 0755); !made) {
        return std::unexpected(made.error());
    }
    const auto start = Clock::now();
    bool told = false;
    for (;;) {
        auto got = files::FileLock::TryAcquire(root / LOCK_FILE);
        if (!got) return core::wrapped("locking the repository {}: {}", root.string(), got.error());
        if (*got) {
            result.lock_ = std::move(**got);
            break;
        }
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (!wait || waited >= *wait) {
            if (wait && wait->count() > 0) {
                return core::fail(
                    "the repository {} is still locked by {} after waiting {} seconds; nothing "
                    "was changed",
                    root.string(), holderOf(root), wait->count());
            }
            return core::fail(
                "the repository {} is locked by {}; nothing was changed (try again once it has "
                "finished, or give --wait SECONDS)",
                root.string(), holderOf(root));
        }
        if (!told) {
            progress(fmt::format("the repository {} is locked by {}; waiting for it", root.string(),
                                 holderOf(root)));
            told = true;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::milliseconds>(RETRY_INTERVAL, *wait - waited));
    }
    const std::string holder =
        fmt::format("zarn-publish {} (process {} on {}, since {})", what, processId(), hostName(),
                    repository::FormatDateTime(repository::Now()));
    // Only informative: a run that cannot say who it is still holds the lock. Written beside
    // and renamed, so that a reader sees the whole line or none, but not flushed to the disk: it
    // must be there at once, and a crash makes it stale anyway.
    const fs::path written = root / (std::string(HOLDER_FILE) + ".new");
    if (files::WriteFile(written, holder + "\n", 0644))
        (void)files::Rename(written, root / HOLDER_FILE);
    return result;
}

RepositoryLock::RepositoryLock(RepositoryLock&& other) noexcept
    : root_(std::move(other.root_)),
      lock_(std::exchange(other.lock_, std::nullopt)),
      madeRoot_(other.madeRoot_) {}

RepositoryLock::~RepositoryLock() {
    // While the lock is still held: once it is released the next holder writes its own line.
    if (lock_) (void)files::RemoveAll(root_ / HOLDER_FILE);
}

void RepositoryLock::releaseAndRemoveRoot() {
    lock_.reset();
    if (madeRoot_) (void)files::RemoveAll(root_);
}

}  // namespace publisher
