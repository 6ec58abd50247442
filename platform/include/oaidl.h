// Automation types the XML DOM takes: BSTR, VARIANT_BOOL, VARIANT and IDispatch.
#pragma once

#include "unknwn.h"

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* BSTR;

typedef short VARIANT_BOOL;
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

typedef unsigned short VARTYPE;
enum VARENUM {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_BOOL = 11,
    VT_UNKNOWN = 13,
};

struct IDispatch;

// Only the members the system fills in; the layout keeps the type tag first.
typedef struct tagVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
    };
} VARIANT, *LPVARIANT, VARIANTARG;

// The DOM's interfaces derive from IDispatch; the system never calls its
// late-bound methods, so it adds nothing to IUnknown here.
struct IDispatch : public IUnknown {
protected:
    ~IDispatch() = default;
};
