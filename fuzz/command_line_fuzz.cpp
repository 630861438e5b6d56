// The command line: arguments separated by NUL bytes. Parsing never fails without a message,
// and a verb it accepts is one of zarn's verbs.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "zarn/zarn.console/command_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty()) args.push_back(current);

    options::ZarnOptions options;
    const auto commandLine = console::zarnCommandLine(options);
    auto outcome = console::parse(commandLine, args);
    if (!outcome) {
        fuzz::check(!outcome.error().message().empty(), "a refusal without a message");
        return 0;
    }
    if (!options.Verbs.empty()) {
        bool known = false;
        for (const auto& verb : commandLine.verbs) known = known || verb.name == options.Verbs;
        fuzz::check(known, "an unknown verb was accepted");
    }
    return 0;
}
