/*
 * Turns an argument list into one publishing action and an exit code. RunCommandLine has parse
 * check the arguments against the verb table, then hands the Parsed result to run, which does
 * keys, certify and verify itself without a lock. The other verbs go on under the repository lock
 * to runLockedVerb, and those that need the signing key go from there through openStore to
 * runStoreVerb. The order matters: the lock comes first, then the completion of an interrupted
 * publication, then the opening of the store. Failures travel back as Result or Status values and
 * become text on the error stream in RunCommandLine.
 */
#include "publisher/cli.hpp"

#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "common/core/error.hpp"
#include "common/core/text.hpp"
#include "common/files/files.hpp"
#include "common/integrity/clock.hpp"
#include "common/integrity/pgp.hpp"
#include "common/terminal/status_line.hpp"
#include "orvane-log/log.hpp"
#include "publisher/add_version.hpp"
#include "publisher/certify.hpp"
#include "publisher/keys.hpp"
#include "publisher/maintain.hpp"
#include "publisher/renew.hpp"
#include "publisher/repository_lock.hpp"
#include "publisher/rotate.hpp"
#include "publisher/verify.hpp"

namespace publisher {

namespace fs = std::filesystem;

namespace {

// Printed as it stands and not read by the parser, so a verb or option added to the table in
// verbs() has to be described here by hand as well.
constexpr std::string_view USAGE = R"(usage: zarn-publish <verb> [arguments] [options]

verbs (every verb that signs takes --key SECRET and, for a protected key, --passphrase-file
FILE, whose first line is the passphrase):
  keys OUT                        make a root key and a certified repository key in OUT
        (--passphrase-file FILE | --no-passphrase) [--root-uid TEXT] [--repository-uid TEXT]
        [--gpg PATH] [--valid-for DAYS]
  certify PUBLIC --root-key ROOT_SECRET
                                  renew the root's certification of the repository key in the
                                  file PUBLIC (the offline step, once a year); then publish it
                                  with sign REPO --key SECRET --public PUBLIC
        [--passphrase-file FILE] [--valid-for DAYS] [--gpg PATH]
  add-version REPO VERSION FOLDER publish the version in FOLDER (complete manifest, dependencies,
                                  full-install patch) and append it to the version order
        --key SECRET [--public CERTIFIED_PUBLIC] [--exe PATH] [--dependencies FILE]
        [--sub-repositories FILE] [--form zip|folder] [--name NAME] [--xdelta PATH] [--jobs N]
        [--delta-memory SIZE] [--patch-from-last N] [--follow-outside-links] [--replace]
        [--allow-identical]
  make-patch REPO FROM_FOLDER FROM TO_FOLDER TO
                                  make the patch from version FROM to version TO
        --key SECRET [--form zip|folder] [--name NAME] [--xdelta PATH] [--jobs N]
        [--delta-memory SIZE] [--follow-outside-links] [--replace]
  withdraw REPO VERSION           remove a version from the document (prune removes its folder)
        --key SECRET
  prune REPO [--dry-run]          remove folders that no listed version refers to
  finish REPO                     finish a publication that a killed or failed run left
  verify REPO --root ROOT_PUBLIC  check keys, signatures, manifests, sizes and patch archives
        [--deep] [--xdelta PATH]  (--deep: apply every patch in a scratch folder and compare)
  sign REPO --key SECRET          sign the document and every manifest again
        [--public CERTIFIED_PUBLIC] (publish a new repository key first)
  renew REPO --key SECRET         sign the document again with a new expiry (a daily job)
  rotate REPO --key OLD_SECRET --new-key NEW_SECRET --public NEW_CERTIFIED
                                  change the repository key: publish the new certified key and
                                  sign the document and every manifest again with it, in one
                                  publication; the root must have certified the new key later
                                  than the published one, or zarn would refuse it
        [--new-passphrase-file FILE] (for NEW_SECRET; else --passphrase-file unlocks both)
        [--root ROOT_PUBLIC] (the root key zarn is built with; default: this build's)
  revoke REPO --root-key ROOT_SECRET --revoked-public OLD_PUBLIC
                                  withdraw the root's certification of a stolen key: the
                                  revocation is added to OLD_PUBLIC and, while the repository
                                  still publishes that key, published with it (zarn then refuses
                                  the key for good, and the repository until rotate)
        [--passphrase-file FILE] (of the root key) [--gpg PATH]

--expires-in DAYS (every verb that signs the document): the document expires DAYS after each
signing, and zarn refuses it after that; the repository keeps the period for later verbs, and
0 removes the expiry. Renew well within the period.

--valid-for DAYS (keys, certify): the root's certification of the repository key holds DAYS
(default 365; 0: it never ends); zarn refuses the key after that, and verify warns a month
before.

options of the verbs that make patches:
  --name NAME          the repository's name, written into every manifest; fixed by the first
                       add-version (default: the repository folder's name), so later verbs may
                       leave it out and refuse another
  --form zip|folder    the patch archive: one zip file (default) or a folder of files
  --xdelta PATH        the xdelta3 program that makes the deltas (default: found on PATH)
  --jobs N             files hashed and deltas made at once (default: one per processor)
  --delta-memory SIZE  source-window bytes the delta encoders hold at once (K, M, G suffixes;
                       default 1G): an old file up to SIZE is reached whole; xdelta3 reaches at
                       most 2G, and an encoder takes about 3 times its window in memory
  --patch-from-last N  add-version also publishes direct patches from each of the last N
                       versions (rebuilt from their full installs), leaving out any patch that
                       does not save at least 64 KiB and 2% of the full install
  --follow-outside-links
                       a symbolic link that points out of the version folder (or to an
                       absolute path) is published as a copy of the file or folder it points
                       to, instead of being refused; give it to make-patch too for a version
                       added with it

options of the verbs that write (all but keys and verify):
  --wait SECONDS       wait up to SECONDS for another run that holds the repository's lock
                       (default: fail at once, naming that run)
  --replace            (add-version, make-patch) publish over a folder of the same name that
                       holds other bytes, and print the paths to purge from caches
  --allow-identical    (add-version) publish a version identical to the last one

add-version and make-patch read the whole folder before writing anything and name every path
they refuse. A verb puts what it made in place in one go at its end, through a journal: killed
or failed before, it leaves the repository as it was (a new repository is not made); killed or
failed while moving, the next verb that writes (or finish) completes the publication first.
A rerun of a verb that did its work does nothing and says so. On a terminal a status line shows
the files hashed and the deltas made of their total, with the bytes.
)";

// What parse needs to know of one verb: the exact number of positional arguments, the options that
// consume the argument after them, and the flags that stand alone. An option found in neither set
// is refused for that verb.
struct Verb {
    std::size_t positional;
    std::set<std::string, std::less<>> valued;
    std::set<std::string, std::less<>> flags;
};

// The table is built on the first call and lives until the program ends, so parse can keep an
// iterator into it. A verb listed here passes parse, so it also needs a branch in run,
// runLockedVerb or runStoreVerb; without one it ends in the "unknown verb" failure at the end of
// runStoreVerb.
const std::map<std::string, Verb, std::less<>>& verbs() {
    static const std::map<std::string, Verb, std::less<>> table{
        {"keys",
         {1,
          {"--root-uid", "--repository-uid", "--gpg", "--passphrase-file", "--valid-for"},
          {"--no-passphrase"}}},
        {"certify", {1, {"--root-key", "--passphrase-file", "--valid-for", "--gpg"}, {}}},
        {"add-version",
         {3,
          {"--key", "--passphrase-file", "--public", "--exe", "--dependencies",
           "--sub-repositories", "--form", "--name", "--xdelta", "--jobs", "--delta-memory",
           "--patch-from-last", "--expires-in", "--wait"},
          {"--follow-outside-links", "--replace", "--allow-identical"}}},
        {"make-patch",
         {5,
          {"--key", "--passphrase-file", "--public", "--form", "--name", "--xdelta", "--jobs",
           "--delta-memory", "--expires-in", "--wait"},
          {"--follow-outside-links", "--replace"}}},
        {"withdraw",
         {2, {"--key", "--passphrase-file", "--public", "--name", "--expires-in", "--wait"}, {}}},
        {"prune", {1, {"--wait"}, {"--dry-run"}}},
        {"finish", {1, {"--wait"}, {}}},
        {"verify", {1, {"--root", "--xdelta"}, {"--deep"}}},
        {"sign",
         {1, {"--key", "--passphrase-file", "--public", "--name", "--expires-in", "--wait"}, {}}},
        {"renew",
         {1, {"--key", "--passphrase-file", "--public", "--name", "--expires-in", "--wait"}, {}}},
        {"revoke",
         {1, {"--root-key", "--revoked-public", "--passphrase-file", "--gpg", "--wait"}, {}}},
        {"rotate",
         {1,
          {"--key", "--passphrase-file", "--new-key", "--new-passphrase-file", "--public", "--root",
           "--name", "--expires-in", "--wait"},
          {}}},
    };
    return table;
}

// One command line after parse has accepted it. The number of positional arguments matches the
// verb's entry by then, which is why later code indexes them without a bounds check; a Parsed
// built in another way would have to keep that rule. Flags and valued options share one map.
struct Parsed {
    std::string verb;
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> options;

    // Returns a copy, and nullopt when the option was not given, so callers can tell an absent
    // option from one given with an empty value.
    std::optional<std::string> option(std::string_view name) const {
        auto it = options.find(name);
        if (it == options.end()) return std::nullopt;
        return it->second;
    }
    // Tests presence alone, so the value stored under a flag does not matter.
    bool flag(std::string_view name) const { return options.contains(name); }
};

core::Result<Parsed> parse(const std::vector<std::string>& args) {
    if (args.empty()) return core::fail("no verb given");
    Parsed parsed;
    parsed.verb = args.front();
    auto verb = verbs().find(parsed.verb);
    if (verb == verbs().end()) return core::fail("unknown verb \"{}\"", parsed.verb);
    // Index 0 is the verb. Options and positional arguments may be mixed in any order after it, as
    // the positional ones are collected in the order they appear.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Two leading dashes make an argument an option, so a positional argument cannot begin
        // with them; a folder of such a name can be given as ./--name. An argument with a single
        // dash counts as positional.
        if (arg.starts_with("--")) {
            if (verb->second.flags.contains(arg)) {
                parsed.options[arg] = "";
            } else if (verb->second.valued.contains(arg)) {
                // The next argument is taken as the value whatever it looks like, even if it
                // begins with two dashes; the only failure here is having no next argument. The
                // increment in the line after makes the loop skip the value. An option given twice
                // keeps its last value.
                if (i + 1 >= args.size()) return core::fail("{} needs a value", arg);
                parsed.options[arg] = args[++i];
            } else {
                return core::fail("{} does not take the option {}", parsed.verb, arg);
            }
        } else {
            parsed.positional.push_back(arg);
        }
    }
    // The count must match exactly, since run and the functions below it read positional[1] to
    // positional[4] on the strength of this check.
    if (parsed.positional.size() != verb->second.positional) {
        return core::fail("{} takes {} arguments, {} given", parsed.verb, verb->second.positional,
                          parsed.positional.size());
    }
    return parsed;
}

// Which options are mandatory is not part of the verb table: each verb asks for its own through
// this function when it runs. A missing one is therefore a failure of the verb (exit code 1), not
// a usage error of parse (exit code 2). An empty value counts as given.
core::Result<std::string> required(const Parsed& parsed, std::string_view name) {
    auto value = parsed.option(name);
    if (!value) return core::fail("{} needs {}", parsed.verb, name);
    return *value;
}

core::Result<unsigned> jobs(const Parsed& parsed) {
    auto text = parsed.option("--jobs");
    // 0 stands for "not given" and cannot be confused with a user's choice, because an explicit 0
    // is refused below.
    if (!text) return 0u;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // from_chars stops at the first character that is not a digit and reports success for what
    // came before, so the end pointer has to be compared too: "8x" yields 8 with the end at "x"
    // and is refused. A number too large for unsigned comes back as an error code.
    if (ec != std::errc() || end != text->data() + text->size() || value == 0 || value > 1024) {
        return core::fail("--jobs takes a number from 1 to 1024, not \"{}\"", *text);
    }
    return value;
}

// A size with an optional K, M or G suffix (powers of 1024).
core::Result<std::uint64_t> deltaMemory(const Parsed& parsed) {
    auto text = parsed.option("--delta-memory");
    if (!text) return DEFAULT_DELTA_MEMORY;
    std::string_view digits = *text;
    // The suffix becomes a shift count: 10, 20 or 30 bits. A shift of 0 means no suffix was found,
    // and then the last character stays part of the digits, so an unknown suffix such as "T" is
    // left for the number parser.
    unsigned shift = 0;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 'K':
            case 'k': shift = 10; break;
            case 'M':
            case 'm': shift = 20; break;
            case 'G':
            case 'g': shift = 30; break;
            default: break;
        }
        if (shift != 0) digits.remove_suffix(1);
    }
    auto value = core::ParseDecimal<std::uint64_t>(digits);
    // The upper limit is shifted down instead of the value up, so a huge number cannot overflow
    // and wrap into the allowed range; the shift in the second test runs only once the first has
    // passed. The lower limit is 1 MiB: "512K" gives 512 << 10 = 524288, below 1048576, and is
    // refused, while "1536K" gives 1572864 and passes.
    const bool fits = value && *value <= (XDELTA_MAX_SOURCE_WINDOW >> shift) &&
                      (*value << shift) >= (std::uint64_t{1} << 20);
    if (!fits) {
        return core::fail(
            "--delta-memory takes a size from 1M to 2G (K, M, G suffixes), not \"{}\"", *text);
    }
    return *value << shift;
}

// The longest --wait: a day, beyond which a CI job should rather fail.
constexpr unsigned MAX_WAIT_SECONDS = 86400;

// Two layers of result: the outer one fails on a bad number, the inner optional is empty when
// --wait was not given. An explicit 0 is accepted and reaches the lock as zero seconds, distinct
// from the empty optional.
core::Result<std::optional<std::chrono::seconds>> lockWait(const Parsed& parsed) {
    auto text = parsed.option("--wait");
    if (!text) return std::optional<std::chrono::seconds>();
    auto value = core::ParseDecimal<unsigned>(*text);
    if (!value || *value > MAX_WAIT_SECONDS) {
        return core::fail("--wait takes a number of seconds from 0 to {}, not \"{}\"",
                          MAX_WAIT_SECONDS, *text);
    }
    return std::optional<std::chrono::seconds>(*value);
}

// The verb and what it names, for the message of a run that finds the lock taken.
std::string lockHolderText(const Parsed& parsed) {
    std::string text = parsed.verb;
    // For these two verbs positional[1] is the version. make-patch has its versions at 2 and 4,
    // between the folders, so its text reads like "make-patch 1.0 to 1.1". Other verbs are named
    // by the verb alone.
    if (parsed.verb == "add-version" || parsed.verb == "withdraw")
        text += " " + parsed.positional[1];
    if (parsed.verb == "make-patch") {
        text += fmt::format(" {} to {}", parsed.positional[2], parsed.positional[4]);
    }
    return text;
}

// Without the option the result is 0, the same as an explicit 0: no direct patches from earlier
// versions are asked for. The limit of 100 is checked here, before any version is read.
core::Result<unsigned> patchFromLast(const Parsed& parsed) {
    auto text = parsed.option("--patch-from-last");
    if (!text) return 0u;
    auto value = core::ParseDecimal<unsigned>(*text);
    if (!value || *value > 100) {
        return core::fail("--patch-from-last takes a number from 0 to 100, not \"{}\"", *text);
    }
    return *value;
}

// The first line of the passphrase file (never a command-line argument, which other users of
// the machine can read).
core::Result<std::optional<std::string>> passphrase(const Parsed& parsed,
                                                    std::string_view option = "--passphrase-file") {
    auto file = parsed.option(option);
    // An empty optional means that no passphrase file was named. That is not a failure here; the
    // caller decides whether it can go on without one, as the keys verb does with --no-passphrase.
    if (!file) return std::optional<std::string>();
    auto text = files::ReadFile(*file);
    if (!text) return std::unexpected(text.error());
    // The limit applies to the whole file, not just its first line, so a file of another kind
    // named by mistake is likely to be refused instead of having its first line used.
    if (text->size() > 4096) return core::fail("{} is larger than 4096 bytes", *file);
    // Without a newline find returns npos and substr takes the whole text, so a file that lacks a
    // final line break works too. The next line drops the carriage return of a file with Windows
    // line ends, which would otherwise become part of the passphrase.
    std::string line = text->substr(0, text->find('\n'));
    if (line.ends_with('\r')) line.pop_back();
    // An empty first line is an error and not "no passphrase", so that an empty file cannot lead
    // keys to write unencrypted secret keys.
    if (line.empty()) return core::fail("{} holds no passphrase", *file);
    return std::optional<std::string>(std::move(line));
}

// --valid-for, or the default certification period.
core::Result<int> certificationDays(const Parsed& parsed) {
    // Both branches end as a Result: the default is wrapped as a success, and a value that does
    // not parse carries the parser's own error to the caller.
    auto days = parsed.option("--valid-for");
    return days ? ParseCertificationDays(*days) : DEFAULT_CERTIFICATION_DAYS;
}

// The store signs with --key; a rotation signs with --new-key (unlocked by --new-passphrase-file,
// else by --passphrase-file) and publishes the key it belongs to.
core::Result<Store> openStore(const Parsed& parsed, bool replaceKey) {
    // A rotation opens the store with the new key from the start, so what is signed through this
    // store is signed with the new key. The old key is used in checkRotation, which runs before
    // this.
    const bool rotating = parsed.verb == "rotate";
    auto key = required(parsed, rotating ? "--new-key" : "--key");
    if (!key) return std::unexpected(key.error());
    // The fallback to --passphrase-file lets one file unlock both keys of a rotation. Outside a
    // rotation the first test is false and --passphrase-file is used.
    auto secret = passphrase(parsed, rotating && parsed.option("--new-passphrase-file")
                                         ? "--new-passphrase-file"
                                         : "--passphrase-file");
    if (!secret) return std::unexpected(secret.error());
    // Fields not set here or below keep the defaults of StoreOptions, so an option that was not
    // given leaves the decision to the store.
    StoreOptions options{.root = parsed.positional[0], .secretKey = *key, .passphrase = *secret};
    if (auto pub = parsed.option("--public")) options.publicKey = *pub;
    options.replaceKey = replaceKey;
    if (auto name = parsed.option("--name")) options.name = *name;
    // A period is passed on only when the option was given. An absent option must not be turned
    // into 0, because 0 is the user's way to remove the expiry.
    if (auto days = parsed.option("--expires-in")) {
        auto parsedDays = ParseExpiresIn(*days);
        if (!parsedDays) return std::unexpected(parsedDays.error());
        options.expiresInDays = *parsedDays;
    }
    return Store::Open(options);
}

core::Status runStoreVerb(const Parsed& parsed, Store& store, std::ostream& out,
                          const Progress& progress, PatchForm form, const fs::path& xdelta,
                          unsigned workers, std::uint64_t memory);

// The checks of rotate, against the root key zarn is built with unless --root names another.
core::Result<Rotation> checkRotation(const Parsed& parsed, const fs::path& root) {
    // This reads the old key and its passphrase; openStore later reads the new ones. Nothing is
    // opened for writing here, so a rotation that does not pass leaves before the store exists.
    auto oldKey = required(parsed, "--key");
    if (!oldKey) return std::unexpected(oldKey.error());
    auto newPublic = required(parsed, "--public");
    if (!newPublic) return std::unexpected(newPublic.error());
    // The new secret is not used here. Its presence is tested now so that a forgotten option fails
    // before the checks, and not after the message that announces the rotation.
    if (auto newKey = required(parsed, "--new-key"); !newKey)
        return std::unexpected(newKey.error());
    auto secret = passphrase(parsed);
    if (!secret) return std::unexpected(secret.error());
    // The built-in key is the starting value, and a file named by --root replaces it whole. A file
    // that cannot be read is an error, with no return to the built-in key, so the check does not
    // quietly run against a different root.
    std::string rootKeyText = integrity::chooseRootKey();
    if (auto file = parsed.option("--root")) {
        auto text = files::ReadFile(*file);
        if (!text) return std::unexpected(text.error());
        rootKeyText = std::move(*text);
    }
    return CheckRotation({.root = root,
                          .oldSecret = *oldKey,
                          .oldPassphrase = *secret,
                          .newPublic = *newPublic,
                          .rootKeyText = std::move(rootKeyText)});
}

core::Status runLockedVerb(const Parsed& parsed, const fs::path& root, std::ostream& out,
                           const Progress& progress, PatchForm form, const fs::path& xdelta,
                           unsigned workers, std::uint64_t memory);

// Reads the options shared by several verbs first, then branches on the verb. A verb that does not
// accept one of those options gets its default, since parse has already refused the option itself.
core::Status run(const Parsed& parsed, std::ostream& out,
                 const std::shared_ptr<terminal::StatusLineOutput>& status) {
    // The patch engine's own debug lines (verify --deep, rebuilding earlier versions) would drown
    // the progress lines and findings.
    orvane_log::setLevel("xdelta", orvane_log::Level::Warning);
    // Without a status line the progress goes to the result stream, flushed after each line so
    // that a log or pipe shows it while a long step is still running. The lambda holds a reference
    // to out, so this Progress must not outlive the call.
    const Progress progress = status ? Progress(status) : Progress([&out](std::string_view line) {
        out << line << '\n' << std::flush;
    });
    const auto& p = parsed.positional;
    auto form = ParsePatchForm(parsed.option("--form").value_or("zip"));
    if (!form) return std::unexpected(form.error());
    auto workers = jobs(parsed);
    if (!workers) return std::unexpected(workers.error());
    // An empty path means that --xdelta was not given; it is passed on in that form to the
    // requests that take it.
    const fs::path xdelta = parsed.option("--xdelta").value_or("");
    auto memory = deltaMemory(parsed);
    if (!memory) return std::unexpected(memory.error());

    if (parsed.verb == "keys") {
        // The two user ids are overwritten only when given, so the defaults of KeyRequest hold
        // otherwise.
        KeyRequest request{.out = p[0]};
        if (auto uid = parsed.option("--root-uid")) request.rootUserId = *uid;
        if (auto uid = parsed.option("--repository-uid")) request.repositoryUserId = *uid;
        request.gpg = parsed.option("--gpg").value_or("");
        auto secret = passphrase(parsed);
        if (!secret) return std::unexpected(secret.error());
        // Unencrypted secret keys have to be asked for: with neither option the verb stops before
        // it makes a key. If both are given the passphrase is used, because the flag is looked at
        // only when there is none.
        if (!*secret && !parsed.flag("--no-passphrase")) {
            return core::fail(
                "give --passphrase-file FILE to encrypt the secret keys, or "
                "--no-passphrase to write them unencrypted");
        }
        request.passphrase = *secret;
        auto days = certificationDays(parsed);
        if (!days) return std::unexpected(days.error());
        request.certificationDays = *days;
        auto made = MakeKeys(request);
        if (!made) return std::unexpected(made.error());
        out << "root public key (build zarn with it):       " << made->rootPublic.string() << '\n'
            << "root secret key (keep it offline, it is the trust of every installation): "
            << made->rootSecret.string() << '\n'
            << "repository secret key (signs the repository): " << made->repositorySecret.string()
            << '\n'
            << "certified repository public key (add-version --public): "
            << made->repositoryPublic.string() << '\n';
        return {};
    }
    if (parsed.verb == "certify") {
        auto rootKey = required(parsed, "--root-key");
        if (!rootKey) return std::unexpected(rootKey.error());
        auto secret = passphrase(parsed);
        if (!secret) return std::unexpected(secret.error());
        // The certified key is the file named on the command line, and the closing message names
        // the same file again as the one to publish. certify touches no repository and therefore
        // takes no lock.
        CertifyRequest request{.publicKey = p[0],
                               .rootSecret = *rootKey,
                               .passphrase = *secret,
                               .gpg = parsed.option("--gpg").value_or("")};
        auto days = certificationDays(parsed);
        if (!days) return std::unexpected(days.error());
        request.days = *days;
        auto verdict = Certify(request);
        if (!verdict) return std::unexpected(verdict.error());
        // An absent certificationEnds stands for a certification without an end, so the optional
        // must be tested before it is formatted as a time.
        out << "the root's certification of the repository key " << verdict->fingerprint
            << (verdict->certificationEnds
                    ? " now holds until " + integrity::FormatUnixTime(*verdict->certificationEnds)
                    : std::string(" now never ends"))
            << "\npublish " << p[0] << " with: zarn-publish sign REPO --key SECRET --public "
            << p[0] << '\n';
        return {};
    }
    if (parsed.verb == "verify") {
        auto root = required(parsed, "--root");
        if (!root) return std::unexpected(root.error());
        // verify works without the lock and without finishing an interrupted publication, so it
        // reports on the repository as it finds it.
        auto problems = Verify(
            {.root = p[0], .rootPublicKey = *root, .deep = parsed.flag("--deep"), .xdelta = xdelta},
            progress);
        // Two different failures: an error here means the check could not be carried out, while a
        // list of problems means it ran and found faults.
        if (!problems) return std::unexpected(problems.error());
        if (problems->empty()) {
            out << "repository " << p[0] << " verified" << (parsed.flag("--deep") ? " (deep)" : "")
                << '\n';
            return {};
        }
        // The findings go to the result stream one per line; the failure returned after them
        // carries only their number, to the error stream, and makes the exit code 1.
        for (const auto& problem : *problems) out << "problem: " << problem << '\n';
        return core::fail("{} problems found", problems->size());
    }

    // Every other verb writes: under the repository's lock, after finishing what an earlier
    // run left.
    auto wait = lockWait(parsed);
    if (!wait) return std::unexpected(wait.error());
    // The lock and the verbs below it work on an absolute path, while messages keep the path as
    // the user typed it.
    auto root = files::Absolute(p[0]);
    if (!root) return std::unexpected(root.error());
    // Only add-version makes a repository; the lock must not make a folder for another verb.
    if (parsed.verb != "add-version") {
        // A failed lookup is kept apart from a missing folder, so a path that cannot be examined
        // is not reported as "no repository".
        auto exists = files::Exists(*root);
        if (!exists) return std::unexpected(exists.error());
        if (!*exists) return core::fail("there is no repository at {}", root->string());
    }
    // The lock is held in this local so that it outlives runLockedVerb and the store opened inside
    // it. The text names this run to others that find the lock taken.
    auto lock = RepositoryLock::Acquire(*root, lockHolderText(parsed), *wait, progress);
    if (!lock) return std::unexpected(lock.error());
    auto ran = runLockedVerb(parsed, *root, out, progress, *form, xdelta, *workers, *memory);
    // Taking the lock can create the repository folder. If the verb then fails, that folder is
    // removed again, so a failed first add-version leaves no new repository behind; a folder that
    // existed before is left alone. Release and removal are one call on the lock, made after the
    // store inside runLockedVerb is gone.
    if (!ran && lock->madeRoot()) lock->releaseAndRemoveRoot();
    return ran;
}

// Handles the verbs that need no repository key (finish, prune, revoke) directly and opens the
// store for the rest. The caller must hold the lock of root, because interrupted publications are
// completed here.
core::Status runLockedVerb(const Parsed& parsed, const fs::path& root, std::ostream& out,
                           const Progress& progress, PatchForm form, const fs::path& xdelta,
                           unsigned workers, std::uint64_t memory) {
    const auto& p = parsed.positional;
    // A dry run changes nothing, not even to finish what another run left.
    const bool dryRun = parsed.verb == "prune" && parsed.flag("--dry-run");
    if (!dryRun) {
        // This comes before the verb reads the repository, so the verb starts from a completed
        // publication and not a half-moved one. If it fails, the verb does not run.
        if (auto finished = FinishInterrupted(root, progress); !finished) return finished;
    }
    // The work of this verb is the call above; reaching this line means it succeeded, so the
    // message holds whether or not there was something to finish.
    if (parsed.verb == "finish") {
        out << "repository " << p[0] << " holds no unfinished publication\n";
        return {};
    }
    if (parsed.verb == "prune") {
        // The same call serves both modes, so a dry run lists the paths that Prune returns without
        // removing them, and just the wording differs.
        auto removed = Prune(root, parsed.flag("--dry-run"));
        if (!removed) return std::unexpected(removed.error());
        for (const auto& path : *removed) {
            out << (parsed.flag("--dry-run") ? "would remove " : "removed ") << path << '\n';
        }
        if (removed->empty()) out << "nothing to prune\n";
        return {};
    }
    // Works with the root's secret key and without a store, so a repository key that was stolen is
    // not needed to revoke it. The passphrase read here belongs to the root key.
    if (parsed.verb == "revoke") {
        auto rootKey = required(parsed, "--root-key");
        if (!rootKey) return std::unexpected(rootKey.error());
        auto revokedPublic = required(parsed, "--revoked-public");
        if (!revokedPublic) return std::unexpected(revokedPublic.error());
        auto secret = passphrase(parsed);
        if (!secret) return std::unexpected(secret.error());
        auto revoked = Revoke({.root = root,
                               .revokedPublic = *revokedPublic,
                               .rootSecret = *rootKey,
                               .passphrase = *secret,
                               .gpg = parsed.option("--gpg").value_or("")});
        if (!revoked) return std::unexpected(revoked.error());
        out << "the root's certification of " << revoked->fingerprint << " is revoked in "
            << *revokedPublic << '\n';
        // The file named by --revoked-public gets the revocation in both cases. This flag tells
        // whether the repository was still publishing that key, and so whether the revocation was
        // published too.
        if (revoked->published) {
            out << "published as " << KEY_FILE << ": zarn refuses that key for good, and the "
                << "repository until rotate publishes a new key\n";
        } else {
            out << "the repository does not publish that key, and zarn reads a revocation only "
                   "with the published key: nothing was published (an installation refuses "
                << revoked->fingerprint << " once it took a key the root certified later)\n";
        }
        return {};
    }
    if (parsed.verb == "rotate") {
        // Has to come before openStore, which is told to replace the published key. A rotation cut
        // off while its files were moved was completed above, so a rerun can end in madeAlready
        // without signing again.
        auto rotation = checkRotation(parsed, root);
        if (!rotation) return std::unexpected(rotation.error());
        if (rotation->madeAlready) {
            out << "the repository key is " << rotation->to << " already; nothing was changed\n";
            return {};
        }
        out << "rotating the repository key from " << rotation->from << " to " << rotation->to
            << '\n';
    }
    // Just sign and rotate may replace the published key, because they go on to sign the document
    // and every manifest again. With another verb, files it does not touch would keep signatures
    // of the old key.
    auto store = openStore(parsed, parsed.verb == "sign" || parsed.verb == "rotate");
    if (!store) return std::unexpected(store.error());
    return runStoreVerb(parsed, *store, out, progress, form, xdelta, workers, memory);
}

// The published files a save gave other bytes, for the caches in front of the repository.
void printReplaced(const Store& store, std::ostream& out) {
    for (const auto& path : store.replacedFiles())
        out << "replaced (purge from caches): " << path << '\n';
}

// The verbs that write through the store.
core::Status runStoreVerb(const Parsed& parsed, Store& store, std::ostream& out,
                          const Progress& progress, PatchForm form, const fs::path& xdelta,
                          unsigned workers, std::uint64_t memory) {
    const auto& p = parsed.positional;
    if (parsed.verb == "add-version") {
        VersionRequest request{.version = p[1],
                               .folder = p[2],
                               .exePath = parsed.option("--exe").value_or(""),
                               .form = form,
                               .xdelta = xdelta,
                               .workers = workers,
                               .deltaMemory = memory};
        // The remaining options and the two description files are read before AddVersion is
        // called, so a mistake in one of them ends the verb before the folder is hashed or a patch
        // made.
        auto fromLast = patchFromLast(parsed);
        if (!fromLast) return std::unexpected(fromLast.error());
        request.patchFromLast = *fromLast;
        request.followOutsideLinks = parsed.flag("--follow-outside-links");
        request.replace = parsed.flag("--replace");
        request.allowIdentical = parsed.flag("--allow-identical");
        if (auto file = parsed.option("--dependencies")) {
            auto deps = ReadDependencies(*file);
            if (!deps) return std::unexpected(deps.error());
            request.dependencies = std::move(*deps);
        }
        if (auto file = parsed.option("--sub-repositories")) {
            auto subs = ReadSubRepositories(*file);
            if (!subs) return std::unexpected(subs.error());
            request.subRepositories = std::move(*subs);
        }
        auto added = AddVersion(store, request, progress);
        if (!added) return std::unexpected(added.error());
        // Published is the outcome where nothing was done: the version was there already with the
        // same content. A version newly added goes on to the lines below.
        if (*added == AddOutcome::Published) {
            out << "version " << p[1]
                << " is already published with this content; nothing was changed\n";
            return {};
        }
        printReplaced(store, out);
        out << "version " << p[1] << " added\n";
        return {};
    }
    if (parsed.verb == "make-patch") {
        // The command line gives each folder before its version, the request the other way round.
        // "make-patch repo old 1.0 new 1.1" gives p[1] = old, p[2] = 1.0, p[3] = new and p[4] =
        // 1.1, so from is p[2] and to is p[4].
        PatchRequest request{.from = p[2],
                             .fromFolder = fs::path(p[1]),
                             .to = p[4],
                             .toFolder = p[3],
                             .form = form,
                             .xdelta = xdelta,
                             .workers = workers,
                             .deltaMemory = memory,
                             .followOutsideLinks = parsed.flag("--follow-outside-links"),
                             .replace = parsed.flag("--replace")};
        auto made = MakePatch(store, request, progress);
        if (!made) return std::unexpected(made.error());
        if (*made == PatchOutcome::Unchanged) {
            out << "patch " << p[2] << " to " << p[4]
                << " is already published; nothing was changed (--replace makes it again)\n";
            return {};
        }
        // MakePatch alone does not complete the verb; the save does, and its failure is returned
        // before a success message is printed. The list of replaced files is read after it.
        if (auto saved = store.save(); !saved) return saved;
        printReplaced(store, out);
        out << "patch " << p[2] << " to " << p[4] << " written\n";
        return {};
    }
    if (parsed.verb == "withdraw") {
        auto withdrawn = Withdraw(store, p[1]);
        if (!withdrawn) return std::unexpected(withdrawn.error());
        // Withdraw has three results: an error, false for a version that is withdrawn already, and
        // true for a change that still has to be saved. Treating false as success lets a repeated
        // run end with exit code 0.
        if (!*withdrawn) {
            out << "version " << p[1] << " is withdrawn already; nothing was changed\n";
            return {};
        }
        if (auto saved = store.save(); !saved) return saved;
        out << "version " << p[1] << " withdrawn; prune removes its folder\n";
        return {};
    }
    if (parsed.verb == "renew") {
        if (auto renewed = Renew(store); !renewed) return renewed;
        // Read after Renew, so the message shows the expiry that was just signed and not the
        // earlier one.
        const auto& expires = store.metadata().Expires;
        out << "repository.json signed again; it expires at "
            << (expires ? repository::FormatDateTime(*expires) : std::string("never")) << '\n';
        return {};
    }
    // One path serves both verbs because the difference lies in the store: for rotate, openStore
    // gave it the new key, and SignAll signs with the key the store holds.
    if (parsed.verb == "sign" || parsed.verb == "rotate") {
        if (auto signedAll = SignAll(store, progress); !signedAll) return signedAll;
        printReplaced(store, out);
        out << (parsed.verb == "rotate" ? "repository key rotated; repository signed again\n"
                                        : "repository signed again\n");
        return {};
    }
    // parse has refused unknown names already, so this is reached when a verb is in the table but
    // has no branch. It keeps such a verb from ending as a silent success.
    return core::fail("unknown verb \"{}\"", parsed.verb);
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const std::shared_ptr<terminal::StatusLineOutput>& status) {
    // Help is recognised as the first argument only; after a verb, --help is refused like another
    // unknown option. Asked-for help goes to out with code 0, while an empty command line prints
    // the same text to err with code 2.
    if (args.empty() || args.front() == "-h" || args.front() == "--help" ||
        args.front() == "help") {
        (args.empty() ? err : out) << USAGE;
        return args.empty() ? 2 : 0;
    }
    auto parsed = parse(args);
    if (!parsed) {
        // The whole usage follows a parse error only. An error from run, which includes a missing
        // --key or a bad --jobs value, prints one line with the verb's name and returns 1.
        err << "zarn-publish: " << parsed.error().message() << "\n\n" << USAGE;
        return 2;
    }
    if (auto ran = run(*parsed, out, status); !ran) {
        err << "zarn-publish: " << parsed->verb << ": " << ran.error().message() << '\n';
        return 1;
    }
    return 0;
}

}  // namespace publisher
