// What the tray does before it starts: the command-line words for installers
// and for itself, the run-at-logon value, the folder-icon routine and the
// single-instance test.
#pragma once

#include <string>
#include <vector>

struct StartDecision {
    bool exit = false;            // the words are done; the tray does not start
    bool skipSingleInstance = false;
};

// Runs the words among `args` (args[0] is the program) from left to right.
StartDecision HandleStartWords(const std::vector<std::string>& args);

// The Run value "Traylet": written with this executable's full path, deleted, tested.
void WriteRunValue();
void DeleteRunValue();
bool RunValueExists();

// Gives folder F the icon file I ("addtdicon") or an icon that does not
// exist ("removetdicon"), with the info tip "Tidewell", and tells the shell.
void FolderIconRoutine(const std::string& folder, const std::string& iconFile, bool remove);

// True when another process whose image name ends in "traylet.exe" runs.
bool AnotherTrayRuns();
