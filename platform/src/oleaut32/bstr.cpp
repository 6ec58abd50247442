// BSTR: a length-prefixed, NUL-terminated UTF-16 text; the pointer is to its
// first character, the byte count sits in the four bytes before it.
#include <oleauto.h>

#include <cstdlib>
#include <cstring>

namespace {

size_t lengthOf(const OLECHAR* s)
{
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace

BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui)
{
    auto* block = static_cast<char*>(std::malloc(sizeof(uint32_t) + (size_t(ui) + 1) * sizeof(OLECHAR)));
    if (!block) return nullptr;
    uint32_t bytes = ui * sizeof(OLECHAR);
    std::memcpy(block, &bytes, sizeof bytes);
    auto* text = reinterpret_cast<OLECHAR*>(block + sizeof(uint32_t));
    if (strIn)
        std::memcpy(text, strIn, bytes);
    else
        std::memset(text, 0, bytes);
    text[ui] = 0;
    return text;
}

BSTR WINAPI SysAllocString(const OLECHAR* psz)
{
    if (!psz) return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(lengthOf(psz)));
}

void WINAPI SysFreeString(BSTR bstrString)
{
    if (bstrString) std::free(reinterpret_cast<char*>(bstrString) - sizeof(uint32_t));
}

UINT WINAPI SysStringLen(BSTR pbstr)
{
    if (!pbstr) return 0;
    uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<char*>(pbstr) - sizeof(uint32_t), sizeof bytes);
    return bytes / sizeof(OLECHAR);
}
