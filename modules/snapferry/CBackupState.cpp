/*
 * Keeps the instants of earlier copies in an XML file, using the MSXML document object. LoadState
 * parses the file and takes the two times from attributes of its root; SaveState parses a backup
 * document handed in as text, wraps it in a new root that carries the times, and saves the result.
 * Both need COM initialized on the calling thread. An incremental run has to load before it saves,
 * since SaveState refuses to write without a full time.
 */
#include "CBackupState.h"

#include <msxml2.h>

#include "Exceptions.h"
#include "Output.h"

namespace {

const WCHAR* const kUnit = TEXT("CBackupState");

// The site number travels in the exception to show which step failed. Success codes such as
// S_FALSE pass, so callers that care must test for them.
void Check(HRESULT hr, int site)
{
    if (FAILED(hr)) throw CComException(hr, kUnit, site);
}

// Holds one interface reference for a scope.
template <class T>
class Ptr {
public:
    Ptr() = default;
    ~Ptr() { reset(); }
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;
    // Drops any reference already held, so the same holder can be filled again without a leak. The
    // callee stores a counted reference, which reset later releases.
    T** out()
    {
        reset();
        return &p_;
    }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset()
    {
        if (p_) p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// A BSTR for a scope.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const WString& s) : b_(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
    ~Bstr() { SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR* out()
    {
        SysFreeString(b_);
        b_ = nullptr;
        return &b_;
    }
    BSTR get() const { return b_; }
    WString text() const { return b_ ? WString(b_, SysStringLen(b_)) : WString(); }

private:
    BSTR b_ = nullptr;
};

// A VARIANT holding a path for load and save.
class PathVariant {
public:
    explicit PathVariant(const WString& path)
    {
        VariantInit(&v_);
        v_.vt = VT_BSTR;
        v_.bstrVal = SysAllocStringLen(path.data(), static_cast<UINT>(path.size()));
    }
    ~PathVariant() { VariantClear(&v_); }
    const VARIANT& get() const { return v_; }

private:
    VARIANT v_;
};

void CreateDocument(Ptr<IXMLDOMDocument>& doc, int site)
{
    Say(kDiagnostics, TEXT("Creating DOM document object."));
    Check(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                           reinterpret_cast<void**>(doc.out())),
          site);
}

// Reads up to length digits starting at from and stops early at a non-digit or the end of the
// text. For "2024-03-05", Field(text, 5, 2) takes '0' and '3' and gives 3. Four digits make at
// most 9999, so the casts to WORD in ParseStateTime lose nothing.
int Field(const WString& text, size_t from, size_t length)
{
    int v = 0;
    for (size_t i = from; i < from + length && i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') break;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

// False means the attribute is absent, which is no error. A present one counts as a time whatever
// its text holds, because ParseStateTime puts 0 for what it cannot read. Uses site and site + 1.
bool ReadTime(IXMLDOMDocument* doc, const WCHAR* xpath, SYSTEMTIME& time, int site)
{
    Say(kDiagnostics, WString(TEXT("Selecting node for xpath ")) + xpath);
    Ptr<IXMLDOMNode> node;
    Bstr query(xpath);
    Check(doc->selectSingleNode(query.get(), node.out()), site);
    // No match comes back as S_FALSE with a null node, so Check lets it through and the pointer
    // decides.
    if (!node) {
        Say(kDiagnostics, TEXT("Unable to find matching node."));
        return false;
    }
    Say(kDiagnostics, TEXT("Retrieving text value of node"));
    Bstr text;
    Check(node->get_text(text.out()), site + 1);
    time = ParseStateTime(text.text());
    Say(kDiagnostics, TEXT("Time value was: ") + FormatTime(time, TEXT(" "), false));
    return true;
}

// Uses four site numbers, site to site + 3, so callers space theirs by four: 16, then 20.
void AddAttribute(IXMLDOMDocument* doc, IXMLDOMElement* element, const WCHAR* name, const SYSTEMTIME& time, int site)
{
    Say(kDiagnostics, Fmt(TEXT("Creating attribute %s"), {name}));
    Ptr<IXMLDOMAttribute> attribute;
    Bstr attrName(name);
    Check(doc->createAttribute(attrName.get(), attribute.out()), site);
    Say(kDiagnostics, TEXT("Setting value of attribute."));
    Bstr value(FormatTime(time, TEXT("T"), false));
    Check(attribute->put_text(value.get()), site + 1);
    Say(kDiagnostics, TEXT("Retrieving attributes from parent element."));
    Ptr<IXMLDOMNamedNodeMap> attributes;
    Check(element->get_attributes(attributes.out()), site + 2);
    Say(kDiagnostics, TEXT("Adding attribute to parent."));
    Ptr<IXMLDOMNode> added;
    Check(attributes->setNamedItem(attribute.get(), added.out()), site + 3);
}

}  // namespace

// Separators are skipped by position and not checked. "2024-03-05T07:08:09" gives 2024, 3, 5, 7, 8
// and 9 from offsets 0, 5, 8, 11, 14 and 17. The day of the week stays 0, so nothing should depend
// on it.
SYSTEMTIME ParseStateTime(const WString& text)
{
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(Field(text, 0, 4));
    t.wMonth = static_cast<WORD>(Field(text, 5, 2));
    t.wDay = static_cast<WORD>(Field(text, 8, 2));
    t.wHour = static_cast<WORD>(Field(text, 11, 2));
    t.wMinute = static_cast<WORD>(Field(text, 14, 2));
    t.wSecond = static_cast<WORD>(Field(text, 17, 2));
    t.wMilliseconds = 0;
    return t;
}

void CBackupState::LoadState(const WString& path)
{
    // Cleared first, so that a load that throws before the times are read leaves no older time
    // marked as present.
    hasFullTime = false;
    hasIncrementalTime = false;
    Ptr<IXMLDOMDocument> doc;
    CreateDocument(doc, 1);
    Say(kDiagnostics, Fmt(TEXT("Loading state file from %s."), {path}));
    Say(kDiagnostics, TEXT("Turning off validation"));
    // Has to be set before load. It switches off checking against a DTD or schema only; malformed
    // XML still fails.
    Check(doc->put_validateOnParse(VARIANT_FALSE), 2);
    VARIANT_BOOL loaded = VARIANT_FALSE;
    PathVariant source(path);
    HRESULT hr = doc->load(source.get(), &loaded);
    Check(hr, 3);
    // A missing or malformed file can come back as S_FALSE, which Check accepts, so it is caught
    // here and the parser's reason goes into the message.
    if (hr == S_FALSE || loaded == VARIANT_FALSE) {
        Ptr<IXMLDOMParseError> error;
        Check(doc->get_parseError(error.out()), 4);
        Bstr reason;
        Check(error->get_reason(reason.out()), 5);
        throw CTWMoveException(Fmt(TEXT("Failed to load state file from %s. Reason: %s."), {path, reason.text()}));
    }
    hasFullTime = ReadTime(doc.get(), TEXT("/ploverCopyState/@lastFullBackup"), fullTime, 6);
    if (hasFullTime)
        Say(kDiagnostics, TEXT("Last full backup time read as ") + FormatTime(fullTime, TEXT(" "), false));
    else
        Say(kDiagnostics, TEXT("Backup file did not have last full backup time recorded."));
    hasIncrementalTime = ReadTime(doc.get(), TEXT("/ploverCopyState/@lastIncrementalBackup"), incrementalTime, 8);
    if (hasIncrementalTime)
        Say(kDiagnostics, TEXT("Last incremental backup time read as ") + FormatTime(incrementalTime, TEXT(" "), false));
    else
        Say(kDiagnostics, TEXT("Backup file did not have last incremental backup time recorded."));
}

// Nothing reaches the disk before the save at the end, so a throw from an earlier step leaves an
// existing state file as it was.
void CBackupState::SaveState(const WString& path, const WString& backupDocument)
{
    if (!hasFullTime) throw CTWMoveException(TEXT("Could not locate last full backup time."));
    Say(kStatus, Fmt(TEXT("Saving backup document to state file %s"), {path}));
    Say(kDiagnostics, TEXT("Backup document:"));
    Say(kDiagnostics, backupDocument);
    Ptr<IXMLDOMDocument> doc;
    CreateDocument(doc, 10);
    Say(kDiagnostics, TEXT("Turning off validation"));
    Check(doc->put_validateOnParse(VARIANT_FALSE), 11);

    Say(kDiagnostics, TEXT("Loading backup document into DOM."));
    Bstr text(backupDocument);
    VARIANT_BOOL loaded = VARIANT_FALSE;
    HRESULT hr = doc->loadXML(text.get(), &loaded);
    if (FAILED(hr)) throw CTWMoveException(Fmt(TEXT("loadXML failed with HRESULT 0x%x"), {static_cast<long long>(hr)}));
    if (hr == S_FALSE || loaded == VARIANT_FALSE) {
        Say(kDiagnostics, TEXT("Retrieving parse error"));
        Ptr<IXMLDOMParseError> error;
        Check(doc->get_parseError(error.out()), 12);
        LONG code = 0;
        Check(error->get_errorCode(&code), 13);
        if (code != 0) {
            Say(kDiagnostics, TEXT("Retrieving reason"));
            Bstr reason;
            Check(error->get_reason(reason.out()), 14);
            throw CTWMoveException(Fmt(TEXT("loadXML failed to parse: %s"), {reason.text()}));
        }
        throw CTWMoveException(TEXT("IXMLDOMDocument::loadXML() failed"));
    }

    Say(kDiagnostics, TEXT("Creating state element."));
    Ptr<IXMLDOMElement> state;
    Bstr stateName(TEXT("ploverCopyState"));
    Check(doc->createElement(stateName.get(), state.out()), 15);
    if (hasFullTime) {
        Say(kDiagnostics, TEXT("Creating lastFullBackup attribute"));
        AddAttribute(doc.get(), state.get(), TEXT("lastFullBackup"), fullTime, 16);
    } else {
        Say(kDiagnostics, TEXT("No last full backup time was present."));
    }
    if (hasIncrementalTime) {
        Say(kDiagnostics, TEXT("Creating lastIncrementalBackup attribute"));
        AddAttribute(doc.get(), state.get(), TEXT("lastIncrementalBackup"), incrementalTime, 20);
    } else {
        Say(kDiagnostics, TEXT("No last incremental backup time was present."));
    }
    // The parsed root becomes a child of the new one. A document can have just one root element,
    // so the old root is taken out before the new one goes in; the reference in backup keeps it
    // alive in between.
    Say(kDiagnostics, TEXT("Retrieving reference to backup document element."));
    Ptr<IXMLDOMElement> backup;
    Check(doc->get_documentElement(backup.out()), 24);
    if (!backup) throw CComException(E_FAIL, kUnit, 24);  // a parsed document always has one
    Say(kDiagnostics, TEXT("Removing backup document element."));
    Ptr<IXMLDOMNode> removed;
    Check(doc->removeChild(backup.get(), removed.out()), 25);
    Say(kDiagnostics, TEXT("Adding backup document element as child of state element."));
    Ptr<IXMLDOMNode> child;
    Check(state->appendChild(backup.get(), child.out()), 26);
    Say(kDiagnostics, TEXT("Adding state element as document element."));
    Ptr<IXMLDOMNode> root;
    Check(doc->appendChild(state.get(), root.out()), 27);

    Say(kDiagnostics, TEXT("Saving backup document."));
    PathVariant destination(path);
    Check(doc->save(destination.get()), 28);
    Say(kStatus, TEXT("Successfully wrote state file"));
}
