// What a patch may make of a file: no more bytes and no other bytes than the version's manifest
// lists, and the decoder's source window and memory for large old files.

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/mount.h>
#endif

#include "common/executor/executor.hpp"
#include "common/xdelta/source_window.hpp"
#include "common/xdelta/xdelta.hpp"
#include "tests/archive/zip_writer.hpp"
#include "tests/xdelta/patch_fixture.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace testing_support;

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

fs::path writeScript(const fs::path& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms(0755));
    return path;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// An old file of `size` bytes that takes no room on disk.
void sparseFile(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

TEST(DecodeWindow, DefaultUpToItsSizeThenTheWholeFileWithinTheCap) {
    struct Case {
        std::uint64_t size, cap;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {0, 1024 * MiB, {}},
        {64 * MiB, 1024 * MiB, {}},
        {64 * MiB + 1, 1024 * MiB, {"-B", std::to_string(128 * MiB)}},
        {184 * MiB, 1024 * MiB, {"-B", std::to_string(256 * MiB)}},
        {3000 * MiB, 1024 * MiB, {"-B", std::to_string(1024 * MiB)}},
        // xdelta3's largest window, whatever the cap allows.
        {std::uint64_t{4} << 30, std::uint64_t{8} << 30, {"-B", std::to_string(2048 * MiB)}},
        // A cap below the file: rounded down to a window xdelta3 takes.
        {900 * MiB, 700 * MiB, {"-B", std::to_string(512 * MiB)}},
        // A cap at or below the default window changes nothing.
        {500 * MiB, 64 * MiB, {}},
        {500 * MiB, 1 * MiB, {}},
    };
    for (const Case& c : cases) {
        const auto window = xdelta::DecodeWindow(c.size, c.cap);
        EXPECT_EQ(xdelta::SourceWindowOptions(c.size, window), c.options) << c.size << " " << c.cap;
    }
}

class DecodeLimits : public PatchTest {
protected:
    void operations(const std::string& text) { writeFile(patchDir / "operations", text); }
};

// The decoder is given a window over an old file larger than its default one, and only then;
// the rest of the command line stays as it is.
TEST_F(DecodeLimits, LargeOldFilesGetAWindowOverAllOfThem) {
    const fs::path argsFile = dir / "args";
    const auto fake = writeScript(
        dir / "fake-xdelta", "printf '%s\\n' \"$@\" > '" + argsFile.string() +
                                 "'\nfor a; do prev=$cur; cur=$a; done\ncp \"$prev\" \"$cur\"");
    struct Case {
        std::uint64_t size;
        std::uint64_t memory;
        std::vector<std::string> window;
    };
    const Case cases[] = {
        {4096, xdelta::DEFAULT_DECODE_MEMORY, {}},
        {64 * MiB, xdelta::DEFAULT_DECODE_MEMORY, {}},
        {64 * MiB + 1, xdelta::DEFAULT_DECODE_MEMORY, {"-B", std::to_string(128 * MiB)}},
        {std::uint64_t{3} << 30, xdelta::DEFAULT_DECODE_MEMORY, {"-B", std::to_string(1024 * MiB)}},
        {std::uint64_t{3} << 30, 256 * MiB, {"-B", std::to_string(256 * MiB)}},
    };
    const std::string output = std::string(4096, 'n');  // room for the fake's own notes
    writeFile(patchDir / "big.vcdiff", output);
    complete.AddFileEntry(fileEntryOf("big", output));
    operations("p:big\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, cap " + std::to_string(c.memory));
        sparseFile(oldDir / "big", c.size);
        decodeMemory = c.memory;
        const fs::path target =
            dir / ("target-" + std::to_string(c.size) + "-" + std::to_string(c.memory));
        auto result = apply(oldDir, target, patchDir, {}, fake.string());
        ASSERT_TRUE(result) << result.error().message();
        std::vector<std::string> expected{"-f", "-d"};
        expected.insert(expected.end(), c.window.begin(), c.window.end());
        expected.insert(expected.end(),
                        {"-s", (oldDir / "big").string(), (patchDir / "big.vcdiff").string()});
        auto args = lines(readFile(argsFile));
        ASSERT_EQ(args.size(), expected.size() + 1);
        args.pop_back();  // the staged output
        EXPECT_EQ(args, expected);
        EXPECT_EQ(readFile(target / "big"), output);
        writeFile(patchDir / "big.vcdiff", output);  // the run consumed it
    }
}

// The decoders that run at once hold no more window memory together than the cap: with room
// for two windows, no third decoder starts while two run.
TEST_F(DecodeLimits, DecodersShareTheMemoryCap) {
    const fs::path state = dir / "state";
    fs::create_directories(state);
    const auto fake = writeScript(dir / "fake-xdelta",
                                  "for a; do prev=$cur; cur=$a; done\n"
                                  "s='" +
                                      state.string() +
                                      "'\n"
                                      "touch \"$s/running.$$\"\n"
                                      "ls \"$s\" | grep -c '^running' > \"$s/count.$$\"\n"
                                      "sleep 0.2\n"
                                      "cp \"$prev\" \"$cur\"\n"
                                      "rm \"$s/running.$$\"");
    std::string ops;
    const std::string output = std::string(4096, 'n');
    for (int i = 0; i < 6; ++i) {
        const std::string name = "f" + std::to_string(i);
        sparseFile(oldDir / name, 100 * MiB);  // a window of 128 MiB each
        writeFile(patchDir / (name + ".vcdiff"), output);
        complete.AddFileEntry(fileEntryOf(name, output));
        ops += "p:" + name + "\n";
    }
    operations(ops);
    decodeMemory = 256 * MiB;
    const fs::path target = dir / "target";
    auto result = apply(oldDir, target, patchDir, {}, fake.string());
    ASSERT_TRUE(result) << result.error().message();

    int most = 0, runs = 0;
    for (const auto& entry : fs::directory_iterator(state)) {
        ++runs;
        most = std::max(most, std::stoi(readFile(entry.path())));
    }
    EXPECT_EQ(runs, 6);
    EXPECT_EQ(most, 2);
}

// An old file over the default window, changed all over and with parts moved by more than the
// default window, decodes byte for byte through the engine, which gave the decoder the window.
TEST_F(DecodeLimits, LargeOldFileRoundTripsThroughTheRealDecoder) {
    const std::size_t size = 66 * MiB + 12345;
    std::string oldContent = randomBytes(size, 11);
    // The new version: the halves swapped (copies from 33 MiB away) and bytes changed throughout.
    std::string newContent = oldContent.substr(size / 2) + oldContent.substr(0, size / 2);
    for (std::size_t at = 1000; at < newContent.size(); at += 3 * MiB) newContent[at] ^= 0x5a;
    writeFile(oldDir / "lib.so", oldContent);
    oldContent.clear();
    const fs::path newFile = dir / "lib.so.new";
    writeFile(newFile, newContent);
    {
        executor::Command encode(
            repo_builder::xdeltaProgram(),
            {"-e", "-f", "-B", std::to_string(128 * MiB), "-s", (oldDir / "lib.so").string(),
             newFile.string(), (patchDir / "lib.so.vcdiff").string()});
        std::string out, err;
        encode.Stdout = &out;
        encode.Stderr = &err;
        ASSERT_TRUE(encode.Run()) << err;
    }
    fs::remove(newFile);
    complete.AddFileEntry(fileEntryOf("lib.so", newContent));
    operations("p:lib.so\n");
#ifdef _WIN32
    // No shell to note the arguments: the real decoder runs as the engine starts it.
    auto result = apply(oldDir, oldDir, patchDir);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(readFile(oldDir / "lib.so") == newContent);
#else
    // The real decoder behind a wrapper that notes its arguments.
    const fs::path argsFile = dir / "args";
    const auto wrapper = writeScript(dir / "xdelta-wrapper",
                                     "printf '%s\\n' \"$@\" > '" + argsFile.string() + "'\nexec '" +
                                         repo_builder::xdeltaProgram() + "' \"$@\"");
    auto result = apply(oldDir, oldDir, patchDir, {}, wrapper.string());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(readFile(oldDir / "lib.so") == newContent);
    const auto args = lines(readFile(argsFile));
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[2], "-B");
    EXPECT_EQ(args[3], std::to_string(128 * MiB));
#endif
}

// A validly signed patch whose file comes out larger than the manifest lists, or with other
// bytes, is refused before the file takes its place: the old file (or nothing) stays there, no
// more than the listed size is ever written, and the run's own folders are gone.
TEST_F(DecodeLimits, FilesThatAreNotTheManifestsAreRefused) {
    // A small file is checked whole in memory, a large one as it is written beside its target.
    for (const std::size_t oldSize : {std::size_t{20000}, std::size_t{400000}}) {
        const std::string oldContent = randomBytes(oldSize, 5);
        const std::string listed = mutate(oldContent, 6);
        const std::string size = std::to_string(listed.size());
        std::string otherBytes = listed;
        otherBytes[100] ^= 1;
        const std::string larger = listed + std::string(1 << 20, 'x');  // a MiB past the size
        struct Case {
            const char* name;
            bool delta;
            std::string content;  // what the patch gives
            std::string error;
        };
        const Case cases[] = {
            {"delta past the size", true, larger,
             "more than the " + size + " bytes the manifest lists"},
            {"delta of other bytes", true, otherBytes, "other bytes than the manifest lists"},
            {"delta of fewer bytes", true, listed.substr(1),
             "gives " + std::to_string(listed.size() - 1) + " bytes where the manifest lists " +
                 size},
            {"zip entry past the size", false, larger,
             "more than the " + size + " bytes the manifest lists"},
            {"zip entry of other bytes", false, otherBytes, "other bytes than the manifest lists"},
            {"zip entry of fewer bytes", false, listed.substr(1),
             "gives " + std::to_string(listed.size() - 1) + " bytes where the manifest lists " +
                 size},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + size + " bytes listed");
            fs::remove_all(oldDir);
            fs::remove_all(patchDir);
            complete = {};
            complete.AddFileEntry(fileEntryOf("f.bin", listed));
            if (c.delta) writeFile(oldDir / "f.bin", oldContent);
            std::vector<ZipEntry> entries{{"operations", c.delta ? "p:f.bin\n" : "n:f.bin\n"}};
            if (c.delta) {
                makeDelta(oldDir / "f.bin", c.content, dir / "f.bin.vcdiff");
                entries.push_back({"f.bin.vcdiff", readFile(dir / "f.bin.vcdiff")});
            } else {
                entries.push_back({"f.bin", c.content});
            }
            writeZip(dir / "p.zip", entries);
            auto result = apply(oldDir, oldDir, dir / "p.zip");
            ASSERT_FALSE(result);
            EXPECT_THAT(result.error().message(), HasSubstr("f.bin: the patch gives"));
            EXPECT_THAT(result.error().message(), HasSubstr(c.error));
            if (c.delta) {
                EXPECT_EQ(readFile(oldDir / "f.bin"), oldContent);
            } else {
                EXPECT_FALSE(fs::exists(oldDir / "f.bin"));
            }
            for (const auto& entry : fs::directory_iterator(tmpDir.parent_path())) {
                EXPECT_FALSE(entry.path().filename().string().starts_with("TempPatch"))
                    << entry.path();
            }
        }
    }
}

// A folder patch that the run may consume moves its new files into place, alone or with their
// folder; one of another size than listed is refused all the same, and nothing of its folder
// is moved.
TEST_F(DecodeLimits, AConsumedFolderPatchsFileOfAnotherSizeIsRefused) {
    for (const char* line : {"n:f.bin\n", "c:sub\nn:sub/f.bin\n"}) {
        SCOPED_TRACE(line);
        const std::string path = std::string(line).starts_with("c:") ? "sub/f.bin" : "f.bin";
        fs::remove_all(oldDir);
        fs::remove_all(patchDir);
        fs::create_directories(oldDir);
        writeFile(patchDir / path, "more bytes than listed");
        operations(line);
        complete = {};
        complete.AddFileEntry(fileEntryOf(path, "listed"));
        consumeArchive = true;
        auto result = apply(oldDir, oldDir, patchDir);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().message(),
                    HasSubstr(path + ": the patch gives more than the 6 bytes the manifest lists"));
        EXPECT_FALSE(fs::exists(oldDir / path));
        EXPECT_EQ(readFile(patchDir / path), "more bytes than listed");
    }
}

#ifdef __linux__
// A decoder that writes past the listed size is stopped there by the system: the run reports
// the cap, however much the decoder would have written.
TEST_F(DecodeLimits, TheDecoderIsStoppedAtTheListedSize) {
    // The fake decoder is the writer itself and would write 8 MiB.
    const auto fake = writeScript(dir / "fake-xdelta",
                                  "for a; do cur=$a; done\n"
                                  "exec head -c 8388608 /dev/urandom > \"$cur\"");
    writeFile(patchDir / "f.bin.vcdiff", "any");
    complete.AddFileEntry(fileEntryOf("f.bin", std::string(1000, 'a')));
    operations("p:f.bin\n");
    auto result = apply(oldDir, oldDir, patchDir, {}, fake.string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "f.bin: the patch gives more than the 1000 bytes the manifest lists; refused");
    EXPECT_FALSE(fs::exists(oldDir / "f.bin"));
}

// xdelta3 failing for a full disk: the error names the file, says the disk is full and gives
// the decoder's own message.
TEST_F(DecodeLimits, AFullDiskInsideTheDecoderIsSaidPlainly) {
    const fs::path volume = dir / "small";
    fs::create_directories(volume);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{volume};
    // Decoded files are staged beside the extraction folder: on the small volume here.
    tmpDir = volume / "t1";
    const std::string content = randomBytes(2 * MiB, 9);
    makeDelta({}, content, patchDir / "big.bin.vcdiff");
    complete.AddFileEntry(fileEntryOf("big.bin", content));
    operations("p:big.bin\n");
    auto result = apply(oldDir, oldDir, patchDir);
    ASSERT_FALSE(result);
    const std::string message = result.error().message();
    EXPECT_THAT(message, HasSubstr("decoding " + (oldDir / "big.bin").string()));
    EXPECT_THAT(message, HasSubstr("the disk is full"));
    EXPECT_THAT(message, HasSubstr("space left on device"));
    EXPECT_TRUE(executor::ExitCode(result.error()));
    EXPECT_FALSE(fs::exists(oldDir / "big.bin"));
}
#endif

}  // namespace
