// BSTRs: a 32-bit byte length, the UTF-16 units, a NUL; the pointer is to the units.
#include <cstdlib>
#include <cstring>

#include "oleauto.h"

// Strings are allocated with their byte length stored just before the text, so SysStringLen reads
// it without scanning and SysFreeString steps back 4 bytes to the malloc block. Both therefore
// need the exact pointer SysAllocString returned, or null.
BSTR WINAPI SysAllocString(const OLECHAR* psz)
{
    if (!psz) return nullptr;
    size_t n = 0;
    while (psz[n]) ++n;
    auto* block = static_cast<char*>(std::malloc(sizeof(uint32_t) + (n + 1) * sizeof(OLECHAR)));
    if (!block) return nullptr;
    uint32_t bytes = static_cast<uint32_t>(n * sizeof(OLECHAR));
    std::memcpy(block, &bytes, sizeof bytes);
    BSTR s = reinterpret_cast<BSTR>(block + sizeof(uint32_t));
    std::memcpy(s, psz, (n + 1) * sizeof(OLECHAR));
    return s;
}

void WINAPI SysFreeString(BSTR bstrString)
{
    if (bstrString) std::free(reinterpret_cast<char*>(bstrString) - sizeof(uint32_t));
}

UINT WINAPI SysStringLen(BSTR pbstr)
{
    if (!pbstr) return 0;
    uint32_t bytes;
    // memcpy reads the prefix without assuming alignment; "abc" holds 6 there and gives 3.
    std::memcpy(&bytes, reinterpret_cast<char*>(pbstr) - sizeof(uint32_t), sizeof bytes);
    return bytes / sizeof(OLECHAR);
}
