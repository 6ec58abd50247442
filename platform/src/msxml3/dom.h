// The DOM's objects over one pugixml document. Private to this area.
//
// A document keeps two pugixml trees: the document itself and a limbo for
// nodes that belong to it but hang nowhere yet (made by createElement, or
// taken out by removeChild). Moving a node between them copies it and
// re-points the one wrapper that was asked to move it; other wrappers of the
// moved subtree's inner nodes are not kept up to date.
#pragma once

#include <msxml2.h>

#include <atomic>
#include <memory>
#include <string>

#include <pugixml.hpp>

#include "tw/com_object.h"

namespace tw::dom {

struct DocState {
    pugi::xml_document tree;
    pugi::xml_document limbo;
    std::u16string reason;  // of the last failed load
    LONG errorCode = 0;
    bool validateOnParse = true;
};
using DocPtr = std::shared_ptr<DocState>;

template <class Interface>
using Counted = ComCounted<Interface>;

BSTR toBstr(const std::u16string& s);
std::u16string fromBstr(const OLECHAR* s);
std::string utf8(const OLECHAR* s);

// The wrapper for a pugixml node or attribute (new reference), nullptr for an empty one.
IXMLDOMNode* wrap(const DocPtr& doc, pugi::xml_node node);
IXMLDOMNode* wrap(const DocPtr& doc, pugi::xml_attribute attr, pugi::xml_node owner);
// An attribute that belongs to no element yet.
IXMLDOMAttribute* makeDetachedAttribute(const DocPtr& doc, const std::string& name);

// Node operations shared by the document and its elements.
HRESULT nodeName(pugi::xml_node n, BSTR* out);
HRESULT nodeText(pugi::xml_node n, BSTR* out);
HRESULT setNodeText(pugi::xml_node n, BSTR text);
HRESULT nodeXml(pugi::xml_node n, BSTR* out);
HRESULT selectFrom(const DocPtr& doc, pugi::xml_node context, BSTR query, IXMLDOMNode** result);
HRESULT removeFrom(const DocPtr& doc, pugi::xml_node parent, IXMLDOMNode* child, IXMLDOMNode** old);
HRESULT appendTo(const DocPtr& doc, pugi::xml_node parent, IXMLDOMNode* child, IXMLDOMNode** added);

HRESULT createDocument(REFIID riid, void** ppv);

}  // namespace tw::dom
