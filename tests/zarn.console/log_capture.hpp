#pragma once
// Captures the log lines written while a test runs.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvane-log/log.hpp"

namespace console_test {

class LogCapture : public orvane_log::Output {
public:
    void write(std::string_view line) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // The messages (header and final line break removed) that `module` wrote at `level`.
    std::vector<std::string> messages(std::string_view module, orvane_log::Level level) const;

    // Everything written, as one text.
    std::string all() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Installs a fresh capture as the process-wide log output.
std::shared_ptr<LogCapture> captureLog();

}  // namespace console_test
