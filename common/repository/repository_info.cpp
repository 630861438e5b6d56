/*
 * Reads and writes the metadata document and checks a folder's files against a manifest. Reading
 * passes the file's text to decodeRepositoryDocument, which settles nesting depth, JSON syntax and
 * format version before DecodeMetadata sees the content. Writing runs the other way through
 * encodeRepositoryDocument, which puts the same "version" and "content" wrapper around the encoded
 * metadata. VerifyFileChecksums stands apart and uses only its arguments.
 */
#include "common/repository/repository_info.hpp"

#include <fcntl.h>

#include <sstream>

#include "common/core/json_depth.hpp"
#include "common/core/path_text.hpp"
#include "common/core/try.hpp"
#include "common/files/files.hpp"
#include "common/integrity/hash.hpp"

namespace repository {

using json = nlohmann::json;

// The depth check runs on the raw text, so that too deep a document is refused before the parser
// builds it.
core::Result<Metadata> decodeRepositoryDocument(std::string_view text) {
    // Reading from a stream stops after the first complete value, so anything after it is never
    // looked at.
    if (auto depth = core::CheckJsonDepth(text); !depth) {
        return core::wrapped("parsing repository: {}", depth.error());
    }
    json document;
    try {
        std::istringstream input{std::string(text)};
        input >> document;
    } catch (const json::exception& e) {
        return core::fail("parsing repository: {}", e.what());
    }
    if (!document.is_object() && !document.is_null()) {
        return core::fail("parsing repository: expected an object, got {}", document.type_name());
    }
    // Stays empty for a null document and for a missing or null version, which the comparison
    // below then refuses as incompatible.
    std::string version;
    if (document.is_object()) {
        auto it = document.find("version");
        if (it != document.end() && !it->is_null()) {
            if (!it->is_string()) {
                return core::fail("parsing repository: version: expected a string, got {}",
                                  it->type_name());
            }
            version = it->get<std::string>();
        }
    }
    // An exact text match, not a numeric one: "0.3" passes, "0.30" and "0.4" do not.
    if (version != REPOSITORY_FORMAT_VERSION) {
        return core::fail("Incompatible repository version: {}", version);
    }
    // Only an object gets this far, since a null document has already failed on its empty version.
    auto content = document.find("content");
    if (content == document.end()) {
        return core::fail("Invalid content format: the document has no content");
    }
    auto metadata = DecodeMetadata(*content);
    if (!metadata) return core::wrapped("Invalid content format: {}", metadata.error());
    return metadata;
}

core::Result<std::string> encodeRepositoryDocument(const Metadata& metadata) {
    auto content = EncodeMetadata(metadata);
    if (!content) return content;
    // Doubled braces are fmt's literal ones. The version goes between the quotes unescaped, so the
    // constant must hold no quote or backslash; the content is JSON text already.
    return fmt::format("{{\"version\":\"{}\",\"content\":{}}}\n", REPOSITORY_FORMAT_VERSION,
                       *content);
}

core::Status RepositoryInfo::ParseRepositoryInfo(const std::filesystem::path& absRootPath) {
    TRY_ASSIGN(auto text, files::ReadFile(absRootPath / REPOSITORY_FILE, MAX_DOCUMENT_BYTES));
    TRY_ASSIGN(auto metadata, decodeRepositoryDocument(text));
    MetaData = std::move(metadata);
    return {};
}

// The document is encoded before the file is opened, so that a record that cannot be encoded
// never leaves a truncated file behind.
core::Status RepositoryInfo::GenerateRepositoryInfo(const std::filesystem::path& rootPath) const {
    TRY_ASSIGN(auto text, encodeRepositoryDocument(MetaData));
    TRY_ASSIGN(auto file,
               files::OpenFile(rootPath / REPOSITORY_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (auto written = file.writeAll(text); !written) {
        return core::wrapped("error generating metadata: {}", written.error());
    }
    // Closed explicitly because some write errors surface only at close, and a destructor could
    // not return them.
    if (auto closed = file.close(); !closed) {
        return core::wrapped("error generating metadata: {}", closed.error());
    }
    return {};
}

std::string RepositoryInfo::KeyPath() const {
    return core::JoinClean({Name, "_keys", "public.gpg"}, PLATFORM_SEPARATOR);
}

core::Status VerifyFileChecksums(const manifest::Manifest& manifest, std::string_view patchPath,
                                 const std::filesystem::path& absRepoPath) {
    // Resolved at the first file entry and reused for the rest; a manifest without file entries
    // succeeds without patchPath being looked at.
    std::filesystem::path folder;
    for (const manifest::FileEntry& entry : manifest.FileEntries) {
        if (entry.IsDir()) continue;
        if (folder.empty()) {
            TRY_ASSIGN(auto joined, files::JoinInside(absRepoPath, patchPath));
            folder = joined;
        }
        // Joined to the patch folder rather than to absRepoPath, so that an entry cannot name a
        // file in a neighbouring folder of the repository.
        TRY_ASSIGN(auto path, files::JoinInside(folder, entry.Path()));
        if (auto checked =
                integrity::CheckFile(path, entry.Hash(), manifest.HashAlgorithm, entry.Size);
            !checked) {
            return checked;
        }
    }
    return {};
}

}  // namespace repository
