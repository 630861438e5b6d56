#include "zarn/daemon/handlers.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "build_info.hpp"
#include "zarn/daemon/daemon_state.hpp"
#include "zarn/daemon/errors.hpp"
#include "zarn/daemon/incoming.hpp"
#include "zarn/daemon/xdelta_path.hpp"
#include "zarn/options/config.hpp"
#include "zarn/options/login_address.hpp"
#include "zarn/options/required.hpp"
#include "zarn/repository/connector.hpp"
#include "zarn/repository/rate_limit.hpp"

namespace zarn_daemon {

namespace {

// One command being handled.
struct Request {
    Daemon& daemon;
    std::string opId;
    std::optional<Json> data;  // the command's options; absent when not sent
    std::shared_ptr<core::CancelContext> context;

    std::string dataText() const {
        return data ? data->dump(-1, ' ', false, Json::error_handler_t::replace) : std::string();
    }
    void error(std::string_view code, std::string detail) const {
        daemon.send(ErrorMessage(opId, std::string(code), std::move(detail)));
    }
    void accept() const { daemon.send(AcceptMessage(opId)); }
    void done() const { daemon.send(DoneMessage(opId)); }
    void info(std::string type, Json payload) const {
        daemon.send(InfoMessage(opId, Payload{std::move(type), std::move(payload)}));
    }
};

// --- reading the options -------------------------------------------------------------------------

enum class Echo {
    Data,      // the detail repeats the options as text
    Redacted,  // the options hold a secret: the detail leaves them out
};

// How a command words a failure to read its options.
struct DecodeTexts {
    std::string_view log;    // followed by ": " and the decoder's message
    std::string_view words;  // "patch options", inside the detail
    Echo echo = Echo::Data;
};

enum class Absent { Fails, RunsEmpty };

template <class Record>
std::optional<Record> readOptions(const Request& r, Record record, Absent absent,
                                  const DecodeTexts& texts) {
    core::Status read;
    if (r.data) {
        read = Read(*r.data, record);
    } else if (absent == Absent::Fails) {
        read = core::fail("unexpected end of JSON input");
    }
    if (read) return record;
    log().error("{}: {}", texts.log, read.error());
    const std::string shown = texts.echo == Echo::Data ? r.dataText() : std::string();
    r.error("invalid-encoding", fmt::format("failed to parse: {} ({}: {})", read.error().message(),
                                            texts.words, shown));
    return std::nullopt;
}

// --- completing and checking ---------------------------------------------------------------------

struct Check {
    std::string_view log;
    std::string_view code;
    std::string_view detail;
};

constexpr Check appNameMissing{"app name not provided", "app-name-missing", ""};
constexpr Check typeMissing{"repository type not provided", "repository-type-missing", ""};
constexpr Check locationMissing{"repository location not provided", "repository-location-missing",
                                ""};
constexpr Check backendMissing{"backend url not provided", "backend-url-missing", ""};
constexpr Check usernameMissing{"username not provided", "invalid-username-password",
                                "Username not provided"};
constexpr Check passwordMissing{"password has 0 length", "invalid-username-password",
                                "Password has 0 length"};

// Answers a failed check; returns false so that callers can `return refuse(...)`.
bool refuse(const Request& r, const Check& check) {
    log().error("{}", check.log);
    r.error(check.code, std::string(check.detail));
    return false;
}

enum class AppName { Required, Optional };

// Checks A (when required), T, L and C in this order.
template <class Record>
bool checkRepositoryFields(const Request& r, const Record& o, AppName appName) {
    using options::Required;
    const auto missing =
        appName == AppName::Required
            ? options::FirstMissing(o, {Required::AppName, Required::RepositoryType,
                                        Required::Repository, Required::BackendUrl})
            : options::FirstMissing(
                  o, {Required::RepositoryType, Required::Repository, Required::BackendUrl});
    if (!missing) return true;
    switch (*missing) {
        case Required::AppName: return refuse(r, appNameMissing);
        case Required::RepositoryType: return refuse(r, typeMissing);
        case Required::Repository: return refuse(r, locationMissing);
        default: return refuse(r, backendMissing);
    }
}

// The first steps of the commands on a repository: read the options, complete them, check them
// and accept the command. Nothing when the command was refused (and answered).
template <class Record>
std::optional<Record> acceptRepositoryCommand(const Request& r, Record blank, Absent absent,
                                              const DecodeTexts& texts, AppName appName) {
    auto o = readOptions(r, std::move(blank), absent, texts);
    if (!o) return std::nullopt;
    options::CompleteRepositoryFields(*o);
    if (!checkRepositoryFields(r, *o, appName)) return std::nullopt;
    r.accept();
    return o;
}

// --- running -------------------------------------------------------------------------------------

// The two forwarding threads of a command with progress. The queues are closed and the threads
// joined before the command's final message, so nothing of the command follows it.
class Forwarding {
public:
    // `cancel` is the token the operation watches; a default one for the commands that are not
    // cancelled.
    Forwarding(const Request& r, std::stop_token cancel)
        : run{.Files = progress::makeQueue<progress::FileProgress>(Daemon::QUEUE_CAPACITY),
              .Cancel = std::move(cancel),
              .Overall = progress::makeQueue<progress::PatchProgress>(Daemon::QUEUE_CAPACITY)} {
        stages_ = std::jthread([&daemon = r.daemon, opId = r.opId, queue = run.Overall] {
            while (auto record = queue->receive()) {
                log().debug("{}: {} out of {} files done", record->StageName, record->FilesDone,
                            record->FilesTotal);
                daemon.send(PatchProgressMessage(opId, *record));
            }
        });
        files_ = std::jthread([&daemon = r.daemon, opId = r.opId, queue = run.Files] {
            while (auto record = queue->receive()) {
                log().debug("{}: {} / {} ({}%)", record->Filename, record->Completed, record->Size,
                            record->Percentage());
                daemon.send(FileProgressMessage(opId, *record));
            }
        });
    }
    Forwarding(const Forwarding&) = delete;
    Forwarding& operator=(const Forwarding&) = delete;
    ~Forwarding() { finish(); }

    // An operation closes its queues; closing them again here keeps a forgetful one from
    // holding the command open.
    void finish() {
        commands::closeQueues(run);
        if (stages_.joinable()) stages_.join();
        if (files_.joinable()) files_.join();
    }

    // The patch queue (Overall) and the file queue the threads drain, and the token.
    const progress::RunContext run;

private:
    std::jthread stages_;
    std::jthread files_;
};

// Runs an operation that reports progress with the account token as it is now. The operation
// watches `cancel`.
template <class Call>
auto withProgress(const Request& r, std::stop_token cancel, Call call) {
    Forwarding forwarding(r, std::move(cancel));
    auto result = call(r.daemon.authToken(), forwarding.run);
    forwarding.finish();
    return result;
}

void operationFailed(const Request& r, std::string_view logPrefix, std::string_view detailPrefix,
                     const core::Error& err) {
    log().error("{}: {}", logPrefix, err);
    r.error(ClassifyError(err), fmt::format("{}: {}", detailPrefix, err.message()));
}

// --- the handlers --------------------------------------------------------------------------------

void handlePatchRequest(const Request& r) {
    options::PatchOptions blank;
    blank.TargetVersion.clear();  // the command line's initial "1.0" is no default here
    auto o = acceptRepositoryCommand(
        r, blank, Absent::Fails,
        {"error executing patch command - could not extract patch options", "patch options"},
        AppName::Required);
    if (!o) return;
    auto xdelta = AllowedXDeltaPath(o->XDeltaPath, options::Conf.XDeltaPath);
    if (!xdelta) return operationFailed(r, "patch", "Execute patch", xdelta.error());
    o->XDeltaPath = std::move(*xdelta);
    // A second command for the same installation waits behind the first until it is cancelled.
    o->Lock.timeout.reset();
    const auto& patch = r.daemon.operations().patch;
    const std::stop_token cancel = r.context ? r.context->token() : std::stop_token();
    auto result = withProgress(r, cancel, [&](const std::string& token, const auto& run) {
        return patch(&*o, token, run);
    });
    if (result) return r.done();
    // Only the cancellation error itself means "stopped on request"; a cancellation while the
    // patch was being applied comes back as a cleanup error and is reported as an error.
    if (result.error().kind() == core::Error::Kind::Cancelled) {
        r.daemon.send(CancelledMessage(r.opId));
        return;
    }
    operationFailed(r, "patch", "Execute patch", result.error());
}

struct QueryTexts {
    std::string_view logPrefix;     // of the ERROR line of a failure
    std::string_view detailPrefix;  // of the error's detail
    std::string_view payloadType;
    std::string_view debugPrefix;  // of the DEBUG line with the result; empty: not logged
};

// Runs a query with progress and answers with its result as the "info" payload.
template <class Record, class Slot>
void answerQuery(const Request& r, Record& o, const Slot& slot, const QueryTexts& texts) {
    auto result = withProgress(
        r, {}, [&](const std::string& token, const auto& run) { return slot(&o, token, run); });
    if (!result) return operationFailed(r, texts.logPrefix, texts.detailPrefix, result.error());
    Json payload(std::move(*result));
    if (!texts.debugPrefix.empty()) log().debug("{}: {}", texts.debugPrefix, payload.dump());
    r.info(std::string(texts.payloadType), std::move(payload));
}

void handleVersionsRequest(const Request& r) {
    auto o = acceptRepositoryCommand(
        r, options::VersionsOptions{}, Absent::RunsEmpty,
        {"error executing versions command - could not extract options", "versions options"},
        AppName::Optional);
    if (!o) return;
    answerQuery(r, *o, r.daemon.operations().versions,
                {"versions", "Get versions", "versions", "versions"});
}

void handleRepoTreeRequest(const Request& r) {
    auto o = acceptRepositoryCommand(
        r, options::RepositoryTreeOptions{}, Absent::RunsEmpty,
        {"error executing repo tree command - could not extract options", "repo tree options"},
        AppName::Required);
    if (!o) return;
    answerQuery(r, *o, r.daemon.operations().repositoryTree,
                {"repo tree", "Get repo tree", "repo-tree", "repo tree"});
}

void handlePatchSizeRequest(const Request& r) {
    auto o = acceptRepositoryCommand(
        r, options::PatchSizeOptions{}, Absent::Fails,
        {"error executing patch size command - could not extract patch size options",
         "patch size options"},
        AppName::Required);
    if (!o) return;
    answerQuery(r, *o, r.daemon.operations().patchSize,
                {"patch size", "Get patch size", "patch-size", ""});
}

void handleInstalledVersionRequest(const Request& r) {
    auto o = readOptions(r, options::InstalledVersionOptions{}, Absent::RunsEmpty,
                         {"error executing installed version command - could not extract options",
                          "installed version options"});
    if (!o) return;
    o->TargetDirectory = options::DefaultTargetDirectory(o->TargetDirectory);
    auto version = r.daemon.operations().installedVersion(&*o);
    if (!version) {
        return operationFailed(r, "installed-version", "Get installed versions", version.error());
    }
    log().debug("Installed version reported: {}", *version);
    r.info("installed-version", *version);
}

void handleExePathRequest(const Request& r) {
    auto o = readOptions(
        r, options::ExePathOptions{}, Absent::RunsEmpty,
        {"error executing exe path command - could not extract options", "exe path options"});
    if (!o) return;
    o->TargetDirectory = options::DefaultTargetDirectory(o->TargetDirectory);
    if (o->AppName.empty()) return (void)refuse(r, appNameMissing);
    auto path = r.daemon.operations().exePath(&*o);
    if (!path) return operationFailed(r, "exe path", "Get exe path", path.error());
    r.info("exe-path", *path);
}

void handleUninstallRequest(const Request& r) {
    auto o = readOptions(r, options::UninstallOptions{}, Absent::Fails,
                         {"error executing uninstall command - could not extract uninstall options",
                          "uninstall options"});
    if (!o) return;
    if (o->AppName.empty()) return (void)refuse(r, appNameMissing);
    r.accept();
    o->Lock.timeout.reset();
    if (r.context) o->Lock.token = r.context->token();
    auto result = r.daemon.operations().uninstall(&*o);
    if (!result && result.error().kind() == core::Error::Kind::Cancelled) {
        r.daemon.send(CancelledMessage(r.opId));
        return;
    }
    if (!result) return operationFailed(r, "uninstall", "Execute uninstall", result.error());
    r.done();
}

void handleLoginRequest(const Request& r) {
    auto o = readOptions(r, options::LoginOptions{}, Absent::Fails,
                         {"error executing login command - could not extract login options",
                          "login options", Echo::Redacted});
    if (!o) return;
    o->BackendUrl = options::DefaultBackendUrl(o->BackendUrl);
    if (o->Username.empty()) return (void)refuse(r, usernameMissing);
    if (o->Password.empty()) return (void)refuse(r, passwordMissing);
    if (o->BackendUrl.empty()) return (void)refuse(r, backendMissing);
    r.accept();
    if (auto address = options::CheckLoginAddress(o->BackendUrl); !address) {
        log().error("login: {}", address.error());
        r.error(ClassifyError(address.error()),
                fmt::format("Execute login: {}", address.error().message()));
        return;
    }
    commands::LoginOutcome outcome = r.daemon.operations().login(*o, build_info::passwordSalt);
    if (outcome.error) {
        log().error("login: {} - {}", *outcome.error, outcome.detail);
        r.error(ClassifyError(*outcome.error),
                fmt::format("Execute login: {}", outcome.error->message()));
        return;
    }
    r.daemon.setAuthToken(std::move(outcome.token));
    r.done();
}

// Reads a payload that is answered by "done" alone. The detail of a failure is the decoder's
// message: the data of set-auth-token holds the token, which no message may carry.
template <class Record>
std::optional<Record> readSmallPayload(const Request& r, std::string_view logText, Echo echo) {
    Record record;
    core::Status read =
        r.data ? Read(*r.data, record) : core::Status(core::fail("unexpected end of JSON input"));
    if (read) return record;
    log().error("{}: {}", logText, read.error());
    r.error("invalid-encoding", echo == Echo::Data ? r.dataText() : read.error().message());
    return std::nullopt;
}

void handleSetAuthRequest(const Request& r) {
    auto payload = readSmallPayload<SetAuthTokenPayload>(
        r, "error executing set auth token command - could not extract set auth options",
        Echo::Redacted);
    if (!payload) return;
    r.daemon.setAuthToken(std::move(payload->AuthToken));
    r.done();
}

void handleCancelRequest(const Request& r) {
    auto payload = readSmallPayload<CancelPayload>(
        r, "error executing cancel command - could not extract options", Echo::Data);
    if (!payload) return;
    if (auto context = r.daemon.cancelContext(payload->OpIdToCancel)) {
        log().debug("cancelling command {}", payload->OpIdToCancel);
        context->cancel();
    } else {
        log().warning("received cancel command for inexistent opId: {}", payload->OpIdToCancel);
    }
    r.done();
}

// Changes the speed limit of every download of the daemon at once, running ones included.
void handleSetDownloadLimitRequest(const Request& r) {
    auto payload = readSmallPayload<SetDownloadLimitPayload>(
        r, "error executing set download limit command - could not extract options", Echo::Data);
    if (!payload) return;
    const auto limit = payload->BytesPerSecond->get<std::uint64_t>();
    const auto bytesPerSecond = static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(INT64_MAX)));
    zarn_repository::DownloadRateLimiter().setLimit(bytesPerSecond);
    if (bytesPerSecond == 0) {
        log().info("Download speed limit lifted");
    } else {
        log().info("Download speed limit set to {} bytes per second", bytesPerSecond);
    }
    r.done();
}

struct Handler {
    std::string_view type;
    void (*handle)(const Request&);
    bool secret;  // its data is never logged
};

constexpr Handler handlers[] = {
    {"login", handleLoginRequest, true},
    {"set-auth-token", handleSetAuthRequest, true},
    {"patch", handlePatchRequest, false},
    {"versions", handleVersionsRequest, false},
    {"repository-tree", handleRepoTreeRequest, false},
    {"patch-size", handlePatchSizeRequest, false},
    {"installed-version", handleInstalledVersionRequest, false},
    {"exe-path", handleExePathRequest, false},
    {"uninstall", handleUninstallRequest, false},
    {"cancel", handleCancelRequest, false},
    {"set-download-limit", handleSetDownloadLimitRequest, false},
};

}  // namespace

void parseAndReplyCommand(Daemon& daemon, const Json& message,
                          const std::shared_ptr<core::CancelContext>& context) {
    auto command = ReadCommand(message);
    if (!command) return;  // its header was read before, so this cannot happen
    auto payload = ReadPayload(command->Data);
    if (!payload) {
        log().error("parsing command payload: {}", payload.error());
        const std::string shown =
            command->Data ? command->Data->dump(-1, ' ', false, Json::error_handler_t::replace)
                          : std::string();
        daemon.send(ErrorMessage(command->OpId, "invalid-command",
                                 fmt::format("failed to parse: {} (command payload: {})",
                                             payload.error().message(), shown)));
        return;
    }
    const Request request{daemon, command->OpId, std::move(payload->Data), context};
    const Handler* handler = nullptr;
    for (const Handler& candidate : handlers) {
        if (candidate.type == payload->Type) handler = &candidate;
    }
    // An unknown type may be a misspelt login: its data is not logged either.
    if (handler == nullptr || handler->secret) {
        log().debug("CMD: {} (data redacted)", payload->Type);
    } else {
        log().debug("CMD: {} {}", payload->Type, request.dataText());
    }
    if (handler == nullptr) {
        log().warning("Unrecognized command type: {}", payload->Type);
        request.error("unrecognized-command",
                      fmt::format("command type received: {}", payload->Type));
        return;
    }
    handler->handle(request);
}

}  // namespace zarn_daemon
