// COM per thread, the process's security set-up, built-in classes, BSTR, GUID text.
#include <objbase.h>
#include <msxml2.h>

#include <gtest/gtest.h>

#include <thread>

#include "tw/guidtext.h"

namespace {

// Each check runs on a thread of its own: COM's state is per thread.
template <class F>
void OnFreshThread(F f)
{
    // Joining before the return lets the checks inside `f` finish within the calling test, and
    // ends that thread before the next one starts.
    std::thread(f).join();
}

TEST(Com, InitialisationIsCountedPerThread)
{
    OnFreshThread([] {
        void* doc = nullptr;
        // Neither creating an object nor setting up security works on a thread that has not
        // initialised COM, even for a built-in class.
        EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument, &doc),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                       RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
                  CO_E_NOTINITIALIZED);
        // The first call fixes the thread as single-threaded and the second only counts up, hence
        // S_FALSE. Asking for the multithreaded model afterwards is refused and adds nothing to
        // the count.
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        // The same call that failed above now passes, since the thread is initialised. Security is
        // set once for the process, so the identical repeat below is too late; an earlier set-up
        // still in force in this process would break the S_OK here.
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                       RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
                  S_OK);
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                       RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
                  RPC_E_TOO_LATE);
        // Two calls balance the S_OK and the S_FALSE; the refused RPC_E_CHANGED_MODE must not be
        // paired with one.
        CoUninitialize();
        CoUninitialize();
    });
    OnFreshThread([] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "another thread starts afresh"; });
}

TEST(Com, CreatesOnlyTheClassesItHas)
{
    OnFreshThread([] {
        // A failed ASSERT leaves only this lambda, which is enough to keep the lines below from
        // using a null `doc`.
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IXMLDOMDocument* doc = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                   reinterpret_cast<void**>(&doc)),
                  S_OK);
        IXMLDOMNode* node = nullptr;
        // A successful query adds a reference that has to be released; the refused one for
        // IXMLDOMElement adds none.
        EXPECT_EQ(doc->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(&node)), S_OK);
        node->Release();
        EXPECT_EQ(doc->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&node)), E_NOINTERFACE);
        // Zero shows the count balanced: one reference from creation, one from the node query,
        // both given back.
        EXPECT_EQ(doc->Release(), 0u);
        const CLSID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
        // Starting from a non-null value proves that the failed creation itself clears the out
        // pointer.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
        EXPECT_EQ(p, nullptr);
        IUnknown* outer = reinterpret_cast<IUnknown*>(doc);
        EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument30, outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
                  CLASS_E_NOAGGREGATION);
        CoUninitialize();
    });
}

TEST(GuidText, OneReadingForComAndTheLayersOwnState)
{
    // The first three groups fill the three integers; the last two, 0123 and 456789abcdef, fill
    // the eight bytes in the order written.
    const GUID want = {0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    // `withBraces` is the result expected of the default mode and of IIDFromString;
    // `withoutBraces` is that of GuidBraces::Optional, which takes the braced form too but not a
    // lone brace.
    struct Case { const char16_t* text; bool withBraces, withoutBraces; };
    const Case cases[] = {
        {u"{01234567-89ab-cdef-0123-456789abcdef}", true, true},
        {u"{01234567-89AB-CDEF-0123-456789ABCDEF}", true, true},  // either case
        {u"01234567-89ab-cdef-0123-456789abcdef", false, true},   // bare: the service's own form only
        {u"{01234567-89ab-cdef-0123-456789abcdef", false, false},
        {u"01234567-89ab-cdef-0123-456789abcdef}", false, false},
        {u"{01234567-89ab-cdef-0123-456789abcdef}x", false, false},
        {u"{01234567-89ab-cdef-0123-456789abcde}", false, false},
        {u"{01234567-89ab-cdef-0123-456789abcdeg}", false, false},
        {u"{0123456789ab-cdef-0123-456789abcdef-}", false, false},  // dashes out of place
        {u"{01234567+89ab-cdef-0123-456789abcdef}", false, false},
        {u"{ 1234567-89ab-cdef-0123-456789abcdef}", false, false},
        {u"", false, false},
    };
    for (const Case& k : cases) {
        std::u16string_view text = k.text;
        GUID got = GUID_NULL;
        EXPECT_EQ(tw::parseGuidText(text, got), k.withBraces) << std::string(text.begin(), text.end());
        if (k.withBraces) {
            EXPECT_TRUE(IsEqualGUID(got, want));
        } else {
            EXPECT_TRUE(IsEqualGUID(got, GUID_NULL));  // untouched
        }
        // Cleared again, or the GUID from the first parse could hide a second one that wrote
        // nothing.
        got = GUID_NULL;
        EXPECT_EQ(tw::parseGuidText(text, got, tw::GuidBraces::Optional), k.withoutBraces);
        if (k.withoutBraces) {
            EXPECT_TRUE(IsEqualGUID(got, want));
        }

        IID iid{};
        EXPECT_EQ(IIDFromString(k.text, &iid), k.withBraces ? S_OK : E_INVALIDARG) << std::string(text.begin(), text.end());
    }
    // What StringFromGUID2 writes reads back.
    WCHAR text[39];
    // 32 digits, 4 dashes and 2 braces make 38 characters; the buffer and the returned count both
    // include the terminator, giving 39.
    ASSERT_EQ(StringFromGUID2(want, text, 39), 39);
    CLSID back{};
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_TRUE(IsEqualGUID(back, want));
}

TEST(Bstr, LengthPrefixedWithEmbeddedNul)
{
    const OLECHAR text[] = {u'a', 0, u'b'};
    // The explicit length carries the copy past the embedded NUL; a copy that stopped at the
    // terminator would have length 1.
    BSTR b = SysAllocStringLen(text, 3);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[3], 0) << "terminated after its length";
    SysFreeString(b);
    // A null BSTR and an empty one both report length 0, though the empty one is a real allocation
    // that has to be freed.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    BSTR empty = SysAllocString(u"");
    EXPECT_EQ(SysStringLen(empty), 0u);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = empty;
    // Clearing the variant frees the string it holds, so `empty` must not be passed to
    // SysFreeString as well.
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
}

}  // namespace
