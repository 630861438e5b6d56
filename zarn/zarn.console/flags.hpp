#pragma once
// A small table-driven command-line parser: global options, at most one verb, then that verb's
// options. Each flag is bound to a field of an options record, so parsing writes straight into
// the record and the same table renders the help text.

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/core/error.hpp"

namespace console {

// The field a flag writes: a text, a switch, a whole number, or the help request.
struct HelpSwitch {
    bool* field;
};
using FlagTarget = std::variant<std::string*, bool*, long long*, HelpSwitch>;

struct Flag {
    char shortName = 0;
    std::string longName;
    std::string description;
    FlagTarget target;
    bool obligatory = false;
    std::string mutexGroup;  // flags of one group may not be given together
    std::string
        initial;  // shown as "(default: ...)"; empty when the initial value is empty or zero

    bool takesValue() const {
        return std::holds_alternative<std::string*>(target) ||
               std::holds_alternative<long long*>(target);
    }
    bool isHelp() const { return std::holds_alternative<HelpSwitch>(target); }
    std::string displayName() const { return "--" + longName; }

    Flag& required() {
        obligatory = true;
        return *this;
    }
    Flag& group(std::string name) {
        mutexGroup = std::move(name);
        return *this;
    }
};

// Flag builders; each records the bound field's current value as the initial value.
Flag textFlag(char shortName, std::string longName, std::string description, std::string& field);
Flag switchFlag(char shortName, std::string longName, std::string description, bool& field);
Flag integerFlag(char shortName, std::string longName, std::string description, long long& field);
Flag helpFlag(char shortName, std::string longName, std::string description, bool& field);

struct Verb {
    std::string name;
    std::vector<Flag> flags;
};

struct CommandLine {
    std::vector<Flag> globals;
    std::vector<Verb> verbs;
    std::string* verbField = nullptr;  // receives the name of the verb given
};

enum class ParseOutcome { Parsed, HelpRequested };

// Parses `args` (without the program name) into the bound fields. Errors carry the message that
// is shown to the user after "Error: ".
core::Result<ParseOutcome> parse(const CommandLine& commandLine, std::span<const std::string> args);

// The help text: usage line, global options, then each verb (alphabetically) with its options.
std::string helpText(const CommandLine& commandLine, std::string_view programName);

}  // namespace console
