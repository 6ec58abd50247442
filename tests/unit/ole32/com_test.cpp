// COM per thread, the process's security set-up, built-in classes, BSTR.
#include <objbase.h>
#include <msxml2.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Each check runs on a thread of its own: COM's state is per thread.
template <class F>
void OnFreshThread(F f)
{
    // Joins at once, so the checks finish inside the calling test and whatever the callable refers
    // to is still alive.
    std::thread(f).join();
}

TEST(Com, InitialisationIsCountedPerThread)
{
    OnFreshThread([] {
        void* doc = nullptr;
        // Before CoInitialize, both creating an object and setting security are refused on this
        // thread.
        EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument, &doc),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                       RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        // S_FALSE still counts as a successful initialisation and needs its own CoUninitialize.
        // The refused change of mode on the next line does not count, hence two calls at the end.
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                       RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
                  S_OK);
        // Security can be set once for the process; the second attempt comes too late even with
        // the same arguments.
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                       RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
                  RPC_E_TOO_LATE);
        CoUninitialize();
        CoUninitialize();
    });
    OnFreshThread([] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "another thread starts afresh"; });
}

TEST(Com, CreatesOnlyTheClassesItHas)
{
    OnFreshThread([] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IXMLDOMDocument* doc = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                   reinterpret_cast<void**>(&doc)),
                  S_OK);
        IXMLDOMNode* node = nullptr;
        EXPECT_EQ(doc->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(&node)), S_OK);
        node->Release();
        EXPECT_EQ(doc->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&node)), E_NOINTERFACE);
        // A count of zero shows that the refused QueryInterface took no reference and that the
        // node's one was given back.
        EXPECT_EQ(doc->Release(), 0u);
        const CLSID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
        // Starts as a non-null value, so the check below proves that a failed creation clears the
        // output.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
        EXPECT_EQ(p, nullptr);
        IUnknown* outer = reinterpret_cast<IUnknown*>(doc);
        EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument30, outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
                  CLASS_E_NOAGGREGATION);
        CoUninitialize();
    });
}

TEST(Bstr, LengthPrefixedWithEmbeddedNul)
{
    const OLECHAR text[] = {u'a', 0, u'b'};
    // The length is passed in, so the NUL in the middle counts as a character instead of ending
    // the string.
    BSTR b = SysAllocStringLen(text, 3);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[3], 0) << "terminated after its length";
    SysFreeString(b);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    BSTR empty = SysAllocString(u"");
    EXPECT_EQ(SysStringLen(empty), 0u);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = empty;
    // Clearing the variant frees the string it holds, so empty needs no SysFreeString of its own.
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
}

}  // namespace
