/*
 * Checks that options are completed from the configuration and that the first unmet requirement is
 * found. FirstMissing goes through the requirements in the order the caller lists them and returns
 * nullopt when all are met. CompleteRepositoryFields fills empty fields from the global Conf, so
 * it has to run before FirstMissing if defaults are to count. The completion test sets Conf itself
 * and empties it again on the way.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "zarn/options/config.hpp"
#include "zarn/options/options.hpp"
#include "zarn/options/required.hpp"

using options::Required;

namespace {

TEST(FirstMissing, TakesTheRequirementsInTheGivenOrder) {
    // The repository type has two requirements, being present and being known. Presence is listed
    // first, so an empty type gives RepositoryType and "ftp" gives KnownRepositoryType.
    const std::initializer_list<Required> all = {
        Required::AppName,        Required::TargetDirectory,
        Required::RepositoryType, Required::KnownRepositoryType,
        Required::Repository,     Required::BackendUrl};
    struct Case {
        const char* name;
        options::RepositoryFields fields;
        std::optional<Required> missing;
    };
    // The fields are app name, target directory, type, repository and backend. The first case
    // leaves the backend empty and still lacks nothing, because its type is "url" and not "cdn".
    const Case cases[] = {
        {"everything given", {"app", "/t", "url", "http://r", ""}, std::nullopt},
        {"a cdn repository with its backend",
         {"app", "/t", "cdn", "name", "http://b"},
         std::nullopt},
        {"no app name", {"", "/t", "url", "http://r", ""}, Required::AppName},
        {"no target directory", {"app", "", "url", "http://r", ""}, Required::TargetDirectory},
        {"no repository type", {"app", "/t", "", "http://r", ""}, Required::RepositoryType},
        {"an unknown repository type",
         {"app", "/t", "ftp", "http://r", ""},
         Required::KnownRepositoryType},
        {"a type name in other letters",
         {"app", "/t", "CDN", "name", "http://b"},
         Required::KnownRepositoryType},
        {"no repository location", {"app", "/t", "local", "", ""}, Required::Repository},
        {"a cdn repository without backend",
         {"app", "/t", "cdn", "name", ""},
         Required::BackendUrl},
        {"the first of several missing", {"", "", "", "", ""}, Required::AppName},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(options::FirstMissing(c.fields, all), c.missing) << c.name;
    }
}

TEST(FirstMissing, ChecksOnlyTheRequirementsAsked) {
    // Only the target directory is filled, so a result of nullopt below means that the gaps were
    // not asked about or do not apply.
    const options::RepositoryFields noTypeNoApp{"", "/t", "", "", ""};
    // Of the requirements asked, the first in their order wins, not the first field.
    EXPECT_EQ(options::FirstMissing(noTypeNoApp, {Required::Repository, Required::AppName}),
              Required::Repository);
    EXPECT_EQ(options::FirstMissing(noTypeNoApp, {Required::TargetDirectory}), std::nullopt);
    // An empty or unknown type needs no backend; only "cdn" does.
    EXPECT_EQ(options::FirstMissing(noTypeNoApp, {Required::BackendUrl}), std::nullopt);
    // The type is present though unknown, and KnownRepositoryType is not in the list, so nothing
    // is reported.
    EXPECT_EQ(options::FirstMissing(options::RepositoryFields{"a", "/t", "ftp", "r", ""},
                                    {Required::RepositoryType, Required::BackendUrl}),
              std::nullopt);
    EXPECT_EQ(options::FirstMissing(noTypeNoApp, {}), std::nullopt);
}

TEST(CompleteRepositoryFields, FillsOnlyTheEmptyFieldsFromTheConfiguration) {
    // Conf is global and this test has no fixture, so it clears whatever an earlier test may have
    // left before setting its defaults.
    options::Conf = options::Config{};
    options::Conf.DefaultTargetDirectory = "/default";
    options::Conf.DefaultRepositoryType = "cdn";
    options::Conf.DefaultRepositoryLocation = "default-repo";
    options::Conf.DefaultBackendUrl = "http://backend";

    options::PatchOptions empty;
    options::CompleteRepositoryFields(empty);
    EXPECT_EQ(empty.TargetDirectory, "/default");
    EXPECT_EQ(empty.RepositoryType, "cdn");
    EXPECT_EQ(empty.Repository, "default-repo");
    EXPECT_EQ(empty.BackendUrl, "http://backend");
    // The app name is not filled by the completion; it has to come from the caller.
    EXPECT_TRUE(empty.AppName.empty());

    // The order here is app, repository, type, target, backend, unlike RepositoryFields, where the
    // target directory comes second. All members are strings, so the compiler would not notice a
    // swap.
    options::VersionsOptions given{"app", "http://r", "url", "/t", "http://b"};
    options::CompleteRepositoryFields(given);
    EXPECT_EQ(given.Repository, "http://r");
    EXPECT_EQ(given.RepositoryType, "url");
    EXPECT_EQ(given.TargetDirectory, "/t");
    EXPECT_EQ(given.BackendUrl, "http://b");

    // Without defaults the empty fields stay empty, and FirstMissing reads them from the record.
    options::Conf = options::Config{};
    // Both requirements asked below are unmet, and the target directory is the answer because it
    // is listed first.
    options::HealOptions none;
    options::CompleteRepositoryFields(none);
    EXPECT_EQ(options::FirstMissing(none, {Required::TargetDirectory, Required::Repository}),
              Required::TargetDirectory);
}

}  // namespace
