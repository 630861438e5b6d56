// The stored metadata is checked every time it is read, along the same chain as a download: a
// document, signature or key changed after the download is refused by exe-path and verify, and
// the untouched installation is answered as before.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/commands/operation_fixture.hpp"
#include "tests/repo_builder/signer.hpp"
#include "zarn/commands/heal.hpp"
#include "zarn/commands/versions.hpp"

namespace operation_test {
namespace {

using testing_support::readFile;
using testing_support::writeFile;

// Each test gets its own build of the example repository with 1.1 already installed, so it starts
// from metadata that a real patch run stored. The helpers then read or alter those stored files
// directly.
class StoredMetadata : public OperationTest {
protected:
    void SetUp() override {
        OperationTest::SetUp();
        build(exampleSpec());
        ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    }
    fs::path stored(const std::string& name) const { return appFolder(target()) / name; }

    // Asks for 1.1 because that is the version SetUp installs; a test that moves the installation
    // must bring it back to 1.1 before calling this.
    core::Result<std::string> exePath() {
        options::ExePathOptions o;
        o.AppName = APP;
        o.TargetDirectory = target().string();
        o.TargetVersion = "1.1";
        return commands::GetExePath(&o);
    }
    // Folds two kinds of failure into one Status: an error from the command keeps its own message,
    // while a finished report that found differences becomes "not intact". That text names no
    // file, so a test that looks for a file name in the message can tell the two apart.
    core::Status verify() {
        options::VerifyOptions o{APP, target().string()};
        auto report = commands::VerifyInstallation(&o);
        if (!report) return std::unexpected(report.error());
        if (!report->intact()) return core::fail("not intact");
        return {};
    }
    // The stored document with one change made to its content.
    void changeDocument(const std::function<void(nlohmann::ordered_json&)>& change) {
        auto json = nlohmann::ordered_json::parse(readFile(stored("repository.json")));
        // Only the "content" member is handed to the callback, so everything beside it in the
        // document, and the separate signature file, stay as they were downloaded.
        change(json["content"]);
        writeFile(stored("repository.json"), json.dump());
    }
};

TEST_F(StoredMetadata, UntouchedMetadataIsAnsweredAsBefore) {
    auto exe = exePath();
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_EQ(*exe, "bin/game");
    EXPECT_TRUE(verify());
}

TEST_F(StoredMetadata, ChangedAfterTheDownloadIsRefusedByEveryReader) {
    // A second repository, signed by the same key, whose document differs.
    const fs::path other = dir / "other";
    auto otherLayout = exampleSpec();
    otherLayout.lastUpdated += 3600;
    build(otherLayout, other);

    struct Case {
        const char* name;
        std::function<void()> tamper;
        const char* namedFile;
    };
    const Case cases[] = {
        {"exePath changed",
         [&] {
             changeDocument([](auto& content) {
                 for (auto& [name, version] : content["versions"].items()) {
                     version["exePath"] = "bin/evil";
                 }
             });
         },
         "repository.json"},
        {"version added",
         [&] {
             changeDocument([](auto& content) {
                 // The new entry is a copy of 1.1 and is listed in the order too, so the entry for
                 // the installed version is unchanged and the refusal can't come from a bad 1.1
                 // entry.
                 content["versions"]["9.9"] = content["versions"]["1.1"];
                 content["versionOrder"].push_back("9.9");
             });
         },
         "repository.json"},
        {"signature of another document",
         [&] { writeFile(stored("repository.json.asc"), readFile(other / "repository.json.asc")); },
         "repository.json"},
        {"key not certified by the root",
         [&] {
             writeFile(stored("_keys/public.gpg"), readFile(repo_builder::uncertifiedPublicKey()));
         },
         "public.gpg"},
    };
    // Read before the loop, because the cases overwrite these files in place.
    const std::string pristine[] = {readFile(stored("repository.json")),
                                    readFile(stored("repository.json.asc")),
                                    readFile(stored("_keys/public.gpg"))};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three files are put back before each case so that changes don't pile up. Otherwise
        // the foreign signature from the third case would still be there in the fourth, where the
        // error has to name public.gpg.
        writeFile(stored("repository.json"), pristine[0]);
        writeFile(stored("repository.json.asc"), pristine[1]);
        writeFile(stored("_keys/public.gpg"), pristine[2]);
        c.tamper();
        auto exe = exePath();
        // Drops the path and keeps only success or the error, so that both readers fit the same
        // loop.
        const core::Status exeStatus =
            exe ? core::Status() : core::Status(std::unexpect, exe.error());
        for (const auto& [reader, result] :
             {std::pair<const char*, core::Status>{"exe-path", exeStatus},
              std::pair<const char*, core::Status>{"verify", verify()}}) {
            SCOPED_TRACE(reader);
            // Must be an ASSERT: the next line takes the error, which exists only when the result
            // failed.
            ASSERT_FALSE(result);
            const std::string& message = result.error().message();
            EXPECT_NE(message.find(c.namedFile), std::string::npos) << message;
            EXPECT_NE(message.find("`zarn versions` or `zarn patch` fetches a good copy"),
                      std::string::npos)
                << message;
        }
    }

    // A patch run fetches a good copy, and the readers answer again.
    writeFile(stored("repository.json"), pristine[0]);
    writeFile(stored("repository.json.asc"), pristine[1]);
    // Leaves the key as the only bad file, whatever the last case in the table changed.
    writeFile(stored("_keys/public.gpg"), readFile(repo_builder::uncertifiedPublicKey()));
    // Going to 1.0 first makes the second run a real change of version, and ends on the 1.1 that
    // exePath asks for.
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    EXPECT_TRUE(exePath());
    EXPECT_TRUE(verify());
}

}  // namespace
}  // namespace operation_test
