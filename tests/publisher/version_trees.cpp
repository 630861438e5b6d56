/*
 * Builds directory trees in memory as `Model` maps, writes them to disk and reports where two
 * folders on disk differ. `randomVersion` grows a tree from nothing, and `nextVersion` copies a
 * tree and edits the copy; both take their draws from the caller's generator, so its state decides
 * the result. The edits may leave dangling links behind, which is why both end by calling `repair`
 * before they hand the model on. `writeModel` then turns a model into real files, and
 * `compareFolders` reads two such folders back without using the model.
 */
#include "tests/publisher/version_trees.hpp"

#include <fmt/format.h>

#include <fstream>
#include <set>

namespace publisher_test {

const Model V1 = {{"bin", {Item::Dir}},
                  {"bin/game", {Item::File, "game 1", 0755, {}}},
                  {"data", {Item::Dir}},
                  {"data/level.dat", {Item::File, std::string(5000, 'a'), 0644, {}}}};
// Both changed files keep their length: "game 2" is as long as "game 1", and 4990 + 10 bytes again
// make 5000, so comparing sizes alone would not reveal the change.
const Model V2 = {{"bin", {Item::Dir}},
                  {"bin/game", {Item::File, "game 2", 0755, {}}},
                  {"data", {Item::Dir}},
                  {"data/level.dat", {Item::File, std::string(4990, 'a') + "bbbbbbbbbb", 0644, {}}},
                  {"data/new.txt", {Item::File, "new", 0644, {}}}};

namespace fs = std::filesystem;

namespace {

// No name contains "/", so each one adds exactly one path level. Quotes, commas, spaces, "#", ";"
// and non-ASCII letters exercise the code that has to carry paths through text formats.
const std::vector<std::string> NAMES = {
    "a.txt",    "b b",        "c,d",      "q\"uote",
    "é-accent", "日本",       "data",     "x",
    "readme",   "lib.so",     "sub",      "z-last",
    "#hash",    "semi;colon", "emptyish", "long name with spaces"};

// `from` must not be empty: size() - 1 would wrap around to a huge upper bound. Callers check
// first, or add an element themselves as `randomFolder` does.
std::string pick(std::mt19937& rng, const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

// The draw is 0 to 99 inclusive, so 30 percent means the values 0 to 29; 0 never succeeds and 100
// always does.
bool chance(std::mt19937& rng, int percent) {
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
}

std::string randomBytes(std::mt19937& rng, std::size_t size) {
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The slash test keeps "database" from counting as inside "data". A folder is not under itself,
// and the size test must come first to keep the index in range.
bool isUnder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Returns copies, so callers may erase from the model while walking the list. The order is that of
// the map, which keeps later picks repeatable for a given generator state.
std::vector<std::string> pathsOf(const Model& model, Item::Kind kind) {
    std::vector<std::string> paths;
    for (const auto& [path, item] : model) {
        if (item.kind == kind) paths.push_back(path);
    }
    return paths;
}

// A folder path that exists in the model (or the top, as "").
std::string randomFolder(const Model& model, std::mt19937& rng) {
    auto dirs = pathsOf(model, Item::Dir);
    dirs.push_back("");
    return pick(rng, dirs);
}

// The parent is always an existing folder or the top, so a new entry is never an orphan. The first
// six tries use plain names; from the seventh on a number is appended, because a small tree may
// already hold all the plain names in the chosen folders.
std::string freshPath(const Model& model, std::mt19937& rng) {
    for (int attempt = 0;; ++attempt) {
        std::string folder = randomFolder(model, rng);
        std::string name = pick(rng, NAMES);
        if (attempt > 5) name += fmt::format("-{}", rng() % 1000);
        std::string path = folder.empty() ? name : folder + "/" + name;
        if (!model.contains(path)) return path;
    }
}

// Of the ten values, 0 to 6 give 0644, 7 and 8 give 0755, and 9 gives 0444. All three let the
// owner read, which `compareFolders` needs to check contents.
unsigned randomMode(std::mt19937& rng) {
    int r = std::uniform_int_distribution<int>(0, 9)(rng);
    return r < 7 ? 0644 : r < 9 ? 0755 : 0444;
}

Item randomFile(std::mt19937& rng) {
    Item item;
    std::size_t size =
        chance(rng, 15) ? 0 : std::uniform_int_distribution<std::size_t>(1, 3000)(rng);
    item.content = randomBytes(rng, size);
    item.mode = randomMode(rng);
    return item;
}

// The whole map is scanned because a subtree need not be contiguous: "-" sorts before "/", so
// "data-1" stands between "data" and "data/x".
void removeSubtree(Model& model, const std::string& folder) {
    for (auto it = model.begin(); it != model.end();) {
        if (it->first == folder || isUnder(it->first, folder)) {
            it = model.erase(it);
        } else {
            ++it;
        }
    }
}

// The result is relative to the folder that holds the link: from "sub/x" to "data/a.txt" it is
// "../data/a.txt". A link at the top has no parent, so "." serves as the base.
std::string relativeLink(const std::string& from, const std::string& to) {
    return fs::path(to)
        .lexically_relative(fs::path(parentOf(from)).empty() ? fs::path(".")
                                                             : fs::path(parentOf(from)))
        .generic_string();
}

// May add nothing: when there is no file or folder to point at, or when the link would lie inside
// the folder it points to and so form a cycle. Links are not offered as targets, since `repair`
// would remove a link to a link.
void addLink(Model& model, std::mt19937& rng) {
    std::vector<std::string> targets;
    for (const auto& [path, item] : model) {
        if (item.kind != Item::Link) targets.push_back(path);
    }
    if (targets.empty()) return;
    const std::string link = freshPath(model, rng);
    const std::string target = pick(rng, targets);
    if (isUnder(link, target)) return;
    model[link] = Item{Item::Link, {}, 0, relativeLink(link, target)};
}

// Links must resolve to something that exists and is no link; folders need their parents.
void repair(Model& model) {
    // One pass is not enough: erasing an entry can break a link that the same pass has already
    // accepted. Each further pass needs at least one erasure before it, so the loop ends.
    bool changed = true;
    while (changed) {
        changed = false;
        for (auto it = model.begin(); it != model.end();) {
            const std::string parent = parentOf(it->first);
            bool broken =
                !parent.empty() && (!model.contains(parent) || model.at(parent).kind != Item::Dir);
            if (!broken && it->second.kind == Item::Link) {
                // For a link in "sub" with the text "../data/a.txt" this gives "data/a.txt", the
                // form of the map's keys. Normalising "data/." leaves "data/", hence the stripping
                // of slashes.
                auto resolved =
                    (fs::path(parent) / it->second.target).lexically_normal().generic_string();
                while (resolved.ends_with("/")) resolved.pop_back();
                auto target = model.find(resolved);
                broken = target == model.end() || target->second.kind == Item::Link;
            }
            if (broken) {
                it = model.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
    }
}

}  // namespace

void writeModel(const Model& model, const fs::path& folder) {
    fs::create_directories(folder);
    for (const auto& [path, item] : model) {
        // `u8path` reads the name as UTF-8 on every platform, which matters for names such as
        // "日本".
        const fs::path full = folder / fs::u8path(path);
        switch (item.kind) {
            case Item::Dir: fs::create_directories(full); break;
            case Item::File: {
                fs::create_directories(full.parent_path());
                std::ofstream out(full, std::ios::binary);
                out.write(item.content.data(), static_cast<std::streamsize>(item.content.size()));
                out.close();
                // The mode is set last, because an ordinary user could not open a file for writing
                // that was already 0444.
                fs::permissions(full, fs::perms(item.mode));
                break;
            }
            case Item::Link:
                fs::create_directories(full.parent_path());
                // The text is stored as it stands, so a link may be written before its target
                // exists.
                fs::create_symlink(item.target, full);
                break;
        }
    }
}

Model randomVersion(std::mt19937& rng) {
    Model model;
    // Each folder may land inside one made earlier, which is how nesting arises.
    for (int i = 0; i < 4; ++i) model[freshPath(model, rng)] = Item{Item::Dir};
    const int files = std::uniform_int_distribution<int>(6, 20)(rng);
    for (int i = 0; i < files; ++i) model[freshPath(model, rng)] = randomFile(rng);
    Item large;
    // Shifting 1 to 3 left by 20 bits gives 1 to 3 MiB.
    large.content = randomBytes(rng, std::uniform_int_distribution<std::size_t>(1, 3)(rng) << 20);
    model[freshPath(model, rng)] = large;
    for (int i = 0; i < 3; ++i) addLink(model, rng);
    repair(model);
    return model;
}

Model nextVersion(const Model& previous, std::mt19937& rng) {
    Model model = previous;
    auto files = pathsOf(model, Item::File);
    for (const auto& path : files) {
        if (!model.contains(path)) continue;
        Item& item = model[path];
        if (chance(rng, 30)) {
            // A small edit, so that a delta is worth sending.
            if (item.content.empty() || chance(rng, 30)) {
                // An empty file must take this branch, as the other one divides by the size.
                // Between 1 and 64 bytes are appended.
                item.content += randomBytes(rng, 1 + rng() % 64);
            } else {
                for (int k = 0; k < 4; ++k) item.content[rng() % item.content.size()] ^= 0x5a;
            }
        }
        if (chance(rng, 10)) item.mode = randomMode(rng);
        // Erasing must stay the last step, since it invalidates the reference `item`.
        if (chance(rng, 10)) model.erase(path);
    }
    files = pathsOf(model, Item::File);
    if (!files.empty() && chance(rng, 70)) {
        // A rename.
        const std::string from = pick(rng, files);
        // The item is copied out before its entry goes. The old path is free again when the new
        // one is drawn, so now and then the file keeps its name.
        Item item = model[from];
        model.erase(from);
        model[freshPath(model, rng)] = item;
    }
    files = pathsOf(model, Item::File);
    if (!files.empty()) {
        // A file that becomes a folder with a file inside.
        const std::string path = pick(rng, files);
        model[path] = Item{Item::Dir};
        model[path + "/inner"] = randomFile(rng);
    }
    // The list includes the folder just made from a file, which may therefore turn back into a
    // file here.
    auto dirs = pathsOf(model, Item::Dir);
    if (!dirs.empty() && chance(rng, 60)) {
        // A folder that becomes a file.
        const std::string path = pick(rng, dirs);
        // The contents must go along with the folder, as a file cannot have children. Links
        // elsewhere that led into it dangle until `repair` runs.
        removeSubtree(model, path);
        model[path] = randomFile(rng);
    }
    const int added = std::uniform_int_distribution<int>(1, 5)(rng);
    for (int i = 0; i < added; ++i) model[freshPath(model, rng)] = randomFile(rng);
    if (chance(rng, 50)) model[freshPath(model, rng)] = Item{Item::Dir};
    auto links = pathsOf(model, Item::Link);
    if (!links.empty() && chance(rng, 50)) {
        const std::string link = pick(rng, links);
        if (chance(rng, 50)) {
            model.erase(link);
            addLink(model, rng);
        } else {
            model[link] = randomFile(rng);
        }
    }
    addLink(model, rng);
    // Has to follow all edits that add or remove entries; the loop below changes only modes, so
    // the model stays consistent.
    repair(model);
    // A link to a folder can only give way to a plain read-write file in one patch.
    for (auto& [path, item] : model) {
        // The old link is resolved within `previous`, because the folder it led to may be gone or
        // changed in `model`.
        auto before = previous.find(path);
        if (item.kind == Item::File && before != previous.end() &&
            before->second.kind == Item::Link) {
            auto resolved = (fs::path(parentOf(path)) / before->second.target)
                                .lexically_normal()
                                .generic_string();
            auto target = previous.find(resolved);
            if (target != previous.end() && target->second.kind == Item::Dir) item.mode = 0644;
        }
    }
    return model;
}

// An empty result means the folders match. Missing paths come first, then extra ones, then
// differences between paths found in both.
std::vector<std::string> compareFolders(const fs::path& expected, const fs::path& actual) {
    std::vector<std::string> differences;
    auto list = [](const fs::path& root, bool skipZarn) {
        std::set<std::string> paths;
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it) {
            std::string rel = it->path().lexically_relative(root).generic_string();
            if (skipZarn && (rel == ".zarn" || rel.starts_with(".zarn/"))) {
                // `continue` alone would hide the folder but still walk through it. `is_directory`
                // follows links, so a link to a folder is excluded separately.
                if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
                continue;
            }
            paths.insert(rel);
        }
        return paths;
    };
    const auto want = list(expected, false);
    const auto got = list(actual, true);
    for (const auto& path : want) {
        if (!got.contains(path)) differences.push_back("missing: " + path);
    }
    for (const auto& path : got) {
        if (!want.contains(path)) differences.push_back("extra: " + path);
    }
    for (const auto& path : want) {
        if (!got.contains(path)) continue;
        const fs::path a = expected / path;
        const fs::path b = actual / path;
        // `symlink_status` looks at the link itself, so a link in place of an equal file counts as
        // a different kind.
        auto sa = fs::symlink_status(a);
        auto sb = fs::symlink_status(b);
        if (sa.type() != sb.type()) {
            differences.push_back("kind differs: " + path);
            continue;
        }
        if (sa.type() == fs::file_type::symlink) {
            if (fs::read_symlink(a) != fs::read_symlink(b))
                differences.push_back("link differs: " + path);
        } else if (sa.type() == fs::file_type::regular) {
            std::ifstream ia(a, std::ios::binary), ib(b, std::ios::binary);
            std::string ca((std::istreambuf_iterator<char>(ia)), {});
            std::string cb((std::istreambuf_iterator<char>(ib)), {});
            if (ca != cb) differences.push_back("content differs: " + path);
            // Group and other bits do not count: 0644 matches 0600 but not 0755. The message still
            // prints the modes in full.
            auto owner = [](fs::perms p) { return p & fs::perms::owner_all; };
            if (owner(sa.permissions()) != owner(sb.permissions())) {
                differences.push_back(fmt::format("mode differs: {} ({:o} / {:o})", path,
                                                  static_cast<unsigned>(sa.permissions()),
                                                  static_cast<unsigned>(sb.permissions())));
            }
        }
    }
    return differences;
}

}  // namespace publisher_test
