// A whole patch run for run.sh: makes a signed repository with a realistic update (many files of
// mixed sizes, a few large ones, a tenth of them changed through deltas), and runs the patch
// operation against it over HTTP, reporting its wall time and this process's own peak memory.
//
//   whole_patch_bench make <work> <files> <large files> <large MiB>
//       writes <work>/v1 (the installed version), <work>/v2 (the expected result),
//       <work>/repo (the signed repository) and <work>/changed.list (the changed paths)
//   whole_patch_bench run <repository url> <target> <xdelta3>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/integrity/hash.hpp"
#include "common/manifest/manifest.hpp"
#include "common/repository/repository_info.hpp"
#include "tests/repo_builder/patch_archive.hpp"
#include "tests/repo_builder/signer.hpp"
#include "zarn/commands/patch.hpp"
#include "zarn/repository/connector.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* APP = "bench";
// Names both the patch folder and the archive in it: repo/1.1/1.0_to_1.1/1.0_to_1.1.zip.
constexpr const char* PATCH = "1.0_to_1.1";

// Ends the process with code 1 on failure, so the code after a call can rely on the step having
// succeeded.
void check(const core::Status& status, const char* what) {
    if (status) return;
    std::fprintf(stderr, "%s: %s\n", what, status.error().message().c_str());
    std::exit(1);
}

// Pseudo-random bytes, streamed to the file in blocks.
void writeRandom(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(seed);
    // 65,536 words of 8 bytes make a block of 512 KiB. It is refilled in full before each write,
    // and only the last write is cut to what remains: a 1 KiB file takes the first 1024 bytes of
    // one block. The same seed and size always give the same file.
    std::vector<std::uint64_t> block(1 << 16);
    while (size > 0) {
        for (auto& word : block) word = random();
        const auto n = std::min<std::uint64_t>(size, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        size -= n;
    }
}

// The new version of a file: a changed block in the middle and a new tail.
void writeChanged(const fs::path& from, const fs::path& to, std::uint64_t seed) {
    std::ifstream in(from, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::mt19937_64 random(seed);
    // At most 4 KiB from the middle onward is overwritten, less when the file ends sooner. In a
    // 1024-byte file, bytes 512 to 1023 change, and the tail then brings it to 9216 bytes.
    const std::size_t at = content.size() / 2;
    for (std::size_t i = at; i < std::min(content.size(), at + 4096); ++i) {
        content[i] = static_cast<char>(random());
    }
    // The growth is 8192 bytes whatever the size of the file; make counts on this when it computes
    // the complete size of version 1.1.
    for (int i = 0; i < 8192; ++i) content.push_back(static_cast<char>(random()));
    fs::create_directories(to.parent_path());
    std::ofstream(to, std::ios::binary) << content;
}

// Writes a manifest of `paths`, which are relative to `root`, into `folder` and signs it there.
// The first file that cannot be added ends the work before anything is written.
core::Status writeSignedManifest(const repo_builder::Signer& signer, const fs::path& root,
                                 const std::vector<std::string>& paths, const fs::path& folder) {
    manifest::Manifest m;
    m.RepositoryName = "bench";
    m.HashAlgorithm = std::string(integrity::HASH_SHA256);
    for (const auto& path : paths) {
        if (auto added = m.AddFile(root, path); !added) return added;
    }
    fs::create_directories(folder);
    // The temporary stream is closed at the end of this statement, so the manifest is complete on
    // disk when signFile reads it.
    std::ofstream(folder / "manifest", std::ios::binary) << m.String();
    return signer.signFile(folder / "manifest");
}

// Every folder and file below `root` by relative path, folders first.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> folders, files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        auto name = entry.path().lexically_relative(root).generic_string();
        (entry.is_directory() ? folders : files).push_back(name);
    }
    // Directory iteration has no fixed order; sorting makes the manifest rows come out the same
    // each time.
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
    folders.insert(folders.end(), files.begin(), files.end());
    return folders;
}

// Builds both versions first, then the deltas between them, and last the manifests and metadata
// that describe the finished files. Everything already in `work` is deleted at the start.
int make(const fs::path& work, int count, int large, std::uint64_t largeMiB) {
    const fs::path v1 = work / "v1", v2 = work / "v2", repo = work / "repo";
    fs::remove_all(work);
    std::mt19937_64 sizes(42);
    std::vector<std::string> changed;
    std::uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        // The files are spread over 50 folders by index: file 123 becomes d23/f00123.bin.
        const std::string name = fmt::format("d{:02}/f{:05}.bin", i % 50, i);
        // A few large files, the rest from 1 KiB to 1 MiB spread evenly over the magnitudes.
        const std::uint64_t size = i < large ? largeMiB << 20 : 1024ULL << (sizes() % 11);
        total += size;
        writeRandom(v1 / name, size, i + 1);
        // Files 0, 10, 20 and so on change, so 100 files give 10 changed ones. File 0 is among
        // them, which means that a large file is changed whenever there is one.
        if (i % 10 == 0) {
            writeChanged(v1 / name, v2 / name, i + 1000);
            changed.push_back(name);
        } else {
            fs::create_directories((v2 / name).parent_path());
            fs::copy_file(v1 / name, v2 / name);
        }
    }

    // The patch: a folder archive (the engine reads a folder like a zip) with the deltas.
    const fs::path patchFolder = repo / "1.1" / PATCH;
    // This is a folder despite its .zip ending; NewArchive decides by asking whether the path is a
    // directory, not by the name.
    const fs::path archive = patchFolder / (std::string(PATCH) + ".zip");
    std::string operations;
    std::ofstream list(work / "changed.list");
    for (const auto& name : changed) {
        fs::create_directories((archive / (name + ".vcdiff")).parent_path());
        check(repo_builder::EncodeDelta(v1 / name, v2 / name, archive / (name + ".vcdiff")),
              "encoding a delta");
        // Each line names the file to patch, as in "p: d00/f00000.bin", while its delta lies in
        // the archive under the same name with .vcdiff added.
        operations += "p: " + name + "\n";
        list << name << "\n";
    }
    std::ofstream(archive / "operations") << operations;

    auto signer = repo_builder::Signer::load(repo_builder::repositorySecretKey());
    // check exits here on failure, so the signer can be dereferenced below.
    if (!signer) check(std::unexpected(signer.error()), "loading the signing key");
    fs::create_directories(repo / "_keys");
    fs::copy_file(repo_builder::repositoryPublicKey(), repo / "_keys" / "public.gpg");
    // The manifests go into the repository and not into v1 or v2, so the listings hold nothing but
    // the content of the versions.
    check(writeSignedManifest(*signer, v1, listing(v1), repo / "1.0" / "complete"), "manifest 1.0");
    check(writeSignedManifest(*signer, v2, listing(v2), repo / "1.1" / "complete"), "manifest 1.1");
    for (const char* version : {"1.0", "1.1"}) {
        // An empty path list gives a signed manifest without entries, so neither version has
        // dependencies.
        check(writeSignedManifest(*signer, v1, {}, repo / version / "_dependencies"),
              "dependency manifest");
    }
    // Adds up the deltas and the operations file, the only files in the archive folder.
    std::uint64_t packed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(archive)) {
        if (entry.is_regular_file()) packed += entry.file_size();
    }
    // The listing is made before the call begins, so the manifest written into this same folder
    // does not list itself.
    check(writeSignedManifest(*signer, patchFolder, listing(patchFolder), patchFolder), "patch");

    repository::RepositoryInfo info;
    // A fixed time instead of the clock keeps the metadata the same from run to run.
    info.MetaData.LastUpdated.unixSeconds = 1585821600;
    auto& v10 = info.MetaData.Versions["1.0"];
    v10.CompleteSize = std::to_string(total);
    auto& v11 = info.MetaData.Versions["1.1"];
    // Each changed file grew by 8192 bytes, so 10 changed files add 81,920 to the total of version
    // 1.0.
    v11.CompleteSize = std::to_string(total + changed.size() * 8192);
    v11.Patches["1.0"] = repository::Patch{info.MetaData.LastUpdated, std::to_string(packed),
                                           std::to_string(packed)};
    info.MetaData.VersionOrder = {"1.0", "1.1"};
    check(info.GenerateRepositoryInfo(repo), "repository.json");
    // Signed after it is written, since the signature has to match the final bytes.
    check(signer->signFile(repo / "repository.json"), "signing repository.json");
    std::printf("%d files, %llu MiB, %zu changed, patch %llu KiB\n", count,
                static_cast<unsigned long long>(total >> 20), changed.size(),
                static_cast<unsigned long long>(packed >> 10));
    return 0;
}

// Returns the rest of the VmHWM line as the kernel writes it, with leading blanks and unit, or
// "unknown" when there is no such line. Child processes are not included.
std::string ownPeakMemory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
    }
    return "unknown";
}

// Patches `target` in place to version 1.1 from the repository at `url`. The root key is set
// before the patch starts, and only ExecutePatch itself is timed.
int run(const std::string& url, const fs::path& target, const std::string& xdelta) {
    auto root = repo_builder::sandboxRootKey();
    if (!root) check(std::unexpected(root.error()), "sandbox root key");
    zarn_repository::SetRootPublicKey(*root);
    options::PatchOptions o;
    o.AppName = APP;
    o.Repository = url;
    o.RepositoryType = "url";
    o.TargetDirectory = target.string();
    o.TargetVersion = "1.1";
    o.XDeltaPath = xdelta;
    // Records are drained as the console's printers would.
    auto patchQueue = core::makeQueue<progress::PatchProgress>();
    auto fileQueue = core::makeQueue<progress::FileProgress>();
    // The loop ends when receive() yields nothing more. A jthread joins in its destructor, so run
    // can return only after both queues have come to their end.
    std::jthread patchReader([&] {
        while (patchQueue->receive()) {
        }
    });
    std::jthread fileReader([&] {
        while (fileQueue->receive()) {
        }
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = commands::ExecutePatch(&o, "", {.Files = fileQueue, .Overall = patchQueue});
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    // On failure this leaves through std::exit, which does not destroy local objects, so the
    // reader threads are not joined.
    check(result, "patch");
    std::printf("zarn seconds: %.3f\nzarn own peak RSS: %s\n", seconds.count(),
                ownPeakMemory().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The program name is dropped, so five arguments mean "make" and its four values.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "make") {
        return make(args[1], std::stoi(args[2]), std::stoi(args[3]), std::stoull(args[4]));
    }
    if (args.size() == 4 && args[0] == "run") return run(args[1], args[2], args[3]);
    std::fprintf(stderr,
                 "usage: %s make <work> <files> <large files> <large MiB>\n"
                 "       %s run <repository url> <target> <xdelta3>\n",
                 argv[0], argv[0]);
    return 2;
}
