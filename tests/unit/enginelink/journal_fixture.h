// A temporary machine with drives C: and D:, and the service's two journal
// databases made from the schema files, opened as the service opens them and
// set as its process-wide state (tasksDb, commonDb, StopEvent, sync folder).
#pragma once

#include <string>
#include <vector>

#include "scratch_machine.h"
#include "sql_rows.h"

namespace enginetest {

class Journal {
public:
    Journal();
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    const std::string& dir() const { return dir_; }
    // The host path of a DOS path on C: or D: ("D:\Sync\a.txt").
    std::string host(const std::string& dos) const;
    void makeFile(const std::string& dos) const;  // with its folders
    void makeDir(const std::string& dos) const;

    // Statements on tasks.sqlite / common.sqlite through a connection of the test's own.
    Rows tasks(const std::string& sql) const;
    Rows common(const std::string& sql) const;
    void tasksExec(const std::string& sql) const { tasks(sql); }
    void commonExec(const std::string& sql) const { common(sql); }
    bool tasksIntact() const;

    // Sets the service's sync folder (path, length, hash) as its startup loads it.
    void setSyncFolder(const std::string& dos) const;
    void stop() const;  // sets StopEvent

private:
    twtest::ScratchMachine scratch_;
    std::string dir_;
};

// UTF-8 <-> UTF-16 for test text.
std::u16string u16(const std::string& s);
std::string u8(const std::u16string& s);

// PathHash of a text, as the service computes it.
unsigned long long hashOf(const std::string& path);
// The hash as the journal stores it (signed 64-bit), in decimal.
std::string stored(const std::string& path);

}  // namespace enginetest
