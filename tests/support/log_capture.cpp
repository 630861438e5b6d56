/*
 * Keeps log lines in memory and answers questions about them. captureLog() installs a new capture,
 * the log hands its lines to write(), and the queries work on copies taken under the mutex, so
 * they can run while other threads still log.
 */
#include "tests/support/log_capture.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace testing_support {

namespace {

class UninstallCaptureAfterEachTest : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { orvane_log::setOutput(nullptr); }
};

// Registered once per program, the first time a test captures the log.
void uninstallAfterEachTest() {
    // A static local is initialised once, even with several threads, so repeated captures do not
    // append a second listener. The listener list owns the object.
    static const bool registered = [] {
        ::testing::UnitTest::GetInstance()->listeners().Append(new UninstallCaptureAfterEachTest);
        return true;
    }();
    (void)registered;
}

}  // namespace

void LogCapture::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string LogCapture::all() const {
    std::string text;
    // lines() takes the mutex itself. Holding it here as well would deadlock, because std::mutex
    // is not recursive.
    for (const std::string& line : lines()) text += line;
    return text;
}

bool LogCapture::contains(std::string_view text) const {
    return all().find(text) != std::string::npos;
}

std::vector<std::string> LogCapture::messages(std::string_view module,
                                              orvane_log::Level level) const {
    const std::string tag = fmt::format("[{}] [{}] ", module, orvane_log::levelName(level));
    std::vector<std::string> found;
    // The size test comes first because compare() throws when its start lies past the end of the
    // line.
    for (const std::string& line : lines()) {
        // The header is "yyyy-mm-dd hh:mm:ss " followed by the tag.
        if (line.size() < 20 || line.compare(20, tag.size(), tag) != 0) continue;
        // For module "net" and level name "DEBUG" the tag "[net] [DEBUG] " has 14 characters, so
        // the message starts at index 34.
        std::string message = line.substr(20 + tag.size());
        if (!message.empty() && message.back() == '\n') message.pop_back();
        found.push_back(std::move(message));
    }
    return found;
}

bool LogCapture::has(std::string_view module, orvane_log::Level level,
                     std::string_view message) const {
    const auto found = messages(module, level);
    return std::find(found.begin(), found.end(), message) != found.end();
}

std::shared_ptr<LogCapture> captureLog() {
    uninstallAfterEachTest();
    auto capture = std::make_shared<LogCapture>();
    orvane_log::setOutput(capture);
    return capture;
}

}  // namespace testing_support
