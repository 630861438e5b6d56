/*
 * Turns an argument list into writes through the pointers held by the flag tables, and renders the
 * same tables as help text. parse moves one position through the arguments: consume takes the
 * global options, the next argument selects a verb, and a second consume takes that verb's
 * options. Only when nothing is left over does checkRules look at which flags were seen. Fields
 * are written while arguments are consumed, so after an error or a help request the bound record
 * may be partly filled.
 */
#include "zarn/zarn.console/flags.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/core/text.hpp"

namespace console {

namespace {

// Values that follow these options are secrets and are never echoed back in an error message.
bool isSecretOption(std::string_view arg) {
    return arg == "-P" || arg == "--password";
}

core::Error trailingArguments(std::span<const std::string> rest) {
    std::vector<std::string> shown(rest.begin(), rest.end());
    // Stopping one short of the end keeps shown[i + 1] valid when a secret option comes last
    // without a value. The arguments "-P", "x", "y" are shown as [-P ******** y].
    for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
        if (isSecretOption(shown[i])) shown[i + 1] = "********";
    }
    return core::errorf("Invalid trailing arguments: [{}]", fmt::join(shown, " "));
}

std::optional<std::size_t> findLong(const std::vector<Flag>& flags, std::string_view name) {
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i].longName == name) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> findShort(const std::vector<Flag>& flags, char name) {
    for (std::size_t i = 0; i < flags.size(); ++i) {
        // A short name of 0 means the flag has none, so it must not match a NUL character inside
        // an argument.
        if (flags[i].shortName != 0 && flags[i].shortName == name) return i;
    }
    return std::nullopt;
}

// The flags that one argument names: one long option, or one or more joined short options.
// Empty when the argument is not an option of this set.
std::vector<std::size_t> match(const std::vector<Flag>& flags, std::string_view arg) {
    // The whole text after the dashes is looked up, so "--name=value" does not match a flag called
    // "name". A bare "--" is too short for this branch and is rejected below.
    if (arg.size() > 2 && arg.starts_with("--")) {
        if (auto i = findLong(flags, arg.substr(2))) return {*i};
        return {};
    }
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return {};
    std::vector<std::size_t> found;
    for (char c : arg.substr(1)) {
        auto i = findShort(flags, c);
        // One unknown letter rejects the whole argument: with only -a defined, "-ab" names nothing
        // and ends the option run.
        if (!i) return {};
        found.push_back(*i);
    }
    return found;
}

// Writes to out only on success, so a rejected number leaves the bound field at its earlier value.
core::Status parseInteger(const Flag& flag, std::string_view text, long long& out) {
    const auto value = core::ParseDecimal<long long>(text);
    if (!value && value.error() == std::errc::invalid_argument) {
        return core::fail("Invalid value '{}' for flag {}: not a decimal number", text,
                          flag.displayName());
    }
    if (!value) {
        return core::fail("Invalid value '{}' for flag {}: out of range", text, flag.displayName());
    }
    out = *value;
    return {};
}

// Parsing state of one flag table. seen[i] counts how often flags[i] was given; flags must stay
// declared first because its size initialises seen. The table is held by reference and has to
// outlive this state.
struct FlagSetState {
    const std::vector<Flag>& flags;
    std::vector<int> seen = std::vector<int>(flags.size(), 0);
};

// Consumes the options of one set starting at `pos`. Returns true when help was requested.
core::Result<bool> consume(FlagSetState& set, std::span<const std::string> args, std::size_t& pos) {
    while (pos < args.size()) {
        std::vector<std::size_t> named = match(set.flags, args[pos]);
        if (named.empty()) break;
        // Joined short options may hold switches and help only, since it would be unclear which
        // one owns the next argument. This is checked before any field of the group is written.
        if (named.size() > 1) {
            for (std::size_t i : named) {
                if (set.flags[i].takesValue()) {
                    return core::fail("Flag {} needs an argument", set.flags[i].displayName());
                }
            }
        }
        // From here pos points at the argument after the option, which is where a value is read.
        ++pos;
        for (std::size_t i : named) {
            const Flag& flag = set.flags[i];
            // The count is tested before it is raised, so the second use fails, also within one
            // argument: "-vv" names the same index twice.
            if (set.seen[i]++ > 0) {
                return core::fail("Flag {} can only be specified once", flag.displayName());
            }
            // Help ends parsing at once; later arguments are not read, so mistakes in them go
            // unreported.
            if (flag.isHelp()) {
                *std::get<HelpSwitch>(flag.target).field = true;
                return true;
            }
            if (auto* toggle = std::get_if<bool*>(&flag.target)) {
                **toggle = true;
                continue;
            }
            if (pos >= args.size()) {
                return core::fail("Flag {} needs an argument", flag.displayName());
            }
            // The next argument is taken as it stands, even with a leading dash, which lets an
            // integer flag receive "-5".
            const std::string& value = args[pos++];
            if (auto* text = std::get_if<std::string*>(&flag.target)) {
                **text = value;
            } else if (auto* number = std::get_if<long long*>(&flag.target)) {
                if (auto ok = parseInteger(flag, value, **number); !ok) {
                    return std::unexpected(ok.error());
                }
            }
        }
    }
    // Reached at the end of the arguments or at the first one that is no option of this set; pos
    // still points at it for the caller.
    return false;
}

// Obligatory options first (in table order), then the mutex groups.
core::Status checkRules(const FlagSetState& set) {
    for (std::size_t i = 0; i < set.flags.size(); ++i) {
        // Judged by use on the command line, not by the field's content: a non-empty initial value
        // does not satisfy an obligatory flag.
        if (set.flags[i].obligatory && set.seen[i] == 0) {
            return core::fail("{} must be specified", set.flags[i].displayName());
        }
    }
    std::vector<std::string> groupsDone;
    for (const Flag& flag : set.flags) {
        const std::string& group = flag.mutexGroup;
        // Flags without a group are skipped, and a group is handled once, at its first member.
        if (group.empty() || std::ranges::find(groupsDone, group) != groupsDone.end()) continue;
        groupsDone.push_back(group);
        std::vector<std::string> names;
        int given = 0;
        for (std::size_t i = 0; i < set.flags.size(); ++i) {
            if (set.flags[i].mutexGroup != group) continue;
            names.push_back(set.flags[i].displayName());
            if (set.seen[i] > 0) ++given;
        }
        // Giving none of the group passes here; only two or more are refused.
        if (given > 1) {
            return core::fail("Exactly one of {} must be specified", fmt::join(names, ", "));
        }
    }
    return {};
}

// The overloads give an empty string for an empty text, false or 0, which makes the help text
// leave out the default note.
std::string initialText(const std::string& value) {
    return value;
}
std::string initialText(bool value) {
    return value ? "true" : "";
}
std::string initialText(long long value) {
    return value != 0 ? std::to_string(value) : "";
}

// A flag that sets `field`, showing its initial value.
template <class Field>
Flag valueFlag(char shortName, std::string longName, std::string description, Field& field) {
    // Keeps a pointer to the field, whose type picks the FlagTarget alternative, so the field must
    // outlive the flag. The initial text is taken now and does not follow later changes.
    return Flag{.shortName = shortName,
                .longName = std::move(longName),
                .description = std::move(description),
                .target = &field,
                .mutexGroup = {},
                .initial = initialText(field)};
}

}  // namespace

Flag textFlag(char shortName, std::string longName, std::string description, std::string& field) {
    return valueFlag(shortName, std::move(longName), std::move(description), field);
}

Flag switchFlag(char shortName, std::string longName, std::string description, bool& field) {
    return valueFlag(shortName, std::move(longName), std::move(description), field);
}

Flag integerFlag(char shortName, std::string longName, std::string description, long long& field) {
    return valueFlag(shortName, std::move(longName), std::move(description), field);
}

Flag helpFlag(char shortName, std::string longName, std::string description, bool& field) {
    // The HelpSwitch wrapper is what separates this flag from an ordinary switch, as both point to
    // a bool.
    return Flag{.shortName = shortName,
                .longName = std::move(longName),
                .description = std::move(description),
                .target = HelpSwitch{&field},
                .mutexGroup = {},
                .initial = {}};
}

core::Result<ParseOutcome> parse(const CommandLine& commandLine,
                                 std::span<const std::string> args) {
    std::size_t pos = 0;
    FlagSetState globals{commandLine.globals};
    auto help = consume(globals, args, pos);
    if (!help) return std::unexpected(help.error());
    if (*help) return ParseOutcome::HelpRequested;

    const Verb* verb = nullptr;
    if (pos < args.size()) {
        for (const Verb& candidate : commandLine.verbs) {
            if (candidate.name == args[pos]) verb = &candidate;
        }
        // An unknown global option also ends up here, because consume stops at it and it matches
        // no verb name.
        if (verb == nullptr) return std::unexpected(trailingArguments(args.subspan(pos)));
        ++pos;
        // Set before the verb's own options are read, so the name is available even if those ask
        // for help or fail.
        if (commandLine.verbField != nullptr) *commandLine.verbField = verb->name;
    }
    // Stays empty when no verb is given, which is accepted: empty arguments give Parsed if the
    // global rules hold.
    std::optional<FlagSetState> verbSet;
    if (verb != nullptr) {
        verbSet.emplace(FlagSetState{verb->flags});
        auto verbHelp = consume(*verbSet, args, pos);
        if (!verbHelp) return std::unexpected(verbHelp.error());
        if (*verbHelp) return ParseOutcome::HelpRequested;
    }
    if (pos < args.size()) return std::unexpected(trailingArguments(args.subspan(pos)));

    // The rules come last so that a help request works without the obligatory options, and
    // leftover arguments are reported before missing flags.
    if (auto ok = checkRules(globals); !ok) return std::unexpected(ok.error());
    if (verbSet) {
        if (auto ok = checkRules(*verbSet); !ok) return std::unexpected(ok.error());
    }
    return ParseOutcome::Parsed;
}

namespace {

struct Columns {
    std::size_t shortWidth = 4;
    std::size_t longWidth = 4;
};

std::string shortForm(const Flag& flag) {
    return flag.shortName != 0 ? fmt::format("-{},", flag.shortName) : std::string();
}

void widen(Columns& columns, const std::vector<Flag>& flags) {
    for (const Flag& flag : flags) {
        // The extra 1 is the gap to the next column: "-p," needs 4 and "--port" needs 7.
        columns.shortWidth = std::max(columns.shortWidth, shortForm(flag).size() + 1);
        columns.longWidth = std::max(columns.longWidth, flag.displayName().size() + 1);
    }
}

void appendFlags(std::string& out, const std::vector<Flag>& flags, const Columns& columns,
                 std::string_view indent) {
    for (const Flag& flag : flags) {
        out += fmt::format("{}{:<{}}{:<{}}{}", indent, shortForm(flag), columns.shortWidth,
                           flag.displayName(), columns.longWidth, flag.description);
        if (!flag.initial.empty()) out += fmt::format(" (default: {})", flag.initial);
        if (flag.obligatory) out += " (*)";
        out += '\n';
    }
}

}  // namespace

std::string helpText(const CommandLine& commandLine, std::string_view programName) {
    // Widths are measured over all tables before any output, so descriptions line up within each
    // indent level.
    Columns columns;
    widen(columns, commandLine.globals);
    for (const Verb& verb : commandLine.verbs) widen(columns, verb.flags);

    std::string out = fmt::format(
        "Usage: {} [global options] <verb> [verb options]\n\nGlobal options:\n", programName);
    appendFlags(out, commandLine.globals, columns, "    ");
    out += "\nVerbs:\n";
    // Sorting pointers leaves the caller's table in its own order and avoids copying the flags.
    std::vector<const Verb*> verbs;
    verbs.reserve(commandLine.verbs.size());
    for (const Verb& verb : commandLine.verbs) verbs.push_back(&verb);
    std::ranges::sort(verbs, {}, &Verb::name);
    for (const Verb* verb : verbs) {
        out += fmt::format("    {}:\n", verb->name);
        appendFlags(out, verb->flags, columns, "        ");
    }
    return out;
}

}  // namespace console
