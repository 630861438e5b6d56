/*
 * Turns two lists of files into a patch from the first to the second. `WritePatchArchive` collects
 * payload files in a scratch folder and builds the text of the operations file alongside, running
 * xdelta3 as a separate process for each changed file. The finished payload folder is then zipped
 * or moved into place as it is, so the operations file has to be written before that step.
 */
#include "tests/repo_builder/patch_archive.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "common/executor/executor.hpp"
#include "tests/archive/zip_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace repo_builder {

namespace fs = std::filesystem;

std::string xdeltaProgram() {
#ifdef ZARN_XDELTA3_EXE
    // Windows has no xdelta3 on its PATH: the one that scripts/windows-deps.sh built.
    return ZARN_XDELTA3_EXE;
#endif
    // Without PATH, just /usr/bin is searched. The fallback at the end is not checked for
    // existence, so a missing program comes to light when the command is run.
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        fs::path candidate = fs::path(folder) / "xdelta3";
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    return "/usr/bin/xdelta3";
}

core::Status EncodeDelta(const fs::path& oldFile, const fs::path& newFile, const fs::path& delta) {
    std::vector<std::string> args{"-e", "-f"};
    // Without "-s" the delta has no source and carries the whole new content.
    if (!oldFile.empty()) args.insert(args.end(), {"-s", oldFile.string()});
    args.insert(args.end(), {newFile.string(), delta.string()});
    std::string out, err;
    executor::Command command(xdeltaProgram(), args);
    command.Stdout = &out;
    command.Stderr = &err;
    if (auto made = command.Run(); !made) {
        return core::fail("xdelta3 -e {}: {} {}", newFile.string(), made.error(), err);
    }
    return {};
}

core::Status ZipFolder(const fs::path& folder, const fs::path& zip) {
    std::vector<testing_support::ZipEntry> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        entries.emplace_back(it->path().lexically_relative(folder).generic_string(),
                             testing_support::readFile(it->path()));
    }
    // A listing error ends the loop just as reaching the last entry does, so it has to be told
    // apart here; otherwise a partial zip would pass as complete.
    if (ec) return core::fail("list {}: {}", folder.string(), ec.message());
    try {
        testing_support::writeZip(zip, entries);
    } catch (const std::exception& e) {
        return core::fail("{}", e.what());
    }
    return {};
}

core::Status WritePatchArchive(const std::vector<FileSpec>& from, const std::vector<FileSpec>& to,
                               const fs::path& zip, bool asFolder) {
    // Points into `from`, which outlives the map. If a path occurs twice, the later entry wins.
    std::map<std::string, const FileSpec*> old;
    for (const FileSpec& f : from) old[f.path] = &f;
    std::set<std::string> kept;

    // Lies beside the target, so that the rename below stays within one parent folder. Remains of
    // an interrupted run are cleared first.
    const fs::path work = zip.string() + ".parts";
    const fs::path payload = work / "payload";
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(payload, ec);
    if (ec) return core::fail("create {}: {}", payload.string(), ec.message());

    // Every folder the new version needs and the old one lacks, parents before children.
    std::set<std::string> newFolders;
    for (const FileSpec& f : to) {
        const bool folderItself = f.directory && f.linkTarget.empty();
        fs::path folder = folderItself ? fs::path(f.path) : fs::path(f.path).parent_path();
        // Walks up from the entry: "a/b/f.txt" checks "a/b", then "a". The sorted set puts "a"
        // before "a/b", which gives the order the c lines need. A path that used to be a file also
        // counts as lacking its folder.
        for (; folder.has_relative_path(); folder = folder.parent_path()) {
            auto before = old.find(folder.generic_string());
            if (before == old.end() || !before->second->directory) {
                newFolders.insert(folder.generic_string());
            }
        }
    }
    std::string operations;
    std::string links;  // placed after every file, as a patch maker orders them
    for (const std::string& folder : newFolders) operations += "c: " + folder + "\n";
    for (const FileSpec& f : to) {
        // Recorded by path alone, so a path that changes its kind gets no d line.
        kept.insert(f.path);
        if (f.directory && f.linkTarget.empty()) continue;
        auto before = old.find(f.path);
        if (!f.linkTarget.empty()) {
            if (before != old.end() && before->second->linkTarget == f.linkTarget) continue;
            testing_support::writeFile(payload / f.path, f.linkTarget);
            links += "s: " + f.path + "\n";
            continue;
        }
        // A delta needs a regular file on both sides; a file that replaces a folder or a link is
        // sent whole.
        if (before != old.end() && !before->second->directory &&
            before->second->linkTarget.empty()) {
            if (before->second->content == f.content) continue;
            const fs::path oldFile = work / "old" / f.path;
            const fs::path newFile = work / "new" / f.path;
            testing_support::writeFile(oldFile, before->second->content);
            testing_support::writeFile(newFile, f.content);
            // The folder for the delta has to exist before xdelta3 opens its output there.
            fs::create_directories((payload / (f.path + ".vcdiff")).parent_path(), ec);
            if (auto st = EncodeDelta(oldFile, newFile, payload / (f.path + ".vcdiff")); !st)
                return st;
            operations += "p: " + f.path + "\n";
        } else {
            testing_support::writeFile(payload / f.path, f.content);
            operations += "n: " + f.path + "\n";
        }
    }
    operations += links;
    // Files first, then folders with the deepest last in the list order reversed.
    std::vector<std::string> goneFolders;
    for (const FileSpec& f : from) {
        if (kept.contains(f.path)) continue;
        if (f.directory) {
            goneFolders.push_back(f.path);
        } else {
            operations += "d: " + f.path + "\n";
        }
    }
    // Sorting through reverse iterators gives descending order, so "a/b" comes before "a" and a
    // folder is emptied before it is removed itself.
    std::sort(goneFolders.rbegin(), goneFolders.rend());
    for (const std::string& folder : goneFolders) operations += "d: " + folder + "\n";

    testing_support::writeFile(payload / "operations", operations);
    if (asFolder) {
        fs::remove_all(zip, ec);
        fs::rename(payload, zip, ec);
        if (ec) return core::fail("rename {}: {}", payload.string(), ec.message());
        fs::remove_all(work, ec);
        return {};
    }
    auto zipped = ZipFolder(payload, zip);
    // Clears the scratch folder whether or not zipping succeeded; the outcome is returned
    // afterwards.
    fs::remove_all(work, ec);
    return zipped;
}

}  // namespace repo_builder
