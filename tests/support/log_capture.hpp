#pragma once
// Test support: the log lines written while a test runs, kept in memory.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvane-log/log.hpp"

namespace testing_support {

class LogCapture : public orvane_log::Output {
public:
    void write(std::string_view line) override;

    // Every line as written (header and final line break included).
    std::vector<std::string> lines() const;
    // Everything written, as one text.
    std::string all() const;
    bool contains(std::string_view text) const;

    // The messages (header and final line break removed) that `module` wrote at `level`.
    std::vector<std::string> messages(std::string_view module, orvane_log::Level level) const;
    // True when `module` wrote exactly `message` at `level`.
    bool has(std::string_view module, orvane_log::Level level, std::string_view message) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Installs a fresh capture as the process-wide log output. It stays installed until another
// output replaces it or the test ends: after every test of a program that captures, the log
// output is put back to none, so that no test writes into an earlier test's capture.
std::shared_ptr<LogCapture> captureLog();

}  // namespace testing_support
