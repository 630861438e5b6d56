/*
 * Appends log lines to one file and, when the size limit comes into play, renames that file with a
 * time stamp and begins a new one. A write takes the mutex, opens the file if none is open,
 * decides on rotation from a running byte count, then writes and flushes. A rotation with a count
 * or age limit set starts a thread that reads the rotation times back out of the names in the
 * folder and deletes the surplus. The names backupName builds and those parseBackupTime accepts
 * must therefore stay in step. The functions ending in Locked expect the mutex to be held.
 */
#include "orvane-log/rotating_file.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace fs = std::filesystem;

namespace orvane_log {
namespace {

// Serves here for its length alone, 23 characters; the digits are found by fixed positions.
constexpr std::string_view TIME_FORMAT = "yyyy-mm-ddThh-mm-ss.mmm";

// Reads the rotation time back out of an old file's name; false when the name is not one.
bool parseBackupTime(std::string_view text, std::chrono::system_clock::time_point& out) {
    if (text.size() != TIME_FORMAT.size()) return false;
    int v[7] = {};
    // Offsets and widths of the seven numbers: "2020-04-02T13-45-10.123" gives 2020, 4, 2, 13, 45,
    // 10 and 123.
    const std::size_t starts[7] = {0, 5, 8, 11, 14, 17, 20};
    const std::size_t widths[7] = {4, 2, 2, 2, 2, 2, 3};
    for (std::size_t i = 0; i < 7; ++i) {
        for (std::size_t j = 0; j < widths[i]; ++j) {
            char c = text[starts[i] + j];
            if (c < '0' || c > '9') return false;
            v[i] = v[i] * 10 + (c - '0');
        }
    }
    using namespace std::chrono;
    auto day = year{v[0]} / month{static_cast<unsigned>(v[1])} /
               std::chrono::day{static_cast<unsigned>(v[2])};
    // Digits alone do not make a date: 2020-02-30 is refused here, so a file with that stamp is
    // not counted as an old log.
    if (!day.ok()) return false;
    out = sys_days{day} + hours{v[3]} + minutes{v[4]} + seconds{v[5]} + milliseconds{v[6]};
    return true;
}

enum class Existing { Append, Truncate };

// Opens the log file by its native path: on Windows the wide form, so that any name works. On
// POSIX systems a symbolic link at the name is not followed and nothing but a regular file is
// written to (zarn may run as root, and the log's folder may be open to other accounts), and a
// new file is readable by the owner and its group only.
std::FILE* openFile(const fs::path& path, Existing existing) {
#ifdef _WIN32
    return _wfopen(path.c_str(), existing == Existing::Append ? L"ab" : L"wb");
#else
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                      (existing == Existing::Append ? O_APPEND : O_TRUNC);
    // The mode counts only when the file is created, and the umask can narrow it further.
    const int fd = ::open(path.c_str(), flags, 0640);
    if (fd < 0) return nullptr;
    struct stat info {};
    // Asks the open descriptor, not the path, so the answer concerns the very file that will be
    // written even if the name changes meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        // Set after close, which may change errno; openLocked prints it as the reason.
        errno = EINVAL;
        return nullptr;
    }
    // From here the stream owns the descriptor; only when fdopen fails must it be closed by hand.
    std::FILE* file = ::fdopen(fd, existing == Existing::Append ? "ab" : "wb");
    if (file == nullptr) ::close(fd);
    return file;
#endif
}

}  // namespace

// An empty clock stands for the system clock. A given one is also called from clean-up threads
// without the mutex, so it must bear concurrent calls.
RotatingFile::RotatingFile(RotationSettings settings, Clock clock)
    : settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

RotatingFile::~RotatingFile() {
    waitForCleanup();
    if (file_ != nullptr) std::fclose(file_);
}

fs::path RotatingFile::backupName(const fs::path& path,
                                  std::chrono::system_clock::time_point when) {
    auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(when);
    // Cut to whole seconds so that %S prints no fraction; the milliseconds follow separately,
    // padded to three digits. "app.log" at 13:45:10 and 7 ms ends in "T13-45-10.007.log".
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(ms);
    auto millis = (ms - secs).count();
    std::string stamp = fmt::format("{:%Y-%m-%dT%H-%M-%S}.{:03}", secs, millis);
    fs::path name = path.stem();
    name += "-" + stamp;
    name += path.extension();
    return path.parent_path() / name;
}

bool RotatingFile::openLocked() {
    std::error_code ec;
    const fs::path& path = settings_.path;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // A size that can be read means the file exists and is continued from that size; an error
    // leads to a fresh file. A failure to create the folder shows up when the open fails.
    auto existing = fs::file_size(path, ec);
    if (!ec) {
        file_ = openFile(path, Existing::Append);
        size_ = existing;
    } else {
        file_ = openFile(path, Existing::Truncate);
        size_ = 0;
    }
    // The flag is not reset, so one object reports at most one failure, though later writes try
    // the open again.
    if (file_ == nullptr && !reportedOpenFailure_) {
        // The log cannot say it itself; once, on standard error.
        reportedOpenFailure_ = true;
        const std::error_code why(errno, std::generic_category());
        std::fputs(
            fmt::format("cannot open log file {}: {}\n", path.string(), why.message()).c_str(),
            stderr);
    }
    return file_ != nullptr;
}

void RotatingFile::rotateLocked() {
    // The stream is closed before the rename: Windows would refuse to rename the open file, and on
    // POSIX systems the stream would go on writing to the old file.
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::error_code ec;
    fs::rename(settings_.path, backupName(settings_.path, clock_()), ec);
    file_ = openFile(settings_.path, Existing::Truncate);
    size_ = 0;
    if (settings_.maxBackups > 0 || settings_.maxAgeDays > 0) {
        cleanups_.emplace_back([this] { removeOldBackups(); });
    }
}

void RotatingFile::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    const std::uint64_t length = line.size();
    if (file_ == nullptr) {
        if (!openLocked()) return;
        // An existing file that this write would bring to the maximum is rotated first.
        if (size_ > 0 && size_ + length >= settings_.maxSizeBytes) rotateLocked();
    } else if (size_ + length > settings_.maxSizeBytes) {
        // Here a file may fill up exactly: with a maximum of 100 and 90 bytes written, a line of
        // 10 stays and one of 11 rotates. In the branch above, 90 bytes found on disk and a line
        // of 10 already rotate.
        rotateLocked();
    }
    if (file_ == nullptr) return;
    // Counts the bytes fwrite took, not those asked for. A line longer than the maximum is still
    // written whole into a new file.
    size_ += std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

void RotatingFile::waitForCleanup() {
    std::vector<std::jthread> pending;
    {
        // Only the swap is done under the lock; joining outside it lets other threads keep logging
        // while old files are deleted.
        std::lock_guard lock(mutex_);
        pending.swap(cleanups_);
    }
    pending.clear();  // joins
}

void RotatingFile::removeOldBackups() const {
    const fs::path& path = settings_.path;
    const std::string prefix = path.stem().string() + "-";
    const std::string extension = path.extension().string();
    fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");

    struct Backup {
        fs::path file;
        std::chrono::system_clock::time_point when;
    };
    std::vector<Backup> backups;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (!entry.is_regular_file(ec)) continue;
        // Keeps the subtraction below from wrapping and guarantees a stamp of at least one
        // character.
        if (name.size() <= prefix.size() + extension.size()) continue;
        if (!name.starts_with(prefix) || !name.ends_with(extension)) continue;
        std::string_view stamp(name);
        stamp = stamp.substr(prefix.size(), stamp.size() - prefix.size() - extension.size());
        Backup b{entry.path(), {}};
        // The strict form protects neighbours: beside "app.log", an old "app-db-<time>.log" leaves
        // "db-<time>", which is too long to be a stamp.
        if (parseBackupTime(stamp, b.when)) backups.push_back(std::move(b));
    }
    std::sort(backups.begin(), backups.end(),
              [](const Backup& a, const Backup& b) { return a.when > b.when; });

    auto cutoff = clock_() - std::chrono::hours(24) * settings_.maxAgeDays;
    // Newest first, so i is the number of newer old files: with maxBackups 2, indexes 0 and 1 stay
    // and the rest go. Either limit alone is enough to delete, and a limit of 0 is skipped.
    for (std::size_t i = 0; i < backups.size(); ++i) {
        bool tooMany =
            settings_.maxBackups > 0 && i >= static_cast<std::size_t>(settings_.maxBackups);
        bool tooOld = settings_.maxAgeDays > 0 && backups[i].when < cutoff;
        if (tooMany || tooOld) fs::remove(backups[i].file, ec);
    }
}

}  // namespace orvane_log
