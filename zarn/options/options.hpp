#pragma once
// The options records of the verbs. The command line fills them; the daemon decodes the same
// records from JSON by field name; the operations receive a pointer to one of them, so defaults
// filled in by a front end are seen by the operation.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

namespace options {

// How long an operation that changes an installation waits while another run holds the
// installation's lock. Not part of the daemon's options records: the front end sets it.
struct LockWait {
    // Absent: until the lock is free (or the token stops the wait).
    std::optional<std::chrono::milliseconds> timeout = std::chrono::milliseconds(0);
    std::stop_token token;
};

struct PatchOptions {
    std::string AppName;
    std::string Repository;
    std::string RepositoryType;
    std::string SourceDirectory;
    std::string TargetDirectory;
    std::string TargetVersion = "1.0";
    bool NewestVersion = false;
    std::string BackendUrl;
    std::string XDeltaPath;
    LockWait Lock;
};

struct UninstallOptions {
    std::string AppName;
    bool Clean = false;
    std::string TargetDirectory;
    LockWait Lock;
};

struct VersionsOptions {
    std::string AppName;
    std::string Repository;
    std::string RepositoryType;
    std::string TargetDirectory;
    std::string BackendUrl;
};

struct RepositoryTreeOptions {
    std::string AppName;
    std::string Repository;
    std::string RepositoryType;
    std::string TargetDirectory;
    std::string BackendUrl;
};

struct InstalledVersionOptions {
    std::string AppName;
    std::string TargetDirectory;
};

struct DaemonOptions {
    long long Port = 50000;
};

struct PatchSizeOptions {
    std::string AppName;
    std::string Repository;
    std::string RepositoryType;
    std::string TargetDirectory;
    std::string TargetVersion;
    bool NewestVersion = false;
    std::string BackendUrl;
};

struct ExePathOptions {
    std::string AppName;
    std::string TargetDirectory;
    std::string TargetVersion;
};

struct VersionOptions {};

// verify: checks an installation against its version's signed complete manifest.
struct VerifyOptions {
    std::string AppName;
    std::string TargetDirectory;
};

// heal: repairs what differs from the installed version, taking only the damaged files from the
// repository.
struct HealOptions {
    std::string AppName;
    std::string Repository;
    std::string RepositoryType;
    std::string TargetDirectory;
    std::string BackendUrl;
    LockWait Lock;
};

struct LoginOptions {
    std::string Username;
    std::string Password;
    std::string Namespace;
    std::string BackendUrl;
};

struct ZarnOptions {
    bool Help = false;
    std::string Config;
    std::string Username;
    std::string Password;  // "-": read from standard input
    std::string PasswordFile;
    std::string Namespace;
    std::string LogFile;
    bool Quiet = false;
    bool DisableHardLink = false;
    // The download speed limit, as given globally and to the verb ("500K", "2M"); the verb's wins.
    std::string LimitRate;
    std::string VerbLimitRate;
    // "line": the live progress line when the output is a terminal; "lines": log lines always.
    std::string Progress;
    std::string Verbs;  // the verb given on the command line; empty when none
    // --wait of the verbs that change an installation: seconds to wait for another run's lock;
    // empty when not given.
    std::string WaitSeconds;
    PatchOptions Patch;
    UninstallOptions Uninstall;
    VersionsOptions Versions;
    InstalledVersionOptions InstalledVersion;
    RepositoryTreeOptions RepositoryTree;
    DaemonOptions Daemon;
    PatchSizeOptions PatchSize;
    ExePathOptions ExePath;
    VersionOptions Version;
    VerifyOptions Verify;
    HealOptions Heal;
};

}  // namespace options
