#include "zarn/zarn.console/password.hpp"

#include <string>

#include "common/files/files.hpp"
#include "orvane-log/log.hpp"

namespace console {

namespace {

// The text up to the first line end.
std::string firstLine(std::string text) {
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

}  // namespace

core::Result<std::string> ReadPassword(const options::ZarnOptions& o, std::istream& input) {
    if (!o.PasswordFile.empty()) {
        if (!o.Password.empty()) {
            return core::fail("give the password with -P or with --password-file, not both");
        }
        auto content = files::ReadFile(o.PasswordFile, MAX_PASSWORD_FILE_BYTES);
        if (!content) return core::wrapped("reading the password file: {}", content.error());
        return firstLine(std::move(*content));
    }
    if (o.Password == "-") {
        std::string line;
        if (!std::getline(input, line)) {
            return core::fail("-P -: no password line on standard input");
        }
        return firstLine(std::move(line));
    }
    if (!o.Password.empty()) {
        orvane_log::get("main").warning(
            "a password given with -P on the command line can be read by other accounts of this "
            "machine: give -P - to read it from standard input, or --password-file");
    }
    return o.Password;
}

}  // namespace console
