// Finding a name in a folder without regard to case. Private to kernel32's files.
#pragma once

#include <string>

namespace tw {

// Looks `name` up without case (tw::foldUtf8) among the names of folder `dir`: true with
// `found` the folder's own spelling ("" when it has no such name, the name
// itself when it has it as spelt); false when `dir` cannot be listed.
bool findNoCase(const std::string& dir, const std::string& name, std::string& found);

// A folder being filled is asked for one new name after another (a copy looks
// for each name before it creates it). findNoCaseAndKeep lists the folder as
// findNoCase does and, on a local file system, the process keeps its names
// (of one folder at a time) and follows the folder's changes through inotify;
// knownFolderLookUp then answers
// for that folder from the kept names, without a listing, while they are
// current: true with `found` set as findNoCase sets it, false when it does not
// know the folder.
bool findNoCaseAndKeep(const std::string& dir, const std::string& name, std::string& found);
bool knownFolderLookUp(const std::string& dir, const std::string& name, std::string& found);

}  // namespace tw
