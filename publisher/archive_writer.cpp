/*
 * Turns a finished patch plan into an archive on disk, as one zip file or as a folder tree. Both
 * writers put the operations text first and then go through plan.payloads in order, taking link
 * text from memory, new files from the version root and deltas from the path in the payload. The
 * zip writer first measures each payload on several threads, then registers entries on one libzip
 * handle whose data is read at zip_close. Until that close, the plan, the operations text and the
 * source files must therefore stay in place. The folder writer moves the deltas away, so a plan
 * holding deltas can be written that way once.
 */
#include "publisher/archive_writer.hpp"

#include <zip.h>

#include <memory>
#include <set>

#include "common/archive/archive.hpp"
#include "common/core/parallel.hpp"
#include "common/files/files.hpp"
#include "publisher/atomic_write.hpp"
#include "publisher/deflated_size.hpp"

namespace publisher {

namespace fs = std::filesystem;

namespace {

// Drops an archive without writing it. As the deleter of the handle, it makes every early return
// in writeZip abandon the entries gathered so far.
struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The message comes from the handle's last error, so call this before any other libzip call on it
// and while the handle is still open.
core::Error zipError(const fs::path& path, zip_t* archive) {
    return core::errorf("zip {}: {}", path.string(), zip_strerror(archive));
}

// A new file's path is relative to the version root, while a delta's path is used as it stands.
// Link text has no source file, so callers deal with that kind first.
fs::path payloadSource(const Payload& payload, const fs::path& versionRoot) {
    return payload.kind == PayloadKind::NewFile ? versionRoot / payload.path
                                                : fs::path(payload.path);
}

// Whether deflating makes each payload smaller, worked out on `workers` threads before the
// archive is written (libzip deflates every entry it is asked to, even where that grows it).
core::Result<std::vector<bool>> deflateChoices(const PatchPlan& plan, const fs::path& versionRoot,
                                               unsigned workers) {
    // One char per payload, because threads write neighbouring elements at once; std::vector<bool>
    // packs them into shared words, which would be a data race.
    std::vector<char> choices(plan.payloads.size(), 0);
    auto decided =
        core::ParallelForEach(plan.payloads.size(), workers, [&](std::size_t i) -> core::Status {
            const Payload& payload = plan.payloads[i];
            if (payload.kind == PayloadKind::LinkText) {
                auto deflated = DeflatedSize(std::string_view(payload.text));
                if (!deflated) return std::unexpected(deflated.error());
                choices[i] = *deflated < payload.text.size();
                return {};
            }
            const fs::path source = payloadSource(payload, versionRoot);
            auto info = files::Stat(source);
            if (!info) return std::unexpected(info.error());
            auto deflated = DeflatedSize(source);
            if (!deflated) return std::unexpected(deflated.error());
            // A tie counts as no gain: a file of 100 bytes that deflates to 100 or more is stored,
            // one that deflates to 99 is deflated.
            choices[i] = *deflated < info->size;
            return {};
        });
    if (!decided) return std::unexpected(decided.error());
    return std::vector<bool>(choices.begin(), choices.end());
}

core::Status writeZip(const PatchPlan& plan, const fs::path& versionRoot, const fs::path& path,
                      unsigned workers) {
    auto deflate = deflateChoices(plan, versionRoot, workers);
    if (!deflate) return std::unexpected(deflate.error());
    int code = 0;
    // ZIP_TRUNCATE ignores the content of an archive already at this path, so entries of an
    // earlier patch don't mix with the new ones.
    std::unique_ptr<zip_t, ZipDiscard> archive(
        zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        // Without a handle the text has to come from the code that zip_open set. It is formatted
        // before zip_error_fini, which may free the string.
        auto failure = core::fail("zip {}: {}", path.string(), zip_error_strerror(&error));
        zip_error_fini(&error);
        return failure;
    }
    // Deflated where that makes the entry smaller, stored otherwise; deltas too, since their
    // secondary compression (or none) leaves room that deflate often still finds.
    auto compress = [&](zip_int64_t index, bool deflated) -> core::Status {
        const auto method = deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
        if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), method,
                                     deflated ? ZIP_DEFLATE_LEVEL : 0) != 0) {
            return std::unexpected(zipError(path, archive.get()));
        }
        return {};
    };
    // In-memory entries must live until the archive is written at close.
    const std::string operations = plan.operationsText();
    // The final 0 tells libzip not to free the buffer, and libzip doesn't copy it either. Pass
    // text that outlives zip_close, such as `operations` or a string inside the plan, not a
    // temporary.
    auto addBuffer = [&](const std::string& name, const std::string& text) -> core::Status {
        zip_source_t* source = zip_source_buffer(archive.get(), text.data(), text.size(), 0);
        if (source == nullptr) return std::unexpected(zipError(path, archive.get()));
        const zip_int64_t index =
            zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
        // libzip owns the source once the entry is added; after a failure it still belongs to the
        // caller. A name already in the archive also ends here, since ZIP_FL_OVERWRITE isn't
        // given.
        if (index < 0) {
            zip_source_free(source);
            return std::unexpected(zipError(path, archive.get()));
        }
        auto deflated = DeflatedSize(std::string_view(text));
        if (!deflated) return std::unexpected(deflated.error());
        return compress(index, *deflated < text.size());
    };
    if (auto ok = addBuffer(std::string(archive::OPERATIONS_FILE), operations); !ok) return ok;
    for (std::size_t i = 0; i < plan.payloads.size(); ++i) {
        const Payload& payload = plan.payloads[i];
        if (payload.kind == PayloadKind::LinkText) {
            if (auto ok = addBuffer(payload.entryName, payload.text); !ok) return ok;
            continue;
        }
        const fs::path source = payloadSource(payload, versionRoot);
        // Start 0 and length -1 mean the whole file.
        zip_source_t* file = zip_source_file(archive.get(), source.string().c_str(), 0, -1);
        if (file == nullptr) return std::unexpected(zipError(source, archive.get()));
        zip_int64_t index =
            zip_file_add(archive.get(), payload.entryName.c_str(), file, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(file);
            return std::unexpected(zipError(path, archive.get()));
        }
        // The choices are indexed by payload position, so this loop must keep the order of
        // plan.payloads.
        if (auto ok = compress(index, (*deflate)[i]); !ok) return ok;
    }
    // A successful close frees the handle, so the pointer is released to avoid a second free.
    // After a failed close the handle is still alive, and the deleter discards it.
    if (zip_close(archive.get()) != 0) return std::unexpected(zipError(path, archive.get()));
    (void)archive.release();
    return {};
}

// In a folder every payload is a file, so no payload may be the parent folder of another.
core::Status checkFolderNames(const PatchPlan& plan) {
    std::set<std::string, std::less<>> names;
    for (const auto& payload : plan.payloads) names.insert(payload.entryName);
    for (const auto& name : names) {
        auto next = names.upper_bound(name);
        if (next != names.end() && next->starts_with(name + "/")) {
            return core::fail(
                "`{}` is both a file and a folder of this patch; make it as a zip "
                "archive (--form zip)",
                name);
        }
    }
    return {};
}

core::Status writeFolder(const PatchPlan& plan, const fs::path& versionRoot, const fs::path& path) {
    // Names are checked before the first folder is created, so a refusal here leaves the disk
    // untouched.
    if (auto ok = checkFolderNames(plan); !ok) return ok;
    if (auto made = files::MkdirAll(path, 0755); !made) return made;
    if (auto ok = writeAtomically(path / archive::OPERATIONS_FILE, plan.operationsText()); !ok)
        return ok;
    for (const auto& payload : plan.payloads) {
        const fs::path target = path / payload.entryName;
        if (auto made = files::MkdirAll(target.parent_path(), 0755); !made) return made;
        core::Status written;
        switch (payload.kind) {
            case PayloadKind::LinkText: written = writeAtomically(target, payload.text); break;
            // The delta is moved rather than copied and is gone from its old place afterwards; a
            // new file is copied, because it belongs to the version folder.
            case PayloadKind::Delta: written = files::MoveFile(payload.path, target); break;
            case PayloadKind::NewFile:
                written = files::CopyFile(versionRoot / payload.path, target);
                break;
        }
        if (!written) return written;
    }
    return {};
}

}  // namespace

core::Result<PatchForm> ParsePatchForm(std::string_view text) {
    if (text == "zip") return PatchForm::Zip;
    if (text == "folder") return PatchForm::Folder;
    return core::fail("unknown patch form \"{}\" (zip or folder)", text);
}

// Returns the measuring function itself, to be called per file. A failed stat reaches its caller
// as an error, not as a cost of zero.
TravelCost TravelCostIn(PatchForm form) {
    if (form == PatchForm::Zip) return ZipEntrySize;
    return [](const fs::path& file) -> core::Result<std::uint64_t> {
        auto info = files::Stat(file);
        if (!info) return std::unexpected(info.error());
        return info->size;
    };
}

// The worker count matters to the zip form alone, since a folder's files aren't deflated.
core::Status WriteArchive(const PatchPlan& plan, const fs::path& versionRoot, PatchForm form,
                          const fs::path& archivePath, unsigned workers) {
    return form == PatchForm::Zip ? writeZip(plan, versionRoot, archivePath, workers)
                                  : writeFolder(plan, versionRoot, archivePath);
}

}  // namespace publisher
