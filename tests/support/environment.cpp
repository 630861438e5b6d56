/*
 * Changes variables of the running process and puts them back when a ScopedEnvironment goes out of
 * scope. Each set() records the value found before it changes anything, and the destructor replays
 * those records.
 */
#include "tests/support/environment.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace testing_support {

void setEnvironment(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable, which is the closest Windows has to unsetenv.
    _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
#endif
}

void ScopedEnvironment::set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The text is copied before the change, because setting the variable may invalidate the
    // pointer from getenv. std::nullopt records that it did not exist.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setEnvironment(name, value);
}

ScopedEnvironment::~ScopedEnvironment() {
    // Newest first: after A=1, set to 2 and then 3, the records are 1 and 2, and undoing 2 before
    // 1 ends at 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
        setEnvironment(it->first, it->second);
}

#ifdef _WIN32
bool windowsWithoutDesktop() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    bool wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    const char* display = std::getenv("DISPLAY");
    return wine && (display == nullptr || *display == '\0');
}
#endif

}  // namespace testing_support
