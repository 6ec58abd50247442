// CommandLineToArgvW over the layer's one command-line splitter, the one
// CreateProcess starts programs by: what a program splits of its own command
// line is what its parent meant.
#include <cstring>
#include <string>
#include <vector>

#include "libloaderapi.h"
#include "shellapi.h"
#include "tw/object.h"
#include "tw/process.h"
#include "winbase.h"

LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs)
{
    if (!pNumArgs) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::u16string> args;
    std::u16string_view line = lpCmdLine ? std::u16string_view(lpCmdLine) : std::u16string_view();
    if (line.empty()) {
        // No command line: the program alone, by its full path.
        WCHAR self[32768];
        DWORD n = GetModuleFileNameW(nullptr, self, sizeof self / sizeof self[0]);
        args.emplace_back(self, n);
    } else if (line[0] == u' ' || line[0] == u'\t') {
        // Blanks before the program: the program's name is empty.
        args.emplace_back();
        for (std::u16string& a : tw::proc::splitArguments(line)) args.push_back(std::move(a));
    } else {
        args = tw::proc::splitCommandLine(line);
    }
    // One block the caller frees with LocalFree: the pointers (and a null
    // after them), then the strings they point at.
    size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
    for (const std::u16string& a : args) bytes += (a.size() + 1) * sizeof(WCHAR);
    auto** argv = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
    if (!argv) return nullptr;  // LocalAlloc said why
    auto* text = reinterpret_cast<WCHAR*>(argv + args.size() + 1);
    for (size_t i = 0; i < args.size(); ++i) {
        argv[i] = text;
        std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(WCHAR));
        text += args[i].size() + 1;
    }
    argv[args.size()] = nullptr;
    *pNumArgs = static_cast<int>(args.size());
    return argv;
}
