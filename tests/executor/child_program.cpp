// A child process for the executor tests on Windows, where no POSIX tools exist. The first
// argument names what it does:
//   args A B ...    prints "[A][B]..." as its arguments reached it
//   streams         prints out1 and out2 on standard output, err1 and err2 on standard error,
//                   and ends with exit code 3
//   large           300000 "a" on standard output, 200000 "b" on standard error
//   cwd             prints its working directory
//   stdin           prints how many bytes standard input gave before it ended
//   exit N          ends with exit code N
//   sleep           sleeps for a minute
//   tree FILE       starts itself with "sleep" (sharing its output), writes that process's id
//                   into FILE and waits for it
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <windows.h>

#include "common/core/windows.hpp"

int wmain(int argc, wchar_t** argv) {
    // Bytes as written, without the C runtime's "\r\n" for every "\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (argc < 2) return 100;
    std::wstring_view mode = argv[1];
    if (mode == L"args") {
        std::string text;
        for (int i = 2; i < argc; ++i) text += "[" + core::Narrow(argv[i]) + "]";
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (mode == L"streams") {
        std::fputs("err1\n", stderr);
        std::fflush(stderr);
        std::fputs("out1\n", stdout);
        std::fflush(stdout);
        std::fputs("err2\n", stderr);
        std::fputs("out2", stdout);
        return 3;
    }
    if (mode == L"large") {
        std::string a(300000, 'a');
        std::string b(200000, 'b');
        std::fwrite(a.data(), 1, a.size(), stdout);
        std::fwrite(b.data(), 1, b.size(), stderr);
        return 0;
    }
    if (mode == L"cwd") {
        std::string cwd = core::Narrow(std::filesystem::current_path().wstring());
        std::fwrite(cwd.data(), 1, cwd.size(), stdout);
        return 0;
    }
    if (mode == L"stdin") {
        std::size_t total = 0;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin)) total += n;
        std::printf("%zu", total);
        return 0;
    }
    if (mode == L"exit" && argc > 2) return std::wcstol(argv[2], nullptr, 10);
    if (mode == L"sleep") {
        Sleep(60 * 1000);
        return 0;
    }
    // Writes the given number of bytes into a file, 64 KiB at a time with a pause after each, as
    // a decoder that takes a while would.
    if (mode == L"write" && argc > 3) {
        FILE* file = _wfopen(argv[2], L"wb");
        if (file == nullptr) return 102;
        static char block[64 * 1024] = {};
        for (long long left = std::wcstoll(argv[3], nullptr, 10); left > 0;) {
            const std::size_t n = left < static_cast<long long>(sizeof block)
                                      ? static_cast<std::size_t>(left)
                                      : sizeof block;
            std::fwrite(block, 1, n, file);
            std::fflush(file);
            left -= static_cast<long long>(n);
            Sleep(2);
        }
        std::fclose(file);
        return 0;
    }
    if (mode == L"tree" && argc > 2) {
        std::wstring line = L"child sleep";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(argv[0], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &info)) {
            return 101;
        }
        if (FILE* file = _wfopen(argv[2], L"w")) {
            std::fprintf(file, "%lu", info.dwProcessId);
            std::fclose(file);
        }
        WaitForSingleObject(info.hProcess, INFINITE);
        return 0;
    }
    return 100;
}
