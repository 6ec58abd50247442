// The DOM document: loading from a file or a text, the parse error, making
// nodes, saving to a file.
#include <windows.h>

#include <sstream>
#include <vector>

#include "dom.h"
#include "tw/text.h"

namespace tw::dom {
namespace {

// Implements the DOM document over a shared DocState, plus the parse error object that reports how
// its last load went. Both ways in, a file path or a text, end in one parse step that either
// replaces the tree or empties it and records a code and a reason. The node calls pass the tree's
// root to the operations shared with elements, while new elements start out in limbo until they
// are appended. Saving writes the tree out as UTF-8 in a single write.
class ParseError : public ComUnknownOnly<IXMLDOMParseError> {
public:
    // Takes its own copy of code and reason, so an error object already handed out keeps its
    // answer when the document is loaded again.
    ParseError(LONG code, std::u16string reason) : code_(code), reason_(std::move(reason)) {}
    HRESULT STDMETHODCALLTYPE get_errorCode(LONG* code) override
    {
        if (!code) return E_POINTER;
        *code = code_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_reason(BSTR* reason) override
    {
        // Code 0 means the last load did not fail: the caller then gets a null string and S_FALSE
        // rather than an empty text.
        if (!reason) return E_POINTER;
        *reason = code_ ? toBstr(reason_) : nullptr;
        return code_ ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_line(LONG* line) override
    {
        if (!line) return E_POINTER;
        *line = 0;
        return S_OK;
    }

private:
    LONG code_;
    std::u16string reason_;
};

// The system's text for a Win32 error, without its line break.
std::u16string systemText(DWORD code)
{
    WCHAR buf[512];
    // IGNORE_INSERTS is needed because no arguments are passed for messages that contain
    // placeholders such as %1. On failure the call returns 0, and the result is an empty string.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             sizeof buf / sizeof buf[0], nullptr);
    std::u16string s(buf, n);
    while (!s.empty() && (s.back() == u'\n' || s.back() == u'\r')) s.pop_back();
    return s;
}

// Every node wrapper made here shares doc_, so the trees outlive the document object for as long
// as some wrapper is held.
class Document : public Counted<IXMLDOMDocument> {
public:
    Document() : doc_(std::make_shared<DocState>()) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IXMLDOMNode) ||
            IsEqualGUID(riid, IID_IXMLDOMDocument)) {
            *ppv = static_cast<IXMLDOMDocument*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* name) override { return nodeName(doc_->tree, name); }
    HRESULT STDMETHODCALLTYPE get_attributes(IXMLDOMNamedNodeMap** map) override
    {
        if (!map) return E_POINTER;
        *map = nullptr;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE removeChild(IXMLDOMNode* child, IXMLDOMNode** old) override
    {
        return removeFrom(doc_, doc_->tree, child, old);
    }
    HRESULT STDMETHODCALLTYPE appendChild(IXMLDOMNode* child, IXMLDOMNode** added) override
    {
        return appendTo(doc_, doc_->tree, child, added);
    }
    HRESULT STDMETHODCALLTYPE get_text(BSTR* text) override { return nodeText(doc_->tree, text); }
    // Comes back with E_FAIL, since setNodeText refuses a document node: text cannot stand at the
    // top level.
    HRESULT STDMETHODCALLTYPE put_text(BSTR text) override { return setNodeText(doc_->tree, text); }
    HRESULT STDMETHODCALLTYPE get_xml(BSTR* xml) override { return nodeXml(doc_->tree, xml); }
    HRESULT STDMETHODCALLTYPE selectSingleNode(BSTR query, IXMLDOMNode** result) override
    {
        return selectFrom(doc_, doc_->tree, query, result);
    }

    HRESULT STDMETHODCALLTYPE get_documentElement(IXMLDOMElement** element) override
    {
        if (!element) return E_POINTER;
        // The downcast below is valid because wrap makes an Element for every kind of node; a null
        // pointer stays null through it.
        IXMLDOMNode* n = wrap(doc_, doc_->tree.document_element());
        *element = static_cast<IXMLDOMElement*>(n);
        return n ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE createElement(BSTR tagName, IXMLDOMElement** element) override
    {
        if (!element) return E_POINTER;
        *element = nullptr;
        std::string name = utf8(tagName);
        if (name.empty()) return E_INVALIDARG;
        // pugixml nodes cannot exist outside a tree, so the new element hangs in limbo until
        // appendChild moves it to its place.
        pugi::xml_node n = doc_->limbo.append_child(name.c_str());
        if (!n) return E_OUTOFMEMORY;
        *element = static_cast<IXMLDOMElement*>(wrap(doc_, n));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE createAttribute(BSTR name, IXMLDOMAttribute** attribute) override;

    // A file that cannot be read and a text that cannot be parsed both give S_FALSE with *ok
    // false, and the details are left for get_parseError. A source that is not a string is refused
    // before anything is touched, so the earlier tree and error remain.
    HRESULT STDMETHODCALLTYPE load(VARIANT source, VARIANT_BOOL* ok) override
    {
        if (ok) *ok = VARIANT_FALSE;
        if (source.vt != VT_BSTR) return E_INVALIDARG;
        std::vector<char> bytes;
        DWORD err = readFile(source.bstrVal, bytes);
        if (err != ERROR_SUCCESS) {
            // The Win32 code is stored as an HRESULT: ERROR_FILE_NOT_FOUND, 2, becomes 0x80070002.
            fail(static_cast<LONG>(HRESULT_FROM_WIN32(err)), systemText(err));
            return S_FALSE;
        }
        // With encoding_auto pugixml works out the file's encoding from its contents.
        return parse(bytes.data(), bytes.size(), pugi::encoding_auto, ok);
    }
    HRESULT STDMETHODCALLTYPE get_parseError(IXMLDOMParseError** error) override
    {
        if (!error) return E_POINTER;
        *error = new ParseError(doc_->errorCode, doc_->reason);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_validateOnParse(VARIANT_BOOL validate) override
    {
        doc_->validateOnParse = validate != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE loadXML(BSTR xml, VARIANT_BOOL* ok) override
    {
        if (ok) *ok = VARIANT_FALSE;
        std::u16string text = fromBstr(xml);
        // The size is in bytes, so the four characters of "<a/>" count as 8. The encoding is fixed
        // because the string is already UTF-16, whatever its XML declaration may say. A null
        // string arrives as an empty text and fails for want of a top level element.
        return parse(text.data(), text.size() * sizeof(char16_t), pugi::encoding_utf16_le, ok);
    }
    HRESULT STDMETHODCALLTYPE save(VARIANT destination) override
    {
        if (destination.vt != VT_BSTR || !destination.bstrVal) return E_INVALIDARG;
        std::ostringstream s;
        // Written as held: no indenting, a declaration only when the document has one.
        doc_->tree.save(s, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
        std::string bytes = s.str();
        // CREATE_ALWAYS empties an existing file at once, so a write that fails afterwards does
        // not leave the old contents behind. The tree is turned into bytes before this point.
        HANDLE f = CreateFileW(destination.bstrVal, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (f == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
        DWORD written = 0;
        BOOL wrote = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        // Read before CloseHandle, which may change the thread's last error.
        DWORD err = GetLastError();
        CloseHandle(f);
        // A short write counts as a failure too. WriteFile reported success in that case, so err
        // says nothing useful and ERROR_WRITE_FAULT stands in for it.
        if (!wrote || written != bytes.size()) return HRESULT_FROM_WIN32(wrote ? ERROR_WRITE_FAULT : err);
        return S_OK;
    }

private:
    // Appends the whole file to out and returns a Win32 code. After an error part way through, out
    // holds what was read so far, and load does not use it.
    static DWORD readFile(const WCHAR* path, std::vector<char>& out)
    {
        if (!path || !*path) return ERROR_PATH_NOT_FOUND;
        HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (f == INVALID_HANDLE_VALUE) return GetLastError();
        char buf[1 << 15];
        DWORD got = 0;
        DWORD err = ERROR_SUCCESS;
        // A successful read of 0 bytes marks the end of the file. A file of 70000 bytes typically
        // comes as 32768, 32768 and 4464 bytes, then 0.
        for (;;) {
            if (!ReadFile(f, buf, sizeof buf, &got, nullptr)) {
                err = GetLastError();
                break;
            }
            if (got == 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        CloseHandle(f);
        return err;
    }

    // Empties the tree as well as recording the error, so a failed load never leaves the previous
    // document in place. Limbo is not touched.
    void fail(LONG code, std::u16string reason)
    {
        doc_->tree.reset();
        doc_->errorCode = code;
        doc_->reason = std::move(reason);
    }

    HRESULT parse(const void* data, size_t size, pugi::xml_encoding encoding, VARIANT_BOOL* ok)
    {
        // Declarations, comments and processing instructions are kept so that save can write them
        // back. The defaults drop a DOCTYPE and text made up of white space alone: "<a> <b/></a>"
        // is held as "<a><b/></a>".
        unsigned options = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments | pugi::parse_pi;
        pugi::xml_document fresh;
        pugi::xml_parse_result r = fresh.load_buffer(data, size, options, encoding);
        // Input without an element counts as a failed load, so after S_OK there is a document
        // element.
        if (r && !fresh.document_element()) {
            r.status = pugi::status_no_document_element;
        }
        if (!r) {
            // The offset is pugixml's own, counted in its char units; for UTF-16 input it need not
            // match a byte position in the source.
            std::string why = r.status == pugi::status_no_document_element
                                  ? std::string("XML document must have a top level element.")
                                  : std::string(r.description()) + " at offset " + std::to_string(r.offset) + ".";
            fail(static_cast<LONG>(0xC00CE558), widen(why));  // the DOM's code for a malformed document
            return S_FALSE;
        }
        // Copies the parsed nodes into the existing tree object, which the wrappers' shared state
        // refers to, then clears what an earlier failed load recorded.
        doc_->tree.reset(fresh);
        doc_->errorCode = 0;
        doc_->reason.clear();
        if (ok) *ok = VARIANT_TRUE;
        return S_OK;
    }

    DocPtr doc_;
};

// pugixml has no attribute without an element, so the name is kept in the wrapper itself until
// setNamedItem puts it on one.
HRESULT STDMETHODCALLTYPE Document::createAttribute(BSTR name, IXMLDOMAttribute** attribute)
{
    if (!attribute) return E_POINTER;
    *attribute = nullptr;
    std::string n = utf8(name);
    if (n.empty()) return E_INVALIDARG;
    *attribute = makeDetachedAttribute(doc_, n);
    return S_OK;
}

}  // namespace

HRESULT createDocument(REFIID riid, void** ppv)
{
    // QueryInterface adds the caller's reference and Release drops the one from creation. When
    // riid is not supported, that Release destroys the document.
    auto* d = new Document;
    HRESULT hr = d->QueryInterface(riid, ppv);
    d->Release();
    return hr;
}

}  // namespace tw::dom
