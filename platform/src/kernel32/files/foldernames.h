// Finding a name in a folder without regard to case. Private to kernel32's files.
#pragma once

#include <cstdint>
#include <string>

namespace tw {

// Looks `name` up without case (tw::foldUtf8) among the names of folder `dir`: true with
// `found` the folder's own spelling ("" when it has no such name, the name
// itself when it has it as spelt); false when `dir` cannot be listed.
bool findNoCase(const std::string& dir, const std::string& name, std::string& found);

// A folder being filled is asked for one new name after another (a copy looks
// for each name before it creates it). findNoCaseAndKeep lists the folder as
// findNoCase does and, when it is asked for the same folder twice in a row,
// on a local file system the process keeps its names (of one folder at a
// time) and follows the folder's changes through inotify; knownFolderLookUp
// then answers for that folder from the kept names, without a listing, while
// they are current: true with `found` set as findNoCase sets it, false when
// it does not know the folder.
bool findNoCaseAndKeep(const std::string& dir, const std::string& name, std::string& found);
bool knownFolderLookUp(const std::string& dir, const std::string& name, std::string& found);

// Cached drive and shadow-copy roots hold while the links that name them do.
// The same queue follows the folders that hold those links (any entry made,
// removed, renamed or changed, or the folder itself going) and the roots
// themselves (removed or renamed): each call takes in what is queued, without
// a walk of any path, and answers a generation that changes with any of them.
// `dir` is watched from the first call on; 0 when its changes cannot be
// followed (it is missing, or on a file system that does not report every
// change), and the caller looks at the link itself.
uint64_t linkFolderGeneration(const std::string& dir);
uint64_t rootFolderGeneration(const std::string& dir);

// A file call that resolves several paths (a copy's source and target, a
// path's drive and its folder) takes in the queue once for all of them: it
// holds a OneLook while it resolves. What changes after that first look is
// seen by the next call, as it would be had it come a moment later.
class OneLook {
public:
    OneLook();
    ~OneLook();
    OneLook(const OneLook&) = delete;
    OneLook& operator=(const OneLook&) = delete;
};

}  // namespace tw
