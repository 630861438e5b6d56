/*
 * Filters, formats and writes log lines for the whole process. One shared state holds the current
 * output and the level of each module that has one, and its mutex covers both the level lookup and
 * the write. Loggers live in a separate table with a mutex of its own, so fetching one does not
 * wait for a slow write.
 */
#include "orvane-log/log.hpp"

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/chrono.h>

namespace orvane_log {
namespace {

class StandardOutput : public Output {
public:
    void write(std::string_view line) override {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
};

struct State {
    // The mutex is not recursive: an Output whose write() logs through this module would deadlock.
    std::mutex mutex;  // guards output, levels and every write
    std::shared_ptr<Output> output = std::make_shared<StandardOutput>();
    std::map<std::string, Level, std::less<>> levels;
};

// Built on first use, so logging works even from another file's static initialiser.
State& state() {
    static State s;
    return s;
}

}  // namespace

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Critical: return "CRITICAL";
        case Level::Error: return "ERROR";
        case Level::Warning: return "WARNING";
        case Level::Notice: return "NOTICE";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
    }
    return "";
}

void setOutput(std::shared_ptr<Output> output) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The old output is released under the lock, so no write can still be using it.
    s.output = output ? std::move(output) : std::make_shared<StandardOutput>();
    s.levels.clear();
}

void setLevel(std::string_view module, std::optional<Level> level) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (level) {
        s.levels.insert_or_assign(std::string(module), *level);
    } else if (auto it = s.levels.find(module); it != s.levels.end()) {
        s.levels.erase(it);
    }
}

bool enabled(std::string_view module, Level level) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.levels.find(module);
    // A lower number is more severe. With a module at Notice (3), Warning (2) passes and Info (4)
    // does not.
    return it == s.levels.end() || static_cast<int>(level) <= static_cast<int>(it->second);
}

std::string formatLine(std::string_view module, Level level, std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    std::string line =
        fmt::format("{:%Y-%m-%d %H:%M:%S} [{}] [{}] {}", local, module, levelName(level), message);
    // A message that already ends in a line feed gets no second one.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    return line;
}

void write(std::string_view module, Level level, std::string_view message) {
    std::string line = formatLine(module, level, message);
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.levels.find(module);
    // The level is looked up again here, because callers may come without asking enabled() and it
    // may have changed since they did.
    if (it != s.levels.end() && static_cast<int>(level) > static_cast<int>(it->second)) return;
    s.output->write(line);
}

const Logger& get(std::string_view module) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    std::lock_guard lock(mutex);
    auto it = loggers.find(module);
    if (it == loggers.end()) {
        // The map holds pointers, so a returned reference stays valid as more modules are added.
        it = loggers.emplace(std::string(module), std::make_unique<Logger>(std::string(module)))
                 .first;
    }
    return *it->second;
}

}  // namespace orvane_log
