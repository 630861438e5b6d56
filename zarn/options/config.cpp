/*
 * Turns JSON text into a Config and keeps the loaded one in Conf, which the Default... helpers
 * consult for values the caller left empty. ParseConfig offers each key first to the text fields,
 * then to the switches and numbers, and gives up at the first value of a wrong type. Conf has no
 * lock, so LoadConfig has to finish before other threads read it.
 */
#include "zarn/options/config.hpp"

#include <nlohmann/json.hpp>

#include "common/core/json_depth.hpp"
#include "common/core/text.hpp"
#include "common/files/files.hpp"

namespace options {

Config Conf;

namespace {

using Json = nlohmann::ordered_json;

core::Error wrongType(std::string_view field, std::string_view expected, const Json& value) {
    return core::errorf("field {}: expected {}, found {}", field, expected, value.type_name());
}

// Assigns one optional text field; null makes it absent again.
core::Status setText(std::optional<std::string>& field, std::string_view name, const Json& value) {
    // Null clears a value set by an earlier spelling of the key: {"XDeltaPath": "a", "xdeltapath":
    // null} ends absent.
    if (value.is_null()) {
        field.reset();
    } else if (value.is_string()) {
        field = value.get<std::string>();
    } else {
        return std::unexpected(wrongType(name, "string", value));
    }
    return {};
}

// The boolean switches and the non-negative numbers; null leaves a field as it is.
core::Status setSwitchOrNumber(Config& config, std::string_view key, const Json& value) {
    struct Switch {
        std::string_view name;
        bool Config::*member;
    };
    // Each row ties a key to the member it fills, so a further switch needs only a row here and
    // its field in Config.
    static constexpr Switch switches[] = {
        {"DisableHardLink", &Config::DisableHardLink},
        {"AllowRollback", &Config::AllowRollback},
        {"AllowExpiredMetadata", &Config::AllowExpiredMetadata},
        {"AllowInsecureLogin", &Config::AllowInsecureLogin},
    };
    struct Number {
        std::string_view name;
        std::optional<std::int64_t> Config::*member;
    };
    static constexpr Number numbers[] = {
        {"MinimumDownloadSpeed", &Config::MinimumDownloadSpeed},
        {"SlowDownloadSeconds", &Config::SlowDownloadSeconds},
        {"MetadataDeadlineSeconds", &Config::MetadataDeadlineSeconds},
        {"LockWaitSeconds", &Config::LockWaitSeconds},
        {"MaxDownloadSpeed", &Config::MaxDownloadSpeed},
        {"AllowedClockSkew", &Config::AllowedClockSkew},
    };
    for (const auto& field : switches) {
        // Null is skipped rather than stored, so a value set by an earlier spelling of the key
        // survives, unlike in setText.
        if (!core::equalsIgnoringCase(key, field.name) || value.is_null()) continue;
        if (!value.is_boolean()) return std::unexpected(wrongType(field.name, "boolean", value));
        config.*field.member = value.get<bool>();
    }
    for (const auto& field : numbers) {
        if (!core::equalsIgnoringCase(key, field.name) || value.is_null()) continue;
        // Accepts 0 to 2147483647. 1.5 fails as no integer and -1 as negative; an unsigned value
        // too large for int64, such as 18446744073709551615, converts to -1 and fails the same
        // way.
        if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
            value.get<std::int64_t>() > INT32_MAX) {
            return std::unexpected(wrongType(field.name, "a whole number from 0", value));
        }
        config.*field.member = value.get<std::int64_t>();
    }
    // A key that matched neither table also ends here, which is how unknown keys come to be
    // ignored.
    return {};
}

}  // namespace

core::Result<Config> ParseConfig(std::string_view text) {
    // Has to come before Json::parse, so that a document refused for its nesting never reaches the
    // parser.
    if (auto depth = core::CheckJsonDepth(text); !depth) return std::unexpected(depth.error());
    Json document;
    try {
        document = Json::parse(text);
    } catch (const Json::exception& e) {
        return core::fail("{}", e.what());
    }
    Config config;
    // A document that is null holds no settings at all.
    if (document.is_null()) return config;
    if (!document.is_object()) {
        return core::fail("expected a JSON object, found {}", document.type_name());
    }
    struct TextField {
        std::string_view name;
        std::optional<std::string> Config::*member;
    };
    static constexpr TextField textFields[] = {
        {"DefaultRepositoryLocation", &Config::DefaultRepositoryLocation},
        {"DefaultRepositoryType", &Config::DefaultRepositoryType},
        {"DefaultTargetDirectory", &Config::DefaultTargetDirectory},
        {"DefaultBackendUrl", &Config::DefaultBackendUrl},
        {"Progress", &Config::Progress},
        {"XDeltaPath", &Config::XDeltaPath},
    };
    // Keys are taken in document order, so of two keys that differ only in case the later wins.
    for (const auto& [key, value] : document.items()) {
        bool known = false;
        for (const auto& field : textFields) {
            if (!core::equalsIgnoringCase(key, field.name)) continue;
            known = true;
            // The error carries the table's spelling of the field, not the one used in the
            // document.
            if (auto set = setText(config.*field.member, field.name, value); !set) {
                return std::unexpected(set.error());
            }
        }
        if (known) continue;
        if (auto set = setSwitchOrNumber(config, key, value); !set) {
            return std::unexpected(set.error());
        }
    }
    return config;
}

core::Status LoadConfig(const std::string& fileName) {
    auto content = files::ReadFile(fileName, MAX_CONFIG_BYTES);
    if (!content) return core::wrapped("Error reading config: {}", content.error());
    auto config = ParseConfig(*content);
    if (!config) return core::wrapped("Error parsing json: {}", config.error());
    // Reached only after a complete parse, so a failure leaves Conf untouched. The whole record is
    // replaced: a setting missing from the new file returns to its default instead of keeping the
    // value loaded before.
    Conf = std::move(*config);
    return {};
}

namespace {

std::string orDefault(const std::string& value, const std::optional<std::string>& fallback) {
    // An empty string means "not given", so a caller cannot use one to override a configured
    // default.
    if (!value.empty()) return value;
    return fallback.value_or(std::string());
}

}  // namespace

std::string DefaultTargetDirectory(const std::string& value) {
    return orDefault(value, Conf.DefaultTargetDirectory);
}
std::string DefaultRepositoryType(const std::string& value) {
    return orDefault(value, Conf.DefaultRepositoryType);
}
std::string DefaultRepositoryLocation(const std::string& value) {
    return orDefault(value, Conf.DefaultRepositoryLocation);
}
std::string DefaultBackendUrl(const std::string& value) {
    return orDefault(value, Conf.DefaultBackendUrl);
}

}  // namespace options
