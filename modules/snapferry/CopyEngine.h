// The tree walk and the two things it drives: copying a tree and deleting
// one. Paths below the roots are relative; every directory made, file written
// and entry deleted goes through the long-path form.
#pragma once

#include <cstdint>
#include <vector>

#include "Filters.h"
#include "Text.h"

class CDirectoryAction {
public:
    virtual ~CDirectoryAction() = default;
    virtual void LeaveDirectory(const WString& relative) = 0;
    virtual void EnterDirectory(const WString& relative) = 0;
    virtual void HandleFile(const WString& relative) = 0;
};

class CCopyAction : public CDirectoryAction {
public:
    CCopyAction(WString destinationRoot, WString sourceRoot, bool skipDenied, std::vector<CCopyFilter*> filters);
    void LeaveDirectory(const WString& relative) override;
    void EnterDirectory(const WString& relative) override;
    void HandleFile(const WString& relative) override;

    uint64_t bytesCopied = 0;
    WString destinationRoot;
    int directoriesCopied = 0;
    int filesCopied = 0;
    std::vector<CCopyFilter*> filters;  // owned by the run
    int filesSkipped = 0;
    bool skipDenied = false;
    WString sourceRoot;
};

class CDeleteAction : public CDirectoryAction {
public:
    explicit CDeleteAction(WString root) : root(std::move(root)) {}
    void LeaveDirectory(const WString& relative) override;
    void EnterDirectory(const WString& relative) override;
    void HandleFile(const WString& relative) override;

    WString root;
};

void WalkTree(const WString& root, CDirectoryAction& action, const WString& relative, bool recursive);
WString CombinePath(const WString& a, const WString& b);
WString ToLongPath(const WString& p);
void CreateDirectoryPath(const WString& p);
bool IsExistingDirectory(const WString& p);
uint64_t FileSizeOf(const WString& p);
void DeleteTree(const WString& root);

// "%d files (%.2f %s, %d directories) copied, %d files skipped".
WString StatisticsLine(int filesCopied, uint64_t bytesCopied, int directoriesCopied, int filesSkipped);
