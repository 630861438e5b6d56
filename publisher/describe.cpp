/*
 * Turns a folder tree into a manifest and finds where two manifests part. DescribeTree computes
 * the entries in parallel, each into its own slot, and adds them to the manifest once the workers
 * are done. firstDifference walks two entry lists side by side, so it relies on both being in the
 * same order.
 */
#include "publisher/describe.hpp"

#include <optional>

#include "common/core/parallel.hpp"
#include "common/integrity/hash.hpp"

namespace publisher {

core::Result<manifest::Manifest> DescribeTree(const Tree& tree, const std::string& repositoryName,
                                              unsigned workers, const Progress* progress) {
    manifest::Manifest result;
    result.RepositoryName = repositoryName;
    result.HashAlgorithm = std::string(integrity::HASH_SHA256);
    // One slot per node: workers finish in any order, yet write to separate elements without a
    // lock and leave the tree order intact. The manifest itself gets no entries while they call
    // makeFileEntry on it.
    std::vector<std::optional<manifest::FileEntry>> entries(tree.nodes.size());
    std::optional<Meter> meter;
    if (progress != nullptr && progress->status() != nullptr) {
        // The totals count files only, matching the kind check before meter->done below.
        std::size_t files = 0;
        std::int64_t bytes = 0;
        for (const auto& node : tree.nodes) {
            if (node.kind != NodeKind::File) continue;
            ++files;
            bytes += node.size;
        }
        meter.emplace(*progress, "hashing files", files, bytes);
    }
    auto described =
        core::ParallelForEach(tree.nodes.size(), workers, [&](std::size_t i) -> core::Status {
            const Node& node = tree.nodes[i];
            auto entry = result.makeFileEntry(tree.root, node.path);
            if (!entry) return core::wrapped("`{}`: {}", node.path, entry.error());
            entries[i] = std::move(*entry);
            if (meter && node.kind == NodeKind::File) meter->done(node.size);
            return {};
        });
    if (!described) return std::unexpected(described.error());
    for (auto& entry : entries) result.AddFileEntry(std::move(*entry));
    return result;
}

// Compares by position, not by path lookup. With a, b, c expected and a, c found, index 1 reports
// that `b` was expected where `c` was found; "is missing" appears only when the actual list is a
// matching but shorter prefix. Repository name and hash algorithm are not compared.
std::string firstDifference(const manifest::Manifest& expected, const manifest::Manifest& actual) {
    const auto& want = expected.FileEntries;
    const auto& got = actual.FileEntries;
    for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
        if (i >= got.size()) return fmt::format("`{}` is missing", want[i].Path());
        if (i >= want.size()) return fmt::format("`{}` is not listed", got[i].Path());
        const auto& w = want[i];
        const auto& g = got[i];
        if (w.Path() != g.Path()) {
            return fmt::format("expected `{}` where `{}` was found", w.Path(), g.Path());
        }
        auto wf = manifest::getStringifiedFlags(w);
        auto gf = manifest::getStringifiedFlags(g);
        if (wf != gf) {
            return fmt::format("`{}` has flags `{}` instead of `{}`", w.Path(), gf, wf);
        }
        if (w.Size != g.Size) {
            return fmt::format("`{}` has {} bytes instead of {}", w.Path(), g.Size, w.Size);
        }
        if (w.Hash() != g.Hash()) return fmt::format("`{}` has other content", w.Path());
    }
    return {};
}

}  // namespace publisher
