#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <string>

#include "common/files/modes.hpp"

namespace files {

namespace {

// Linux reports the mask in /proc/self/status; setting it to read it back would change it for
// the other threads meanwhile, so that is only the fallback, done once at the first call.
unsigned readUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) != 0) continue;
        try {
            return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777u;
        } catch (...) {
            break;
        }
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<unsigned>(mask) & 0777u;
}

}  // namespace

unsigned ProcessUmask() {
    static const unsigned mask = readUmask();
    return mask;
}

unsigned SharedMode(unsigned ownerBits) {
    const unsigned owner = ownerBits & 0700u;
    unsigned shared = 0;
    if ((owner & 0400u) != 0) shared |= 0044u;
    if ((owner & 0100u) != 0) shared |= 0011u;
    return owner | (shared & ~ProcessUmask());
}

}  // namespace files
