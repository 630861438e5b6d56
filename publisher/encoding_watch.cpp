/*
 * Finds out how far child processes have read certain files by looking at their open descriptors
 * under /proc, and reports it at intervals from a thread of its own. The lookup goes from this
 * process's threads to their children, to each child's descriptors, and to the offset of those
 * whose target is watched. The thread and the destructor share only the stop flag, under the
 * mutex.
 */
#include "publisher/encoding_watch.hpp"

#include <fstream>
#include <limits>

#include "common/files/files.hpp"

namespace publisher {

namespace fs = std::filesystem;

namespace {

#ifdef __linux__
// The process ids that the threads of this process started.
std::vector<std::string> children() {
    // Each task's children file lists just what that thread started, so all threads are gone
    // through.
    std::vector<std::string> found;
    auto tasks = files::ReadDir("/proc/self/task");
    if (!tasks) return found;
    for (const auto& task : *tasks) {
        std::ifstream list("/proc/self/task/" + task.name + "/children");
        std::string pid;
        while (list >> pid) found.push_back(pid);
    }
    return found;
}

// Picks the number after "pos:" and skips the other lines whole. Gives 0 if there is no such line
// or the file cannot be opened, as when the child has just ended.
std::uint64_t position(const std::string& fdinfo) {
    std::ifstream info(fdinfo);
    std::string key;
    std::uint64_t value = 0;
    while (info >> key) {
        if (key == "pos:") {
            info >> value;
            return value;
        }
        info.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}
#endif

}  // namespace

std::vector<FileBeingRead> FilesChildrenRead(const std::map<std::string, std::uint64_t>& watched) {
    std::vector<FileBeingRead> found;
#ifdef __linux__
    for (const auto& pid : children()) {
        const std::string process = "/proc/" + pid;
        auto fds = files::ReadDir(process + "/fd");
        if (!fds) continue;  // ended meanwhile, or not ours to look into
        for (const auto& fd : *fds) {
            auto target = files::ReadLink(process + "/fd/" + fd.name);
            if (!target) continue;
            // Compared as text with the link's target, so a watched path that goes through a
            // symbolic link does not match. A file open in two children, or twice in one, is
            // listed twice.
            auto file = watched.find(*target);
            if (file == watched.end()) continue;
            found.push_back({file->first, position(process + "/fdinfo/" + fd.name), file->second});
        }
    }
#else
    (void)watched;
#endif
    return found;
}

EncodingWatch::EncodingWatch(std::map<std::string, std::uint64_t> watched,
                             std::chrono::milliseconds interval, Report report) {
    thread_ =
        std::thread([this, watched = std::move(watched), interval, report = std::move(report)] {
            std::unique_lock lock(mutex_);
            // Times out with false, which leads to a report, and gives true once stopping_ is set;
            // the first report thus comes after one full interval.
            while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
                // Unlocked during the report so that the destructor can set the flag meanwhile;
                // its join still waits for a report under way to return.
                lock.unlock();
                report(FilesChildrenRead(watched));
                lock.lock();
            }
        });
}

EncodingWatch::~EncodingWatch() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

}  // namespace publisher
