#pragma once
// The leveled logger shared by both programs. One logger per module name; all of them write to
// one process-wide output (standard output or a size-rotating file). A line is formatted whole
// and written under one lock, so lines of different threads never mix.
//
// Line form: "2020-04-02 13:45:10 [main] [INFO] message\n" (local time, no colour codes).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvane_log {

enum class Level { Critical = 0, Error = 1, Warning = 2, Notice = 3, Info = 4, Debug = 5 };

std::string_view levelName(Level level);

// Where formatted lines go. write() receives one whole line, line feed included.
class Output {
public:
    virtual ~Output() = default;
    virtual void write(std::string_view line) = 0;
};

// Replaces the process-wide output (standard output when `output` is null) and forgets every
// module level that was set on the old one.
void setOutput(std::shared_ptr<Output> output);

// Sets or clears a module's level. A module without a level of its own logs at every level.
void setLevel(std::string_view module, std::optional<Level> level);
bool enabled(std::string_view module, Level level);

// Formats the line header for the current local time; exposed for tests.
std::string formatLine(std::string_view module, Level level, std::string_view message);

// Writes one message of a module at a level, if the level lets it through.
void write(std::string_view module, Level level, std::string_view message);

class Logger {
public:
    explicit Logger(std::string module) : module_(std::move(module)) {}

    const std::string& module() const { return module_; }
    bool enabled(Level level) const { return orvane_log::enabled(module_, level); }

    template <class... Args>
    void log(Level level, fmt::format_string<Args...> format, Args&&... args) const {
        if (!enabled(level)) return;
        write(module_, level, fmt::format(format, std::forward<Args>(args)...));
    }

    template <class... Args>
    void critical(fmt::format_string<Args...> f, Args&&... a) const {
        log(Level::Critical, f, std::forward<Args>(a)...);
    }
    template <class... Args>
    void error(fmt::format_string<Args...> f, Args&&... a) const {
        log(Level::Error, f, std::forward<Args>(a)...);
    }
    template <class... Args>
    void warning(fmt::format_string<Args...> f, Args&&... a) const {
        log(Level::Warning, f, std::forward<Args>(a)...);
    }
    template <class... Args>
    void notice(fmt::format_string<Args...> f, Args&&... a) const {
        log(Level::Notice, f, std::forward<Args>(a)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> f, Args&&... a) const {
        log(Level::Info, f, std::forward<Args>(a)...);
    }
    template <class... Args>
    void debug(fmt::format_string<Args...> f, Args&&... a) const {
        log(Level::Debug, f, std::forward<Args>(a)...);
    }

private:
    std::string module_;
};

// The logger of a module; the same object for the whole run.
const Logger& get(std::string_view module);

}  // namespace orvane_log
