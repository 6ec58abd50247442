// The XML DOM over pugixml: loading files and texts, XPath selection of
// attributes, building a document by moving an element under a new root,
// saving and reading back.
#include <objbase.h>
#include <msxml2.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "scratch_machine.h"

namespace fs = std::filesystem;

namespace {

class Dom : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine_.emplace("twdom");
        dir_ = machine_->dir();
        CoInitialize(nullptr);
        ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                   reinterpret_cast<void**>(&doc_)),
                  S_OK);
    }
    void TearDown() override
    {
        // Still null if the creation in SetUp failed; TearDown runs even then.
        if (doc_) doc_->Release();
        CoUninitialize();
        machine_.reset();
    }

    // Takes the length from the BSTR's prefix, so embedded NULs survive; a null BSTR stands for
    // the empty string.
    static std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }
    std::u16string Reason()
    {
        IXMLDOMParseError* e = nullptr;
        EXPECT_EQ(doc_->get_parseError(&e), S_OK);
        BSTR r = nullptr;
        e->get_reason(&r);
        std::u16string out = Text(r);
        SysFreeString(r);
        e->Release();
        return out;
    }
    VARIANT_BOOL Load(const char16_t* path, HRESULT* hr = nullptr)
    {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(path);
        // Starts as true, so a failing load has to write VARIANT_FALSE itself to pass.
        VARIANT_BOOL ok = VARIANT_TRUE;
        HRESULT r = doc_->load(v, &ok);
        if (hr) *hr = r;
        // Frees the string held by the variant; no separate SysFreeString may follow.
        VariantClear(&v);
        return ok;
    }
    std::u16string Select(const char16_t* xpath, HRESULT expected = S_OK)
    {
        BSTR q = SysAllocString(xpath);
        IXMLDOMNode* n = nullptr;
        EXPECT_EQ(doc_->selectSingleNode(q, &n), expected);
        SysFreeString(q);
        if (!n) return u"<none>";
        BSTR t = nullptr;
        n->get_text(&t);
        std::u16string out = Text(t);
        SysFreeString(t);
        n->Release();
        return out;
    }

    std::optional<twtest::ScratchMachine> machine_;
    std::string dir_;
    IXMLDOMDocument* doc_ = nullptr;
};

TEST_F(Dom, LoadFailuresSayWhy)
{
    HRESULT hr = S_OK;
    EXPECT_EQ(Load(u"C:\\missing.xml", &hr), VARIANT_FALSE);
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(Reason(), u"The system cannot find the file specified.");

    std::ofstream(dir_ + "/drive_c/bad.xml") << "<a><b></a>";
    EXPECT_EQ(Load(u"C:\\bad.xml", &hr), VARIANT_FALSE);
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_FALSE(Reason().empty());
    EXPECT_EQ(Select(u"/a", S_FALSE), u"<none>") << "a failed load leaves an empty document";

    // The declaration alone opens no element, so the load fails for want of a root rather than for
    // bad syntax.
    std::ofstream(dir_ + "/drive_c/empty.xml") << "<?xml version=\"1.0\"?>";
    EXPECT_EQ(Load(u"C:\\empty.xml"), VARIANT_FALSE);
    EXPECT_EQ(Reason(), u"XML document must have a top level element.");
}

TEST_F(Dom, SelectsAttributesByXPath)
{
    std::ofstream(dir_ + "/drive_c/s.xml") << "<ploverCopyState lastFullBackup=\"2015-11-10T08:42:37\"><Backup x=\"1\">t<i>u</i></Backup></ploverCopyState>";
    // Slash and letter case differ from the file on disk, so this also covers the mapping of
    // Windows paths.
    ASSERT_EQ(Load(u"c:/S.XML"), VARIANT_TRUE);
    EXPECT_EQ(Select(u"/ploverCopyState/@lastFullBackup"), u"2015-11-10T08:42:37");
    EXPECT_EQ(Select(u"/ploverCopyState/@lastIncrementalBackup", S_FALSE), u"<none>");
    EXPECT_EQ(Select(u"/ploverCopyState/Backup"), u"tu") << "an element's text is all text below it";
    // A malformed expression is an error, E_FAIL, not merely a search without a match.
    BSTR bad = SysAllocString(u"/[");
    IXMLDOMNode* n = nullptr;
    EXPECT_EQ(doc_->selectSingleNode(bad, &n), E_FAIL);
    SysFreeString(bad);
}

TEST_F(Dom, MovesTheDocumentElementUnderANewRootAndSaves)
{
    BSTR xml = SysAllocString(u"<Backup a=\"&amp;\"><W/></Backup>");
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(doc_->loadXML(xml, &ok), S_OK);
    SysFreeString(xml);
    ASSERT_EQ(ok, VARIANT_TRUE);

    BSTR name = SysAllocString(u"state");
    IXMLDOMElement* state = nullptr;
    ASSERT_EQ(doc_->createElement(name, &state), S_OK);
    SysFreeString(name);
    BSTR attrName = SysAllocString(u"when");
    IXMLDOMAttribute* attr = nullptr;
    ASSERT_EQ(doc_->createAttribute(attrName, &attr), S_OK);
    SysFreeString(attrName);
    BSTR value = SysAllocString(u"2015-11-10T08:42:37");
    // The attribute gets its value while it still belongs to no element; the map attaches it
    // below.
    attr->put_text(value);
    SysFreeString(value);
    IXMLDOMNamedNodeMap* attrs = nullptr;
    ASSERT_EQ(state->get_attributes(&attrs), S_OK);
    IXMLDOMNode* added = nullptr;
    ASSERT_EQ(attrs->setNamedItem(attr, &added), S_OK);
    // Each node handed back carries a reference of its own, which the caller has to release.
    added->Release();
    EXPECT_EQ(attrs->setNamedItem(attr, &added), E_FAIL) << "already an attribute of an element";
    attrs->Release();
    attr->Release();

    // This reference keeps the old root usable while it is outside the document, between
    // removeChild and its new place under state.
    IXMLDOMElement* backup = nullptr;
    ASSERT_EQ(doc_->get_documentElement(&backup), S_OK);
    EXPECT_EQ(doc_->appendChild(state, &added), E_FAIL) << "only one top-level element";
    IXMLDOMNode* removed = nullptr;
    // The old root must leave first: a document holds one top-level element, so state cannot be
    // appended while backup is there.
    ASSERT_EQ(doc_->removeChild(backup, &removed), S_OK);
    removed->Release();
    IXMLDOMElement* none = nullptr;
    EXPECT_EQ(doc_->get_documentElement(&none), S_FALSE);
    ASSERT_EQ(state->appendChild(backup, &added), S_OK);
    added->Release();
    // state is already the parent of backup, so this would close a loop.
    EXPECT_EQ(backup->appendChild(state, &added), E_INVALIDARG) << "no node becomes its own descendant";
    ASSERT_EQ(doc_->appendChild(state, &added), S_OK);
    added->Release();
    backup->Release();
    state->Release();

    VARIANT to;
    VariantInit(&to);
    to.vt = VT_BSTR;
    to.bstrVal = SysAllocString(u"C:\\out.xml");
    ASSERT_EQ(doc_->save(to), S_OK);
    VariantClear(&to);
    std::ifstream in(dir_ + "/drive_c/out.xml");
    std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The ampersand is escaped again on saving, and neither a declaration nor a line break is
    // added.
    EXPECT_EQ(saved, "<state when=\"2015-11-10T08:42:37\"><Backup a=\"&amp;\"><W/></Backup></state>");
    ASSERT_EQ(Load(u"C:\\out.xml"), VARIANT_TRUE);
    EXPECT_EQ(Select(u"/state/@when"), u"2015-11-10T08:42:37");
    // Reading back undoes the escape: &amp; in the file is a single & in the attribute.
    EXPECT_EQ(Select(u"/state/Backup/@a"), u"&");
}

TEST_F(Dom, SavingWhereNothingCanBeWrittenFails)
{
    BSTR xml = SysAllocString(u"<a/>");
    VARIANT_BOOL ok;
    doc_->loadXML(xml, &ok);
    SysFreeString(xml);
    VARIANT to;
    VariantInit(&to);
    to.vt = VT_BSTR;
    to.bstrVal = SysAllocString(u"C:\\no\\such\\folder\\x.xml");
    // The parent folders are missing, so the code is for the path, not for the file.
    EXPECT_EQ(doc_->save(to), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    VariantClear(&to);
}

}  // namespace
