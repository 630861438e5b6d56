/*
 * Matches the text of a build setting exactly against fixed true and false spellings and maps the
 * three-way answer to an environment name, so "yes" or "tRUE" ends as "unknown" and never as
 * "production".
 */
#include "common/integrity/environment.hpp"

#include "build_info.hpp"

namespace integrity {

int parseBool(std::string_view text) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == t) return 1;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == f) return 0;
    }
    return -1;
}

std::string environmentFor(std::string_view sandboxSetting) {
    switch (parseBool(sandboxSetting)) {
        case 1: return "sandbox";
        case 0: return "production";
        default: return "unknown";
    }
}

std::string GetEnvironment() {
    return environmentFor(build_info::sandbox);
}

}  // namespace integrity
