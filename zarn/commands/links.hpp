#pragma once
// The symbolic links of an installed version. The complete manifest describes a link as what it
// points to (a file or a folder), so a link replaced by a plain folder or copy would pass every
// check made from the manifest alone. Once a version is in place, its links (path and target)
// are kept in "<application folder>/<version>/links", one JSON object replaced whole, so that
// verify can tell a link from its target without downloading anything and a repair recreates a
// link as a link.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/manifest/manifest.hpp"
#include "zarn/commands/damage.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

// Link path (as the manifest writes it) to the link's target text.
using LinkList = std::map<std::string, std::string, std::less<>>;

// The largest links file read.
inline constexpr std::uint64_t MAX_LINKS_FILE_BYTES = 16 * 1024 * 1024;

// The stored list of `version`; nothing when none was stored (an installation made before the
// list was kept, or one whose install did not finish).
core::Result<std::optional<LinkList>> ReadLinks(const zarn_repository::RepositoryConnector& repo,
                                                std::string_view version);
core::Status WriteLinks(const zarn_repository::RepositoryConnector& repo, std::string_view version,
                        const LinkList& links);

// Gives every regular file the manifest lists the owner permission bits of its entry (symbolic
// links are left as they are) and lists the links among the entries as they stand below `root`:
// one walk over the entries, on one thread per core, where a patch or a repair has put files in
// place (the patch engine writes decoded files with default permissions). A failure to give a
// mode is the error; one to list the links leaves `links` holding it.
struct SettledEntries {
    core::Result<LinkList> links;
};
core::Result<SettledEntries> SettleModesAndCollectLinks(const std::filesystem::path& root,
                                                        const manifest::Manifest& complete);

// Keeps the links that SettleModesAndCollectLinks listed as those of `version`; the failure to
// list them, or to keep them.
core::Status RecordCollectedLinks(const zarn_repository::RepositoryConnector& repo,
                                  std::string_view version, const core::Result<LinkList>& links);

// The listed links that are missing, not links, or point elsewhere.
core::Result<std::vector<Difference>> FindLinkDamage(const std::filesystem::path& root,
                                                     const LinkList& links);

// Adds what FindLinkDamage finds to `found`; its words replace those of a difference of the same
// path.
core::Status AddLinkDamage(const std::filesystem::path& root, const LinkList& links,
                           std::vector<Difference>& found);

}  // namespace commands
