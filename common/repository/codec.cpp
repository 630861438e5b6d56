/*
 * Translates repository metadata between parsed JSON and the record types, checking value types
 * and version names on the way in. Decoding recurses through the `decode` overloads: each one
 * takes a pointer to a value, which may be null, and the value's location, fills its target and
 * returns at the first error, so a failed call can leave the target partly filled. DecodeMetadata
 * starts that recursion and returns a record only when all of it succeeded. EncodeMetadata goes
 * the other way through small per-type encoders, then escapes the finished text. A dependency's
 * content stays raw JSON until ExeInfoOf is asked for its "exe" part.
 */
#include <cctype>

#include "common/core/text.hpp"
#include "common/core/try.hpp"
#include "common/repository/metadata.hpp"

namespace repository {

// The record decoders, declared first so that the list and map decoders below find them all.
core::Status decode(const nlohmann::json* value, std::string_view where, Patch& out);
core::Status decode(const nlohmann::json* value, std::string_view where, SubRepository& out);
core::Status decode(const nlohmann::json* value, std::string_view where, Dependency& out);
core::Status decode(const nlohmann::json* value, std::string_view where, Version& out);
core::Status decode(const nlohmann::json* value, std::string_view where, DependencyExeInfo& out);
core::Status decode(const nlohmann::json* value, std::string_view where, ManifestDigest& out);

namespace {

using repository::decode;

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Where a version name stands: a version of its own, or the source of a patch (which may be
// "-1", the full install).
enum class NameUse { Version, PatchSource };

// Decoding errors name where in the content they are, e.g. "versions.1.0.completeSize".
std::string at(std::string_view where, std::string_view key) {
    // The key is not escaped, so a version named "1.0" adds a dot of its own; the result is for
    // reading, not for splitting back into keys.
    return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

// Gives messages such as "lastUpdated: expected a date-time string, got number"; the last word is
// the JSON library's own type name.
core::Status wrongType(std::string_view where, std::string_view expected, const json& value) {
    return core::fail("{}: expected {}, got {}", where.empty() ? "value" : where, expected,
                      value.type_name());
}

// The pointer refers into `object` and is valid only while that object lives unchanged. A null
// pointer means the key is missing, which the decoders accept just like a JSON null.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A null value or a missing key leaves the target as it is (empty).
core::Status decode(const json* value, std::string_view where, std::string& out) {
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_string()) return wrongType(where, "a string", *value);
    out = value->get_ref<const std::string&>();
    return {};
}

// Installer exit codes are plain JSON numbers: integers and fractions alike (the reader cuts
// them toward zero when it compares).
core::Status decode(const json* value, std::string_view where, double& out) {
    if (value == nullptr || value->is_null()) return {};
    // Only real JSON numbers pass; a number written as a string, such as "3010", is refused.
    if (!value->is_number()) return wrongType(where, "a number", *value);
    out = value->get<double>();
    return {};
}

core::Status decode(const json* value, std::string_view where, DateTime& out) {
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_string()) return wrongType(where, "a date-time string", *value);
    // The target is assigned only after the text has parsed, so a malformed date leaves its old
    // value in place.
    auto time = ParseDateTime(value->get_ref<const std::string&>());
    if (!time) return core::wrapped("{}: {}", where, time.error());
    out = *time;
    return {};
}

// Works for any element type that has a `decode` overload, lists of records included. Elements are
// decoded in order and the first failure ends the list.
template <class T>
core::Status decode(const json* value, std::string_view where, std::vector<T>& out) {
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_array()) return wrongType(where, "an array", *value);
    // Sizing the list first keeps positions equal to those in the JSON: in ["a", null, "b"] the
    // null leaves an empty element at index 1 instead of moving "b" forward.
    out.resize(value->size());
    for (std::size_t i = 0; i < value->size(); ++i) {
        if (auto status = decode(&(*value)[i], at(where, std::to_string(i)), out[i]); !status) {
            return status;
        }
    }
    return {};
}

// Windows refuses these as file or folder names, with or without an extension.
bool isReservedDeviceName(std::string_view name) {
    // Everything from the first dot on is dropped, so "NUL.tar.gz" is compared as "nul". A name
    // without a dot is compared whole.
    std::string base(name.substr(0, name.find('.')));
    // The cast to unsigned char matters: std::tolower is undefined for the negative values that
    // bytes above 0x7F have where char is signed.
    for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr std::string_view reserved[] = {"con", "prn", "aux", "nul"};
    for (std::string_view r : reserved) {
        if (base == r) return true;
    }
    // Matches "com" or "lpt" with exactly one digit: "COM7.txt" becomes "com7" and is refused,
    // while "com10" has five characters and passes.
    return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) &&
           base[3] >= '0' && base[3] <= '9';
}

// Version names name folders of the repository and of every installation, on Windows too, so
// a name must be one folder name there. "-1" stands for "no version" and can only be the source
// of a full-install patch.
core::Status checkVersionName(std::string_view where, std::string_view name,
                              NameUse use = NameUse::Version) {
    auto refuse = [&](std::string_view why) {
        return core::fail("{}: version name \"{}\" {}", where, name, why);
    };
    // Must stay ahead of the checks below, since name.back() needs a name that is not empty.
    if (name.empty() || name == "." || name == "..") return refuse("cannot name a folder");
    // The explicit length 3 keeps the zero byte in the set; without it the literal would end there
    // and only the two slashes would be searched for.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return refuse("cannot name a folder");
    if (name == NO_VERSION && use == NameUse::Version) return refuse("is reserved for no version");
    // Read as unsigned so that the bytes of non-ASCII UTF-8 characters, 0x80 and up, do not turn
    // negative and count as control characters.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return refuse("contains a control character");
    }
    if (name.find_first_of(":<>\"|?*") != std::string_view::npos)
        return refuse("contains a character Windows refuses in folder names");
    if (name.back() == '.' || name.back() == ' ')
        return refuse("ends with a dot or space, which Windows drops from folder names");
    if (isReservedDeviceName(name)) return refuse("is a reserved device name on Windows");
    return {};
}

// Decodes an object whose keys are version names. `use` decides whether "-1" is allowed as a key;
// the other name rules hold either way.
template <class T>
core::Status decodeVersionMap(const json* value, std::string_view where,
                              std::map<std::string, T>& out, NameUse use) {
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_object()) return wrongType(where, "an object", *value);
    for (const auto& [name, item] : value->items()) {
        std::string itemWhere = at(where, name);
        // The name is checked before out[name] creates an entry, so a refused name never gets into
        // the map. An item that is null still gets its entry, with an empty record.
        TRY(checkVersionName(itemWhere, name, use));
        TRY(decode(&item, itemWhere, out[name]));
    }
    return {};
}

// Runs the field decoders of a record on a JSON object; null leaves the record empty.
template <class Fields>
core::Status decodeRecord(const json* value, std::string_view where, Fields&& fields) {
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_object()) return wrongType(where, "an object", *value);
    return fields(*value);
}

}  // namespace

core::Status decode(const json* value, std::string_view where, Patch& out) {
    return decodeRecord(value, where, [&](const json& o) -> core::Status {
        if (auto s = decode(member(o, "timestamp"), at(where, "timestamp"), out.Timestamp); !s)
            return s;
        if (auto s = decode(member(o, "sizePacked"), at(where, "sizePacked"), out.SizePacked); !s)
            return s;
        return decode(member(o, "sizeUnpacked"), at(where, "sizeUnpacked"), out.SizeUnpacked);
    });
}

core::Status decode(const json* value, std::string_view where, SubRepository& out) {
    return decodeRecord(value, where, [&](const json& o) -> core::Status {
        if (auto s = decode(member(o, "repositoryName"), at(where, "repositoryName"),
                            out.RepositoryName);
            !s)
            return s;
        if (auto s = decode(member(o, "compatibleVersions"), at(where, "compatibleVersions"),
                            out.CompatibleVersions);
            !s)
            return s;
        return decode(member(o, "relativePath"), at(where, "relativePath"), out.RelativePath);
    });
}

// Copies the keys with their values undecoded, so keys unknown to this code survive a decode and
// encode. The shape of "exe" is therefore not checked here but when ExeInfoOf reads it.
core::Status decode(const json* value, std::string_view where, Dependency& out) {
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_object()) return wrongType(where, "an object", *value);
    for (const auto& [key, item] : value->items()) out[key] = item;
    return {};
}

core::Status decode(const json* value, std::string_view where, Version& out) {
    return decodeRecord(value, where, [&](const json& o) -> core::Status {
        if (auto s = decode(member(o, "completeSize"), at(where, "completeSize"), out.CompleteSize);
            !s)
            return s;
        TRY(decode(member(o, "exePath"), at(where, "exePath"), out.ExePath));
        if (auto s = decode(member(o, "subRepositories"), at(where, "subRepositories"),
                            out.SubRepositories);
            !s)
            return s;
        if (auto s = decode(member(o, "dependencies"), at(where, "dependencies"), out.Dependencies);
            !s)
            return s;
        // The keys are the versions a patch starts from, so "-1" is accepted here although the
        // same name is refused among the versions themselves.
        return decodeVersionMap(member(o, "patches"), at(where, "patches"), out.Patches,
                                NameUse::PatchSource);
    });
}

core::Status decode(const json* value, std::string_view where, DependencyExeInfo& out) {
    return decodeRecord(value, where, [&](const json& o) -> core::Status {
        if (auto s = decode(member(o, "dependencySize"), at(where, "dependencySize"),
                            out.DependencySize);
            !s)
            return s;
        TRY(decode(member(o, "path"), at(where, "path"), out.Path));
        TRY(decode(member(o, "exePath"), at(where, "exePath"), out.ExePath));
        if (auto s = decode(member(o, "parameters"), at(where, "parameters"), out.Parameters); !s)
            return s;
        return decode(member(o, "acceptedCodes"), at(where, "acceptedCodes"), out.AcceptedCodes);
    });
}

core::Status decode(const json* value, std::string_view where, ManifestDigest& out) {
    return decodeRecord(value, where, [&](const json& o) -> core::Status {
        TRY(decode(member(o, "size"), at(where, "size"), out.Size));
        return decode(member(o, "hash"), at(where, "hash"), out.Hash);
    });
}

std::optional<std::int64_t> TrySizeFromText(std::string_view text) {
    const auto parsed = core::ParseDecimal<std::int64_t>(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// Text that is not a number gives 0, the same as the text "0"; a caller that must tell the two
// apart needs TrySizeFromText.
std::int64_t SizeFromText(std::string_view text) {
    return TrySizeFromText(text).value_or(0);
}

// Locations start at "exe", so a bad field reads like "exe.path: expected a string, got number". A
// null value succeeds and gives an empty record.
core::Result<DependencyExeInfo> DecodeDependencyExeInfo(const nlohmann::json& value) {
    DependencyExeInfo info;
    if (auto status = decode(&value, "exe", info); !status) return std::unexpected(status.error());
    return info;
}

// Has three outcomes: an empty optional when there is no "exe" key, an error when its value is
// malformed, and otherwise the decoded record. An "exe" that is present but null counts as present
// and gives an empty record.
core::Result<std::optional<DependencyExeInfo>> ExeInfoOf(const Dependency& dependency) {
    auto it = dependency.find("exe");
    if (it == dependency.end()) return std::optional<DependencyExeInfo>();
    TRY_ASSIGN(auto info, DecodeDependencyExeInfo(it->second));
    return std::optional<DependencyExeInfo>(std::move(info));
}

// The name "content" appears only when the whole value has the wrong type; errors further in start
// at the field, as in "versions.1.0.exePath". Null content gives empty metadata, not an error.
core::Result<Metadata> DecodeMetadata(const nlohmann::json& content) {
    Metadata metadata;
    auto status = decodeRecord(&content, "content", [&](const json& o) -> core::Status {
        if (auto s = decode(member(o, "lastUpdated"), "lastUpdated", metadata.LastUpdated); !s)
            return s;
        // Null is ruled out before decoding because the date decoder accepts it without setting
        // anything; Expires would then hold a default date instead of staying unset.
        if (const auto* expires = member(o, "expires"); expires != nullptr && !expires->is_null()) {
            DateTime when;
            TRY(decode(expires, "expires", when));
            metadata.Expires = when;
        }
        if (auto s = decodeVersionMap(member(o, "versions"), "versions", metadata.Versions,
                                      NameUse::Version);
            !s)
            return s;
        if (auto s = decode(member(o, "versionOrder"), "versionOrder", metadata.VersionOrder); !s)
            return s;
        if (const auto* manifests = member(o, "manifests");
            manifests != nullptr && !manifests->is_null()) {
            if (!manifests->is_object()) return wrongType("manifests", "an object", *manifests);
            // These keys are not version names and skip checkVersionName, which would refuse a key
            // with a slash in it.
            for (const auto& [path, digest] : manifests->items()) {
                TRY(decode(&digest, at("manifests", path), metadata.Manifests[path]));
            }
        }
        // The list decoder knows nothing of version names, so they are checked afterwards. This
        // also catches null elements: [null] decodes to one empty string, which is refused at
        // "versionOrder.0". "-1" is refused here as well.
        for (std::size_t i = 0; i < metadata.VersionOrder.size(); ++i) {
            if (auto s = checkVersionName(at("versionOrder", std::to_string(i)),
                                          metadata.VersionOrder[i]);
                !s)
                return s;
        }
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return metadata;
}

namespace {

// An empty list is written as null, not as []; the list decoder reads null back as an empty list.
template <class T>
ordered_json encodeList(const std::vector<T>& items, ordered_json (*encodeItem)(const T&)) {
    if (items.empty()) return nullptr;
    ordered_json list = ordered_json::array();
    for (const T& item : items) list.push_back(encodeItem(item));
    return list;
}

// Gives plain strings the function form that encodeList expects for its items.
ordered_json encodeString(const std::string& text) {
    return text;
}

// An ordered_json object keeps its keys in insertion order, so the order of the assignments in
// these encoders is the order of the keys in the output.
ordered_json encodePatch(const Patch& patch) {
    ordered_json o = ordered_json::object();
    o["timestamp"] = FormatDateTime(patch.Timestamp);
    o["sizePacked"] = patch.SizePacked;
    o["sizeUnpacked"] = patch.SizeUnpacked;
    return o;
}

ordered_json encodeSubRepository(const SubRepository& sub) {
    ordered_json o = ordered_json::object();
    o["repositoryName"] = sub.RepositoryName;
    o["compatibleVersions"] = encodeList(sub.CompatibleVersions, &encodeString);
    o["relativePath"] = sub.RelativePath;
    return o;
}

// A dependency's keys come out in ascending byte order, and so do the keys of objects nested in
// its values, since both are held in sorted maps.
ordered_json encodeDependency(const Dependency& dependency) {
    ordered_json o = ordered_json::object();
    for (const auto& [key, value] : dependency) o[key] = ordered_json(value);
    return o;
}

// Keys come out in the map's byte order, not in version order: "1.10" stands before "1.9". Empty
// maps become null, like empty lists.
template <class T>
ordered_json encodeMap(const std::map<std::string, T>& items,
                       ordered_json (*encodeItem)(const T&)) {
    if (items.empty()) return nullptr;
    ordered_json o = ordered_json::object();
    for (const auto& [key, item] : items) o[key] = encodeItem(item);
    return o;
}

ordered_json encodeDigest(const ManifestDigest& digest) {
    ordered_json o = ordered_json::object();
    o["size"] = digest.Size;
    o["hash"] = digest.Hash;
    return o;
}

ordered_json encodeVersion(const Version& version) {
    ordered_json o = ordered_json::object();
    o["completeSize"] = version.CompleteSize;
    o["exePath"] = version.ExePath;
    o["subRepositories"] = encodeList(version.SubRepositories, &encodeSubRepository);
    o["dependencies"] = encodeList(version.Dependencies, &encodeDependency);
    o["patches"] = encodeMap(version.Patches, &encodePatch);
    return o;
}

}  // namespace

std::string escapeHtmlInJson(std::string_view text) {
    std::string out;
    // Leaves a sixteenth of spare room for escapes, 1,700 bytes for a text of 1,600; with more
    // escapes the string simply grows.
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029 in UTF-8. Other characters
            // that begin with E2 are copied byte by byte.
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Skips two of the three bytes; the loop's own step takes the third.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

core::Result<std::string> EncodeMetadata(const Metadata& metadata) {
    try {
        ordered_json o = ordered_json::object();
        o["lastUpdated"] = FormatDateTime(metadata.LastUpdated);
        // "expires" and "manifests" are left out when there is nothing to write, while "versions"
        // and "versionOrder" are written as null when empty.
        if (metadata.Expires) o["expires"] = FormatDateTime(*metadata.Expires);
        o["versions"] = encodeMap(metadata.Versions, &encodeVersion);
        o["versionOrder"] = encodeList(metadata.VersionOrder, &encodeString);
        if (!metadata.Manifests.empty())
            o["manifests"] = encodeMap(metadata.Manifests, &encodeDigest);
        // dump() throws when a string is not valid UTF-8; the handler below turns that into an
        // ordinary error result.
        return escapeHtmlInJson(o.dump());
    } catch (const nlohmann::json::exception& e) {
        return core::fail("encoding metadata: {}", e.what());
    }
}

}  // namespace repository
