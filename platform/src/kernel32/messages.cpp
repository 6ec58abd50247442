// The system's message texts for error codes (FormatMessage), as Windows 7
// words them in English, each ending in its own line break.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "tw/object.h"
#include "tw/text.h"

using namespace tw;

namespace {

// Turns an error code or a caller's own text into a finished message. Both entry points first have
// buildMessage choose the text, from the caller's string or the table below, gather the inserts
// and expand the escapes, and then have deliver put the result in the caller's buffer or in newly
// allocated memory. The 8-bit form widens its input, does the same work in UTF-16 and narrows the
// result at the end. On failure the functions return 0 characters, with the last error set by
// buildMessage or by deliver's size check.
struct Message {
    DWORD code;
    const char16_t* text;
};

// The texts carry no line break of their own, since buildMessage adds one. They also pass through
// expand, so a percent sign in a new entry would have to be written as %%.
const Message kMessages[] = {
    {0, u"The operation completed successfully."},
    {1, u"Incorrect function."},
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {4, u"The system cannot open the file."},
    {5, u"Access is denied."},
    {6, u"The handle is invalid."},
    {8, u"Not enough storage is available to process this command."},
    {12, u"The access code is invalid."},
    {13, u"The data is invalid."},
    {14, u"Not enough storage is available to complete this operation."},
    {15, u"The system cannot find the drive specified."},
    {16, u"The directory cannot be removed."},
    {17, u"The system cannot move the file to a different disk drive."},
    {18, u"There are no more files."},
    {19, u"The media is write protected."},
    {21, u"The device is not ready."},
    {24, u"The program issued a command but the command length is incorrect."},
    {31, u"A device attached to the system is not functioning."},
    {32, u"The process cannot access the file because it is being used by another process."},
    {33, u"The process cannot access the file because another process has locked a portion of the file."},
    {38, u"Reached the end of the file."},
    {39, u"The disk is full."},
    {50, u"The request is not supported."},
    {53, u"The network path was not found."},
    {80, u"The file exists."},
    {82, u"The directory or file cannot be created."},
    {87, u"The parameter is incorrect."},
    {111, u"The file name is too long."},
    {112, u"There is not enough space on the disk."},
    {120, u"This function is not supported on this system."},
    {122, u"The data area passed to a system call is too small."},
    {123, u"The filename, directory name, or volume label syntax is incorrect."},
    {126, u"The specified module could not be found."},
    {127, u"The specified procedure could not be found."},
    {131, u"An attempt was made to move the file pointer before the beginning of the file."},
    {145, u"The directory is not empty."},
    {161, u"The specified path is invalid."},
    {170, u"The requested resource is in use."},
    {183, u"Cannot create a file when that file already exists."},
    {203, u"The system could not find the environment option that was entered."},
    {206, u"The filename or extension is too long."},
    {223, u"The file size exceeds the limit allowed and cannot be saved."},
    {234, u"More data is available."},
    {258, u"The wait operation timed out."},
    {259, u"No more data is available."},
    {267, u"The directory name is invalid."},
    {288, u"Attempt to release mutex not owned by caller."},
    {298, u"Too many posts were made to a semaphore."},
    {995, u"The I/O operation has been aborted because of either a thread exit or an application request."},
    {997, u"Overlapped I/O operation is in progress."},
    {998, u"Invalid access to memory location."},
    {1004, u"Invalid flags."},
    {1015, u"The configuration registry database is corrupt."},
    {1016, u"An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write out, or flush, one of the files that contain the system's image of the registry."},
    {1008, u"An attempt was made to reference a token that does not exist."},
    {1056, u"An instance of the service is already running."},
    {1060, u"The specified service does not exist as an installed service."},
    {1062, u"The service has not been started."},
    {1073, u"The specified service already exists."},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page."},
    {1168, u"Element not found."},
    {1225, u"The remote system refused the network connection."},
    {1300, u"Not all privileges or groups referenced are assigned to the caller."},
    {1313, u"A specified privilege does not exist."},
    {1314, u"A required privilege is not held by the client."},
    {1460, u"This operation returned because the timeout period expired."},
    {1921, u"The name of the file cannot be resolved by the system."},
};

// Null for a code that is not in the table, which buildMessage reports as ERROR_MR_MID_NOT_FOUND.
const char16_t* systemMessage(DWORD code)
{
    // For example, 0x80070005 becomes 5 and finds "Access is denied." Other HRESULTs keep their
    // full value and are looked up as they are.
    if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFF;  // a Win32 error carried in an HRESULT
    // A linear search, so the order of the entries does not matter.
    for (const Message& m : kMessages)
        if (m.code == code) return m.text;
    return nullptr;
}

// Expands a message's escapes: %1..%99 (strings), %n line break, %0 end
// without a final break, %% and the other escaped characters as themselves.
// `inserts` null: inserts stay as written.
std::u16string expand(std::u16string_view text, const std::vector<const char16_t*>* inserts, bool* ok)
{
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A percent sign that is the last character has nothing to escape and is kept.
        if (text[i] != u'%' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        char16_t c = text[i + 1];
        if (c >= u'1' && c <= u'9') {
            // Reads one or two digits: "%12" gives n = 12, while "%123" gives insert 12 followed
            // by a plain "3". Afterwards j is just past the digits, and i is set to j - 1 because
            // the loop adds one.
            size_t j = i + 1;
            unsigned n = 0;
            while (j < text.size() && j < i + 3 && text[j] >= u'0' && text[j] <= u'9') n = n * 10 + (text[j++] - u'0');
            if (!inserts) {
                out.append(text.substr(i, j - i));
            } else if (n <= inserts->size() && (*inserts)[n - 1]) {
                // Inserts count from 1, the vector from 0. The inserted text goes straight to the
                // output and is not scanned again, so a "%1" inside it stays literal.
                out += (*inserts)[n - 1];
            } else {
                *ok = false;  // an insert the caller did not supply
                return {};
            }
            i = j - 1;
        } else if (c == u'0') {
            // Drops the rest of the text, including a %n that buildMessage has appended.
            return out;
        } else if (c == u'n') {
            out += u"\r\n";
            ++i;
        } else {
            out.push_back(c);  // %% %. %! and the like
            ++i;
        }
    }
    return out;
}

// The message for a call; false with the last error set.
bool buildMessage(DWORD flags, LPCVOID source, DWORD id, va_list* args, std::u16string& out)
{
    std::u16string text;
    // The caller's string wins when both source flags are given; the system table is then not
    // consulted, even if the string is null.
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        if (!source) {
            setLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        text = static_cast<const char16_t*>(source);
    } else if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
        const char16_t* m = systemMessage(id);
        if (!m) {
            setLastError(ERROR_MR_MID_NOT_FOUND);
            return false;
        }
        // Added as an escape rather than as characters, so that expand turns it into the line
        // break.
        text = std::u16string(m) + u"%n";  // the system's texts end with a line break
    } else {
        setLastError(ERROR_INVALID_PARAMETER);  // message tables of modules are not kept here
        return false;
    }
    std::vector<const char16_t*> inserts;
    const std::vector<const char16_t*>* use = nullptr;
    // With inserts ignored, the caller's arguments are not touched at all.
    if (!(flags & FORMAT_MESSAGE_IGNORE_INSERTS) && args) {
        if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
            auto* arr = reinterpret_cast<const DWORD_PTR*>(args);
            for (int k = 0; k < 99 && arr[k]; ++k) inserts.push_back(reinterpret_cast<const char16_t*>(arr[k]));
        } else {
            // Only as many as the text names, taken in order.
            unsigned highest = 0;
            for (size_t i = 0; i + 1 < text.size(); ++i)
                if (text[i] == u'%' && text[i + 1] >= u'1' && text[i + 1] <= u'9') {
                    unsigned n = text[i + 1] - u'0';
                    if (i + 2 < text.size() && text[i + 2] >= u'0' && text[i + 2] <= u'9') n = n * 10 + (text[i + 2] - u'0');
                    if (n > highest) highest = n;
                }
            va_list copy;
            // Reading through a copy leaves the caller's own list where it was.
            va_copy(copy, *args);
            for (unsigned k = 0; k < highest; ++k) inserts.push_back(va_arg(copy, const char16_t*));
            va_end(copy);
        }
        use = &inserts;
    }
    bool ok = true;
    // A null pointer tells expand to keep %1 and its like as written. Without the ignore flag and
    // without arguments it gets an empty list instead, so a text that names an insert fails with
    // ERROR_INVALID_PARAMETER. Escapes such as %n are expanded in both cases.
    out = expand(text, (flags & FORMAT_MESSAGE_IGNORE_INSERTS) ? nullptr : (use ? use : &inserts), &ok);
    if (!ok) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// Shared by both character widths: Ch is the unit in which the size is counted and the result
// returned. The count returned leaves out the terminating null.
template <class Ch, class Str>
DWORD deliver(DWORD flags, const Str& text, Ch* buffer, DWORD size)
{
    // In this mode the buffer argument is really the address of a pointer, which receives the new
    // block; the caller owns that block.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // Here the size is a minimum: a text of 3 characters needs 4 with its null, so a size of 0
        // allocates 4 and a size of 100 allocates 100.
        size_t n = text.size() + 1 > size ? text.size() + 1 : size;
        // LMEM_FIXED makes the returned handle the memory's address itself, so it can be written
        // to without a lock.
        auto* p = static_cast<Ch*>(LocalAlloc(LMEM_FIXED, n * sizeof(Ch)));
        if (!p) return 0;
        std::copy(text.begin(), text.end(), p);
        p[text.size()] = 0;
        *reinterpret_cast<Ch**>(buffer) = p;
        return static_cast<DWORD>(text.size());
    }
    // The null needs room too: 10 characters take a size of at least 11. A text that does not fit
    // is not cut short; nothing is written.
    if (!buffer || size < text.size() + 1) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

}  // namespace

// The language argument is ignored, as there is one set of texts.
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD, LPWSTR lpBuffer, DWORD nSize,
                            va_list* Arguments)
{
    std::u16string text;
    if (!buildMessage(dwFlags, lpSource, dwMessageId, Arguments, text)) return 0;
    return deliver(dwFlags, text, lpBuffer, nSize);
}

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD, LPSTR lpBuffer, DWORD nSize,
                            va_list* Arguments)
{
    // Inserts of the 8-bit form would be 8-bit strings; the system's texts have
    // none, so they are left as written.
    std::u16string source;
    // buildMessage reads its source as UTF-16, so the 8-bit string is widened first. The widened
    // copy is declared outside this block because lpSource points into it until buildMessage
    // returns.
    if ((dwFlags & FORMAT_MESSAGE_FROM_STRING) && lpSource) {
        source = widen(static_cast<const char*>(lpSource));
        lpSource = source.c_str();
    }
    std::u16string text;
    (void)Arguments;
    // The flag is forced on, so numbered inserts survive as text whatever the caller asked for.
    if (!buildMessage(dwFlags | FORMAT_MESSAGE_IGNORE_INSERTS, lpSource, dwMessageId, nullptr, text)) return 0;
    // Narrowed before delivery, so the size check and the returned length count 8-bit units, which
    // may differ in number from the UTF-16 ones.
    return deliver(dwFlags, narrow(text), lpBuffer, nSize);
}
