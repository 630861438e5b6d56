#pragma once
// Version folders for the publisher tests: a small model of a tree (folders, files with content
// and mode, symbolic links), seeded random versions that change from one to the next the way
// real builds do, and an exact comparison of two folders on disk.

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace publisher_test {

struct Item {
    enum Kind { Dir, File, Link } kind = File;
    std::string content{};  // File
    unsigned mode = 0644;   // File: the permission bits
    std::string target{};   // Link: the link's text
};

// Paths relative to the version folder, "/" as separator.
using Model = std::map<std::string, Item>;

// Two small hand-written versions: the executable and a data file changed, a file added.
extern const Model V1;
extern const Model V2;

// Writes the model into `folder` (created; must be empty or missing).
void writeModel(const Model& model, const std::filesystem::path& folder);

// A first version: nested folders, awkward names, empty files and folders, an executable, a
// larger file and links to files and folders.
Model randomVersion(std::mt19937& rng);
// The next version: edits, mode changes, deletions, renames, new files, a file that becomes a
// folder and a folder that becomes a file, links added, moved and replaced.
Model nextVersion(const Model& previous, std::mt19937& rng);

// The differences between two folders: missing or extra paths, other kinds, link texts,
// contents and owner permission bits. The folder ".zarn" at the top of `actual` is left out.
std::vector<std::string> compareFolders(const std::filesystem::path& expected,
                                        const std::filesystem::path& actual);

}  // namespace publisher_test
