/*
 * Checks how JSON settings become a Config and how they are then used. ParseConfig is tested on
 * strings alone and hands back either a Config or an error, so those tests leave the global Conf
 * untouched. LoadConfig does the same for a file and puts the result in Conf, which the Default
 * functions consult when their argument is empty. Tests that use Conf run on the ConfigTest
 * fixture, because that object outlives a single test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "zarn/options/config.hpp"

using options::Conf;
using options::Config;

namespace {

// Every test starts from an empty configuration and leaves none behind.
class ConfigTest : public testing_support::TempDirTest {
protected:
    // Neither override calls TempDirTest's own version, so set-up work placed in the base class's
    // SetUp or TearDown would not run for these tests.
    void SetUp() override { Conf = Config{}; }
    void TearDown() override { Conf = Config{}; }
};

using Opt = std::optional<std::string>;

TEST(ParseConfig, DecodesFields) {
    struct Case {
        const char* name;
        const char* json;
        // std::nullopt expects an absent field and "" expects a present but empty one; comparing
        // optionals keeps the two apart.
        Opt location, type, target, backend;
        // A missing key, a null and an explicit false must all compare equal to false, so a plain
        // bool is enough here.
        bool disableHardLink;
    };
    // Document order decides between duplicate keys, not exact spelling: "first" under the exact
    // name loses to "second" under the lower-case name that follows it.
    const Case cases[] = {
        {"exact names",
         R"({"DefaultRepositoryLocation":"loc","DefaultRepositoryType":"url",
             "DefaultTargetDirectory":"dir","DefaultBackendUrl":"http://b","DisableHardLink":true})",
         "loc", "url", "dir", "http://b", true},
        {"names in any case",
         R"({"defaultrepositorylocation":"loc","DEFAULTREPOSITORYTYPE":"cdn",
             "defaultTargetDirectory":"dir","disablehardlink":true})",
         "loc", "cdn", "dir", std::nullopt, true},
        {"unknown keys are ignored", R"({"Other":1,"DefaultTargetDirectory":"d","x":{"y":[]}})",
         std::nullopt, std::nullopt, "d", std::nullopt, false},
        {"null leaves fields absent",
         R"({"DefaultRepositoryLocation":null,"DisableHardLink":null})", std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, false},
        {"an empty string is a value", R"({"DefaultRepositoryType":""})", std::nullopt, "",
         std::nullopt, std::nullopt, false},
        {"the later of two keys differing in case wins",
         R"({"DefaultTargetDirectory":"first","defaulttargetdirectory":"second"})", std::nullopt,
         std::nullopt, "second", std::nullopt, false},
        {"false switch", R"({"DisableHardLink":false})", std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, false},
        {"empty object", "{}", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = options::ParseConfig(c.json);
        // This has to be fatal because the lines below dereference the result. It also ends the
        // loop, so the cases after a failing one do not run.
        ASSERT_TRUE(config.has_value()) << config.error().message();
        EXPECT_EQ(config->DefaultRepositoryLocation, c.location);
        EXPECT_EQ(config->DefaultRepositoryType, c.type);
        EXPECT_EQ(config->DefaultTargetDirectory, c.target);
        EXPECT_EQ(config->DefaultBackendUrl, c.backend);
        EXPECT_EQ(config->DisableHardLink, c.disableHardLink);
    }
}

TEST(ParseConfig, Safeguards) {
    auto config = options::ParseConfig(
        R"({"allowrollback":true,"MinimumDownloadSpeed":4096,"slowdownloadseconds":30,)"
        R"("AllowExpiredMetadata":true,"allowedclockskew":60,"allowinsecurelogin":true,)"
        R"("XDeltaPath":"/opt/xdelta3"})");
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_TRUE(config->AllowRollback);
    EXPECT_TRUE(config->AllowExpiredMetadata);
    EXPECT_TRUE(config->AllowInsecureLogin);
    EXPECT_EQ(config->XDeltaPath, "/opt/xdelta3");
    EXPECT_EQ(config->MinimumDownloadSpeed, 4096);
    EXPECT_EQ(config->SlowDownloadSeconds, 30);
    // The deadline comes from a document of its own, which also shows that a single key is enough.
    auto deadline = options::ParseConfig(R"({"metadatadeadlineseconds":45})");
    ASSERT_TRUE(deadline);
    EXPECT_EQ(deadline->MetadataDeadlineSeconds, 45);
    EXPECT_EQ(config->AllowedClockSkew, 60);
    auto defaults = options::ParseConfig("{}");
    ASSERT_TRUE(defaults);
    EXPECT_FALSE(defaults->AllowRollback);
    EXPECT_FALSE(defaults->AllowExpiredMetadata);
    EXPECT_FALSE(defaults->AllowInsecureLogin);
    // For an optional field this passes only when the field is absent; a stored default of 0 would
    // count as a value and fail.
    EXPECT_FALSE(defaults->XDeltaPath);
    EXPECT_FALSE(defaults->MinimumDownloadSpeed);
    EXPECT_FALSE(defaults->MetadataDeadlineSeconds);
    EXPECT_FALSE(defaults->AllowedClockSkew);
}

// Nesting past the limit is refused before the JSON reader recurses through it.
TEST(ParseConfig, RefusesDeepNesting) {
    // Every bracket is closed, so the text is well-formed JSON and only its depth, 300000 arrays
    // inside one object, can be the reason for refusal.
    const std::string deep =
        R"({"Other":)" + std::string(300000, '[') + std::string(300000, ']') + "}";
    auto config = options::ParseConfig(deep);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), "JSON nesting deeper than 64 levels");
}

TEST(ParseConfig, RefusesWrongTypesAndBrokenDocuments) {
    struct Case {
        const char* json;
        const char* mentions;  // a word the message must contain
    };
    // Values are not converted to fit: "true" and 1 are no booleans, and -1 and 1.5 are no valid
    // speeds or durations. Text that is cut short or empty must be reported as a parse failure.
    const Case cases[] = {
        {R"({"DisableHardLink":"true"})", "DisableHardLink"},
        {R"({"disablehardlink":1})", "DisableHardLink"},
        {R"({"DefaultRepositoryType":5})", "DefaultRepositoryType"},
        {R"({"DefaultTargetDirectory":["a"]})", "DefaultTargetDirectory"},
        {R"({"DefaultBackendUrl":false})", "DefaultBackendUrl"},
        {R"(["DefaultTargetDirectory"])", "object"},
        {R"({"DefaultTargetDirectory":"a")", "parse"},
        {"", "parse"},
        {R"({"AllowRollback":"yes"})", "AllowRollback"},
        {R"({"AllowExpiredMetadata":1})", "AllowExpiredMetadata"},
        {R"({"AllowInsecureLogin":"yes"})", "AllowInsecureLogin"},
        {R"({"XDeltaPath":1})", "XDeltaPath"},
        {R"({"MinimumDownloadSpeed":-1})", "MinimumDownloadSpeed"},
        {R"({"SlowDownloadSeconds":1.5})", "SlowDownloadSeconds"},
        {R"({"MetadataDeadlineSeconds":-3})", "MetadataDeadlineSeconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto config = options::ParseConfig(c.json);
        ASSERT_FALSE(config.has_value());
        // The search is case-sensitive, so the key written as disablehardlink must still be
        // reported under the field's own spelling, DisableHardLink.
        EXPECT_NE(config.error().message().find(c.mentions), std::string::npos)
            << config.error().message();
    }
}

TEST_F(ConfigTest, LoadConfigFillsConf) {
    testing_support::writeFile(dir / "zarn.json",
                               R"({"DefaultTargetDirectory":"/games/x","DisableHardLink":true})");
    ASSERT_TRUE(options::LoadConfig((dir / "zarn.json").string()));
    EXPECT_EQ(Conf.DefaultTargetDirectory, "/games/x");
    EXPECT_TRUE(Conf.DisableHardLink);
    // A key the file leaves out ends up absent in Conf, not as an empty string.
    EXPECT_FALSE(Conf.DefaultRepositoryLocation.has_value());
}

TEST_F(ConfigTest, LoadConfigFailuresKeepConf) {
    // This value marks the state before loading; if a failed load replaced or cleared Conf, the
    // check at the end of the loop would see it.
    Conf.DefaultRepositoryType = "url";
    testing_support::writeFile(dir / "bad.json", R"({"DisableHardLink":"yes"})");
    struct Case {
        std::string file;
        const char* prefix;
    };
    // The directory path exists but cannot be read as a file, so it counts as a read error like
    // the missing file. bad.json is valid JSON with a wrong type, and that is reported under the
    // parsing prefix.
    const Case cases[] = {
        {(dir / "missing.json").string(), "Error reading config: "},
        {dir.path().string(), "Error reading config: "},
        {(dir / "bad.json").string(), "Error parsing json: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto loaded = options::LoadConfig(c.file);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_TRUE(loaded.error().message().starts_with(c.prefix)) << loaded.error().message();
        EXPECT_EQ(Conf.DefaultRepositoryType, "url");
    }
}

TEST_F(ConfigTest, DefaultFunctionsPreferTheGivenValue) {
    using Fn = std::string (*)(const std::string&);
    struct Field {
        Fn fn;
        // A pointer to member lets one loop set a different field for each function, through
        // Conf.*field.member.
        std::optional<std::string> Config::*member;
    };
    const Field fields[] = {
        {options::DefaultTargetDirectory, &Config::DefaultTargetDirectory},
        {options::DefaultRepositoryType, &Config::DefaultRepositoryType},
        {options::DefaultRepositoryLocation, &Config::DefaultRepositoryLocation},
        {options::DefaultBackendUrl, &Config::DefaultBackendUrl},
    };
    struct Case {
        std::string given;
        Opt configured;
        std::string expected;
    };
    // The argument wins unless it is empty; then the configured value is used, and "" if there is
    // none. With four functions and five cases the loops check twenty combinations.
    const Case cases[] = {
        {"given", "configured", "given"}, {"", "configured", "configured"},
        {"", std::nullopt, ""},           {"", "", ""},
        {"given", std::nullopt, "given"},
    };
    for (const auto& field : fields) {
        for (const auto& c : cases) {
            // Clearing the whole object leaves just the field under test set, so a function that
            // read the wrong field would return "" instead of "configured".
            Conf = Config{};
            Conf.*field.member = c.configured;
            EXPECT_EQ(field.fn(c.given), c.expected) << "given '" << c.given << "' configured '"
                                                     << c.configured.value_or("<absent>") << "'";
        }
    }
}

}  // namespace
