#include "zarn/zarn.console/dispatch.hpp"

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>

#include "build_info.hpp"
#include "common/core/text.hpp"
#include "common/files/files.hpp"
#include "common/integrity/clock.hpp"
#include "common/integrity/environment.hpp"
#include "common/terminal/terminal.hpp"
#include "orvane-log/log.hpp"
#include "zarn/options/config.hpp"
#include "zarn/options/login_address.hpp"
#include "zarn/options/required.hpp"
#include "zarn/repository/connector.hpp"
#include "zarn/repository/limits.hpp"
#include "zarn/repository/rate_limit.hpp"
#include "zarn/zarn.console/command_line.hpp"
#include "zarn/zarn.console/log_setup.hpp"
#include "zarn/zarn.console/password.hpp"
#include "zarn/zarn.console/printers.hpp"
#include "zarn/zarn.console/progress_line.hpp"

namespace console {

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("main");
}

// The download engine's limits and the rollback and expiry switches, from the configuration.
zarn_repository::DownloadSettings downloadSettings(const options::Config& config) {
    zarn_repository::DownloadSettings settings;
    settings.allowRollback = config.AllowRollback;
    settings.allowExpiredMetadata = config.AllowExpiredMetadata;
    if (config.MinimumDownloadSpeed) settings.minBytesPerSecond = *config.MinimumDownloadSpeed;
    if (config.SlowDownloadSeconds) {
        settings.slowSeconds = static_cast<int>(*config.SlowDownloadSeconds);
    }
    if (config.MetadataDeadlineSeconds) {
        settings.metadataDeadlineSeconds = static_cast<int>(*config.MetadataDeadlineSeconds);
    }
    return settings;
}

// The download speed limit: the verb's option, else the global one, else the configuration.
core::Result<std::int64_t> downloadLimit(const options::ZarnOptions& o,
                                         const options::Config& config) {
    const std::string& text = !o.VerbLimitRate.empty() ? o.VerbLimitRate : o.LimitRate;
    if (text.empty()) return config.MaxDownloadSpeed.value_or(0);
    std::int64_t bytesPerSecond = 0;
    if (!zarn_repository::ParseRate(text, bytesPerSecond)) {
        return core::fail(
            "invalid value '{}' for --limit-rate: expected bytes per second, optionally with K "
            "or M (KiB or MiB)",
            text);
    }
    return bytesPerSecond;
}

// The most differences verify lists one by one; the rest are counted.
constexpr std::size_t VERIFY_MAX_LINES = 50;

core::Error unavailable(std::string_view operation) {
    return core::errorf("{} is not available in this build", operation);
}

// --- checks shared by the rows -----------------------------------------------------------------

// What the checks print for a missing field; the type accepts exactly the three names.
struct MissingTexts {
    std::string destination;
    std::string location;
    std::string backend;
};

// Completes the repository fields from the configuration and checks them in `order`.
template <class Record>
core::Status checkRepositoryFields(Record& r, std::initializer_list<options::Required> order,
                                   const MissingTexts& texts) {
    options::CompleteRepositoryFields(r);
    const auto missing = options::FirstMissing(r, order);
    if (!missing) return {};
    switch (*missing) {
        case options::Required::KnownRepositoryType:
            return core::fail("repository type must be cdn, url or local: {}", r.RepositoryType);
        case options::Required::TargetDirectory: return core::fail("{}", texts.destination);
        case options::Required::Repository: return core::fail("{}", texts.location);
        default: return core::fail("{}", texts.backend);
    }
}

// The terminal's log output with its status line, while this run shows the live progress line;
// null when the progress goes out as log lines.
std::shared_ptr<terminal::StatusLineOutput> liveOutput;

// Runs `call` with two fresh progress queues and their printers (the live line on a terminal,
// log lines otherwise). The queues are closed once the operation has returned, so the printers
// end even when an operation forgot to close them; the printers have written their last line
// (and the live line is gone) when this returns.
template <class Call>
auto withProgress(PrinterStyle style, Call call) {
    const progress::RunContext run{.Files = progress::makeQueue<progress::FileProgress>(100),
                                   .Overall = progress::makeQueue<progress::PatchProgress>(100)};
    std::optional<Printers> printers;
    std::optional<LiveProgress> live;
    if (liveOutput) {
        live.emplace(run.Overall, run.Files, style, liveOutput);
    } else {
        printers.emplace(run.Overall, run.Files, style);
    }
    auto result = call(run);
    commands::closeQueues(run);
    return result;
}

// Whether this run shows the live progress line: standard output is a terminal, no log file is
// set, and neither the option nor the configuration asks for log lines.
core::Result<bool> wantsLiveLine(const options::ZarnOptions& o, const options::Config& config) {
    const std::string mode = !o.Progress.empty() ? o.Progress : config.Progress.value_or("line");
    if (mode != "line" && mode != "lines") {
        return core::fail("invalid value '{}' for --progress: expected line or lines", mode);
    }
    return mode == "line" && o.LogFile.empty() && terminal::StdoutIsTerminal();
}

// The JSON answer of a query verb: one INFO line, indented by four spaces per level.
core::Status logJson(const nlohmann::ordered_json& document) {
    std::string text;
    try {
        text = document.dump(4);
    } catch (const nlohmann::ordered_json::exception& e) {
        return core::fail("versions: error converting data to JSON: {}", e.what());
    }
    log().info("{}", text);
    return {};
}

// The checks that patch, patch-size and heal share, in their order; their messages begin with
// the verb's name as these texts have always read.
template <class Record>
core::Status checkRepositoryRequest(Record& r, std::string_view verb) {
    using options::Required;
    return checkRepositoryFields(r,
                                 {Required::KnownRepositoryType, Required::TargetDirectory,
                                  Required::Repository, Required::BackendUrl},
                                 {fmt::format("{}: destination directory not provided", verb),
                                  fmt::format("{}: repository location not provided", verb),
                                  fmt::format("{}: backend url not provided", verb)});
}

// How long a verb that changes an installation waits for another run's lock: --wait, else the
// configuration's default, else not at all.
core::Status setLockWait(const options::ZarnOptions& o, options::LockWait& wait) {
    long long seconds = options::Conf.LockWaitSeconds.value_or(0);
    if (!o.WaitSeconds.empty()) {
        const auto given = core::ParseDecimal<long long>(o.WaitSeconds);
        if (!given || *given < 0 || *given > INT32_MAX) {
            return core::fail("Invalid value '{}' for flag --wait: not a whole number of seconds",
                              o.WaitSeconds);
        }
        seconds = *given;
    }
    wait.timeout = std::chrono::seconds(seconds);
    return {};
}

// --- the rows ------------------------------------------------------------------------------------

// Patch, patch-size and heal: the option checks, the login, then the operation with progress;
// a failure is reported under the verb's name.
template <class Record, class Operation>
core::Status runRepositoryVerb(options::ZarnOptions& o, Record& r, const Operations& ops,
                               std::string_view verb, PrinterStyle style,
                               const Operation& operation) {
    if (auto ok = checkRepositoryRequest(r, verb); !ok) return ok;
    auto token = login(o, r.BackendUrl, ops.login, ops.input ? *ops.input : std::cin);
    if (!token) return std::unexpected(token.error());
    auto result = withProgress(style, [&](const auto& run) { return operation(&r, *token, run); });
    if (!result) return core::wrapped("{}: {}", verb, result.error());
    return {};
}

core::Status runPatch(options::ZarnOptions& o, const Operations& ops, std::ostream&) {
    if (auto ok = setLockWait(o, o.Patch.Lock); !ok) return ok;
    if (o.Patch.XDeltaPath.empty()) o.Patch.XDeltaPath = options::Conf.XDeltaPath.value_or("");
    return runRepositoryVerb(o, o.Patch, ops, "patch", PrinterStyle::Patch, ops.patch);
}

// The checks that versions and repository-tree share, in their order.
template <class Record>
core::Status checkQuery(Record& r) {
    using options::Required;
    return checkRepositoryFields(
        r,
        {Required::TargetDirectory, Required::KnownRepositoryType, Required::Repository,
         Required::BackendUrl},
        {"patch: destination directory not provided", "versions: repository location not provided",
         "patch: backend url not provided"});
}

template <class Record, class Operation>
core::Status runQuery(options::ZarnOptions& o, Record& r, const Operations& ops,
                      const Operation& operation, std::string_view failure) {
    if (auto ok = checkQuery(r); !ok) return ok;
    auto token = login(o, r.BackendUrl, ops.login, ops.input ? *ops.input : std::cin);
    if (!token) return std::unexpected(token.error());
    auto result = withProgress(PrinterStyle::Query,
                               [&](const auto& run) { return operation(&r, *token, run); });
    if (!result) return core::fail("{}{}", failure, result.error());
    return logJson(*result);
}

core::Status runVersions(options::ZarnOptions& o, const Operations& ops, std::ostream&) {
    return runQuery(o, o.Versions, ops, ops.versions, "versions: error getting versions: ");
}

core::Status runRepositoryTree(options::ZarnOptions& o, const Operations& ops, std::ostream&) {
    return runQuery(o, o.RepositoryTree, ops, ops.repositoryTree,
                    "versions: error getting repo tree: ");
}

// The operation logs the size itself.
core::Status runPatchSize(options::ZarnOptions& o, const Operations& ops, std::ostream&) {
    return runRepositoryVerb(o, o.PatchSize, ops, "patch size", PrinterStyle::Query, ops.patchSize);
}

core::Status runUninstall(options::ZarnOptions& o, const Operations& ops, std::ostream&) {
    if (auto ok = setLockWait(o, o.Uninstall.Lock); !ok) return ok;
    if (auto result = ops.uninstall(&o.Uninstall); !result) {
        return core::wrapped("uninstall: {}", result.error());
    }
    return {};
}

core::Status runInstalledVersion(options::ZarnOptions& o, const Operations& ops, std::ostream&) {
    auto& r = o.InstalledVersion;
    r.TargetDirectory = options::DefaultTargetDirectory(r.TargetDirectory);
    auto version = ops.installedVersion(&r);
    if (!version) return core::wrapped("installed-version: {}", version.error());
    log().info("Installed version: '{}'", *version);
    return {};
}

core::Status runExePath(options::ZarnOptions& o, const Operations& ops, std::ostream&) {
    auto& r = o.ExePath;
    r.TargetDirectory = options::DefaultTargetDirectory(r.TargetDirectory);
    auto path = ops.exePath(&r);
    if (!path) return core::wrapped("exe path: {}", path.error());
    log().info("exe path: '{}'", *path);
    return {};
}

// Every difference is listed, up to a limit, so that one broken file does not hide the others.
core::Status runVerify(options::ZarnOptions& o, const Operations& ops, std::ostream&) {
    auto& r = o.Verify;
    r.TargetDirectory = options::DefaultTargetDirectory(r.TargetDirectory);
    if (r.TargetDirectory.empty()) return core::fail("verify: destination directory not provided");
    // The check shows its progress on the live line only: off a terminal verify prints what it
    // always printed.
    auto report = liveOutput ? withProgress(PrinterStyle::Check,
                                            [&](const auto& run) { return ops.verify(&r, run); })
                             : ops.verify(&r, {});
    if (!report) return core::wrapped("verify: {}", report.error());
    if (report->interrupted) {
        log().warning("An update from {} to {} was cut off; the installation is damaged",
                      report->interrupted->sourceVersion, report->interrupted->targetVersion);
    }
    for (const std::string& folder : report->leftovers) {
        log().warning("{} was left by a run that was cut off; the next patch or heal removes it",
                      folder);
    }
    for (const std::string& file : report->temporaries) {
        log().warning("{} was left by a repair that was cut off; the next heal removes it", file);
    }
    const auto& differences = report->differences;
    for (std::size_t i = 0; i < differences.size() && i < VERIFY_MAX_LINES; ++i) {
        log().warning("{}", differences[i].message);
    }
    if (differences.size() > VERIFY_MAX_LINES) {
        log().warning("... and {} more differences", differences.size() - VERIFY_MAX_LINES);
    }
    if (!report->intact()) {
        return core::fail(
            "verify: the installation of {} {} in {} is damaged ({} differences{}{}{})", r.AppName,
            report->version, r.TargetDirectory, differences.size(),
            report->interrupted ? ", interrupted update" : "",
            report->leftovers.empty()
                ? std::string()
                : fmt::format(", {} leftover working folders", report->leftovers.size()),
            report->temporaries.empty() ? std::string()
                                        : fmt::format(", {} temporary files of a cut-off repair",
                                                      report->temporaries.size()));
    }
    log().info("The installation of {} {} in {} is intact", r.AppName, report->version,
               r.TargetDirectory);
    return {};
}

core::Status runHeal(options::ZarnOptions& o, const Operations& ops, std::ostream&) {
    if (auto ok = setLockWait(o, o.Heal.Lock); !ok) return ok;
    return runRepositoryVerb(o, o.Heal, ops, "heal", PrinterStyle::Patch, ops.heal);
}

core::Status runDaemon(options::ZarnOptions& o, const Operations& ops, std::ostream&) {
    const long long port = o.Daemon.Port;
    if (port < 0 || port > 65535)
        return core::fail("daemon: please choose a port between 0 and 65535");
    if (auto result = ops.daemon(static_cast<int>(port)); !result) {
        return core::wrapped("daemon: {}", result.error());
    }
    return {};
}

// Written straight to standard output, not through the log, so that it shows with a log file too.
core::Status runVersion(options::ZarnOptions&, const Operations&, std::ostream& out) {
    out << "zarn version: " << build_info::Version << "\n"
        << "zarn env: " << integrity::GetEnvironment() << "\n"
        << "zarn build: " << build_info::Build << "\n";
    out.flush();
    return {};
}

struct Row {
    std::string_view verb;
    core::Status (*run)(options::ZarnOptions&, const Operations&, std::ostream&);
};

constexpr Row rows[] = {
    {"patch", runPatch},
    {"versions", runVersions},
    {"repository-tree", runRepositoryTree},
    {"patch-size", runPatchSize},
    {"uninstall", runUninstall},
    {"installed-version", runInstalledVersion},
    {"exe-path", runExePath},
    {"verify", runVerify},
    {"heal", runHeal},
    {"daemon", runDaemon},
    {"version", runVersion},
};

}  // namespace

Operations unavailableOperations() {
    Operations ops;
    static_cast<commands::Operations&>(ops) = commands::unavailableOperations();
    ops.daemon = [](int) -> core::Status { return std::unexpected(unavailable("the daemon")); };
    return ops;
}

core::Result<std::string> login(const options::ZarnOptions& o, const std::string& backendUrl,
                                const Operations::Login& executeLogin, std::istream& input) {
    if (o.Username.empty()) return std::string();
    auto password = ReadPassword(o, input);
    if (!password) return core::wrapped("login: {}", password.error());
    if (password->empty() || o.Namespace.empty()) {
        return core::fail(
            "login: giving a username implies login which also requires password and namespace");
    }
    if (auto address = options::CheckLoginAddress(backendUrl); !address) {
        return core::wrapped("login: {}", address.error());
    }
    options::LoginOptions request{o.Username, std::move(*password), o.Namespace, backendUrl};
    LoginOutcome outcome = executeLogin(request, build_info::passwordSalt);
    if (outcome.error) return core::fail("login: {} - {}", *outcome.error, outcome.detail);
    log().info("Login succeeded");
    return std::move(outcome.token);
}

int runVerb(options::ZarnOptions& o, const Operations& ops, std::ostream& out) {
    if (!o.Config.empty()) {
        if (auto loaded = options::LoadConfig(o.Config); !loaded) {
            log().error("reading config: {}", loaded.error());
            return 1;
        }
    }
    if (o.DisableHardLink) options::Conf.DisableHardLink = true;
    files::SetDisableHardLink(options::Conf.DisableHardLink);
    zarn_repository::SetDownloadSettings(downloadSettings(options::Conf));
    integrity::SetAllowedClockSkew(
        options::Conf.AllowedClockSkew.value_or(integrity::DEFAULT_CLOCK_SKEW_SECONDS));
    if (auto limit = downloadLimit(o, options::Conf); !limit) {
        log().error("{}", limit.error());
        return 1;
    } else {
        zarn_repository::DownloadRateLimiter().setLimit(*limit);
    }
    liveOutput.reset();
    if (auto live = wantsLiveLine(o, options::Conf); !live) {
        log().error("{}", live.error());
        return 1;
    } else if (*live) {
        liveOutput =
            std::make_shared<terminal::StatusLineOutput>(stdout, terminal::TerminalColumns);
        orvane_log::setOutput(liveOutput);
        configureLogger(o.Quiet);
    }

    if (o.Verbs.empty()) return 0;
    for (const Row& row : rows) {
        if (row.verb != o.Verbs) continue;
        if (auto result = row.run(o, ops, out); !result) {
            log().error("{}", result.error());
            return 1;
        }
        return 0;
    }
    log().error("unknown verb: {}", o.Verbs);
    return 1;
}

int Main(std::span<const std::string> args, const Operations& ops, std::ostream& out,
         std::ostream& err, std::shared_ptr<orvane_log::RotatingFile>* logFile) {
    const std::string program =
        args.empty() ? "zarn" : std::filesystem::path(args.front()).filename().string();
    options::ZarnOptions o;
    const CommandLine commandLine = zarnCommandLine(o);
    auto parsed = parse(commandLine, args.empty() ? args : args.subspan(1));
    if (!parsed) {
        err << "Error: " << parsed.error().message() << "\n" << zarnHelp(program);
        err.flush();
        return 1;
    }
    if (*parsed == ParseOutcome::HelpRequested) {
        err << zarnHelp(program);
        err.flush();
        return 0;
    }

    auto file = setupLogfileWithDefaults(o.LogFile);
    if (logFile != nullptr && file) *logFile = *file;
    configureLogger(o.Quiet);
    return runVerb(o, ops, out);
}

}  // namespace console
