// The questions a connector answers from the parsed metadata document alone.

#include <string>

#include "orvane-log/log.hpp"
#include "zarn/repository/connector.hpp"

namespace zarn_repository {

namespace {

// Answers whether versions and patches exist and how large downloads are, by looking them up in
// the metadata held in info_, without fetching or loading anything. The answers therefore reflect
// whatever document was last put there. Lookups of a version go through one helper, which returns
// null for an unknown name. Its pointer leads into the Versions map itself, so it must not be kept
// once MetaData is replaced.
const repository::Version* findVersion(const repository::RepositoryInfo& info,
                                       std::string_view name) {
    auto it = info.MetaData.Versions.find(std::string(name));
    return it == info.MetaData.Versions.end() ? nullptr : &it->second;
}

const orvane_log::Logger& log() {
    return orvane_log::get("repository");
}

}  // namespace

bool RepositoryConnector::DoesVersionExist(std::string_view version) const {
    return findVersion(*info_, version) != nullptr;
}

// An unknown version is an error, while false means both ends are acceptable but no patch joins
// them.
core::Result<bool> RepositoryConnector::DoesPatchExist(std::string_view source,
                                                       std::string_view target) const {
    const repository::Version* to = findVersion(*info_, target);
    if (to == nullptr) return core::fail("target version {} does not exist", target);
    // NO_VERSION is let through without a lookup, as a source that needs no entry in Versions.
    if (source != repository::NO_VERSION && findVersion(*info_, source) == nullptr) {
        return core::fail("source version {} does not exist", source);
    }
    // Patches are stored under their target and keyed by source: for "1.0" to "1.1", the entry
    // "1.0" is sought in version "1.1".
    return to->Patches.contains(std::string(source));
}

std::pair<std::int64_t, std::int64_t> RepositoryConnector::GetPatchSize(
    std::string_view source, std::string_view target) const {
    log().debug("Fetching Patch size between {} and {}", source, target);
    auto exists = DoesPatchExist(source, target);
    // An unknown version and a missing patch both give {0, 0}. Past this line the target and its
    // patch entry are known to exist, so the lookup below needs no null check.
    if (!exists || !*exists) return {0, 0};
    const repository::Patch& patch = findVersion(*info_, target)->Patches.at(std::string(source));
    return {repository::SizeFromText(patch.SizePacked),
            repository::SizeFromText(patch.SizeUnpacked)};
}

std::int64_t RepositoryConnector::GetCompleteSize(std::string_view version) const {
    const repository::Version* v = findVersion(*info_, version);
    if (v == nullptr) return 0;
    std::int64_t size = repository::SizeFromText(v->CompleteSize);
    log().debug("Fetching Complete size for: {}      {}", version, size);
    return size;
}

// Only installer dependencies (those with an "exe" entry) count; a size that does not convert is
// skipped. An "exe" entry that cannot be read makes the whole answer 0.
std::int64_t RepositoryConnector::GetDependenciesSize(std::string_view version) const {
    const repository::Version* v = findVersion(*info_, version);
    if (v == nullptr) return 0;
    std::int64_t sum = 0;
    for (const repository::Dependency& dependency : v->Dependencies) {
        auto exe = repository::ExeInfoOf(dependency);
        if (!exe) {
            log().error("{}", exe.error().message());
            return 0;
        }
        if (!*exe) continue;
        // Sizes of 100, unreadable and 50 add up to 150.
        if (auto size = repository::TrySizeFromText((*exe)->DependencySize)) sum += *size;
    }
    log().debug("Fetching Dependencies size for: {}      {}", version, sum);
    return sum;
}

}  // namespace zarn_repository
