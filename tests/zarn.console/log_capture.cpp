/*
 * Filters and joins the captured log lines so that tests can compare bare messages. Both readers
 * work on the copy that lines() takes under the lock, so logging may go on meanwhile.
 */
#include "tests/zarn.console/log_capture.hpp"

#include <fmt/format.h>

namespace console_test {

std::vector<std::string> LogCapture::messages(std::string_view module,
                                              orvane_log::Level level) const {
    const std::string tag = fmt::format("[{}] [{}] ", module, orvane_log::levelName(level));
    std::vector<std::string> found;
    // The size check comes first because compare() throws when its start, 20, lies past the end of
    // the line.
    for (const std::string& line : lines()) {
        // The header is "yyyy-mm-dd hh:mm:ss " followed by the tag.
        if (line.size() < 20 || line.compare(20, tag.size(), tag) != 0) continue;
        std::string message = line.substr(20 + tag.size());
        if (!message.empty() && message.back() == '\n') message.pop_back();
        found.push_back(std::move(message));
    }
    return found;
}

std::string LogCapture::all() const {
    std::string text;
    for (const std::string& line : lines()) text += line;
    return text;
}

std::shared_ptr<LogCapture> captureLog() {
    auto capture = std::make_shared<LogCapture>();
    // The logger and the caller share ownership of the capture.
    orvane_log::setOutput(capture);
    return capture;
}

}  // namespace console_test
