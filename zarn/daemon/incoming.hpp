#pragma once
// The records the launcher sends, read from JSON by their keys (json_fields.hpp): the header of
// every message, a command with its payload, and the options of each command type.

#include <optional>
#include <string>

#include "common/core/error.hpp"
#include "zarn/daemon/protocol.hpp"
#include "zarn/options/options.hpp"

namespace zarn_daemon {

// A "command": the header and its raw "data".
struct Command {
    std::string OpId;
    std::string Type;
    std::optional<Json> Data;  // absent (or null): nothing
};

// The "data" of a command: the command type and the command's options.
struct PayloadForUnmarshalling {
    std::string Type;
    std::optional<Json> Data;
};

struct CancelPayload {
    std::string OpIdToCancel;
};

struct SetAuthTokenPayload {
    std::string AuthToken;
};

// The download speed limit of the whole daemon: bytes per second, 0 for none.
struct SetDownloadLimitPayload {
    std::optional<Json> BytesPerSecond;
};

// The header of any message. Fails when the JSON is no object or a header field has the wrong
// type.
core::Result<BareMessage> ReadHeader(const Json& message);
core::Result<Command> ReadCommand(const Json& message);
// Fails also when the payload is absent or its "data" is no object.
core::Result<PayloadForUnmarshalling> ReadPayload(const std::optional<Json>& data);

// The options records, read from a command's inner "data" into `record`, which keeps what the
// data does not name.
core::Status Read(const Json& data, options::PatchOptions& record);
core::Status Read(const Json& data, options::VersionsOptions& record);
core::Status Read(const Json& data, options::RepositoryTreeOptions& record);
core::Status Read(const Json& data, options::PatchSizeOptions& record);
core::Status Read(const Json& data, options::InstalledVersionOptions& record);
core::Status Read(const Json& data, options::ExePathOptions& record);
core::Status Read(const Json& data, options::UninstallOptions& record);
core::Status Read(const Json& data, options::LoginOptions& record);
core::Status Read(const Json& data, SetAuthTokenPayload& record);
core::Status Read(const Json& data, CancelPayload& record);
// Fails also when BytesPerSecond is absent or not a whole number from 0.
core::Status Read(const Json& data, SetDownloadLimitPayload& record);

}  // namespace zarn_daemon
