#pragma once
// Works out the operations file of a patch from the old and the new version tree, in the order
// in which zarn's patch engine must meet them: first everything that goes away (deepest paths
// first, so a folder is empty when its own line comes), then what is created or changed
// (parents before their content).
//
// The engine runs new-file and delta lines on workers while it reads on, and deletes at once.
// Every file gets its manifest's mode once the patch is applied, so a changed file travels as a
// delta whatever its mode, wherever the delta is the cheaper way.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/manifest/manifest.hpp"
#include "publisher/tree.hpp"

namespace publisher {

// One version: its tree and the manifest entries of its nodes (same order).
struct VersionSide {
    const Tree* tree = nullptr;
    const manifest::Manifest* manifest = nullptr;

    const manifest::FileEntry* entry(std::string_view path) const;
};

struct Operation {
    char type = 0;  // c, d, n, p, s
    std::string path;
    bool operator==(const Operation&) const = default;
};

enum class PayloadKind { NewFile, Delta, LinkText };

struct Payload {
    std::string entryName;  // the archive entry
    PayloadKind kind = PayloadKind::NewFile;
    std::string path;  // NewFile: relative to the new version folder; Delta: path of the delta
    std::string text;  // LinkText: the link's target
};

// Whether a direct patch of `patchBytes` is worth publishing beside a full install of
// `fullBytes`: it must save more than taking it costs besides its archive (its manifest and
// signature, a request more, decoding its deltas against the old files).
bool PatchSavesBytes(std::int64_t patchBytes, std::int64_t fullBytes);

struct PatchPlan {
    std::vector<Operation> operations;
    std::vector<Payload> payloads;

    // The operations file: "<letter>: <path>" lines ending with LF.
    std::string operationsText() const;
};

// A delta that turns the old file at `path` (or, without a source, nothing) into the new one.
struct DeltaRequest {
    std::string path;
    bool withSource = true;
};

// The files of `now` that may travel as deltas; `old` is null for a full-install patch.
std::vector<DeltaRequest> DeltaCandidates(const VersionSide* old, const VersionSide& now);

// The plan, given the deltas that were made and are worth sending (path → delta file). A
// candidate without a delta goes as a whole new file where that is possible.
core::Result<PatchPlan> PlanPatch(const VersionSide* old, const VersionSide& now,
                                  const std::map<std::string, std::string>& deltas);

// The target of the link that replaces a link to a folder before it is deleted: it resolves to
// nothing, so the deletion removes the link instead of looking into the folder.
inline constexpr std::string_view DANGLING_LINK_TARGET = "zarn-publish: removed link";

}  // namespace publisher
