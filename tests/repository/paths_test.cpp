// The naming rules of repository folders and files.

#include <gtest/gtest.h>

#include "common/repository/repository_info.hpp"

namespace repository {
namespace {

// Expected local paths are written with "/" and turned into the platform's form.
std::string local(std::string path) {
    // `path` is the function's own copy, so its characters can be replaced in place. Where
    // PLATFORM_SEPARATOR is "/" the text comes back unchanged.
    for (char& c : path) {
        if (c == '/') c = PLATFORM_SEPARATOR;
    }
    return path;
}

// URL paths keep "/" on every platform, while the folder, archive and key paths go through
// local(). An empty name or version drops out together with its separator: GetCompleteURLPath("")
// is "complete", not "/complete".
TEST(RepositoryPaths, Rules) {
    struct Case {
        std::string result;
        std::string expected;
    };
    RepositoryInfo cdn;
    cdn.Name = "game-live";
    const Case cases[] = {
        {GetPatchName("1.0", "1.1"), "1.0_to_1.1"},
        {GetPatchName("-1", "2.0"), "-1_to_2.0"},
        {GetPatchURLPath("1.0", "1.1"), "1.1/1.0_to_1.1"},
        {GetPatchURLPath("-1", "2.0"), "2.0/-1_to_2.0"},
        {GetPatchPath("1.0", "1.1"), local("1.1/1.0_to_1.1")},
        {GetArchiveName("1.0", "1.1"), "1.0_to_1.1.zip"},
        {GetArchivePath("1.0", "1.1"), local("1.1/1.0_to_1.1/1.0_to_1.1.zip")},
        {GetArchivePath("-1", "2.0"), local("2.0/-1_to_2.0/-1_to_2.0.zip")},
        {GetCompleteURLPath("1.1"), "1.1/complete"},
        {GetDependencyURLPath("1.1"), "1.1/_dependencies"},
        {GetCompleteURLPath(""), "complete"},
        {SignatureFor("repository.json"), "repository.json.asc"},
        {SignatureFor(""), ".asc"},
        {ManifestSignaturePath(), "manifest.asc"},
        {cdn.KeyPath(), local("game-live/_keys/public.gpg")},
        {RepositoryInfo{}.KeyPath(), local("_keys/public.gpg")},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every wrong row.
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected);
}

}  // namespace
}  // namespace repository
