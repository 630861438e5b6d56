#pragma once
// How far the delta encoders have read the files they are encoding, so that the progress of a
// long delta moves while it is made: a watch thread looks at the open files of this process's
// child processes now and then (Linux: /proc/<child>/fd and fdinfo) and reports the bytes read
// of each file it was told to look for. Where the system shows no such thing nothing is reported.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace publisher {

struct FileBeingRead {
    std::string path;  // as the watch was told it
    std::uint64_t position = 0;
    std::uint64_t size = 0;
};

// The files of `watched` (absolute paths, with their sizes) that a child process of this one
// has open now, with how far it has read each.
std::vector<FileBeingRead> FilesChildrenRead(const std::map<std::string, std::uint64_t>& watched);

// Calls `report` with FilesChildrenRead every `interval` until it is destroyed.
class EncodingWatch {
public:
    using Report = std::function<void(const std::vector<FileBeingRead>&)>;
    EncodingWatch(std::map<std::string, std::uint64_t> watched, std::chrono::milliseconds interval,
                  Report report);
    ~EncodingWatch();
    EncodingWatch(const EncodingWatch&) = delete;
    EncodingWatch& operator=(const EncodingWatch&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace publisher
