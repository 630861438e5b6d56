// A library for LD_PRELOAD that makes chosen file-system calls of a process fail, or kills the
// process right before one, so that tests can cut a run off at every step that changes the disk.
//
// It counts the calls of the classes named in ZARN_FAULT_CALLS (comma-separated: write, pwrite,
// fsync, rename, unlink, openat, mkdirat, symlink, link, chmod, or all) whose path lies under
// ZARN_FAULT_UNDER (every path when unset; calls on descriptors that are not regular files, such as
// pipes, sockets and terminals, never count). The ZARN_FAULT_AT-th counted call (1-based) gets
// ZARN_FAULT_ACTION: eio or enospc (the call is not made and fails with that errno) or kill
// (SIGKILL before the call). ZARN_FAULT_REPEAT=always fails every counted call from then on.
// Without ZARN_FAULT_AT nothing fails and the calls are only counted. ZARN_FAULT_COUNT_FILE gets
// the number of counted calls at exit; ZARN_FAULT_LOG gets a line for every fault fired.
// The library takes itself out of LD_PRELOAD at start, so child processes run unfaulted, unless
// ZARN_FAULT_CHILDREN=1.
// Our definitions of open() and friends must not meet the inline wrappers of a fortified build.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Each class has its own bit, so a chosen set fits in one unsigned and a test is a single AND:
// write plus fsync is 1 | 4 = 5.
enum CallClass : unsigned {
    kWrite = 1u << 0,
    kPwrite = 1u << 1,
    kFsync = 1u << 2,
    kRename = 1u << 3,
    kUnlink = 1u << 4,
    kOpenat = 1u << 5,
    kMkdirat = 1u << 6,
    kSymlink = 1u << 7,
    kLink = 1u << 8,
    kChmod = 1u << 9,
};

struct ClassName {
    const char* name;
    unsigned bit;
};
// Serves both directions: readSettings turns names into bits and nameOf turns a bit back into the
// name for the log. A class added to the enum needs a row here, or it can be chosen only through
// "all" and is logged as "?".
constexpr ClassName kClassNames[] = {
    {"write", kWrite},   {"pwrite", kPwrite}, {"fsync", kFsync},     {"rename", kRename},
    {"unlink", kUnlink}, {"openat", kOpenat}, {"mkdirat", kMkdirat}, {"symlink", kSymlink},
    {"link", kLink},     {"chmod", kChmod},
};

const char* nameOf(unsigned bit) {
    for (const auto& c : kClassNames) {
        if (c.bit == bit) return c.name;
    }
    return "?";
}

enum class Action { kNone, kEio, kEnospc, kKill };

struct Settings {
    unsigned classes = 0;
    std::string under;  // without a trailing slash; empty: every path
    long long at = 0;   // 0: count only
    // kNone stands for "no recognised action given"; readSettings replaces it with kEio before the
    // settings are used.
    Action action = Action::kNone;
    bool always = false;
    const char* count_file = nullptr;
    const char* log_file = nullptr;
};

// Shared by all threads of the process. The atomic increment gives each counted call its own
// number, so a given count is reached by one call, whichever thread makes it.
std::atomic<long long> counted{0};
// Kept per thread, so that while one thread resolves a path or logs, calls made by other threads
// still count.
thread_local bool inside = false;  // our own calls (readlink, the log) are never counted

// RTLD_NEXT searches the objects loaded after this library, which finds the C library's function
// rather than the wrapper of the same name here. A plain lookup could return the wrapper itself
// and recurse without end.
template <typename F>
F nextSymbol(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Rebuilds LD_PRELOAD without this library and keeps other entries in order:
// "/x/libfaultinject.so:/y/other.so" becomes "/y/other.so". The library is already mapped into
// this process, so the change matters to programs it executes later with this environment.
void removeSelfFromPreload() {
    const char* preload = getenv("LD_PRELOAD");
    if (preload == nullptr) return;
    std::string kept;
    std::string all = preload;
    size_t start = 0;
    while (start <= all.size()) {
        // The dynamic loader accepts both colons and spaces as separators, so both split the list;
        // what is kept is joined with colons.
        size_t end = all.find_first_of(": ", start);
        if (end == std::string::npos) end = all.size();
        std::string item = all.substr(start, end - start);
        // Matches by a part of the file name, so the library must keep "libfaultinject" in its
        // name to be recognised here.
        if (!item.empty() && item.find("libfaultinject") == std::string::npos) {
            if (!kept.empty()) kept += ':';
            kept += item;
        }
        start = end + 1;
    }
    if (kept.empty()) {
        unsetenv("LD_PRELOAD");
    } else {
        setenv("LD_PRELOAD", kept.c_str(), 1);
    }
}

// Read once, on first use: a global object's constructor could run after the library's
// constructor function and undo what it read.
Settings readSettings() {
    Settings settings;
    const char* calls = getenv("ZARN_FAULT_CALLS");
    if (calls != nullptr) {
        std::string list = calls;
        size_t start = 0;
        // The last item sets end to the list's size and start to one past it, which ends the loop.
        // Empty items and unknown names match no row and are ignored.
        while (start <= list.size()) {
            size_t end = list.find(',', start);
            if (end == std::string::npos) end = list.size();
            std::string item = list.substr(start, end - start);
            if (item == "all") settings.classes = ~0u;
            for (const auto& c : kClassNames) {
                if (item == c.name) settings.classes |= c.bit;
            }
            start = end + 1;
        }
    }
    if (const char* under = getenv("ZARN_FAULT_UNDER"); under != nullptr && *under != '\0') {
        // Trailing slashes are cut because isUnder looks for the slash right after the prefix:
        // "/tmp/w//" becomes "/tmp/w". A lone "/" is left as it is.
        settings.under = under;
        while (settings.under.size() > 1 && settings.under.back() == '/') settings.under.pop_back();
    }
    // Text that is not a number gives 0, which, like a negative value, means counting without
    // failing.
    if (const char* at = getenv("ZARN_FAULT_AT"); at != nullptr) settings.at = atoll(at);
    if (const char* action = getenv("ZARN_FAULT_ACTION"); action != nullptr) {
        if (strcmp(action, "eio") == 0) settings.action = Action::kEio;
        if (strcmp(action, "enospc") == 0) settings.action = Action::kEnospc;
        if (strcmp(action, "kill") == 0) settings.action = Action::kKill;
    }
    // A missing or unknown action falls back to EIO, so setting ZARN_FAULT_AT alone is enough to
    // make a call fail.
    if (settings.action == Action::kNone) settings.action = Action::kEio;
    if (const char* repeat = getenv("ZARN_FAULT_REPEAT"); repeat != nullptr) {
        settings.always = strcmp(repeat, "always") == 0;
    }
    settings.count_file = getenv("ZARN_FAULT_COUNT_FILE");
    settings.log_file = getenv("ZARN_FAULT_LOG");
    return settings;
}

// The static is initialised once, even when several threads arrive together, so later changes to
// the environment have no effect on the settings.
const Settings& settings() {
    static const Settings read = readSettings();
    return read;
}

// Runs when the library is loaded, before main. The settings are read here, ahead of anything the
// program itself may do to its environment.
__attribute__((constructor)) void load() {
    settings();
    if (const char* children = getenv("ZARN_FAULT_CHILDREN");
        children == nullptr || strcmp(children, "1") != 0) {
        removeSelfFromPreload();
    }
}

// Writes through the next library's open and write, so the count and log files go around the
// wrappers below. The caller's flags choose between replacing (O_TRUNC) and adding (O_APPEND).
// Failures are dropped silently, since the program under test must not notice them.
void writeWhole(const char* path, int flags, const std::string& text) {
    static auto real_open = nextSymbol<int (*)(const char*, int, ...)>("open");
    static auto real_write = nextSymbol<ssize_t (*)(int, const void*, size_t)>("write");
    int fd = real_open(path, flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!real_write(fd, text.data(), text.size());
    close(fd);
}

// Runs at a normal exit. A process ended by SIGKILL does not get here and so writes no count.
__attribute__((destructor)) void unload() {
    // Stays set for good: whatever this thread still does while the process ends is left out of
    // the count.
    inside = true;
    if (settings().count_file != nullptr) {
        writeWhole(settings().count_file, O_TRUNC, std::to_string(counted.load()) + "\n");
    }
}

// Compares text and resolves neither ".." nor symbolic links. With an empty folder setting, every
// path passes, even an empty one; otherwise an empty path is outside.
bool isUnder(const std::string& path) {
    if (settings().under.empty()) return true;
    if (path.compare(0, settings().under.size(), settings().under) != 0) return false;
    // The prefix must end at a path boundary. For "/tmp/w", the path "/tmp/w/a" has '/' at index 6
    // and passes, while "/tmp/w2/a" has '2' there and does not. The root needs its own case,
    // because its slash is already part of the prefix.
    return path.size() == settings().under.size() || path[settings().under.size()] == '/' ||
           settings().under == "/";
}

// Asks the kernel which path a descriptor refers to; gives an empty string when the link cannot be
// read.
std::string fdPath(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return {};
    // readlink does not add a terminating zero, so the length has to be passed along.
    return std::string(target, static_cast<size_t>(n));
}

// The path a call names, made absolute against the folder it is relative to.
std::string pathAt(int dirfd, const char* path) {
    if (path == nullptr) return {};
    if (path[0] == '/') return path;
    std::string base;
    if (dirfd == AT_FDCWD) {
        char cwd[4096];
        // When the current folder cannot be determined the path stays relative, so it can match no
        // absolute folder setting.
        if (getcwd(cwd, sizeof cwd) == nullptr) return path;
        base = cwd;
    } else {
        base = fdPath(dirfd);
    }
    return base + "/" + path;
}

// Decides one call: 0 to make it, or the errno to fail it with (after a kill, nothing returns).
int decide(unsigned cls, const std::string& path) {
    // These checks come before the increment, so calls of other classes or outside the folder do
    // not use up a count.
    if ((settings().classes & cls) == 0 || inside || !isUnder(path)) return 0;
    long long n = ++counted;
    if (settings().at <= 0) return 0;
    // With a count of 2, the first call passes and the second fails; the third passes again unless
    // every later call is to fail too.
    if (n != settings().at && !(settings().always && n > settings().at)) return 0;
    inside = true;
    // The line is written before the action, because after a kill there is no later chance to
    // record it.
    if (settings().log_file != nullptr) {
        writeWhole(settings().log_file, O_APPEND,
                   std::string(nameOf(cls)) + " #" + std::to_string(n) + " " + path + "\n");
    }
    inside = false;
    switch (settings().action) {
        case Action::kKill:
            kill(getpid(), SIGKILL);
            // Holds this thread back until the signal takes effect, so that it does not return and
            // go on to make the call.
            pause();
            return EIO;
        case Action::kEnospc: return ENOSPC;
        default: return EIO;
    }
}

// Resolves the path and passes it to decide. The class is tested first to spare unselected calls
// the path lookup, and inside covers just the lookup: decide returns 0 at once if it is still set.
int decidePath(unsigned cls, int dirfd, const char* path) {
    if ((settings().classes & cls) == 0 || inside) return 0;
    inside = true;
    std::string full = pathAt(dirfd, path);
    inside = false;
    return decide(cls, full);
}

// The descriptor counterpart of decidePath: the file type is checked first, then the path comes
// from fdPath.
int decideFd(unsigned cls, int fd) {
    if ((settings().classes & cls) == 0 || inside) return 0;
    inside = true;
    struct stat st {};
    // Directories count for the fsync class alone, since programs sync a folder to make a rename
    // or a new entry in it durable. A descriptor that fstat rejects is not counted, and the real
    // call then reports the error.
    bool counts =
        fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || (cls == kFsync && S_ISDIR(st.st_mode)));
    std::string path = counts ? fdPath(fd) : std::string();
    inside = false;
    return counts ? decide(cls, path) : 0;
}

// O_RDONLY is 0 and cannot be tested as a bit, so the flags that write, create or truncate are
// tested instead. A read-only open with O_CREAT therefore counts, as it may make a file.
bool opensForChange(int flags) {
    return (flags & (O_CREAT | O_WRONLY | O_RDWR | O_TRUNC)) != 0;
}

}  // namespace

// The do/while makes this one statement, so it can follow an if without braces. It returns from
// the wrapper that uses it, and -1 with errno set is how these calls report failure.
#define FAIL_WITH(err) \
    do {               \
        errno = (err); \
        return -1;     \
    } while (0)

extern "C" {

// The wrappers follow one pattern: look up the real function on first use, ask for a decision,
// then either fail without touching the disk or forward the arguments unchanged. One call is one
// count, whatever its size.
ssize_t write(int fd, const void* buf, size_t n) {
    static auto real = nextSymbol<ssize_t (*)(int, const void*, size_t)>("write");
    if (int err = decideFd(kWrite, fd)) FAIL_WITH(err);
    return real(fd, buf, n);
}

// Shares the write class, and counts once however many buffers it is given.
ssize_t writev(int fd, const struct iovec* iov, int count) {
    static auto real = nextSymbol<ssize_t (*)(int, const struct iovec*, int)>("writev");
    if (int err = decideFd(kWrite, fd)) FAIL_WITH(err);
    return real(fd, iov, count);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
    static auto real = nextSymbol<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (int err = decideFd(kPwrite, fd)) FAIL_WITH(err);
    return real(fd, buf, n, offset);
}

// A program built with 64-bit file offsets may bind to this name instead of pwrite, so both are
// covered and each forwards to its own counterpart.
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset) {
    static auto real = nextSymbol<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (int err = decideFd(kPwrite, fd)) FAIL_WITH(err);
    return real(fd, buf, n, offset);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
    static auto real = nextSymbol<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
    if (int err = decideFd(kPwrite, fd)) FAIL_WITH(err);
    return real(fd, iov, count, offset);
}

int fsync(int fd) {
    static auto real = nextSymbol<int (*)(int)>("fsync");
    if (int err = decideFd(kFsync, fd)) FAIL_WITH(err);
    return real(fd);
}

// Counted together with fsync, so a program may use either without changing how its steps are
// numbered.
int fdatasync(int fd) {
    static auto real = nextSymbol<int (*)(int)>("fdatasync");
    if (int err = decideFd(kFsync, fd)) FAIL_WITH(err);
    return real(fd);
}

// The destination alone decides whether the call counts: moving a file into the watched folder
// does, moving one out of it does not.
int rename(const char* from, const char* to) {
    static auto real = nextSymbol<int (*)(const char*, const char*)>("rename");
    if (int err = decidePath(kRename, AT_FDCWD, to)) FAIL_WITH(err);
    return real(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
    static auto real = nextSymbol<int (*)(int, const char*, int, const char*)>("renameat");
    if (int err = decidePath(kRename, tofd, to)) FAIL_WITH(err);
    return real(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
    static auto real =
        nextSymbol<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    if (int err = decidePath(kRename, tofd, to)) FAIL_WITH(err);
    return real(fromfd, from, tofd, to, flags);
}

int unlink(const char* path) {
    static auto real = nextSymbol<int (*)(const char*)>("unlink");
    if (int err = decidePath(kUnlink, AT_FDCWD, path)) FAIL_WITH(err);
    return real(path);
}

// Also removes directories when given AT_REMOVEDIR; rmdir and remove are in the same class, so
// every kind of removal shares one count.
int unlinkat(int dirfd, const char* path, int flags) {
    static auto real = nextSymbol<int (*)(int, const char*, int)>("unlinkat");
    if (int err = decidePath(kUnlink, dirfd, path)) FAIL_WITH(err);
    return real(dirfd, path, flags);
}

int rmdir(const char* path) {
    static auto real = nextSymbol<int (*)(const char*)>("rmdir");
    if (int err = decidePath(kUnlink, AT_FDCWD, path)) FAIL_WITH(err);
    return real(path);
}

int remove(const char* path) {
    static auto real = nextSymbol<int (*)(const char*)>("remove");
    if (int err = decidePath(kUnlink, AT_FDCWD, path)) FAIL_WITH(err);
    return real(path);
}

// Has to be a macro, because va_start works only inside the variadic function itself. It declares
// mode in that function, and reads it as unsigned int, the type the argument is passed as.
#define OPEN_MODE(flags)                                        \
    mode_t mode = 0;                                            \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                      \
        va_list args;                                           \
        va_start(args, flags);                                  \
        mode = static_cast<mode_t>(va_arg(args, unsigned int)); \
        va_end(args);                                           \
    }

int open(const char* path, int flags, ...) {
    static auto real = nextSymbol<int (*)(const char*, int, ...)>("open");
    OPEN_MODE(flags);
    // Opens that change nothing skip the decision and take no number, so reading a source file
    // does not shift the count.
    if (opensForChange(flags)) {
        if (int err = decidePath(kOpenat, AT_FDCWD, path)) FAIL_WITH(err);
    }
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    static auto real = nextSymbol<int (*)(const char*, int, ...)>("open64");
    OPEN_MODE(flags);
    if (opensForChange(flags)) {
        if (int err = decidePath(kOpenat, AT_FDCWD, path)) FAIL_WITH(err);
    }
    return real(path, flags, mode);
}

// A relative path is resolved against dirfd for the decision, while the real call gets the
// caller's own arguments.
int openat(int dirfd, const char* path, int flags, ...) {
    static auto real = nextSymbol<int (*)(int, const char*, int, ...)>("openat");
    OPEN_MODE(flags);
    if (opensForChange(flags)) {
        if (int err = decidePath(kOpenat, dirfd, path)) FAIL_WITH(err);
    }
    return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    static auto real = nextSymbol<int (*)(int, const char*, int, ...)>("openat64");
    OPEN_MODE(flags);
    if (opensForChange(flags)) {
        if (int err = decidePath(kOpenat, dirfd, path)) FAIL_WITH(err);
    }
    return real(dirfd, path, flags, mode);
}

// The forms a build with _FORTIFY_SOURCE calls when the flags are not known at compile time.
int __open_2(const char* path, int flags) {
    static auto real = nextSymbol<int (*)(const char*, int)>("__open_2");
    if (opensForChange(flags)) {
        if (int err = decidePath(kOpenat, AT_FDCWD, path)) FAIL_WITH(err);
    }
    return real(path, flags);
}

// This form takes no mode, so there is no variadic argument to unpack.
int __open64_2(const char* path, int flags) {
    static auto real = nextSymbol<int (*)(const char*, int)>("__open64_2");
    if (opensForChange(flags)) {
        if (int err = decidePath(kOpenat, AT_FDCWD, path)) FAIL_WITH(err);
    }
    return real(path, flags);
}

int __openat_2(int dirfd, const char* path, int flags) {
    static auto real = nextSymbol<int (*)(int, const char*, int)>("__openat_2");
    if (opensForChange(flags)) {
        if (int err = decidePath(kOpenat, dirfd, path)) FAIL_WITH(err);
    }
    return real(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags) {
    static auto real = nextSymbol<int (*)(int, const char*, int)>("__openat64_2");
    if (opensForChange(flags)) {
        if (int err = decidePath(kOpenat, dirfd, path)) FAIL_WITH(err);
    }
    return real(dirfd, path, flags);
}

// No flags to test: creat by definition opens for writing, creating or truncating the file, so it
// counts whenever its class and path match.
int creat(const char* path, mode_t mode) {
    static auto real = nextSymbol<int (*)(const char*, mode_t)>("creat");
    if (int err = decidePath(kOpenat, AT_FDCWD, path)) FAIL_WITH(err);
    return real(path, mode);
}

int mkdir(const char* path, mode_t mode) {
    static auto real = nextSymbol<int (*)(const char*, mode_t)>("mkdir");
    if (int err = decidePath(kMkdirat, AT_FDCWD, path)) FAIL_WITH(err);
    return real(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    static auto real = nextSymbol<int (*)(int, const char*, mode_t)>("mkdirat");
    if (int err = decidePath(kMkdirat, dirfd, path)) FAIL_WITH(err);
    return real(dirfd, path, mode);
}

// The new link's own path is the one checked. The target is just text stored in the link and need
// not exist.
int symlink(const char* target, const char* path) {
    static auto real = nextSymbol<int (*)(const char*, const char*)>("symlink");
    if (int err = decidePath(kSymlink, AT_FDCWD, path)) FAIL_WITH(err);
    return real(target, path);
}

int symlinkat(const char* target, int dirfd, const char* path) {
    static auto real = nextSymbol<int (*)(const char*, int, const char*)>("symlinkat");
    if (int err = decidePath(kSymlink, dirfd, path)) FAIL_WITH(err);
    return real(target, dirfd, path);
}

// As with rename, the new name decides, since that is the folder that gains an entry.
int link(const char* from, const char* to) {
    static auto real = nextSymbol<int (*)(const char*, const char*)>("link");
    if (int err = decidePath(kLink, AT_FDCWD, to)) FAIL_WITH(err);
    return real(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
    static auto real = nextSymbol<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (int err = decidePath(kLink, tofd, to)) FAIL_WITH(err);
    return real(fromfd, from, tofd, to, flags);
}

int chmod(const char* path, mode_t mode) {
    static auto real = nextSymbol<int (*)(const char*, mode_t)>("chmod");
    if (int err = decidePath(kChmod, AT_FDCWD, path)) FAIL_WITH(err);
    return real(path, mode);
}

// Goes through decideFd, so it counts for regular files; chmod and fchmodat go by path and count
// whatever kind of file the path names.
int fchmod(int fd, mode_t mode) {
    static auto real = nextSymbol<int (*)(int, mode_t)>("fchmod");
    if (int err = decideFd(kChmod, fd)) FAIL_WITH(err);
    return real(fd, mode);
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    static auto real = nextSymbol<int (*)(int, const char*, mode_t, int)>("fchmodat");
    if (int err = decidePath(kChmod, dirfd, path)) FAIL_WITH(err);
    return real(dirfd, path, mode, flags);
}

}  // extern "C"
