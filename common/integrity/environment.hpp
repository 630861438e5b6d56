#pragma once
#include <string>
#include <string_view>

namespace integrity {

// Names the environment the build is for from the `sandbox` build setting: "sandbox" for a true
// text ("1", "t", "T", "TRUE", "true", "True"), "production" for a false one ("0", "f", "F",
// "FALSE", "false", "False"), "unknown" for anything else (no trimming).
std::string GetEnvironment();
std::string environmentFor(std::string_view sandboxSetting);

// The boolean forms above; nullopt-like -1 for anything else.
int parseBool(std::string_view text);

}  // namespace integrity
