#pragma once
// Test support (POSIX): nginx on a free loopback port, serving a folder or standing as a caching
// proxy in front of another server, with a configuration of its own under a work folder, in the
// foreground of a child process that the object stops (by its process id) when it goes away. With
// an access log, every request's bytes sent (headers and body) are written to it, one number a
// line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace testing_support {

inline constexpr const char* NGINX = "/usr/sbin/nginx";

inline bool nginxInstalled() {
    return ::access(NGINX, X_OK) == 0;
}

// nginx's worker runs as an unprivileged user, which must reach and read the files below
// `root`, and the folders up to it from `top`.
inline void openToNginx(const std::filesystem::path& top, const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    constexpr auto folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
    constexpr auto file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read;
    for (fs::path p = root; !p.empty(); p = p.parent_path()) {
        fs::permissions(p, folder);
        if (p == top || p == p.parent_path()) break;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        fs::permissions(entry.path(), entry.is_directory() ? folder : file);
    }
}

class Nginx {
public:
    enum class AccessLog { Off, BytesSent };

    // Serves `root` under /repository/.
    static std::unique_ptr<Nginx> serving(const std::filesystem::path& work,
                                          const std::filesystem::path& root,
                                          AccessLog accessLog = AccessLog::Off) {
        return std::make_unique<Nginx>(
            work, "", fmt::format("location /repository/ {{ alias {}/; }}", root.string()),
            accessLog);
    }
    // Passes /repository/ on to `origin`, keeping every answer of 200 for ten minutes, as a
    // cache in front of a repository does.
    static std::unique_ptr<Nginx> caching(const std::filesystem::path& work, const Nginx& origin) {
        return std::make_unique<Nginx>(
            work,
            fmt::format("proxy_cache_path {}/cache keys_zone=repository:1m max_size=8m;",
                        work.string()),
            fmt::format("location /repository/ {{ proxy_pass {}/; proxy_cache repository; "
                        "proxy_cache_valid 200 10m; }}",
                        origin.url()));
    }

    // `httpExtra` goes into the http block, `location` into the server block.
    Nginx(const std::filesystem::path& work, const std::string& httpExtra,
          const std::string& location, AccessLog accessLog = AccessLog::Off)
        : work_(work), port_(freePort()) {
        std::filesystem::create_directories(work);
        const std::filesystem::path conf = work / "nginx.conf";
        const std::string logLine =
            accessLog == AccessLog::Off
                ? std::string("access_log off;")
                : fmt::format("log_format sent '$bytes_sent';\n    access_log {}/access.log sent;",
                              work.string());
        writeFile(conf, fmt::format(R"(worker_processes 1;
daemon off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
    {2}
    client_body_temp_path {0}/body;
    proxy_temp_path {0}/proxy;
    fastcgi_temp_path {0}/fastcgi;
    uwsgi_temp_path {0}/uwsgi;
    scgi_temp_path {0}/scgi;
    {3}
    server {{
        listen 127.0.0.1:{1};
        {4}
    }}
}}
)",
                                    work.string(), port_, logLine, httpExtra, location));
        std::string prefix = work.string(), confPath = conf.string();
        std::vector<char*> argv = {const_cast<char*>(NGINX), const_cast<char*>("-p"), prefix.data(),
                                   const_cast<char*>("-c"),  confPath.data(),         nullptr};
        if (::posix_spawn(&pid_, NGINX, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // Wait until it accepts connections, or until it has exited.
        for (int i = 0; i < 500 && running() && !accepting(port_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool ready() { return running() && accepting(port_); }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/repository", port_); }
    std::string errorLog() const { return readFile(work_ / "error.log"); }

    // The bytes nginx has logged as sent, over all requests so far. nginx writes a request's
    // line once it has sent the reply, before the client can ask for the next one on the
    // connection, so every finished request is counted.
    std::int64_t bytesSent() const {
        std::ifstream log(work_ / "access.log");
        std::int64_t total = 0;
        for (std::int64_t n = 0; log >> n;) total += n;
        return total;
    }

private:
    // A port that was free a moment ago (the kernel picks it).
    static int freePort() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
        ::close(fd);
        return bound ? ntohs(addr.sin_port) : 0;  // 0: no port could be had
    }

    static bool accepting(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    std::filesystem::path work_;
    int port_;
    pid_t pid_ = -1;
};

}  // namespace testing_support
