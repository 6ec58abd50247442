/*
 * Turns the argument slots into a CRunOptions and, as a separate step, makes its paths full.
 * ParseOptions sorts each slot into a switch or a positional argument and leaves the fields of
 * absent switches at their defaults. MakeFullPaths then rewrites the source, destination and state
 * file in place. A bad switch raises CParseOptionsException, while a path the system can't resolve
 * raises CTWMoveException, so the two failures can be reported differently.
 */
#include "Options.h"

#include <cstdint>

#include "Exceptions.h"
#include "Output.h"

// ParseOptions matches the switches by its own literals, so a switch added or renamed there must
// be changed here by hand.
const WCHAR* const kUsageText = TEXT(
    "Usage:\n"
    "\n"
    "snapferry [/statefile=FILE] [/verbosity=LEVEL] [ /full | /incremental ]\n"
    "         [ /clear ] [ /skipdenied ] [ /y ] [ /simulate ] [/recursive] \n"
    "         <src> <dest> [<file> [<file> [ ... ] ]\n"
    "\n"
    "Recursively copies a directory tree from <src> to <dest>.\n"
    "\n"
    "/statefile   - Specifies a file where information about the copy will\n"
    "               be written. This argument is required when /incremental\n"
    "               is specified, as the date and time of the last copy is\n"
    "               read from this file to determine which files should be\n"
    "               copied.\n"
    "\n"
    "/verbosity   - Specifies how much information PloverCopy will emit\n"
    "               during copy. Legal values are: 0 - almost no\n"
    "               information will be emitted. 1 - Only error information\n"
    "               will be emitted. 2 - Errors and warnings will be\n"
    "               emitted. 3 - Errors, warnings, and some status\n"
    "               information will be emitted. 4 - Lots of diagnostic\n"
    "               information will be emitted. The default level is 2.\n"
    "\n"
    "/full        - Perform a full copy. All files will be copied\n"
    "               regardless of modification date.\n"
    "\n"
    "/incremental - Perform an incremental copy. Only files that have\n"
    "               changed since the last full copy will be copied.\n"
    "               Specifying this switch requires the /statefile switch\n"
    "               to be specified, as that's where the date of the last\n"
    "               full copy is read from.\n"
    "\n"
    "/clear       - Recursively delete the destination directory before\n"
    "               copying. PloverCopy will ask for confirmation before\n"
    "               deleting unless the /y switch is also specified.\n"
    "\n"
    "/skipdenied  - By default, if PloverCopy does not have sufficient\n"
    "               privilege to copy a file, the copy will fail with an\n"
    "               error. When the /skipdenied switch is specified,\n"
    "               permission errors trying to copy a source file result\n"
    "               in the file being skipped and the copy continuing.\n"
    "\n"
    "/y           - Instructs PloverCopy to proceed as if user answered yes\n"
    "               to any confirmation prompts. Use with caution - in\n"
    "               combination with the /clear switch, this switch will\n"
    "               cause the destination directory to be deleted without\n"
    "               confirmation.\n"
    "\n"
    "/simulate    - Simulates copy only - no snapshot is taken and no copy\n"
    "               is performed.\n"
    "\n"
    "/recursive   - Copies subdirectories (including empty ones). Shortcut: /r\n"
    "\n"
    "<src>        - The directory to copy (the source directory).\n"
    "<dest>       - The directory to copy to (the destination directory).\n"
    "<file>       - A file (e.g. foo.txt) or filespec (e.g. *.txt) to copy.\n"
    "               Defaults to *.*.");

namespace {

bool StartsWith(const WString& s, const WCHAR* prefix)
{
    // A string shorter than the prefix simply compares unequal; starting at position 0 can't raise
    // an out-of-range error.
    return s.compare(0, std::char_traits<WCHAR>::length(prefix), prefix) == 0;
}

// Leading decimal digits, 0 when there are none; held within 32 bits.
int LeadingNumber(const WString& s)
{
    // Wider than the result, so that one more digit can be added before the limit is tested.
    // "12ab" gives 12, and 2147483648 is cut back to 2147483647.
    int64_t v = 0;
    for (WCHAR c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        if (v > INT32_MAX) return INT32_MAX;
    }
    return static_cast<int>(v);
}

// Resolves against the current directory and does not check that the path exists. The first try
// uses MAX_PATH characters, and a longer result takes another round with a larger buffer.
WString FullPath(const WString& path)
{
    DWORD size = MAX_PATH;
    for (;;) {
        std::vector<WCHAR> buf(size);
        DWORD n = GetFullPathNameW(path.c_str(), size, buf.data(), nullptr);
        if (n == 0)
            throw CTWMoveException(Fmt(TEXT("Error calling GetFullPathName: %s"), {ErrorText(GetLastError())}));
        // On success the count leaves out the terminator and is thus below the buffer size. A
        // count that is not below it means the buffer was too small.
        if (n < size) return WString(buf.data(), n);
        size = n;  // the size the system asks for, its terminator included
    }
}

}  // namespace

// The count is ignored and slots 1 to 4 are read regardless, so a vector that is not null must
// have five readable elements; slot 0 is not looked at. Switches and positional arguments share
// these four slots and may come in any order. A missing source or destination is not an error here
// and stays empty.
CRunOptions ParseOptions(int, const WCHAR* const* vector)
{
    CRunOptions o;
    for (int i = 1; i <= 4; ++i) {
        WString element = vector && vector[i] ? vector[i] : TEXT("");
        // An absent or empty element says nothing: as a filespec it would match no file at all.
        if (element.empty()) continue;
        // Switches are matched in lower case, while positional arguments are stored from the
        // element itself and keep their case.
        WString lower = LowerCase(element);
        if (lower[0] == '/' || lower[0] == '-') {
            WString name = lower.substr(1);
            if (name == TEXT("full")) {
                // This and the next switch set the same field, so the later one on the command
                // line wins.
                o.backupType = kBackupFull;
            } else if (name == TEXT("incremental")) {
                o.backupType = kBackupIncremental;
            } else if (name == TEXT("clear")) {
                o.clear = true;
            } else if (StartsWith(name, TEXT("statefile="))) {
                // Cuts at the first "=", so any further "=" stays in the value: "statefile=a=b"
                // gives "a=b".
                o.stateFile = name.substr(name.find('=') + 1);
            } else if (StartsWith(name, TEXT("verbosity="))) {
                o.verbosity = LeadingNumber(name.substr(name.find('=') + 1));
            } else if (name == TEXT("y")) {
                o.acceptAll = true;
            } else if (name == TEXT("skipdenied")) {
                o.skipDenied = true;
            } else if (name == TEXT("debug")) {
                o.debug = true;
            } else if (name == TEXT("simulate")) {
                o.simulate = true;
            } else if (name == TEXT("recursive") || name == TEXT("r")) {
                o.recursive = true;
            } else {
                // Anything that begins with "/" or "-" ends up here if unknown, so a path or
                // filespec can't start with either character.
                throw CParseOptionsException(TEXT("Unrecognized switch: ") + name);
            }
            continue;
        }
        // Filled in order of appearance: with "C:\a", "D:\b" and "*.txt", the first is the source,
        // the second the destination and the third a filespec.
        if (o.source.empty())
            o.source = element;
        else if (!o.destination.empty())
            o.filespecs.push_back(element);
        else
            o.destination = element;
    }
    return o;
}

void MakeFullPaths(CRunOptions& o)
{
    o.source = FullPath(o.source);
    o.destination = FullPath(o.destination);
    // An empty state file means none was given and must stay empty.
    if (!o.stateFile.empty()) o.stateFile = FullPath(o.stateFile);
}
