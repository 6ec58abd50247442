// Elements, attributes and attribute maps of the DOM, and the node
// operations that documents share with them.
#include <sstream>

#include "dom.h"
#include "tw/text.h"

namespace tw::dom {

// Wraps pugixml nodes and attributes as COM objects and carries out the work on them. Wrappers
// hold a shared DocState plus a light pugixml handle, and most calls go straight on to free
// functions that the document uses too. Strings are converted at this border, UTF-16 outside and
// UTF-8 within. Nodes travel between the document's tree and limbo by being copied and then
// removed, after which the wrapper that was passed in must be pointed at the copy, because its old
// handle no longer refers to a live node.
BSTR toBstr(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

// Reads up to the first null character and ignores a BSTR's length prefix, so plain
// null-terminated strings work as well, and text after an embedded null is dropped.
std::u16string fromBstr(const OLECHAR* s)
{
    if (!s) return {};
    std::u16string out;
    while (*s) out.push_back(*s++);
    return out;
}

std::string utf8(const OLECHAR* s) { return narrow(fromBstr(s)); }

namespace {

// Compares roots, so it holds at any depth. An empty node is in no tree.
bool inTree(const pugi::xml_node& n, const pugi::xml_document& tree) { return n && n.root() == tree.root(); }

class Element;
class Attribute;

// A live view of the owner's attributes: it keeps a handle and no copy, so each lookup sees the
// element as it is at that moment.
class NamedNodeMap : public ComUnknownOnly<IXMLDOMNamedNodeMap> {
public:
    NamedNodeMap(DocPtr doc, pugi::xml_node owner) : doc_(std::move(doc)), owner_(owner) {}
    HRESULT STDMETHODCALLTYPE getNamedItem(BSTR name, IXMLDOMNode** namedItem) override;
    HRESULT STDMETHODCALLTYPE setNamedItem(IXMLDOMNode* newItem, IXMLDOMNode** nameItem) override;

private:
    DocPtr doc_;
    pugi::xml_node owner_;
};

// Wraps every kind of node, text and comments included, in spite of its interface. Each call to
// wrap makes a new object, so comparing pointers does not tell whether two wrappers stand for the
// same node.
class Element : public Counted<IXMLDOMElement> {
public:
    Element(DocPtr doc, pugi::xml_node node) : doc_(std::move(doc)), node_(node) {}
    pugi::xml_node node() const { return node_; }
    // Called by removeFrom and appendTo once the node has a new place.
    void repoint(pugi::xml_node n) { node_ = n; }
    const DocPtr& doc() const { return doc_; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Nodes of other kinds share this class, so they must not claim to be elements; they
        // answer to IUnknown and IXMLDOMNode.
        bool element = node_.type() == pugi::node_element;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IXMLDOMNode) ||
            (element && IsEqualGUID(riid, IID_IXMLDOMElement))) {
            *ppv = static_cast<IXMLDOMElement*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* name) override { return nodeName(node_, name); }
    HRESULT STDMETHODCALLTYPE get_attributes(IXMLDOMNamedNodeMap** map) override
    {
        if (!map) return E_POINTER;
        *map = nullptr;
        if (node_.type() != pugi::node_element) return S_FALSE;
        *map = new NamedNodeMap(doc_, node_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE removeChild(IXMLDOMNode* child, IXMLDOMNode** old) override
    {
        return removeFrom(doc_, node_, child, old);
    }
    HRESULT STDMETHODCALLTYPE appendChild(IXMLDOMNode* child, IXMLDOMNode** added) override
    {
        return appendTo(doc_, node_, child, added);
    }
    HRESULT STDMETHODCALLTYPE get_text(BSTR* text) override { return nodeText(node_, text); }
    HRESULT STDMETHODCALLTYPE put_text(BSTR text) override { return setNodeText(node_, text); }
    HRESULT STDMETHODCALLTYPE get_xml(BSTR* xml) override { return nodeXml(node_, xml); }
    HRESULT STDMETHODCALLTYPE selectSingleNode(BSTR query, IXMLDOMNode** result) override
    {
        return selectFrom(doc_, node_, query, result);
    }
    HRESULT STDMETHODCALLTYPE getAttribute(BSTR name, VARIANT* value) override
    {
        if (!value) return E_POINTER;
        // VariantInit does not release what the variant held before, so the caller must pass one
        // that owns nothing.
        VariantInit(value);
        pugi::xml_attribute a = node_.attribute(utf8(name).c_str());
        // A missing attribute gives VT_NULL and S_FALSE, whereas one that is present but empty
        // gives an empty string and S_OK.
        if (!a) {
            value->vt = VT_NULL;
            return S_FALSE;
        }
        value->vt = VT_BSTR;
        value->bstrVal = toBstr(widen(a.value()));
        return S_OK;
    }

private:
    DocPtr doc_;
    pugi::xml_node node_;
};

// An attribute: attached to an element, or made by createAttribute and not
// yet added to one (then it keeps its name and value itself).
class Attribute : public Counted<IXMLDOMAttribute> {
public:
    Attribute(DocPtr doc, std::string name) : doc_(std::move(doc)), name_(std::move(name)) {}
    Attribute(DocPtr doc, pugi::xml_attribute a, pugi::xml_node owner)
        : doc_(std::move(doc)), attr_(a), owner_(owner), name_(a.name())
    {
    }
    bool attached() const { return static_cast<bool>(attr_); }
    const std::string& name() const { return name_; }
    const std::string& value() const { return value_; }
    // From here on the value is read from the tree and no longer from value_. The name needs no
    // update, as setNamedItem attaches under the same name.
    void attach(pugi::xml_attribute a, pugi::xml_node owner)
    {
        attr_ = a;
        owner_ = owner;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IXMLDOMNode) ||
            IsEqualGUID(riid, IID_IXMLDOMAttribute)) {
            *ppv = static_cast<IXMLDOMAttribute*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* name) override
    {
        if (!name) return E_POINTER;
        *name = toBstr(widen(name_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_attributes(IXMLDOMNamedNodeMap** map) override
    {
        if (!map) return E_POINTER;
        *map = nullptr;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE removeChild(IXMLDOMNode*, IXMLDOMNode**) override { return E_INVALIDARG; }
    HRESULT STDMETHODCALLTYPE appendChild(IXMLDOMNode*, IXMLDOMNode**) override { return E_INVALIDARG; }
    HRESULT STDMETHODCALLTYPE get_text(BSTR* text) override
    {
        if (!text) return E_POINTER;
        *text = toBstr(widen(attached() ? std::string(attr_.value()) : value_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_text(BSTR text) override
    {
        // Kept in value_ in both states; for an attached attribute the set_value call is what
        // changes the document.
        value_ = utf8(text);
        if (attached()) attr_.set_value(value_.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_xml(BSTR* xml) override
    {
        if (!xml) return E_POINTER;
        std::string v = attached() ? std::string(attr_.value()) : value_;
        *xml = toBstr(widen(name_ + "=\"" + v + "\""));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE selectSingleNode(BSTR query, IXMLDOMNode** result) override
    {
        if (!result) return E_POINTER;
        *result = nullptr;
        (void)query;
        return S_FALSE;
    }

private:
    DocPtr doc_;
    pugi::xml_attribute attr_;
    pugi::xml_node owner_;
    // Filled by both constructors, so the name can be read without asking whether the attribute is
    // attached.
    std::string name_;
    std::string value_;
};

HRESULT NamedNodeMap::getNamedItem(BSTR name, IXMLDOMNode** namedItem)
{
    if (!namedItem) return E_POINTER;
    pugi::xml_attribute a = owner_.attribute(utf8(name).c_str());
    *namedItem = a ? wrap(doc_, a, owner_) : nullptr;
    return a ? S_OK : S_FALSE;
}

// Puts a detached attribute on the owner. If the name is already there, that attribute is reused:
// with x="1" on the element and a new x holding "2", the element ends up with the single x="2".
// nameItem receives newItem itself with an added reference, not the value that was replaced.
HRESULT NamedNodeMap::setNamedItem(IXMLDOMNode* newItem, IXMLDOMNode** nameItem)
{
    if (nameItem) *nameItem = nullptr;
    // Recognises this layer's own Attribute objects; null or an element wrapper gives
    // E_INVALIDARG.
    auto* attr = dynamic_cast<Attribute*>(newItem);
    if (!attr) return E_INVALIDARG;
    if (attr->attached()) return E_FAIL;  // already an attribute of some element
    pugi::xml_attribute a = owner_.attribute(attr->name().c_str());
    if (!a) a = owner_.append_attribute(attr->name().c_str());
    // pugixml returns an empty attribute when the owner cannot carry one.
    if (!a) return E_INVALIDARG;
    a.set_value(attr->value().c_str());
    attr->attach(a, owner_);
    if (nameItem) {
        attr->AddRef();
        *nameItem = attr;
    }
    return S_OK;
}

// Walks the subtree depth first, so text comes out in document order:
// <a>x<b>y</b><![CDATA[z]]></a> gives "xyz". Comments and processing instructions add nothing, as
// their values are not taken.
void collectText(pugi::xml_node n, std::string& out)
{
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
    for (pugi::xml_node c : n.children()) collectText(c, out);
}

}  // namespace

// createElement and get_documentElement cast the result down to IXMLDOMElement, so this must go on
// returning an Element for every node.
IXMLDOMNode* wrap(const DocPtr& doc, pugi::xml_node node)
{
    return node ? new Element(doc, node) : nullptr;
}

IXMLDOMNode* wrap(const DocPtr& doc, pugi::xml_attribute attr, pugi::xml_node owner)
{
    return attr ? new Attribute(doc, attr, owner) : nullptr;
}

IXMLDOMAttribute* makeDetachedAttribute(const DocPtr& doc, const std::string& name) { return new Attribute(doc, name); }

HRESULT nodeName(pugi::xml_node n, BSTR* out)
{
    if (!out) return E_POINTER;
    // Kinds without a name of their own get the DOM's fixed names; elements and processing
    // instructions report their tag or target.
    switch (n.type()) {
    case pugi::node_document: *out = toBstr(u"#document"); break;
    case pugi::node_pcdata: *out = toBstr(u"#text"); break;
    case pugi::node_cdata: *out = toBstr(u"#cdata-section"); break;
    case pugi::node_comment: *out = toBstr(u"#comment"); break;
    default: *out = toBstr(widen(n.name())); break;
    }
    return S_OK;
}

HRESULT nodeText(pugi::xml_node n, BSTR* out)
{
    if (!out) return E_POINTER;
    std::string text;
    collectText(n, text);
    *out = toBstr(widen(text));
    return S_OK;
}

// Removes all children, elements as well as text, before adding the new text: setting "y" on
// <a>x<b/></a> leaves <a>y</a>.
HRESULT setNodeText(pugi::xml_node n, BSTR text)
{
    if (n.type() == pugi::node_document) return E_FAIL;
    while (pugi::xml_node c = n.first_child()) n.remove_child(c);
    std::string t = utf8(text);
    // An empty or null text leaves the node without children instead of with an empty text node.
    if (!t.empty()) n.append_child(pugi::node_pcdata).set_value(t.c_str());
    return S_OK;
}

HRESULT nodeXml(pugi::xml_node n, BSTR* out)
{
    if (!out) return E_POINTER;
    std::ostringstream s;
    // Raw format adds no indentation or line breaks, so the result holds just what is in the tree.
    n.print(s, "", pugi::format_raw | pugi::format_no_declaration);
    *out = toBstr(widen(s.str()));
    return S_OK;
}

HRESULT selectFrom(const DocPtr& doc, pugi::xml_node context, BSTR query, IXMLDOMNode** result)
{
    if (!result) return E_POINTER;
    *result = nullptr;
    try {
        // When several nodes match, select_node gives the first in document order. A malformed
        // query throws, and the catch below keeps that exception from crossing the COM boundary.
        pugi::xpath_node hit = context.select_node(utf8(query).c_str());
        // For an attribute hit, node() is empty and parent() is the element that carries it, which
        // the wrapper needs as its owner.
        if (hit.attribute()) {
            *result = wrap(doc, hit.attribute(), hit.parent());
        } else if (hit.node()) {
            *result = wrap(doc, hit.node());
        }
    } catch (const pugi::xpath_exception&) {
        return E_FAIL;  // not an expression
    }
    return *result ? S_OK : S_FALSE;
}

HRESULT removeFrom(const DocPtr& doc, pugi::xml_node parent, IXMLDOMNode* child, IXMLDOMNode** old)
{
    if (old) *old = nullptr;
    auto* e = dynamic_cast<Element*>(child);
    // Accepts direct children alone; a deeper descendant, an attribute wrapper or null is refused.
    if (!e || e->node().parent() != parent) return E_INVALIDARG;
    // The copy is made before the original is removed, so running out of memory here leaves the
    // document unchanged. The removal destroys the original, hence the repoint that follows.
    pugi::xml_node kept = doc->limbo.append_copy(e->node());
    if (!kept) return E_OUTOFMEMORY;
    parent.remove_child(e->node());
    e->repoint(kept);
    if (old) {
        e->AddRef();
        *old = e;
    }
    return S_OK;
}

HRESULT appendTo(const DocPtr& doc, pugi::xml_node parent, IXMLDOMNode* child, IXMLDOMNode** added)
{
    if (added) *added = nullptr;
    auto* e = dynamic_cast<Element*>(child);
    // Nodes of another document are refused, since the move below knows just this document's tree
    // and limbo.
    if (!e || e->doc() != doc) return E_INVALIDARG;
    if (parent.type() == pugi::node_document && e->node().type() == pugi::node_element && doc->tree.document_element())
        return E_FAIL;  // only one top-level element
    // A node cannot become its own descendant.
    for (pugi::xml_node up = parent; up; up = up.parent())
        if (up == e->node()) return E_INVALIDARG;
    pugi::xml_node moved;
    // Each node is in either the tree or limbo, so testing for limbo is enough to tell whether
    // both are in the same one. A fresh element appended to the document is copied (true against
    // false); appended to another fresh element, it is moved.
    if (inTree(e->node(), doc->limbo) != inTree(parent, doc->limbo)) {
        // pugixml moves nodes only within one tree: between the two, copy.
        moved = parent.append_copy(e->node());
        // The original goes only once the copy exists; otherwise a failed append would lose the
        // node.
        if (moved) e->node().parent().remove_child(e->node());
    } else {
        moved = parent.append_move(e->node());
    }
    // pugixml returns an empty node when the parent cannot hold such a child, for example when it
    // is a text node. The child then stays where it was, and its wrapper is still valid.
    if (!moved) return E_FAIL;
    e->repoint(moved);
    if (added) {
        e->AddRef();
        *added = e;
    }
    return S_OK;
}

}  // namespace tw::dom
