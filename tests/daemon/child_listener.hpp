#pragma once
// A loopback listener in a child process, as a launcher of this or (where the test runs as root)
// another account would be. POSIX only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace daemon_test {

// A child process that listens on a loopback port (as `uid` when given), tells the port through
// a pipe and waits, without accepting, until the pipe back to it closes.
class ChildListener {
public:
    explicit ChildListener(std::optional<uid_t> uid) {
        int toParent[2], toChild[2];
        if (pipe(toParent) != 0 || pipe(toChild) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(toParent[0]);
            close(toChild[1]);
            if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(2);
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof address;
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 4) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
                _exit(3);
            }
            const std::uint16_t port = ntohs(address.sin_port);
            if (write(toParent[1], &port, sizeof port) != sizeof port) _exit(4);
            char ignored;
            (void)read(toChild[0], &ignored, 1);
            _exit(0);
        }
        close(toParent[1]);
        close(toChild[0]);
        release_ = toChild[1];
        if (read(toParent[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        close(toParent[0]);
    }
    ~ChildListener() {
        close(release_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace daemon_test
