#include "common/files/scratch_folder.hpp"

#include <fmt/format.h>

#include <random>
#include <utility>

#include "common/files/files.hpp"
#include "common/files/own_files.hpp"

namespace files {

// Ten random digits make a clash between two callers improbable; a name already present is
// skipped rather than reused.
core::Result<std::string> CreateTempDir(const std::string& parent, std::string_view prefix) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    auto base = Absolute(FromUtf8(parent));
    if (!base) return std::unexpected(base.error());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = *base / fmt::format("{}{}", prefix, generator() % 10'000'000'000ULL);
        // Made exclusively: whatever holds the name already (another run's folder, or a link
        // someone planted to lead this run's files elsewhere) is skipped, never used.
        auto made = MkdirAll(candidate.parent_path(), 0700);
        if (!made) return std::unexpected(made.error());
        if (auto fresh = MkdirExclusive(candidate, 0700); fresh) {
            return ToUtf8(candidate);
        } else if (fresh.error().code() != std::errc::file_exists) {
            return std::unexpected(fresh.error());
        }
    }
    return core::fail("creating temporary folder in {}: no free name", ToUtf8(*base));
}

core::Result<ScratchFolder> ScratchFolder::Create(const std::filesystem::path& parent,
                                                  std::string_view prefix) {
    auto made = CreateTempDir(ToUtf8(parent), prefix);
    if (!made) return std::unexpected(made.error());
    return ScratchFolder(FromUtf8(*made));
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

ScratchFolder& ScratchFolder::operator=(ScratchFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

ScratchFolder::~ScratchFolder() {
    remove();
}

void ScratchFolder::remove() noexcept {
    if (!path_.empty()) (void)RemoveAll(path_);
    path_.clear();
}

}  // namespace files
