// Describing files on disk as manifest entries (AddFile) and checking an installation against a
// manifest (VerifyFile), with one case per kind of difference in the order they are checked.

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <functional>

#include "common/integrity/hash.hpp"
#include "common/manifest/manifest.hpp"
#include "tests/support/temp_dir.hpp"

namespace manifest {
namespace {

namespace fs = std::filesystem;
using testing_support::writeFile;

// Writes a zip archive whose members hold the given texts.
void writeZip(const fs::path& path, const std::vector<std::string>& members) {
    // libzip does not copy the member texts, so the strings in `members` must stay alive and
    // unchanged until zip_close has returned. The assertions sit in a void helper: a failed one
    // leaves this function only, and the calling test code goes on.
    int code = 0;
    // ZIP_TRUNCATE drops the content of an archive already at this path, so the result holds just
    // the members given here.
    zip_t* archive = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(archive, nullptr);
    for (std::size_t i = 0; i < members.size(); ++i) {
        // The final 0 tells libzip not to free the buffer, which belongs to the string in
        // `members`.
        zip_source_t* source = zip_source_buffer(archive, members[i].data(), members[i].size(), 0);
        ASSERT_GE(zip_file_add(archive, ("m" + std::to_string(i)).c_str(), source, 0), 0);
    }
    // libzip reads the sources and writes the archive at this point, so an error in a member's
    // data or in the output path can first show here.
    ASSERT_EQ(zip_close(archive), 0);
}

// With `replace` the file ends up with exactly these bits, whatever umask was in force when it was
// created. The flags expected by the tests depend on that.
void chmodFile(const fs::path& path, fs::perms perms) {
    fs::permissions(path, perms, fs::perm_options::replace);
}

// Builds a small installation under dir/app with one item of each kind: plain, executable and
// read-only files, a directory, a real and a false zip, and a link. The root is a subdirectory so
// that tests can put a file beside it and reach it through "../". The manifest starts with an
// algorithm but no entries.
class LocalFiles : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        m.HashAlgorithm = "sha256";
        writeFile(dir / "app/data.txt", "some data");
        chmodFile(dir / "app/data.txt", fs::perms(0644));
        writeFile(dir / "app/run.sh", "#!/bin/sh\n");
        chmodFile(dir / "app/run.sh", fs::perms(0755));
        writeFile(dir / "app/readonly.txt", "ro");
        // The mode has to be set after the content is written, because an ordinary user cannot
        // open a 0444 file for writing.
        chmodFile(dir / "app/readonly.txt", fs::perms(0444));
        fs::create_directories(dir / "app/empty");
        // The texts add up to 1000 + 0 + 12 = 1012 bytes, the uncompressed size expected for
        // pack.zip. The empty member checks that a zero-length one does no harm to the sum.
        zipMembers = {std::string(1000, 'a'), "", "twelve bytes"};
        writeZip(dir / "app/pack.zip", zipMembers);
        chmodFile(dir / "app/pack.zip", fs::perms(0644));
        writeFile(dir / "app/fake.zip", "not a zip at all");
        // The target is relative, so it resolves against the directory of the link and leads to
        // app/data.txt.
        fs::create_symlink("data.txt", dir / "app/link.txt");
    }

    // Adds one path and returns a copy of the last entry, which stays valid when the list grows. A
    // failed AddFile is only recorded as a test failure; the result is then a blank entry or the
    // one added before, so callers should compare the path.
    FileEntry added(const std::string& path) {
        auto status = m.AddFile(dir / "app", path);
        EXPECT_TRUE(status) << status.error().message();
        return m.FileEntries.empty() ? FileEntry() : m.FileEntries.back();
    }

    Manifest m;
    std::vector<std::string> zipMembers;
};

TEST_F(LocalFiles, AddFileDescribesWhatIsOnDisk) {
    struct Case {
        std::string path;
        std::string flags;
        std::string content;  // for size and hash; ignored for directories
        // A value above 0 also marks the case as a zip and selects the branch that reads size and
        // hash from the file on disk.
        std::int64_t uncompressed;
    };
    const Case cases[] = {
        {"data.txt", "rw", "some data", 0}, {"run.sh", "rwx", "#!/bin/sh\n", 0},
        {"readonly.txt", "r", "ro", 0},     {"empty", "d", "", 0},
        {"link.txt", "rw", "some data", 0},  // a link is described by its target
        {"pack.zip", "crw", "", 1012},
    };
    // The entries pile up in one manifest, so the count after the loop shows that each call
    // appended exactly one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FileEntry e = added(c.path);
        EXPECT_EQ(e.Path(), c.path);
        EXPECT_EQ(getStringifiedFlags(e), c.flags);
        if (c.flags == "d") {
            EXPECT_EQ(e.Size, 0);
            EXPECT_EQ(e.Hash(), "");
        } else if (c.uncompressed > 0) {
            // Size and hash cover the archive file as it lies on disk, whose length depends on the
            // compression, so they are compared with the file itself. Only UncompressedSize looks
            // at the members.
            EXPECT_EQ(e.Size, static_cast<std::int64_t>(fs::file_size(dir / "app" / c.path)));
            EXPECT_EQ(e.Hash(),
                      integrity::HashBytes(testing_support::readFile(dir / "app" / c.path)));
            EXPECT_EQ(e.UncompressedSize, c.uncompressed);
            EXPECT_EQ(e.CompressionAlgorithm(), "zip");
        } else {
            // For link.txt this gives 9, the length of "some data", and not 8, the length of the
            // link text "data.txt".
            EXPECT_EQ(e.Size, static_cast<std::int64_t>(c.content.size()));
            EXPECT_EQ(e.Hash(), integrity::HashBytes(c.content));
            EXPECT_EQ(e.UncompressedSize, 0);
            EXPECT_EQ(e.CompressionAlgorithm(), "");
        }
    }
    EXPECT_EQ(m.FileEntries.size(), std::size(cases));
}

TEST_F(LocalFiles, AddFileFailuresLeaveTheManifestUnchanged) {
    const std::string paths[] = {"missing.txt", "fake.zip", "../outside.txt"};
    // The file really exists, so "../outside.txt" is refused for leaving the root and not for
    // being absent.
    writeFile(dir / "outside.txt", "x");
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(m.AddFile(dir / "app", path));
        EXPECT_TRUE(m.FileEntries.empty());
    }
    // The algorithm matters only when there is content to hash: data.txt fails with md5, while the
    // directory added last succeeds under the same setting.
    m.HashAlgorithm = "md5";
    auto status = m.AddFile(dir / "app", "data.txt");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "integrity.GenerateHash: Unsupported hash algorithm: md5");
    EXPECT_TRUE(m.AddFile(dir / "app", "empty"));
}

TEST_F(LocalFiles, VerifyFileReportsTheFirstDifference) {
    for (const char* path :
         {"data.txt", "run.sh", "readonly.txt", "empty", "link.txt", "pack.zip"}) {
        added(path);
    }
    // Finds the entry or appends a blank one, which is how "gone.txt" gets into the manifest. The
    // reference points into the list and may dangle after a later append, so it should be used at
    // once.
    auto entry = [&](const std::string& path) -> FileEntry& {
        for (FileEntry& e : m.FileEntries) {
            if (e.Path() == path) return e;
        }
        m.FileEntries.push_back(FileEntry{path, 0, "", {}, 0, ""});
        return m.FileEntries.back();
    };
    auto setFlags = [&](const std::string& path, const std::string& flags) {
        // Old flags are cleared first, so the letters replace the set instead of adding to it.
        // Each letter is cast directly, which relies on the enum values being the letters
        // themselves.
        entry(path).Flags.clear();
        for (char c : flags) entry(path).Flags[static_cast<FileFlag>(c)] = true;
    };
    struct Case {
        std::string name;
        std::string path;
        std::function<void()> change;  // applied to a fresh copy of the manifest
        std::string message;           // empty: the file matches
    };
    const std::string hashOfData = integrity::HashBytes("some data");
    // A real hash of a text that also has 9 bytes, so it differs from the right one in value but
    // not in form.
    const std::string hashOfOther = integrity::HashBytes("some datA");
    // Cases with several differences fix the order of the checks, since only the first may be
    // reported. The "zip with c" case sets the uncompressed size to 1 instead of 1012 and still
    // passes: that field is not compared.
    const Case cases[] = {
        {"matching file", "data.txt", [] {}, ""},
        {"matching directory", "empty", [] {}, ""},
        {"x is ignored (manifest)", "data.txt", [&] { setFlags("data.txt", "rwx"); }, ""},
        {"x is ignored (disk)", "run.sh", [&] { setFlags("run.sh", "rw"); }, ""},
        {"link checked as its target", "link.txt", [] {}, ""},
        {"zip with c", "pack.zip", [&] { entry("pack.zip").UncompressedSize = 1; }, ""},
        {"not in manifest", "unknown.txt", [] {}, "No file with path `unknown.txt` in manifest"},
        {"missing", "gone.txt", [&] { setFlags("gone.txt", "rw"); },
         "Local file `gone.txt` could not be checked, it does not exist"},
        {"file where a directory belongs", "data.txt", [&] { setFlags("data.txt", "d"); },
         "Local path `data.txt` is not a directory: expected flags `d`, got `rw`"},
        {"directory where a file belongs", "empty", [&] { setFlags("empty", "rw"); },
         "Local path `empty` is not a file: expected flags `rw`, got `d`"},
        {"directory row with more letters", "empty", [&] { setFlags("empty", "dr"); },
         "Local path `empty` is not a file: expected flags `dr`, got `d`"},
        {"size before hash and flags", "data.txt",
         [&] {
             entry("data.txt").Size = 3;
             entry("data.txt").setHash("other");
             setFlags("data.txt", "r");
         },
         "Local file `data.txt` has mismatching size: expected `3` bytes, got `9` bytes"},
        {"hash before flags", "data.txt",
         [&] {
             // The size stays at 9 and matches, so the check gets as far as the hash; the flags
             // differ too but must not be mentioned.
             entry("data.txt").setHash(hashOfOther);
             setFlags("data.txt", "r");
         },
         "Local file `data.txt` has mismatching hash: expected `" + hashOfOther + "`, got `" +
             hashOfData + "`"},
        {"read-only on disk", "readonly.txt", [&] { setFlags("readonly.txt", "rw"); },
         "Local file `readonly.txt` has mismatching file flags: expected `rw`, got `r`"},
        {"zip listed without c", "pack.zip", [&] { setFlags("pack.zip", "rw"); },
         "Local file `pack.zip` has mismatching file flags: expected `rw`, got `crw`"},
    };
    const Manifest original = m;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the manifest in place, because the lambdas hold a reference to `m`. Without
        // this, changes such as the added "gone.txt" row would leak into later cases.
        m = original;
        c.change();
        auto status = m.VerifyFile(dir / "app", c.path);
        if (c.message.empty()) {
            EXPECT_TRUE(status) << status.error().message();
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().message(), c.message);
        }
    }
}

// The entries are written by hand because AddFile refuses both fake.zip and the path outside the
// root. Their sizes match the disk (16, 1 and 9 bytes), so no size difference can hide the error
// under test.
TEST_F(LocalFiles, VerifyFileCannotCheck) {
    m.AddFileEntry(FileEntry{"fake.zip",
                             16,
                             integrity::HashBytes("not a zip at all"),
                             {{FileFlag::READ, true}, {FileFlag::WRITE, true}},
                             0,
                             ""});
    m.AddFileEntry(FileEntry{"../outside.txt", 1, "", {{FileFlag::READ, true}}, 0, ""});
    // The empty hash and the lone READ flag would both be differences, but the unsupported
    // algorithm name stops the check before either is reported.
    m.AddFileEntry(FileEntry{"data.txt", 9, "", {{FileFlag::READ, true}}, 0, ""});
    m.AddFileEntry(FileEntry{"empty", 0, "", {{FileFlag::DIRECTORY, true}}, 0, ""});
    writeFile(dir / "outside.txt", "x");

    struct Case {
        std::string path;
        std::string hashAlgorithm;
        // Only the beginning is compared, which leaves the detailed wording after it free to
        // change.
        std::string messageStart;  // empty: passes
    };
    const Case cases[] = {
        {"fake.zip", "sha256", "Local file `fake.zip` could not be checked: zip "},
        {"../outside.txt", "sha256", "Local file `../outside.txt` could not be checked: path "},
        {"data.txt", "SHA256",
         "Local file `data.txt` could not be checked: integrity.GenerateHash: Unsupported hash "
         "algorithm: SHA256"},
        {"empty", "SHA256", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The same entries serve each case and only the algorithm changes. "SHA256" in capitals is
        // not accepted, yet the directory passes with it because nothing is hashed.
        m.HashAlgorithm = c.hashAlgorithm;
        auto status = m.VerifyFile(dir / "app", c.path);
        if (c.messageStart.empty()) {
            EXPECT_TRUE(status) << status.error().message();
        } else {
            ASSERT_FALSE(status);
            EXPECT_TRUE(status.error().message().starts_with(c.messageStart))
                << status.error().message();
        }
    }
}

}  // namespace
}  // namespace manifest
