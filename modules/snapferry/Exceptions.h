// The mover's three kinds of failure. Raised anywhere in a run and caught
// only by RunCopy, which reports them and turns them into the run's result.
#pragma once

#include "Text.h"

// A failure with its message: result 1.
class CTWMoveException {
public:
    explicit CTWMoveException(WString message) : message_(std::move(message)) {}
    const WString& Message() const { return message_; }

private:
    WString message_;
};

// A failing COM or shadow-copy call: its result, the code unit that made it
// ("CMain", "CBackupState") and the call site's number. Result 1.
class CComException {
public:
    CComException(HRESULT hr, const WCHAR* unit, int site) : hr_(hr), unit_(unit), site_(site) {}
    HRESULT Result() const { return hr_; }
    const WString& Unit() const { return unit_; }
    int Site() const { return site_; }

private:
    HRESULT hr_;
    WString unit_;
    int site_;
};

// A bad command line: result 2, reported with the usage text.
class CParseOptionsException {
public:
    explicit CParseOptionsException(WString message) : message_(std::move(message)) {}
    const WString& Message() const { return message_; }

private:
    WString message_;
};
