#include "zarn/daemon/incoming.hpp"

#include "common/core/try.hpp"
#include "zarn/daemon/json_fields.hpp"

namespace zarn_daemon {

// Decodes just the two header keys and skips the rest, so "data" is not examined here. A missing
// opId leaves an empty string rather than failing.
core::Result<BareMessage> ReadHeader(const Json& message) {
    BareMessage header;
    const Field fields[] = {{"opId", &header.OpId}, {"type", &header.Type}};
    if (auto ok = DecodeFields(message, fields); !ok) return std::unexpected(ok.error());
    return header;
}

core::Result<Command> ReadCommand(const Json& message) {
    Command command;
    const Field fields[] = {
        {"opId", &command.OpId}, {"type", &command.Type}, {"data", &command.Data}};
    if (auto ok = DecodeFields(message, fields); !ok) return std::unexpected(ok.error());
    return command;
}

core::Result<PayloadForUnmarshalling> ReadPayload(const std::optional<Json>& data) {
    if (!data) return core::fail("unexpected end of JSON input");
    PayloadForUnmarshalling payload;
    // A wire key "type" fills this entry too, through the case-insensitive fallback in
    // DecodeFields.
    const Field fields[] = {{"Type", &payload.Type}, {"data", &payload.Data}};
    if (auto ok = DecodeFields(*data, fields); !ok) return std::unexpected(ok.error());
    return payload;
}

// Decoding stops at the first value of the wrong type, and fields filled before it keep their new
// values, so after a failure the record may mix old and new content.
core::Status Read(const Json& data, options::PatchOptions& r) {
    const Field fields[] = {{"AppName", &r.AppName},
                            {"Repository", &r.Repository},
                            {"RepositoryType", &r.RepositoryType},
                            {"SourceDirectory", &r.SourceDirectory},
                            {"TargetDirectory", &r.TargetDirectory},
                            {"TargetVersion", &r.TargetVersion},
                            {"NewestVersion", &r.NewestVersion},
                            {"BackendUrl", &r.BackendUrl},
                            {"XDeltaPath", &r.XDeltaPath}};
    return DecodeFields(data, fields);
}

namespace {

// Versions and repository-tree options share their fields.
template <class Record>
core::Status readQuery(const Json& data, Record& r) {
    // Record must have these five members by name. A key added here is accepted for both option
    // types at once.
    const Field fields[] = {{"AppName", &r.AppName},
                            {"Repository", &r.Repository},
                            {"RepositoryType", &r.RepositoryType},
                            {"TargetDirectory", &r.TargetDirectory},
                            {"BackendUrl", &r.BackendUrl}};
    return DecodeFields(data, fields);
}

}  // namespace

core::Status Read(const Json& data, options::VersionsOptions& r) {
    return readQuery(data, r);
}

core::Status Read(const Json& data, options::RepositoryTreeOptions& r) {
    return readQuery(data, r);
}

core::Status Read(const Json& data, options::PatchSizeOptions& r) {
    const Field fields[] = {{"AppName", &r.AppName},
                            {"Repository", &r.Repository},
                            {"RepositoryType", &r.RepositoryType},
                            {"TargetDirectory", &r.TargetDirectory},
                            {"TargetVersion", &r.TargetVersion},
                            {"NewestVersion", &r.NewestVersion},
                            {"BackendUrl", &r.BackendUrl}};
    return DecodeFields(data, fields);
}

core::Status Read(const Json& data, options::InstalledVersionOptions& r) {
    const Field fields[] = {{"AppName", &r.AppName}, {"TargetDirectory", &r.TargetDirectory}};
    return DecodeFields(data, fields);
}

core::Status Read(const Json& data, options::ExePathOptions& r) {
    const Field fields[] = {{"AppName", &r.AppName},
                            {"TargetDirectory", &r.TargetDirectory},
                            {"TargetVersion", &r.TargetVersion}};
    return DecodeFields(data, fields);
}

core::Status Read(const Json& data, options::UninstallOptions& r) {
    // Clean takes a JSON boolean; the string "true" fails with "field Clean: expected boolean,
    // found string".
    const Field fields[] = {
        {"AppName", &r.AppName}, {"Clean", &r.Clean}, {"TargetDirectory", &r.TargetDirectory}};
    return DecodeFields(data, fields);
}

core::Status Read(const Json& data, options::LoginOptions& r) {
    const Field fields[] = {{"Username", &r.Username},
                            {"Password", &r.Password},
                            {"Namespace", &r.Namespace},
                            {"BackendUrl", &r.BackendUrl}};
    return DecodeFields(data, fields);
}

core::Status Read(const Json& data, SetAuthTokenPayload& r) {
    const Field fields[] = {{"AuthToken", &r.AuthToken}};
    return DecodeFields(data, fields);
}

// An absent OpIdToCancel still succeeds and leaves the record's value, which is empty in a fresh
// CancelPayload.
core::Status Read(const Json& data, CancelPayload& r) {
    const Field fields[] = {{"OpIdToCancel", &r.OpIdToCancel}};
    return DecodeFields(data, fields);
}

core::Status Read(const Json& data, SetDownloadLimitPayload& r) {
    const Field fields[] = {{"BytesPerSecond", &r.BytesPerSecond}};
    TRY(DecodeFields(data, fields));
    if (!r.BytesPerSecond) return core::fail("field BytesPerSecond: missing");
    const Json& value = *r.BytesPerSecond;
    const bool whole =
        value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    if (!whole) {
        return core::fail("field BytesPerSecond: expected a whole number from 0, found {}",
                          value.type_name());
    }
    return {};
}

}  // namespace zarn_daemon
