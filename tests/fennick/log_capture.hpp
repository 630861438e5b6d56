#pragma once
// A log output that keeps the lines written to it, installed for the life of the object.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvane-log/log.hpp"

namespace fennick_test {

class LogCapture {
public:
    LogCapture() { orvane_log::setOutput(lines_); }
    ~LogCapture() { orvane_log::setOutput(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(lines_->mutex);
        return lines_->lines;
    }

    // True when some line ends with "[module] [LEVEL] text\n".
    bool has(std::string_view module, std::string_view level, std::string_view text) const {
        std::string tail = "[" + std::string(module) + "] [" + std::string(level) + "] " +
                           std::string(text) + "\n";
        auto all = lines();
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& line) { return line.ends_with(tail); });
    }

private:
    struct Lines : orvane_log::Output {
        void write(std::string_view line) override {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        }
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace fennick_test
