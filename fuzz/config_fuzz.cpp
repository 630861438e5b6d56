// The configuration file: any text either reads or is refused with a message, never deeper
// than the nesting limit, and reading is deterministic.

#include <cstdint>
#include <string_view>

#include "common/core/json_depth.hpp"
#include "fuzz/check.hpp"
#include "zarn/options/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = options::ParseConfig(text);
    if (!config) {
        fuzz::check(!config.error().message().empty(), "a refusal without a message");
        return 0;
    }
    fuzz::check(core::CheckJsonDepth(text).has_value(), "a configuration deeper than the limit");
    auto again = options::ParseConfig(text);
    fuzz::check(again.has_value() &&
                    again->DefaultTargetDirectory == config->DefaultTargetDirectory &&
                    again->MinimumDownloadSpeed == config->MinimumDownloadSpeed &&
                    again->AllowRollback == config->AllowRollback,
                "reading the same text twice differs");
    if (config->MinimumDownloadSpeed) {
        fuzz::check(*config->MinimumDownloadSpeed >= 0, "a negative speed floor");
    }
    return 0;
}
