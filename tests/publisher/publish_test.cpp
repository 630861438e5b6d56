// Publishing through zarn-publish's command line: the document and folders it writes, the key
// ceremony (checked with gpg itself), refusals, withdrawing and pruning, and a key change.

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/files/files.hpp"
#include "common/repository/manifest_list.hpp"
#include "common/repository/repository_info.hpp"
#include "tests/publisher/publish_support.hpp"
#include "tests/publisher/version_trees.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace publisher_test;
using testing_support::readFile;
using testing_support::writeFile;

// Runs the command line against one repository at dir/repo, with the source folder of each added
// version kept beside it as dir/v<version>. addVersion creates those folders and makePatch reads
// them again, so both versions must be added before a patch between them is made. Each call goes
// through publish in the test process, and checks read the files it leaves on disk.
class PublishTest : public testing_support::TempDirTest {
protected:
    fs::path repo() const { return dir / "repo"; }

    // Returns void because the fatal ASSERT_EQ needs it. A failure leaves only this helper and is
    // recorded, while the calling test runs on. The options in `extra` go after the positional
    // arguments and before the key options that signedBy appends.
    void addVersion(const std::string& version, const Model& model,
                    std::vector<std::string> extra = {}) {
        writeModel(model, dir / ("v" + version));
        std::vector<std::string> args{"add-version", repo().string(), version,
                                      (dir / ("v" + version)).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = publish(signedBy(args));
        ASSERT_EQ(r.code, 0) << r.err;
    }
    // Uses EXPECT_EQ rather than ASSERT_EQ since it returns a value, which lets callers read what
    // the run printed. It always expects success, so tests of a refusal call publish directly.
    CliResult makePatch(const std::string& from, const std::string& to, const char* form = "zip",
                        std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"make-patch",
                                      repo().string(),
                                      (dir / ("v" + from)).string(),
                                      from,
                                      (dir / ("v" + to)).string(),
                                      to,
                                      "--form",
                                      form};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = publish(signedBy(args));
        EXPECT_EQ(r.code, 0) << r.err;
        return r;
    }
    // Needs no secret key, only the root key to judge the repository's key by. The result is
    // returned unchecked because some tests expect verify to fail. The default root fits
    // repositories signed with the committed test key; those signed with freshly made keys pass
    // their own root.
    CliResult verify(bool deep = false, const fs::path& root = sandboxRootKey()) {
        std::vector<std::string> args{"verify", repo().string(), "--root", root.string()};
        if (deep) args.push_back("--deep");
        return publish(args);
    }
    // Reads repository.json from disk on each call, so a copy taken before a later run is stale.
    // If decoding fails, the test is marked failed and goes on with empty Metadata. The error is
    // streamed only on failure, so error() is not called on a good result.
    repository::Metadata document() {
        auto m = repository::decodeRepositoryDocument(readFile(repo() / "repository.json"));
        EXPECT_TRUE(m) << m.error().message();
        return m.value_or(repository::Metadata{});
    }
};

TEST_F(PublishTest, AddVersionWritesWhatTheDocumentAndZarnExpect) {
    writeFile(dir / "deps" / "vcredist" / "vc_redist.exe", "installer");
    writeFile(dir / "deps" / "vcredist" / "readme.txt", "read me");
    // The folder is given relative to where deps.json lies, while `path` is the place below
    // 1.0/_dependencies, so the installer ends up at 1.0/_dependencies/vcredist/vc_redist.exe.
    // exePath includes that leading vcredist.
    writeFile(dir / "deps.json", R"([{"path": "vcredist", "folder": "deps/vcredist",
        "exePath": "vcredist/vc_redist.exe", "parameters": ["/quiet"], "acceptedCodes": [3010],
        "name": "Visual C++ runtime"}])");
    writeFile(
        dir / "subs.json",
        R"([{"repositoryName": "maps", "compatibleVersions": ["2.0"], "relativePath": "maps"}])");
    addVersion("1.0", V1,
               {"--exe", "bin/game", "--dependencies", (dir / "deps.json").string(),
                "--sub-repositories", (dir / "subs.json").string(), "--name", "game"});

    auto doc = document();
    ASSERT_EQ(doc.VersionOrder, std::vector<std::string>{"1.0"});
    const auto& v = doc.Versions.at("1.0");
    EXPECT_EQ(v.ExePath, "bin/game");
    EXPECT_EQ(v.CompleteSize, "5006");
    // add-version makes this patch itself, without a make-patch run. It is the full install, with
    // -1 standing where a delta patch has its from version, which gives the folder name -1_to_1.0.
    ASSERT_TRUE(v.Patches.contains("-1"));
    ASSERT_EQ(v.SubRepositories.size(), 1u);
    EXPECT_EQ(v.SubRepositories[0].RelativePath, "maps");
    ASSERT_EQ(v.Dependencies.size(), 1u);
    EXPECT_EQ(v.Dependencies[0].at("name"), "Visual C++ runtime");
    auto exe = repository::ExeInfoOf(v.Dependencies[0]);
    // Two layers are checked, first that the call succeeded and then that it holds a value,
    // because the lines below dereference both.
    ASSERT_TRUE(exe && *exe);
    // The size covers the whole dependency folder and not just the executable: "installer" is 9
    // bytes and "read me" is 7, together 16.
    EXPECT_EQ((*exe)->DependencySize, "16");
    EXPECT_EQ((*exe)->ExePath, "vcredist/vc_redist.exe");
    ASSERT_EQ((*exe)->AcceptedCodes.size(), 1u);
    EXPECT_EQ((*exe)->AcceptedCodes[0], 3010);

    EXPECT_EQ(readFile(repo() / "1.0" / "_dependencies" / "vcredist" / "vc_redist.exe"),
              "installer");
    const std::string complete = readFile(repo() / "1.0" / "complete" / "manifest");
    // The header ends with a blank line and the entries follow. A folder has size 0, an empty hash
    // and the flag d, and comes before the file inside it.
    EXPECT_TRUE(
        complete.starts_with("Name: game\nHash: sha256\nVersion: 1.0\n\nbin,0,,d\nbin/game,6,"))
        << complete;
    EXPECT_NE(complete.find(",rwx\n"), std::string::npos);
    // The document pins each manifest it refers to by size and hash.
    for (const char* manifestPath :
         {"1.0/complete/manifest", "1.0/_dependencies/manifest", "1.0/-1_to_1.0/manifest"}) {
        SCOPED_TRACE(manifestPath);
        auto listed = doc.Manifests.find(manifestPath);
        ASSERT_NE(listed, doc.Manifests.end());
        const std::string text = readFile(repo() / manifestPath);
        // The digest is worked out again from the bytes on disk, so a manifest rewritten after the
        // document was made would fail here.
        EXPECT_EQ(listed->second,
                  *repository::DigestOf(integrity::readerOf(std::string_view(text))));
    }
    for (const char* signedFile :
         {"repository.json.asc", "1.0/complete/manifest.asc", "1.0/_dependencies/manifest.asc",
          "1.0/-1_to_1.0/manifest.asc"}) {
        EXPECT_TRUE(fs::exists(repo() / signedFile)) << signedFile;
    }
    // No --form was given, so the archive is a zip file. In the folder form the same name is a
    // directory.
    EXPECT_TRUE(fs::is_regular_file(repo() / "1.0" / "-1_to_1.0" / "-1_to_1.0.zip"));
    auto r = verify(true);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
}

// Without --name the manifest takes the name of the repository folder, here repo. With no
// dependencies the file is just the header and its closing blank line, but it is still written.
TEST_F(PublishTest, AVersionWithoutDependenciesStillHasADependencyManifest) {
    addVersion("1.0", V1);
    EXPECT_EQ(readFile(repo() / "1.0" / "_dependencies" / "manifest"),
              "Name: repo\nHash: sha256\nVersion: 1.0\n\n");
}

TEST_F(PublishTest, PatchesInBothFormsVerifyDeep) {
    addVersion("1.0", V1);
    addVersion("1.1", V2, {"--form", "folder"});
    makePatch("1.0", "1.1", "folder");
    // The folder form keeps the .zip name for a directory, so the two forms cannot exist side by
    // side and changing the form means replacing published files.
    EXPECT_TRUE(fs::is_directory(repo() / "1.1" / "1.0_to_1.1" / "1.0_to_1.1.zip"));
    EXPECT_TRUE(
        fs::is_regular_file(repo() / "1.1" / "1.0_to_1.1" / "1.0_to_1.1.zip" / "operations"));
    auto r = verify(true);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // Other bytes under the published name only when told, naming what caches must forget.
    const auto folderPatch = servedFiles(repo());
    auto refused = publish(signedBy({"make-patch", repo().string(), (dir / "v1.0").string(), "1.0",
                                     (dir / "v1.1").string(), "1.1", "--form", "zip"}));
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("1.1/1.0_to_1.1 is published in the other form; give --replace"),
              std::string::npos)
        << refused.err;
    // Comparing inside EXPECT_TRUE keeps a failure from printing the bytes of all served files, as
    // EXPECT_EQ would.
    EXPECT_TRUE(servedFiles(repo()) == folderPatch) << "the refused run changed the repository";
    auto replaced = makePatch("1.0", "1.1", "zip", {"--replace"});
    EXPECT_TRUE(fs::is_regular_file(repo() / "1.1" / "1.0_to_1.1" / "1.0_to_1.1.zip"));
    // The operations path exists only in the folder form, so it must be reported although nothing
    // takes its place under that name. The newline ending each searched text matters too: without
    // it, the line for manifest.asc would also satisfy the search for manifest.
    for (const char* purged : {"1.1/1.0_to_1.1/manifest", "1.1/1.0_to_1.1/manifest.asc",
                               "1.1/1.0_to_1.1/1.0_to_1.1.zip/operations"}) {
        EXPECT_NE(replaced.out.find(std::string("replaced (purge from caches): ") + purged + "\n"),
                  std::string::npos)
            << purged << " in\n"
            << replaced.out;
    }
    r = verify(true);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(document().Versions.at("1.1").Patches.contains("1.0"));
}

// One command line that add-version must refuse. The name becomes part of the test's name, so it
// must be unique and made of letters and digits. The message is a std::string because one case
// uses text built at run time.
struct Refused {
    const char* name;
    std::vector<std::string> args;  // after "add-version REPO"
    std::string message;
};

// A missing version folder is named, in the system's path form, before the system's own words
// for it (which differ between POSIX systems, Windows and Wine).
const std::string MISSING_FOLDER_NAMED =
    fs::path("/nonexistent/folder").make_preferred().string() + ": ";

// Holds a TempDir of its own, since TestWithParam already brings in the testing::Test base.
class AddVersionRefusalTest : public testing::TestWithParam<Refused> {
protected:
    testing_support::TempDir dir;
};

TEST_P(AddVersionRefusalTest, NothingIsWritten) {
    writeModel(V1, dir / "v");
    std::vector<std::string> args{"add-version", (dir / "repo").string()};
    // Only an argument that is exactly FOLDER is replaced. The Slash case becomes add-version
    // <dir>/repo 1/2 <dir>/v, while MissingFolder keeps its own path.
    for (const auto& a : GetParam().args) args.push_back(a == "FOLDER" ? (dir / "v").string() : a);
    auto r = publish(signedBy(args));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "repo")) << "a new repository is not made";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, AddVersionRefusalTest,
    testing::Values(Refused{"MinusOne", {"-1", "FOLDER"}, "cannot be used"},
                    Refused{"KeysFolder", {"_keys", "FOLDER"}, "cannot be used"},
                    Refused{"Slash", {"1/2", "FOLDER"}, "cannot be used"},
                    Refused{"DotDot", {"..", "FOLDER"}, "cannot be used"},
                    Refused{"Empty", {"", "FOLDER"}, "cannot be used"},
                    Refused{"MissingExe", {"1.0", "FOLDER", "--exe", "bin/nope"}, "not a file"},
                    Refused{"MissingFolder", {"1.0", "/nonexistent/folder"}, MISSING_FOLDER_NAMED}),
    [](const auto& info) { return std::string(info.param.name); });

// A rerun of add-version with the same folder does nothing and says so; a folder with other
// content under a published version's name is refused, naming the first file that differs.
TEST_F(PublishTest, AddingAVersionAgain) {
    addVersion("1.0", V1);
    const auto published = servedFiles(repo());
    auto r = publish(signedBy({"add-version", repo().string(), "1.0", (dir / "v1.0").string()}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("version 1.0 is already published with this content; nothing was changed"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(servedFiles(repo()) == published) << "the rerun changed the repository";

    writeModel(V2, dir / "other");
    r = publish(signedBy({"add-version", repo().string(), "1.0", (dir / "other").string()}));
    EXPECT_EQ(r.code, 1);
    // The searched text stops at the opening backtick, which leaves open which differing file is
    // named first.
    EXPECT_NE(r.err.find("version 1.0 is already in the repository with other content (`"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(servedFiles(repo()) == published) << "the refused run changed the repository";
}

// The source folder is altered after 1.0 was published from it. A patch made from it would start
// from content that no install of 1.0 has, so make-patch compares the folder with the published
// version first.
TEST_F(PublishTest, MakePatchRefusesAFolderThatIsNotThePublishedVersion) {
    addVersion("1.0", V1);
    addVersion("1.1", V2);
    writeFile(dir / "v1.0" / "data" / "level.dat", "changed after publishing");
    auto r = publish(signedBy({"make-patch", repo().string(), (dir / "v1.0").string(), "1.0",
                               (dir / "v1.1").string(), "1.1"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("does not hold version 1.0 as it was published: `data/level.dat` has"),
              std::string::npos)
        << r.err;
}

TEST_F(PublishTest, WithdrawThenPrune) {
    const Model v3 = {{"only", {Item::File, "three", 0644, {}}}};
    addVersion("1.0", V1);
    addVersion("1.1", V2);
    addVersion("1.2", v3);
    makePatch("1.0", "1.1");
    makePatch("1.1", "1.2");
    auto r = publish(signedBy({"withdraw", repo().string(), "1.1"}));
    ASSERT_EQ(r.code, 0) << r.err;
    auto doc = document();
    EXPECT_EQ(doc.VersionOrder, (std::vector<std::string>{"1.0", "1.2"}));
    EXPECT_FALSE(doc.Versions.contains("1.1"));
    // The patch from 1.1 leaves the document along with the version it starts from, though 1.2
    // itself stays listed.
    EXPECT_FALSE(doc.Versions.at("1.2").Patches.contains("1.1"));
    // Withdrawing changes what the document lists and leaves the files in place; removing them is
    // left to prune.
    EXPECT_TRUE(fs::exists(repo() / "1.1"));
    EXPECT_EQ(verify().code, 0);

    // Called without signedBy because prune does not accept --key, as UsageErrors shows.
    r = publish({"prune", repo().string(), "--dry-run"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The patch 1.0_to_1.1 has no line of its own since it lies inside 1.1 and goes with it.
    // 1.1_to_1.2 lies under the version that stays, so it is listed separately.
    EXPECT_EQ(r.out, "would remove 1.1\nwould remove 1.2/1.1_to_1.2\n");
    EXPECT_TRUE(fs::exists(repo() / "1.1"));
    r = publish({"prune", repo().string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(repo() / "1.1"));
    EXPECT_FALSE(fs::exists(repo() / "1.2" / "1.1_to_1.2"));
    EXPECT_TRUE(fs::exists(repo() / "1.2" / "-1_to_1.2"));
    EXPECT_EQ(verify(true).code, 0);

    r = publish(signedBy({"withdraw", repo().string(), "7.0"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("version 7.0 is not in the repository"), std::string::npos) << r.err;
}

// Runs gpg in a home folder of its own and returns its exit code.
int gpg(const fs::path& home, const std::string& args) {
    // Only the home path is quoted here; `args` goes to the shell as it is, so callers quote their
    // own paths. The result is whatever std::system returns, on POSIX a wait status, so callers
    // only compare it with 0.
    const std::string command =
        "gpg --homedir '" + home.string() + "' --batch --quiet " + args + " >/dev/null 2>&1";
    return std::system(command.c_str());
}

TEST_F(PublishTest, KeyCeremonyGivesKeysThatGpgAndVerifyAccept) {
    auto r = publish({"keys", (dir / "keys").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("--no-passphrase to write them unencrypted"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "keys"));
    writeFile(dir / "passphrase", "correct horse battery staple\n");
    writeFile(dir / "wrong", "wrong\n");
    r = publish(
        {"keys", (dir / "keys").string(), "--passphrase-file", (dir / "passphrase").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("keep it offline"), std::string::npos);
    // Masking with perms::all leaves the nine permission bits, which must be exactly 0600: no
    // access for group or others.
    for (const char* secret : {"root.secret.asc", "repository.secret.asc"}) {
        EXPECT_EQ(fs::status(dir / "keys" / secret).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << secret;
    }
    // A second ceremony never overwrites the keys.
    r = publish({"keys", (dir / "keys").string(), "--no-passphrase"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("never overwritten"), std::string::npos) << r.err;

    // The secret halves are encrypted: signing needs the passphrase.
    writeModel(V1, dir / "v1.0");
    // Builds the whole command itself because signedBy would add the committed test key instead of
    // the keys just made.
    auto addWith = [&](std::vector<std::string> extra) {
        std::vector<std::string> args{
            "add-version", repo().string(),
            "1.0",         (dir / "v1.0").string(),
            "--key",       (dir / "keys" / "repository.secret.asc").string(),
            "--public",    (dir / "keys" / "public.gpg").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return publish(args);
    };
    r = addWith({});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("is protected by a passphrase"), std::string::npos) << r.err;
    r = addWith({"--passphrase-file", (dir / "wrong").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the passphrase does not unlock"), std::string::npos) << r.err;
    // Neither failed attempt got as far as writing a document, so the next run starts a new
    // repository.
    EXPECT_FALSE(fs::exists(repo() / "repository.json"));
    r = addWith({"--passphrase-file", (dir / "passphrase").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(verify(true, dir / "keys" / "root.public.asc").code, 0);
    // The sandbox root did not certify this repository key.
    r = verify(false, sandboxRootKey());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("_keys/public.gpg: the key is not accepted"), std::string::npos) << r.out;

    const fs::path home = dir / "gnupg";
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    // Imports the key from the repository, as a client would receive it, and not the copy in the
    // keys folder.
    ASSERT_EQ(gpg(home, "--import '" + (repo() / "_keys" / "public.gpg").string() + "'"), 0);
    for (const char* file :
         {"repository.json", "1.0/complete/manifest", "1.0/-1_to_1.0/manifest"}) {
        const fs::path path = repo() / file;
        // For a detached signature gpg takes the signature file first and the signed file second.
        EXPECT_EQ(gpg(home, "--verify '" + path.string() + ".asc' '" + path.string() + "'"), 0)
            << file;
    }
    // The counterpart to the loop above: a good signature over other bytes must fail, which shows
    // that a result of 0 depends on the content.
    writeFile(dir / "forged", "not what was signed");
    EXPECT_NE(gpg(home, "--verify '" + (repo() / "repository.json.asc").string() + "' '" +
                            (dir / "forged").string() + "'"),
              0);
    (void)gpg(home, "--list-keys");  // starts nothing that outlives the folder
    std::system(("gpgconf --homedir '" + home.string() + "' --kill all >/dev/null 2>&1").c_str());
}

TEST_F(PublishTest, SignAfterAKeyChange) {
    addVersion("1.0", V1);
    addVersion("1.1", V2);
    makePatch("1.0", "1.1");
    ASSERT_EQ(publish({"keys", (dir / "keys").string(), "--no-passphrase"}).code, 0);
    const std::string secret = (dir / "keys" / "repository.secret.asc").string();
    const std::string pub = (dir / "keys" / "public.gpg").string();

    // A key that does not belong to the published public key signs nothing.
    auto r = publish({"withdraw", repo().string(), "1.0", "--key", secret});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("does not belong to the repository's public key"), std::string::npos)
        << r.err;
    // Nor can add-version swap the key on the side.
    r = publish({"add-version", repo().string(), "2.0", (dir / "v1.0").string(), "--key", secret,
                 "--public", pub});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("use the sign verb"), std::string::npos) << r.err;

    // sign is the verb that may change the key: it publishes the new public key and signs again
    // what is there. Afterwards the repository verifies under the new root and no longer under the
    // sandbox root.
    r = publish({"sign", repo().string(), "--key", secret, "--public", pub});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(readFile(repo() / "_keys" / "public.gpg"), readFile(pub));
    r = verify(true, dir / "keys" / "root.public.asc");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(verify(false, sandboxRootKey()).code, 1);
}

// Exit code 2 stands for a command line that does not parse: no verb, an unknown verb, a wrong
// number of arguments or an option the verb does not take. A missing --root and an unknown --form
// value give 1, like other refusals.
TEST_F(PublishTest, UsageErrors) {
    EXPECT_EQ(publish({}).code, 2);
    EXPECT_EQ(publish({"frobnicate"}).code, 2);
    auto r = publish({"verify", repo().string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("verify needs --root"), std::string::npos) << r.err;
    r = publish({"make-patch", "a", "b"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("make-patch takes 5 arguments, 2 given"), std::string::npos) << r.err;
    r = publish({"prune", "a", "--key", "k"});
    EXPECT_EQ(r.code, 2);
    r = publish(signedBy({"add-version", repo().string(), "1.0", "x", "--form", "tar"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("unknown patch form \"tar\""), std::string::npos) << r.err;
}

}  // namespace
