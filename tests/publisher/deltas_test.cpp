// How zarn-publish makes deltas and patch archives: the source window that reaches the whole old
// file, the cost comparison of a delta with its whole file, deflated zip entries, the repository
// name fixed by the first version, and the options' refusals.

#include <zip.h>

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "common/repository/repository_info.hpp"
#include "publisher/deltas.hpp"
#include "tests/publisher/publish_support.hpp"
#include "tests/publisher/version_trees.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace publisher_test;
using testing_support::randomBytes;
using testing_support::readFile;

constexpr std::uint64_t MiB = 1u << 20;
constexpr std::uint64_t GiB = 1u << 30;

TEST(SourceWindowTest, CoversTheOldFileWithinTheCap) {
    struct Case {
        std::uint64_t size, cap, window;
    };
    const Case cases[] = {
        {0, GiB, MiB},                      // at least 1 MiB
        {5000, GiB, MiB},                   //
        {MiB, GiB, MiB},                    // a power of two stays
        {MiB + 1, GiB, 2 * MiB},            // rounded up to the next
        {177 * MiB, GiB, 256 * MiB},        // the library of the measured release
        {177 * MiB, 200 * MiB, 128 * MiB},  // a cap that is no power of two rounds down
        {3 * GiB, 4 * GiB, 2 * GiB},        // xdelta3 reaches at most 2 GiB
        {64 * MiB, 1, MiB},                 // a cap below the least window
    };
    for (const auto& c : cases) {
        EXPECT_EQ(publisher::SourceWindow(c.size, c.cap), c.window) << c.size << " " << c.cap;
    }
}

class DeltaPublishTest : public testing_support::TempDirTest {
protected:
    fs::path repo() const { return dir / "repo"; }

    CliResult addVersion(const std::string& version, const Model& model,
                         std::vector<std::string> extra = {}) {
        writeModel(model, dir / ("v" + version));
        std::vector<std::string> args{"add-version", repo().string(), version,
                                      (dir / ("v" + version)).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return publish(signedBy(args));
    }
    CliResult makePatch(const std::string& from, const std::string& to,
                        std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"make-patch",
                                      repo().string(),
                                      (dir / ("v" + from)).string(),
                                      from,
                                      (dir / ("v" + to)).string(),
                                      to};
        args.insert(args.end(), extra.begin(), extra.end());
        return publish(signedBy(args));
    }
};

// Text of words drawn at random from a small vocabulary: deflate shrinks it a few times over, but
// not so far that a small delta of it could cost more than the whole file deflated.
std::string wordsText(std::size_t size, unsigned seed) {
    static const char* const words[] = {"update", "patch",  "delta", "file",  "folder",
                                        "signed", "mirror", "cache", "link",  "version",
                                        "launch", "repair", "zip",   "bytes", "window"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < size) {
        s += words[rng() % std::size(words)];
        s += (rng() % 8 == 0) ? '\n' : ' ';
    }
    s.resize(size);
    return s;
}

// The compression method of every entry of a zip file.
std::map<std::string, zip_int32_t> methodsOf(const fs::path& path) {
    std::map<std::string, zip_int32_t> methods;
    int code = 0;
    zip_t* archive = zip_open(path.string().c_str(), ZIP_RDONLY, &code);
    EXPECT_NE(archive, nullptr) << path;
    if (archive == nullptr) return methods;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) == 0) {
            methods[st.name] = static_cast<zip_int32_t>(st.comp_method);
        }
    }
    zip_discard(archive);
    return methods;
}

TEST_F(DeltaPublishTest, ZipEntriesAreDeflatedWhereThatMakesThemSmaller) {
    const std::string random = randomBytes(64 * 1024, 1);
    const std::string text = wordsText(50000, 3);
    Model v1{{"text", {Item::File, text, 0644, {}}}, {"noise", {Item::File, random, 0644, {}}}};
    Model v2 = v1;
    v2["text"].content = text.substr(0, 49990) + "bbbbbbbbbb";
    v2["noise"].content = random.substr(0, 30000) + "changed" + random.substr(30007);
    ASSERT_EQ(addVersion("1.0", v1).code, 0);
    ASSERT_EQ(addVersion("1.1", v2).code, 0);
    auto r = makePatch("1.0", "1.1");
    ASSERT_EQ(r.code, 0) << r.err;

    auto full = methodsOf(repo() / "1.0" / "-1_to_1.0" / "-1_to_1.0.zip");
    EXPECT_EQ(full["text"], ZIP_CM_DEFLATE);
    EXPECT_EQ(full["noise"], ZIP_CM_STORE);
    // Both changed files travel as deltas, and a delta that deflate still shrinks is deflated.
    auto patch = methodsOf(repo() / "1.1" / "1.0_to_1.1" / "1.0_to_1.1.zip");
    EXPECT_TRUE(patch.contains("noise.vcdiff")) << r.out;
    EXPECT_TRUE(patch.contains("text.vcdiff")) << r.out;
    for (const auto& [name, method] : patch) {
        EXPECT_TRUE(method == ZIP_CM_DEFLATE || method == ZIP_CM_STORE) << name;
    }
    auto verified =
        publish({"verify", repo().string(), "--root", sandboxRootKey().string(), "--deep"});
    EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
}

TEST_F(DeltaPublishTest, ADeltaIsKeptOnlyWhereItTravelsSmallerThanItsFile) {
    // Text made of common words replaces unrelated bytes: its delta is the text compressed by
    // xdelta3, which deflate beats by far; a folder patch sends files uncompressed, where the
    // same delta is the cheaper way.
    const char* words[] = {"alpha", "beta",  "gamma", "delta", "level",  "map",   "tree",
                           "stone", "water", "fire",  "enemy", "shield", "river", "gold"};
    std::mt19937 rng(3);
    std::string text;
    while (text.size() < 48000) {
        text += words[rng() % std::size(words)];
        text += ' ';
    }
    ASSERT_EQ(
        addVersion("1.0", {{"notes.txt", {Item::File, randomBytes(20000, 2), 0644, {}}}}).code, 0);
    ASSERT_EQ(addVersion("1.1", {{"notes.txt", {Item::File, text, 0644, {}}}}).code, 0);
    const fs::path archive = repo() / "1.1" / "1.0_to_1.1" / "1.0_to_1.1.zip";

    auto r = makePatch("1.0", "1.1", {"--form", "zip"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto entries = methodsOf(archive);
    EXPECT_FALSE(entries.contains("notes.txt.vcdiff")) << r.out;
    EXPECT_EQ(entries["notes.txt"], ZIP_CM_DEFLATE);

    r = makePatch("1.0", "1.1", {"--form", "folder", "--replace"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(archive / "notes.txt.vcdiff")) << r.out;
    EXPECT_EQ(readFile(archive / "operations"), "p: notes.txt\n");
}

// xdelta3 takes an old file that starts like a gzip stream as compressed and decompresses it
// before decoding, so a delta made against its bytes does not decode with zarn's command line:
// such a file travels whole, while a plain file beside it still travels as a delta.
TEST_F(DeltaPublishTest, ADeltaThatZarnsDecoderCannotTurnBackIsNotPublished) {
    const std::string text = wordsText(50000, 5);
    const std::string gzipLike = std::string("\x1f\x8b\x08\x00", 4) + text;
    Model v1{{"changelog.gz", {Item::File, gzipLike, 0644, {}}},
             {"plain.txt", {Item::File, text, 0644, {}}}};
    Model v2 = v1;
    v2["changelog.gz"].content = gzipLike.substr(0, 40000) + "a change" + gzipLike.substr(40008);
    v2["plain.txt"].content = text.substr(0, 40000) + "a change" + text.substr(40008);
    ASSERT_EQ(addVersion("1.0", v1).code, 0);
    ASSERT_EQ(addVersion("1.1", v2).code, 0);
    for (const std::string form : {"zip", "folder"}) {
        auto r = makePatch("1.0", "1.1", {"--form", form, "--replace"});
        ASSERT_EQ(r.code, 0) << r.err;
        const fs::path archive = repo() / "1.1" / "1.0_to_1.1" / "1.0_to_1.1.zip";
        std::set<std::string> names;
        if (form == "zip") {
            for (const auto& [name, method] : methodsOf(archive)) names.insert(name);
        } else {
            for (const auto& e : fs::directory_iterator(archive)) {
                names.insert(e.path().filename().string());
            }
        }
        EXPECT_TRUE(names.contains("plain.txt.vcdiff")) << form << r.out;
        EXPECT_FALSE(names.contains("changelog.gz.vcdiff")) << form << r.out;
        EXPECT_TRUE(names.contains("changelog.gz")) << form << r.out;
        auto verified =
            publish({"verify", repo().string(), "--root", sandboxRootKey().string(), "--deep"});
        EXPECT_EQ(verified.code, 0) << form << verified.out << verified.err;
    }
}

TEST_F(DeltaPublishTest, TheRepositoryNameIsFixedByTheFirstVersion) {
    ASSERT_EQ(addVersion("1.0", V1, {"--name", "game"}).code, 0);
    // Later verbs take the name from the published manifests, whatever the folder is called.
    fs::rename(repo(), dir / "renamed");
    writeModel(V2, dir / "v1.1");
    auto r = publish(
        signedBy({"add-version", (dir / "renamed").string(), "1.1", (dir / "v1.1").string()}));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(
        readFile(dir / "renamed" / "1.1" / "complete" / "manifest").starts_with("Name: game\n"));
    EXPECT_TRUE(
        readFile(dir / "renamed" / "1.1" / "-1_to_1.1" / "manifest").starts_with("Name: game\n"));
    fs::rename(dir / "renamed", repo());

    r = makePatch("1.0", "1.1", {"--name", "other"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the repository is named \"game\""), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(repo() / "1.1" / "1.0_to_1.1"));
    r = makePatch("1.0", "1.1", {"--name", "game"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(readFile(repo() / "1.1" / "1.0_to_1.1" / "manifest").starts_with("Name: game\n"));
}

TEST_F(DeltaPublishTest, OptionValuesAreChecked) {
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    const Case cases[] = {
        {{"--delta-memory", "0"}, "--delta-memory takes a size from 1M to 2G"},
        {{"--delta-memory", "512K"}, "--delta-memory takes a size from 1M to 2G"},
        {{"--delta-memory", "3G"}, "--delta-memory takes a size from 1M to 2G"},
        {{"--delta-memory", "lots"}, "--delta-memory takes a size from 1M to 2G"},
        {{"--patch-from-last", "-1"}, "--patch-from-last takes a number from 0 to 100"},
        {{"--patch-from-last", "many"}, "--patch-from-last takes a number from 0 to 100"},
    };
    for (const auto& c : cases) {
        auto r = addVersion("1.0", V1, c.options);
        EXPECT_EQ(r.code, 1) << c.options[1];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(repo() / "1.0"));
        fs::remove_all(dir / "v1.0");
    }
    auto r = addVersion("1.0", V1, {"--delta-memory", "64M", "--patch-from-last", "3"});
    EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
