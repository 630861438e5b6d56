/*
 * Builds outgoing messages and turns them into JSON text. The factory functions fill a record's
 * header and content, its ToJson starts from the BareMessage header and appends the record's own
 * keys, and WireJson serializes a finished value. Json keeps insertion order, so the order of keys
 * in this code is their order on the wire.
 */
#include "zarn/daemon/protocol.hpp"

#include <array>

#include <botan/system_rng.h>
#include <fmt/format.h>

#include "common/repository/metadata.hpp"

namespace zarn_daemon {

Json Info::ToJson() const {
    // The qualified call runs the header version directly; an unqualified one would recurse into
    // this override.
    Json json = BareMessage::ToJson();
    json["data"] = Json{{"type", Data.Type}, {"data", Data.Data}};
    return json;
}

Json Progress::ToJson() const {
    Json json = BareMessage::ToJson();
    json["data"] = Json{{"type", Data.Type}, {"data", Data.Data}};
    return json;
}

Json Error::ToJson() const {
    Json json = BareMessage::ToJson();
    json["Code"] = Code;
    json["Detail"] = Detail;
    return json;
}

Json ToJson(const FileProgress& p) {
    return Json{{"Filename", p.Filename}, {"Size", p.Size}, {"Downloaded", p.Downloaded}};
}

Json ToJson(const PatchProgress& p) {
    return Json{{"StageCount", p.StageCount},
                {"StageCurrent", p.StageCurrent},
                {"StageName", p.StageName},
                {"FilesTotal", p.FilesTotal},
                {"FilesInProgress", p.FilesInProgress},
                {"FilesDone", p.FilesDone}};
}

std::string NewUuid() {
    std::array<std::uint8_t, 16> bytes{};
    Botan::system_rng().randomize(bytes.data(), bytes.size());
    // The masks keep the random low bits and fix the high ones: 0xab in byte 6 becomes 0x4b, and
    // 0xff in byte 8 becomes 0xbf.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits; 32 digits
        // and 4 dashes make 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

Connect ConnectMessage() {
    return Connect(NewUuid(), "connect");
}
Accept AcceptMessage(std::string opId) {
    return Accept(std::move(opId), "accept");
}
Done DoneMessage(std::string opId) {
    return Done(std::move(opId), "done");
}
Cancelled CancelledMessage(std::string opId) {
    return Cancelled(std::move(opId), "cancelled");
}

Error ErrorMessage(std::string opId, std::string code, std::string detail) {
    Error message;
    message.OpId = std::move(opId);
    message.Type = "error";
    message.Code = std::move(code);
    message.Detail = std::move(detail);
    return message;
}

Info InfoMessage(std::string opId, Payload payload) {
    Info message;
    message.OpId = std::move(opId);
    message.Type = "info";
    message.Data = std::move(payload);
    return message;
}

Progress PatchProgressMessage(std::string opId, const progress::PatchProgress& p) {
    const PatchProgress copy{.StageCount = p.StageCount,
                             .StageCurrent = p.StageCurrent,
                             .StageName = p.StageName,
                             .FilesTotal = p.FilesTotal,
                             .FilesInProgress = p.FilesInProgress,
                             .FilesDone = p.FilesDone};
    Progress message;
    message.OpId = std::move(opId);
    message.Type = "progress";
    // Both progress kinds share the outer type "progress"; the inner type, "patch" or "file",
    // tells them apart.
    message.Data = Payload{"patch", ToJson(copy)};
    return message;
}

Progress FileProgressMessage(std::string opId, const progress::FileProgress& p) {
    Progress message;
    message.OpId = std::move(opId);
    message.Type = "progress";
    // The operation's Completed count goes out under the key Downloaded.
    message.Data = Payload{"file", ToJson(FileProgress{p.Filename, p.Size, p.Completed})};
    return message;
}

std::string WireJson(const Json& value) {
    // Invalid UTF-8 becomes U+FFFD; non-ASCII text stays as it is, apart from the escapes that
    // the metadata document shares with the protocol.
    return repository::escapeHtmlInJson(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace zarn_daemon
