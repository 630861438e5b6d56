#pragma once
// Test support: environment variables set for one scope and put back as they were afterwards.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment();

    // Sets `name` to `value`, or removes it for std::nullopt.
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets or (for std::nullopt) removes one variable of this process's environment.
void setEnvironment(const std::string& name, const std::optional<std::string>& value);

#ifdef _WIN32
// True when this Windows process runs under Wine without a display: no window, message box
// included, can be shown.
bool windowsWithoutDesktop();
#endif

}  // namespace testing_support
