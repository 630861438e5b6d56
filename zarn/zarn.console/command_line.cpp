/*
 * Describes the program's command line as data: the flags that go before a verb, and each verb
 * with its own flags. Every flag is tied to a field of the ZarnOptions passed in, so the table is
 * only usable while that object lives. The small functions at the top keep a shared flag's letter,
 * name and help the same across verbs, and the verb supplies the field and sometimes the
 * description. zarnHelp builds the same table over a throwaway object, so the help text cannot
 * drift from the flags.
 */
#include "zarn/zarn.console/command_line.hpp"

namespace console {

namespace {

// Flags that several verb records share; they always have the same letters and meaning.
Flag appNameFlag(std::string& field) {
    // Required wherever it appears, which is in each verb but daemon and version.
    return textFlag('a', "appName",
                    "specifies the folder name to keep installation meta-data within the .zarn "
                    "folder",
                    field)
        .required();
}

Flag repositoryFlag(std::string& field) {
    return textFlag('r', "repository", "Repository name, URL or filepath (if --local)", field);
}

Flag typeFlag(std::string& field) {
    return textFlag('t', "type",
                    "repo, url or local, --repository is interpreted as local directory, web URL "
                    "or repo name",
                    field);
}

Flag backendFlag(std::string& field) {
    return textFlag('b', "backend", "URL to backend", field);
}

Flag destinationFlag(std::string& field, std::string description) {
    return textFlag('d', "destination", std::move(description), field);
}

// Shares the group "version" with newestFlag, since both say which version is wanted. The verbs
// patch and patch-size offer the two together, so a change to the group name has to be made in
// both functions.
Flag versionFlag(std::string& field, std::string description) {
    return textFlag('v', "version", std::move(description), field).group("version");
}

// The verbs that change an installation wait this long for another run to finish with it.
Flag waitFlag(std::string& field) {
    // The letter 0 means the flag has only its long name. The value is kept as text, so an empty
    // field can stand for "not given", apart from an explicit 0.
    return textFlag(0, "wait",
                    "seconds to wait while another run is changing the installation (default: "
                    "the configuration's LockWaitSeconds, else fail at once)",
                    field);
}

Flag newestFlag(bool& field) {
    return switchFlag('n', "newest",
                      "automatically patch to newest version available in the repository", field)
        .group("version");
}

constexpr const char* LIMIT_RATE_HELP =
    "most bytes per second all downloads take together, with K or M for KiB or MiB (0: no limit)";

// Used twice over: the global flag fills LimitRate and the verbs fill VerbLimitRate. With separate
// fields, a rate given after the verb does not overwrite the one given before it.
Flag limitRateFlag(std::string& field) {
    return textFlag(0, "limit-rate", LIMIT_RATE_HELP, field);
}

// The fields that the versions and repository-tree records share, in their order.
template <class Record>
std::vector<Flag> queryFlags(Record& r, std::string& limitRate) {
    // Works for both records because their members have the same names. The rate is passed
    // separately, as it belongs to ZarnOptions itself and not to the record.
    return {appNameFlag(r.AppName),
            repositoryFlag(r.Repository),
            typeFlag(r.RepositoryType),
            destinationFlag(r.TargetDirectory, "directory where the metadata folder is"),
            backendFlag(r.BackendUrl),
            limitRateFlag(limitRate)};
}

}  // namespace

CommandLine zarnCommandLine(options::ZarnOptions& o) {
    CommandLine line;
    // A pointer into `o`, so `o` must outlive the returned CommandLine and must not be moved
    // meanwhile.
    line.verbField = &o.Verbs;
    // A letter has its meaning only within its own list: c is config here but clean under
    // uninstall. Case counts too, as P is the password here and p the daemon's port. Within one
    // list no letter is used twice.
    line.globals = {
        helpFlag('h', "help", "Show this help", o.Help),
        textFlag('c', "config",
                 "path to config file, containing defaults for repo location & target directory ",
                 o.Config),
        textFlag('U', "username", "ORV account username, usually an email address", o.Username),
        textFlag('P', "password", "password for the given username", o.Password),
        textFlag(0, "password-file",
                 "file whose first line is the password (instead of -P; -P - reads it from "
                 "standard input)",
                 o.PasswordFile),
        textFlag('N', "namespace", "namespace for which to login - generally a game name",
                 o.Namespace),
        textFlag('l', "logfile", "name of logfile - leaving it blank will output to stdout",
                 o.LogFile),
        switchFlag('q', "quiet", "do not write so much to the log", o.Quiet),
        switchFlag('H', "disableHardLink", "Disable hard linking when copying", o.DisableHardLink),
        limitRateFlag(o.LimitRate),
        textFlag(0, "progress",
                 "progress on a terminal: line (one live status line) or lines (log lines)",
                 o.Progress),
    };

    // The wait and rate fields come from `o` and not from `p`, because several verbs share them;
    // the code that reads them need not know which verb was given. The defaults named in the help,
    // such as source falling back to destination, are not applied here.
    auto& p = o.Patch;
    line.verbs.push_back(
        {"patch",
         {appNameFlag(p.AppName), repositoryFlag(p.Repository), typeFlag(p.RepositoryType),
          textFlag('s', "source",
                   "directory where the existing files are (will default to destination if not "
                   "present)",
                   p.SourceDirectory),
          destinationFlag(p.TargetDirectory,
                          "directory where the patch will be applied (if not the same as the "
                          "source, it needs to not already exist)"),
          versionFlag(p.TargetVersion, "version to patch to"), newestFlag(p.NewestVersion),
          backendFlag(p.BackendUrl),
          textFlag('x', "xdelta",
                   "path to xdelta executable, or path to directory containing xdelta.exe/xdelta",
                   p.XDeltaPath),
          waitFlag(o.WaitSeconds), limitRateFlag(o.VerbLimitRate)}});

    // Takes no repository, backend or rate flags, but does take the wait flag, which only patch,
    // uninstall and heal have.
    auto& u = o.Uninstall;
    line.verbs.push_back(
        {"uninstall",
         {appNameFlag(u.AppName),
          switchFlag('c', "clean",
                     "performs a clean uninstallation of the provided targetdirectory, regardless "
                     "of other repos in destination",
                     u.Clean),
          destinationFlag(u.TargetDirectory,
                          "directory to uninstall (needs to be a repository installation)"),
          waitFlag(o.WaitSeconds)}});

    line.verbs.push_back({"versions", queryFlags(o.Versions, o.VerbLimitRate)});

    // The one verb whose destination is required. The mark is set on the flag that destinationFlag
    // returns, so the other verbs keep theirs optional.
    auto& iv = o.InstalledVersion;
    line.verbs.push_back(
        {"installed-version",
         {appNameFlag(iv.AppName),
          destinationFlag(iv.TargetDirectory, "directory where the metadata folder is")
              .required()}});

    line.verbs.push_back({"repository-tree", queryFlags(o.RepositoryTree, o.VerbLimitRate)});

    line.verbs.push_back(
        {"daemon",
         {integerFlag('p', "port", "the port to try to connect to for receiving commands",
                      o.Daemon.Port)}});

    // The flags of patch without source, xdelta and wait.
    auto& ps = o.PatchSize;
    line.verbs.push_back(
        {"patch-size",
         {appNameFlag(ps.AppName), repositoryFlag(ps.Repository), typeFlag(ps.RepositoryType),
          destinationFlag(ps.TargetDirectory, "directory where the patch will be applied"),
          versionFlag(ps.TargetVersion, "version to patch to"), newestFlag(ps.NewestVersion),
          backendFlag(ps.BackendUrl), limitRateFlag(o.VerbLimitRate)}});

    // The version flag is built directly and not with versionFlag, which would put it in the group
    // "version"; this verb has no newest flag to share that group with.
    auto& e = o.ExePath;
    line.verbs.push_back(
        {"exe-path",
         {appNameFlag(e.AppName),
          destinationFlag(e.TargetDirectory, "directory to where the metadata folder is"),
          textFlag('v', "version", "version to get path from", e.TargetVersion)}});

    auto& vf = o.Verify;
    line.verbs.push_back(
        {"verify",
         {appNameFlag(vf.AppName),
          destinationFlag(vf.TargetDirectory, "directory of the installation to check")}});

    // Unlike verify, which takes only the name and the destination, this verb also accepts a
    // repository, its type and a backend, as well as a wait and a rate. It has no flag for
    // choosing a version.
    auto& h = o.Heal;
    line.verbs.push_back(
        {"heal",
         {appNameFlag(h.AppName), repositoryFlag(h.Repository), typeFlag(h.RepositoryType),
          destinationFlag(h.TargetDirectory, "directory of the installation to repair"),
          backendFlag(h.BackendUrl), waitFlag(o.WaitSeconds), limitRateFlag(o.VerbLimitRate)}});

    // A verb without flags of its own, not to be confused with the version flag of patch,
    // patch-size and exe-path.
    line.verbs.push_back({"version", {}});
    return line;
}

// The flags need fields to refer to even when nothing is parsed. `fresh` supplies them and lives
// until the text has been made.
std::string zarnHelp(std::string_view programName) {
    options::ZarnOptions fresh;
    return helpText(zarnCommandLine(fresh), programName);
}

}  // namespace console
