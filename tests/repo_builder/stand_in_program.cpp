// A program that tests give zarn to run in place of a dependency installer or of xdelta3, built
// for every platform, so that the same cases run everywhere. It does what the steps file beside
// it says ("<its path without extension>.steps"), one step a line, fields separated by tabs:
//   append FILE TEXT   appends TEXT and a line feed to FILE
//   print TEXT         writes TEXT and a line feed to standard output
//   touch FILE         creates FILE, empty
//   wait-for FILE      waits until FILE exists (at most a minute, then ends with 101)
//   write-pid FILE     writes its process id into FILE (whole, through a rename)
//   sleep SECONDS      sleeps
//   run PROGRAM        runs PROGRAM with this program's arguments and ends with its exit code
//   exit CODE          ends with CODE
// In TEXT, "$*" stands for the arguments, separated by blanks. After the last step it ends
// with 0; without a steps file, or with an unknown step, with 100.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "common/executor/executor.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    return fields;
}

std::string expand(std::string text, const std::vector<std::string>& args) {
    std::string all;
    for (const auto& a : args) all += (all.empty() ? "" : " ") + a;
    for (auto at = text.find("$*"); at != std::string::npos; at = text.find("$*", at + all.size()))
        text.replace(at, 2, all);
    return text;
}

bool waitFor(const fs::path& path) {
    for (int i = 0; i < 6000; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = argv[0];
    std::ifstream steps(fs::path(self).replace_extension(".steps"));
    if (!steps) return 100;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::string line; std::getline(steps, line);) {
        const auto f = fieldsOf(line);
        if (f.empty()) continue;
        const std::string& step = f[0];
        if (step == "append" && f.size() == 3) {
            std::ofstream(f[1], std::ios::app | std::ios::binary) << expand(f[2], args) << "\n";
        } else if (step == "print" && f.size() == 2) {
            std::printf("%s\n", expand(f[1], args).c_str());
            std::fflush(stdout);
        } else if (step == "touch" && f.size() == 2) {
            std::ofstream(f[1], std::ios::binary);
        } else if (step == "wait-for" && f.size() == 2) {
            if (!waitFor(f[1])) return 101;
        } else if (step == "write-pid" && f.size() == 2) {
            const std::string temporary = f[1] + ".tmp";
            std::ofstream(temporary, std::ios::binary) << getpid();
            fs::rename(temporary, f[1]);
        } else if (step == "sleep" && f.size() == 2) {
            std::this_thread::sleep_for(std::chrono::seconds(std::stoi(f[1])));
        } else if (step == "run" && f.size() == 2) {
            executor::Command program(f[1], args);
            auto ran = program.Run();
            if (ran) return 0;
            return executor::ExitCode(ran.error()).value_or(102);
        } else if (step == "exit" && f.size() == 2) {
            return std::stoi(f[1]);
        } else {
            return 100;
        }
    }
    return 0;
}
