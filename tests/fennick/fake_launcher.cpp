// A stand-in for the launcher executable in the Windows bootstrapper tests: records its
// arguments (NUL-separated) and its working directory beside itself. The arguments file appears
// last, in one rename, so its presence means everything is written.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/core/windows.hpp"

int wmain(int argc, wchar_t** argv) {
    namespace fs = std::filesystem;
    wchar_t self[32768];
    DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    fs::path dir = fs::path(std::wstring(self, length)).parent_path();
    std::string args;
    for (int i = 1; i < argc; ++i) args += core::Narrow(argv[i]) + std::string(1, '\0');
    std::ofstream(dir / "cwd.txt", std::ios::binary)
        << core::Narrow(fs::current_path().wstring()) << "\n";
    std::ofstream(dir / "args.tmp", std::ios::binary) << args;
    fs::rename(dir / "args.tmp", dir / "args.txt");
    return 0;
}
