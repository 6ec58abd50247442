// Which files a copy takes: every file, files written after a time, and
// files whose names match one of the filespecs.
#pragma once

#include <vector>

#include "Text.h"

class CCopyFilter {
public:
    virtual ~CCopyFilter() = default;
    virtual bool Applies() const { return true; }  // every filter here applies; the copy does not ask
    // `path` is the file's full source path.
    virtual bool AcceptFile(const WString& path) = 0;
};

class CIncludeAllCopyFilter : public CCopyFilter {
public:
    bool AcceptFile(const WString&) override { return true; }
};

class CModifiedSinceCopyFilter : public CCopyFilter {
public:
    // Raises CTWMoveException when the time cannot be a file time.
    CModifiedSinceCopyFilter(const SYSTEMTIME& since, bool skipDenied);
    bool AcceptFile(const WString& path) override;

private:
    FILETIME since_;
    bool skipDenied_;
};

class CFilespecCopyFilter : public CCopyFilter {
public:
    explicit CFilespecCopyFilter(const std::vector<WString>& filespecs) : filespecs_(filespecs) {}
    bool AcceptFile(const WString& path) override;

private:
    const std::vector<WString>& filespecs_;  // the option set's own list
};

// One "*" at most, anywhere; no "?"; letters compared without case. Raises
// CTWMoveException for a spec with two stars or more.
bool MatchFilespec(const WString& name, const WString& spec);
