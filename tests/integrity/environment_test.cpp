/*
 * Checks how the text of the sandbox setting becomes an environment name, first over a table of
 * spellings and then for the setting of this build.
 */
#include "common/integrity/environment.hpp"

#include <gtest/gtest.h>

#include "build_info.hpp"

namespace {

TEST(Environment, NamesTheEnvironmentOfTheSandboxSetting) {
    const struct {
        const char* setting;
        const char* environment;
    } cases[] = {
        {"1", "sandbox"},        {"t", "sandbox"},        {"T", "sandbox"},
        {"TRUE", "sandbox"},     {"true", "sandbox"},     {"True", "sandbox"},
        {"0", "production"},     {"f", "production"},     {"F", "production"},
        {"FALSE", "production"}, {"false", "production"}, {"False", "production"},
        {"yes", "unknown"},      {"no", "unknown"},       {"", "unknown"},
        {" true", "unknown"},    {"false ", "unknown"},   {"tRue", "unknown"},
        {"2", "unknown"},
    };
    // Spellings count exactly: " true" and "tRue" give "unknown", not the nearest match.
    for (const auto& c : cases) {
        EXPECT_EQ(integrity::environmentFor(c.setting), c.environment) << "\"" << c.setting << "\"";
    }
}

TEST(Environment, GetEnvironmentReadsTheBuildSetting) {
    // Compared through environmentFor, so this holds whatever the build's setting is.
    EXPECT_EQ(integrity::GetEnvironment(), integrity::environmentFor(build_info::sandbox));
}

}  // namespace
