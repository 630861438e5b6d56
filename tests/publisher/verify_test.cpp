// verify finds what zarn would refuse, naming the file and what differs; --deep also finds a
// patch whose result is not the version it leads to.

#include <functional>

#include <gtest/gtest.h>

#include "common/archive/operations.hpp"
#include "common/files/files.hpp"
#include "publisher/make_patch.hpp"
#include "publisher/store.hpp"
#include "tests/publisher/publish_support.hpp"
#include "tests/publisher/version_trees.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace publisher_test;
using testing_support::readFile;
using testing_support::writeFile;

// Two versions, the patch between them in the form given.
void buildRepository(const fs::path& dir, const char* form) {
    // The two folders stay on disk after their versions are added, because make-patch reads both
    // again.
    writeModel(V1, dir / "v1");
    writeModel(V2, dir / "v2");
    const std::string repo = (dir / "repo").string();
    ASSERT_EQ(publish(signedBy({"add-version", repo, "1.0", (dir / "v1").string()})).code, 0);
    ASSERT_EQ(publish(signedBy({"add-version", repo, "1.1", (dir / "v2").string()})).code, 0);
    // The form decides what `1.0_to_1.1.zip` is: one archive file for "zip", or a folder of that
    // name with the operations file and payloads in it for "folder".
    auto r = publish(signedBy({"make-patch", repo, (dir / "v1").string(), "1.0",
                               (dir / "v2").string(), "1.1", "--form", form}));
    ASSERT_EQ(r.code, 0) << r.err;
}

publisher::Store openStore(const fs::path& repo) {
    // Opened with the repository's secret key, so that manifests and the document written through
    // the store are signed again and a test can damage their content alone.
    auto store = publisher::Store::Open({.root = repo, .secretKey = repositorySecretKey()});
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
    // this function has to return one.
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
}

// Changes the content but not the length, so a check of sizes cannot notice it and only the hash
// can. The file must not be empty, as back() needs a last byte.
void flipLastByte(const fs::path& file) {
    std::string content = readFile(file);
    content.back() ^= 1;
    writeFile(file, content);
}

// Edits the operations file of the folder patch from 1.0 to 1.1 and publishes the result as the
// publisher would have: the patch's manifest and its sizes in the document match it, signed.
void rewriteOperations(const fs::path& repo, const std::function<void(std::string&)>& edit) {
    // This path exists only when the patch was made in the folder form, so every case that calls
    // this function must ask for "folder".
    const fs::path operations = repo / "1.1/1.0_to_1.1/1.0_to_1.1.zip/operations";
    std::string text = readFile(operations);
    edit(text);
    writeFile(operations, text);
    auto store = openStore(repo);
    auto m = publisher::ReadPublishedManifest(repo, "1.1/1.0_to_1.1");
    ASSERT_TRUE(m);
    // The entry is made anew from the file on disk, so the edited text must already be written.
    // The loop takes entries by reference to replace this one in place; the others still match
    // their files.
    for (auto& e : m->FileEntries) {
        if (e.Path() == "1.0_to_1.1.zip/operations") {
            e = *m->makeFileEntry(repo / "1.1/1.0_to_1.1", e.Path());
        }
    }
    ASSERT_TRUE(store.writeManifest(repo / "1.1/1.0_to_1.1", "1.1", *m));
    // Summed after the entry was replaced, so that the new length of the operations file is in it.
    // Nothing is packed in a folder patch, so one sum serves as both sizes.
    std::int64_t size = 0;
    for (const auto& e : m->FileEntries) size += e.Size;
    auto& patch = store.metadata().Versions.at("1.1").Patches.at("1.0");
    patch.SizePacked = patch.SizeUnpacked = std::to_string(size);
    // Saving comes last, since the sizes set just above must be in the document that gets signed.
    ASSERT_TRUE(store.save());
}

// One way to damage a good repository, with the form its patch needs and a part of the line that
// verify must print for it.
struct Damage {
    const char* name;
    const char* form;
    // Runs on a repository that has just passed verify, and changes it in place.
    std::function<void(const fs::path& repo)> apply;
    const char* finding;
};

class VerifyDamageTest : public testing::TestWithParam<Damage> {
protected:
    testing_support::TempDir dir;
};

TEST_P(VerifyDamageTest, IsFoundAndNamed) {
    buildRepository(dir.path(), GetParam().form);
    const fs::path repo = dir / "repo";
    // The untouched repository must pass first; otherwise a finding below could come from the
    // setup rather than from the damage.
    auto clean = publish({"verify", repo.string(), "--root", sandboxRootKey().string()});
    ASSERT_EQ(clean.code, 0) << clean.out;
    GetParam().apply(repo);
    auto r = publish({"verify", repo.string(), "--root", sandboxRootKey().string()});
    // Three separate signs of failure: exit code 1, the finding itself on standard output, and the
    // closing summary on standard error.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(GetParam().finding), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("problems found"), std::string::npos) << r.err;
}

// The cases are of two sorts. Some change or remove a file and leave the signatures as they were,
// so hashes, signatures or missing files give them away. Those that go through rewriteOperations
// or openStore sign again, so verify has to judge the content.
INSTANTIATE_TEST_SUITE_P(
    Repositories, VerifyDamageTest,
    testing::Values(
        Damage{
            "TamperedZip", "zip",
            [](const fs::path& repo) { flipLastByte(repo / "1.1/1.0_to_1.1/1.0_to_1.1.zip"); },
            "problem: 1.1/1.0_to_1.1/1.0_to_1.1.zip: integrity.checkFile: File hash not correct"},
        Damage{"DocumentChangedAfterSigning", "zip",
               [](const fs::path& repo) {
                   // A space at the end leaves the JSON's meaning as it was; the signature covers
                   // the bytes, so it fails all the same.
                   writeFile(repo / "repository.json", readFile(repo / "repository.json") + " ");
               },
               "problem: repository.json: the signature does not verify"},
        Damage{"MissingManifestSignature", "zip",
               [](const fs::path& repo) { fs::remove(repo / "1.0/complete/manifest.asc"); },
               "problem: 1.0/complete/manifest.asc: "},
        Damage{"MissingDependencyManifest", "zip",
               [](const fs::path& repo) { fs::remove(repo / "1.1/_dependencies/manifest"); },
               "problem: 1.1/_dependencies/manifest: "},
        Damage{"PayloadMissingFromFolderPatch", "folder",
               [](const fs::path& repo) {
                   // The operations file still has its line for this new file, but the payload is
                   // gone.
                   fs::remove(repo / "1.1/1.0_to_1.1/1.0_to_1.1.zip/data/new.txt");
               },
               "problem: 1.1/1.0_to_1.1/1.0_to_1.1.zip/data/new.txt: "},
        // Operations files that zarn refuses, each re-signed so that only its content is wrong.
        Damage{"OperationLineWithoutColon", "folder",
               [](const fs::path& repo) {
                   rewriteOperations(repo, [](std::string& text) { text += "n data/extra.txt\n"; });
               },
               "problem: 1.1/1.0_to_1.1: invalid operation line: n data/extra.txt"},
        Damage{"OperationLineTooLong", "folder",
               [](const fs::path& repo) {
                   // A folder line: nothing in the archive or the manifest has to match it.
                   rewriteOperations(repo, [](std::string& text) {
                       // The prefix "c: " brings the line to 65539 bytes, 3 more than the limit of
                       // 65536.
                       text += "c: " + std::string(archive::MAX_OPERATION_LINE, 'x') + "\n";
                   });
               },
               "problem: 1.1/1.0_to_1.1: reading operations: line longer than 65536 bytes"},
        // Lines that zarn reads but could not carry out from this archive and manifest.
        Damage{"DeltaMissingFromArchive", "folder",
               [](const fs::path& repo) {
                   // A "p:" line needs a delta named after its path with `.vcdiff` added, and the
                   // archive holds none for this path.
                   rewriteOperations(repo, [](std::string& text) { text += "p: data/gone.txt\n"; });
               },
               "problem: 1.1/1.0_to_1.1: the archive lacks `data/gone.txt.vcdiff` for the line "
               "\"p: data/gone.txt\""},
        Damage{
            "NewFileNotInTargetManifest", "folder",
            [](const fs::path& repo) {
                // The line is well formed, unlike the one without a colon above; it fails because
                // version 1.1 has no such file.
                rewriteOperations(repo, [](std::string& text) { text += "n: data/extra.txt\n"; });
            },
            "problem: 1.1/1.0_to_1.1: new file `data/extra.txt` is not in the target's manifest"},
        Damage{"WrongPackedSize", "zip",
               [](const fs::path& repo) {
                   auto store = openStore(repo);
                   // The expected text stops before the real sum, because that depends on how
                   // large the zip came out.
                   store.metadata().Versions.at("1.1").Patches.at("1.0").SizePacked = "12";
                   ASSERT_TRUE(store.save());
               },
               "patch 1.1/1.0_to_1.1 sizePacked is \"12\", but the files add up to"},
        Damage{"WrongCompleteSize", "zip",
               [](const fs::path& repo) {
                   auto store = openStore(repo);
                   // One more than the real sum of 5006, to show that the sizes must match
                   // exactly. The sum comes from the files of V1, so a change to that model
                   // changes both numbers here.
                   store.metadata().Versions.at("1.0").CompleteSize = "5007";
                   ASSERT_TRUE(store.save());
               },
               "version 1.0 completeSize is \"5007\", but the files add up to 5006"},
        Damage{"UnknownVersionInOrder", "zip",
               [](const fs::path& repo) {
                   auto store = openStore(repo);
                   // Added to the order only; Versions gets no entry of that name.
                   store.metadata().VersionOrder.push_back("9.9");
                   ASSERT_TRUE(store.save());
               },
               "versionOrder names 9.9, which is not a version"},
        Damage{"UncertifiedKey", "zip",
               [](const fs::path& repo) {
                   writeFile(repo / "_keys/public.gpg",
                             readFile(fs::path(ZARN_FIXTURES_DIR) / "keys/self-signed.public.asc"));
               },
               "problem: _keys/public.gpg: the key is not accepted under the root key: found no "
               "signature from the root key"}),
    [](const auto& info) { return std::string(info.param.name); });

// A patch whose manifest and signatures are all in order but whose operations leave a file out:
// only applying it shows the fault.
TEST(VerifyDeepTest, FindsAPatchThatDoesNotLeadToItsVersion) {
    testing_support::TempDir dir;
    buildRepository(dir.path(), "folder");
    const fs::path repo = dir / "repo";
    rewriteOperations(repo, [](std::string& text) {
        // The whole line goes, line break included, so that the rest stays well formed. The
        // assertion ends only this lambda, but that is enough to keep erase from being called with
        // npos, which would throw.
        const auto line = text.find("n: data/new.txt\n");
        ASSERT_NE(line, std::string::npos) << text;
        text.erase(line, std::string("n: data/new.txt\n").size());
    });

    // Passes because rewriteOperations brought the manifest, sizes and signatures into line with
    // the shortened file; the payload left without a line is not reported here.
    auto shallow = publish({"verify", repo.string(), "--root", sandboxRootKey().string()});
    EXPECT_EQ(shallow.code, 0) << shallow.out;
    // With --deep the patch is applied, so `data/new.txt` is never created and the check of the
    // result against version 1.1 misses it.
    auto deep = publish({"verify", repo.string(), "--root", sandboxRootKey().string(), "--deep"});
    EXPECT_EQ(deep.code, 1);
    EXPECT_NE(deep.out.find("problem: 1.1/1.0_to_1.1: Local file `data/new.txt` could not be "
                            "checked, it does not exist"),
              std::string::npos)
        << deep.out;
}

}  // namespace
