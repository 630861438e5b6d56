/*
 * Turns a patch plan into a zip or a folder that holds the operations text and the payloads. For a
 * zip, the compression of each payload is settled first, in parallel, with the deflated streams
 * kept in a scratch folder beside the archive; the entries are then added one by one in plan
 * order. Libzip reads their sources only at close, so the texts, streams and files behind them
 * must stay untouched until then. For a folder, each payload is written, copied or moved to its
 * place in turn.
 */
#include "publisher/archive_writer.hpp"

#include <zip.h>

#include <memory>
#include <set>

#include "common/archive/archive.hpp"
#include "common/core/parallel.hpp"
#include "common/files/files.hpp"
#include "common/files/scratch_folder.hpp"
#include "publisher/atomic_write.hpp"
#include "publisher/deflated_entry_source.hpp"
#include "publisher/entry_compression.hpp"

namespace publisher {

namespace fs = std::filesystem;

namespace {

// zip_discard drops the handle without writing, so an early return from writeZip abandons the
// pending archive.
struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The message comes from the archive's current error state, so call this before any cleanup that
// could change that state.
core::Error zipError(const fs::path& path, zip_t* archive) {
    return core::errorf("zip {}: {}", path.string(), zip_strerror(archive));
}

// Every entry carries the same time, 1980-01-01 00:00 (the first a zip can hold), and a mode that
// depends on the file alone, so that the same folders give the same archive on any machine, at
// any time, under any umask. zarn takes the modes from the manifests, not from here.
constexpr zip_uint16_t ENTRY_DOS_TIME = 0;
// A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day below. Month
// and day count from 1, so the earliest date is 33, not 0.
constexpr zip_uint16_t ENTRY_DOS_DATE = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint32_t REGULAR_FILE = 0100000;

// Zip keeps a Unix mode in the upper 16 bits of the external attributes: an executable's 0100755
// is 0x81ED and becomes 0x81ED0000.
zip_uint32_t entryAttributes(bool executable) {
    return (REGULAR_FILE | (executable ? 0755u : 0644u)) << 16;
}

// Only the owner's execute bit counts, and a file whose status can't be read is taken as not
// executable.
bool isExecutable(const fs::path& file) {
    auto info = files::Stat(file);
    return info && (info->mode & fs::perms::owner_exec) != fs::perms::none;
}

// A new file's path is relative to the version's folder, while a delta's path is used as it
// stands. Link texts have no source file, so callers handle them before coming here.
fs::path payloadSource(const Payload& payload, const fs::path& versionRoot) {
    return payload.kind == PayloadKind::NewFile ? versionRoot / payload.path
                                                : fs::path(payload.path);
}

// How each payload travels (deflated with which settings, or stored), worked out on `workers`
// threads before the archive is written; the deflated streams are kept in `spool`.
core::Result<std::vector<EntryCompression>> compressionChoices(const PatchPlan& plan,
                                                               const fs::path& versionRoot,
                                                               unsigned workers,
                                                               StreamSpool& spool) {
    // Sized up front so that each worker writes only its own slot; choice i therefore belongs to
    // payload i whatever order the threads finish in.
    std::vector<EntryCompression> choices(plan.payloads.size());
    auto decided =
        core::ParallelForEach(plan.payloads.size(), workers, [&](std::size_t i) -> core::Status {
            const Payload& payload = plan.payloads[i];
            auto chosen = payload.kind == PayloadKind::LinkText
                              ? ChooseCompression(std::string_view(payload.text), &spool)
                              : ChooseCompression(payloadSource(payload, versionRoot), &spool);
            if (!chosen) return std::unexpected(chosen.error());
            choices[i] = *chosen;
            return {};
        });
    if (!decided) return std::unexpected(decided.error());
    return choices;
}

core::Status writeZip(const PatchPlan& plan, const fs::path& versionRoot, const fs::path& path,
                      unsigned workers) {
    // The deflated streams wait beside the archive until it is written.
    auto streams = files::ScratchFolder::Create(path.parent_path(), ".deflated-");
    if (!streams) return std::unexpected(streams.error());
    StreamSpool spool(streams->path());
    auto choices = compressionChoices(plan, versionRoot, workers, spool);
    if (!choices) return std::unexpected(choices.error());
    const std::string operations = plan.operationsText();
    auto operationsCompression = ChooseCompression(std::string_view(operations), &spool);
    if (!operationsCompression) return std::unexpected(operationsCompression.error());
    // In-memory entries and the deflated sources must outlive the archive, which reads them
    // when it is written at close (or frees them when it is discarded): declared before it.
    std::vector<std::unique_ptr<DeflatedEntrySource>> deflated;
    int code = 0;
    std::unique_ptr<zip_t, ZipDiscard> archive(
        zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!archive) {
        // Without an archive handle the error has to be built from the code alone. The message is
        // formatted before zip_error_fini, which releases the error's text.
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        auto failure = core::fail("zip {}: {}", path.string(), zip_error_strerror(&error));
        zip_error_fini(&error);
        return failure;
    }
    // An entry that deflate makes smaller gets the stream measured for it; any other is stored.
    auto addEntry = [&](const std::string& name, zip_source_t* plain,
                        const EntryCompression& compression, bool executable) -> core::Status {
        // Callers may pass the result of a source constructor unchecked; a null one is reported
        // here.
        if (plain == nullptr) return std::unexpected(zipError(path, archive.get()));
        zip_source_t* source = plain;
        // A set memoryLevel marks an entry to be deflated. Its stream is then dereferenced without
        // a check, which relies on every choice having been made with the spool.
        if (compression.memoryLevel) {
            const StreamPlace& place = *compression.stream;
            // Reads exactly deflatedSize bytes from the stream's offset, not up to the end of the
            // spooled file.
            zip_source_t* stream =
                zip_source_file(archive.get(), place.file.string().c_str(), place.offset,
                                static_cast<zip_int64_t>(compression.deflatedSize));
            if (stream == nullptr) {
                auto failure = zipError(place.file, archive.get());
                // No owner has taken the plain source yet, so it must be freed here.
                zip_source_free(plain);
                return std::unexpected(failure);
            }
            // Held by pointer, so the objects keep their addresses when the vector grows while
            // libzip still uses the earlier sources.
            deflated.push_back(
                std::make_unique<DeflatedEntrySource>(plain, stream, compression, name));
            source = deflated.back()->source(archive.get());
            if (source == nullptr) return std::unexpected(zipError(path, archive.get()));
        }
        // On success the archive takes over the source; on failure it stays ours to free. Without
        // an overwrite flag, a name that is already in the archive is an error.
        const zip_int64_t index =
            zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            auto failure = zipError(path, archive.get());
            zip_source_free(source);  // a deflated source's plain one goes with its owner
            return std::unexpected(failure);
        }
        const auto at = static_cast<zip_uint64_t>(index);
        // Left alone, libzip would apply its default compression to an entry that was measured as
        // not worth deflating.
        if (!compression.memoryLevel &&
            zip_set_file_compression(archive.get(), at, ZIP_CM_STORE, 0) != 0) {
            return std::unexpected(zipError(path, archive.get()));
        }
        if (zip_file_set_dostime(archive.get(), at, ENTRY_DOS_TIME, ENTRY_DOS_DATE, 0) != 0 ||
            zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX,
                                             entryAttributes(executable)) != 0) {
            return std::unexpected(zipError(path, archive.get()));
        }
        return {};
    };
    // The final 0 tells libzip not to free the text, and it makes no copy either. The text must
    // therefore live until close, as the operations string and the plan's payloads do.
    auto addBuffer = [&](const std::string& name, const std::string& text,
                         const EntryCompression& compression) -> core::Status {
        return addEntry(name, zip_source_buffer(archive.get(), text.data(), text.size(), 0),
                        compression, false);
    };
    if (auto ok =
            addBuffer(std::string(archive::OPERATIONS_FILE), operations, *operationsCompression);
        !ok) {
        return ok;
    }
    for (std::size_t i = 0; i < plan.payloads.size(); ++i) {
        const Payload& payload = plan.payloads[i];
        const EntryCompression& compression = (*choices)[i];
        if (payload.kind == PayloadKind::LinkText) {
            if (auto ok = addBuffer(payload.entryName, payload.text, compression); !ok) return ok;
            continue;
        }
        const fs::path source = payloadSource(payload, versionRoot);
        // Start 0 and length -1 mean the whole file, which must still be at this path when the
        // archive is closed.
        zip_source_t* file = zip_source_file(archive.get(), source.string().c_str(), 0, -1);
        if (file == nullptr) return std::unexpected(zipError(source, archive.get()));
        // Only files of the version can be executable; deltas get the plain 0644 mode.
        const bool executable = payload.kind == PayloadKind::NewFile && isExecutable(source);
        if (auto ok = addEntry(payload.entryName, file, compression, executable); !ok) return ok;
    }
    // A failed close leaves the handle valid, so the owner still discards it, while a successful
    // one frees it and the owner must let go. An entry's own failure is looked for first because
    // it tells more than libzip's general message.
    if (zip_close(archive.get()) != 0) {
        for (const auto& entry : deflated) {
            if (!entry->failure().empty()) {
                return core::fail("zip {}: {}", path.string(), entry->failure());
            }
        }
        return std::unexpected(zipError(path, archive.get()));
    }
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

// Stops at the first step that fails and undoes nothing, so files placed before it remain in the
// folder.
core::Status writeFolder(const PatchPlan& plan, const fs::path& versionRoot, const fs::path& path) {
    if (auto ok = checkFolderNames(plan); !ok) return ok;
    if (auto made = files::MkdirAll(path, 0755); !made) return made;
    if (auto ok = writeAtomically(path / archive::OPERATIONS_FILE, plan.operationsText()); !ok)
        return ok;
    for (const auto& payload : plan.payloads) {
        const fs::path target = path / payload.entryName;
        // Entry names may contain slashes, so the parent folder is made for each payload.
        if (auto made = files::MkdirAll(target.parent_path(), 0755); !made) return made;
        core::Status written;
        switch (payload.kind) {
            case PayloadKind::LinkText: written = writeAtomically(target, payload.text); break;
            // A delta is moved, so its file is gone from the plan's path afterwards; a new file is
            // copied, which leaves the version's folder intact.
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

// The match is exact: "Zip" is refused.
core::Result<PatchForm> ParsePatchForm(std::string_view text) {
    if (text == "zip") return PatchForm::Zip;
    if (text == "folder") return PatchForm::Folder;
    return core::fail("unknown patch form \"{}\" (zip or folder)", text);
}

// The folder's function captures nothing, so it can be kept and called later. A file that can't be
// examined gives an error, not a cost of zero.
TravelCost TravelCostIn(PatchForm form) {
    if (form == PatchForm::Zip) return ZipEntrySize;
    return [](const fs::path& file) -> core::Result<std::uint64_t> {
        auto info = files::Stat(file);
        if (!info) return std::unexpected(info.error());
        return info->size;
    };
}

// The path names a file for a zip and a directory for a folder; workers matter only to the zip.
core::Status WriteArchive(const PatchPlan& plan, const fs::path& versionRoot, PatchForm form,
                          const fs::path& archivePath, unsigned workers) {
    return form == PatchForm::Zip ? writeZip(plan, versionRoot, archivePath, workers)
                                  : writeFolder(plan, versionRoot, archivePath);
}

}  // namespace publisher
