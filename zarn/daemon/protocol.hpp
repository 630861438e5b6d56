#pragma once
// The records that the daemon and the launcher exchange, and their wire form.
//
// Every message is one JSON object; on the stream it is one line of Base64 (see framing.hpp).
// Outgoing records write their keys in a fixed order; incoming ones are read by field tables
// (json_fields.hpp). The namespace is not called `daemon` because the C library declares a
// function of that name.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/progress/progress.hpp"

namespace zarn_daemon {

using Json = nlohmann::ordered_json;

// Everything the daemon sends: the header plus the fields of the record, in wire order.
class Message {
public:
    virtual ~Message() = default;
    virtual const std::string& GetOpId() const = 0;
    virtual const std::string& GetType() const = 0;
    virtual Json ToJson() const = 0;
};
using MessagePtr = std::unique_ptr<Message>;

// The header every message carries.
struct BareMessage : Message {
    std::string OpId;
    std::string Type;

    BareMessage() = default;
    BareMessage(std::string opId, std::string type)
        : OpId(std::move(opId)), Type(std::move(type)) {}
    const std::string& GetOpId() const override { return OpId; }
    const std::string& GetType() const override { return Type; }
    Json ToJson() const override { return Json{{"opId", OpId}, {"type", Type}}; }
};

// Header-only messages.
struct Accept : BareMessage {
    using BareMessage::BareMessage;
};
struct Cancelled : BareMessage {
    using BareMessage::BareMessage;
};
struct Connect : BareMessage {
    using BareMessage::BareMessage;
};
struct Done : BareMessage {
    using BareMessage::BareMessage;
};

// The typed content of "info" and "progress" messages.
struct Payload {
    std::string Type;
    Json Data;
};

struct Info : BareMessage {
    Payload Data;
    Json ToJson() const override;
};

struct Progress : BareMessage {
    Payload Data;
    Json ToJson() const override;
};

struct Error : BareMessage {
    std::string Code;
    std::string Detail;  // written also when empty
    Json ToJson() const override;
};

// Progress payloads as the launcher sees them (copied from the operations' progress records).
struct FileProgress {
    std::string Filename;
    std::int64_t Size = 0;
    std::int64_t Downloaded = 0;
};

struct PatchProgress {
    std::int64_t StageCount = 0;
    std::int64_t StageCurrent = 0;
    std::string StageName;
    std::int64_t FilesTotal = 0;
    std::int64_t FilesInProgress = 0;
    std::int64_t FilesDone = 0;
};

Json ToJson(const FileProgress& progress);
Json ToJson(const PatchProgress& progress);

// The opId of replies that answer no particular message.
inline constexpr const char* NO_OP_ID = "N/A";

// Constructors of the outgoing messages.
Connect ConnectMessage();  // a fresh random version-4 UUID as opId
Accept AcceptMessage(std::string opId);
Done DoneMessage(std::string opId);
Cancelled CancelledMessage(std::string opId);
Error ErrorMessage(std::string opId, std::string code, std::string detail);
Info InfoMessage(std::string opId, Payload payload);
Progress PatchProgressMessage(std::string opId, const progress::PatchProgress& progress);
Progress FileProgressMessage(std::string opId, const progress::FileProgress& progress);

// A random version-4 UUID in its 36-character lower-case form.
std::string NewUuid();

// Compact JSON as the launcher expects it: "<", ">" and "&" and the line separators U+2028 and
// U+2029 escaped as \uXXXX, and bytes that are not UTF-8 written as U+FFFD.
std::string WireJson(const Json& value);

}  // namespace zarn_daemon
