#pragma once
// Property checks of the fuzz targets: a broken property ends the run like a crash, so that
// libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline void check(bool holds, std::string_view property) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(property.size()),
                 property.data());
    std::abort();
}

}  // namespace fuzz
