// A host for the overlay handler library, copied under different names by the
// tests: it loads the library named on its command line and says whether the
// library accepted it.
//
//   load_probe <library> [register|register-user]
//
// With "register" it also runs DllRegisterServer in a thread locale of its
// own and says which locale the registration ran in and whether the
// thread's came back; "register-user" does so under the platform's per-user
// registration.
#include <cstdio>

#include "libloaderapi.h"
#include "objbase.h"
#include "oleauto.h"
#include "tw/text.h"
#include "winbase.h"
#include "winnls.h"

typedef HRESULT(STDAPICALLTYPE* RegisterFn)();

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    std::u16string library = tw::widen(argv[1]);
    HMODULE m = LoadLibraryW(library.c_str());
    if (!m) {
        std::printf("refused %u\n", unsigned(GetLastError()));
        return 1;
    }
    std::printf("loaded\n");
    if (argc > 2 && (std::string(argv[2]) == "register" || std::string(argv[2]) == "register-user")) {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (std::string(argv[2]) == "register-user") OaEnablePerUserTLibRegistration();
        SetThreadLocale(0x0407);
        auto reg = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(m, "DllRegisterServer")));
        HRESULT hr = reg ? reg() : E_FAIL;
        std::printf("register 0x%08x locale 0x%04x\n", unsigned(hr), unsigned(GetThreadLocale()));
        CoUninitialize();
    }
    FreeLibrary(m);
    return 0;
}
