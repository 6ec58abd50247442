// The kernel's registry calls on top of the machine registry: key names are
// kernel paths (\Registry\Machine\... is HKEY_LOCAL_MACHINE), handles are the
// registry's own HKEYs.
#include <winreg.h>

#include <string>
#include <vector>

#include "tw/fltmgr_internal.h"
#include "tw/text.h"

using namespace tw::flt;

namespace {

// Registry calls in kernel style are translated into the Win32 registry API, and the Win32 error
// codes are turned back into NTSTATUS values, with STATUS_UNSUCCESSFUL for those not listed.
// ZwOpenKey yields a handle that is really an HKEY, which ZwQueryValueKey reads from and ZwClose
// releases.
NTSTATUS statusFromRegError(LSTATUS e)
{
    switch (e) {
    case ERROR_SUCCESS: return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND: return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE: return STATUS_INVALID_HANDLE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return STATUS_INSUFFICIENT_RESOURCES;
    default: return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace

extern "C" NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    if (!KeyHandle) return STATUS_INVALID_PARAMETER_1;
    *KeyHandle = nullptr;
    if (!ObjectAttributes || !ObjectAttributes->ObjectName || !ObjectAttributes->ObjectName->Buffer)
        return STATUS_INVALID_PARAMETER_3;
    // Copied by Length because a counted string need not end in a NUL, while the Win32 call needs
    // one.
    std::u16string name((const char16_t*)ObjectAttributes->ObjectName->Buffer,
                        ObjectAttributes->ObjectName->Length / 2);
    // With a RootDirectory the name is taken as relative to it and used unchanged; only a name
    // without one must start with the machine prefix.
    HKEY root = (HKEY)ObjectAttributes->RootDirectory;
    std::u16string sub = name;
    if (!root) {
        static const std::u16string machine = u"\\registry\\machine";
        std::u16string folded = tw::foldAscii(name);
        // The prefix must end at a backslash or at the end of the name, so \Registry\MachineX is
        // refused. Folding serves the comparison only: \Registry\Machine\Software\X is cut after
        // 18 characters and opens Software\X in its original case.
        if (folded.compare(0, machine.size(), machine) != 0 ||
            (folded.size() > machine.size() && folded[machine.size()] != u'\\'))
            return STATUS_OBJECT_PATH_NOT_FOUND;
        root = HKEY_LOCAL_MACHINE;
        sub = name.size() > machine.size() ? name.substr(machine.size() + 1) : std::u16string();
    }
    HKEY key = nullptr;
    LSTATUS e = RegOpenKeyExW(root, (LPCWSTR)sub.c_str(), 0, (REGSAM)DesiredAccess, &key);
    if (e != ERROR_SUCCESS) return statusFromRegError(e);
    *KeyHandle = (HANDLE)key;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                    KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                    ULONG Length, PULONG ResultLength)
{
    if (!ResultLength) return STATUS_INVALID_PARAMETER_6;
    *ResultLength = 0;
    if (KeyValueInformationClass != KeyValuePartialInformation) return STATUS_INVALID_PARAMETER_3;
    std::u16string value;
    if (ValueName && ValueName->Buffer) value.assign((const char16_t*)ValueName->Buffer, ValueName->Length / 2);
    DWORD type = 0, size = 0;
    // The first call asks only for the size, the second fetches the data into a buffer of that
    // size.
    LSTATUS e = RegQueryValueExW((HKEY)KeyHandle, (LPCWSTR)value.c_str(), nullptr, &type, nullptr, &size);
    if (e != ERROR_SUCCESS) return statusFromRegError(e);
    // At least one byte, so that data() is not null for an empty value; a null pointer would turn
    // the second call into another size query.
    std::vector<BYTE> data(size ? size : 1);
    e = RegQueryValueExW((HKEY)KeyHandle, (LPCWSTR)value.c_str(), nullptr, &type, data.data(), &size);
    if (e != ERROR_SUCCESS) return statusFromRegError(e);
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    *ResultLength = header + size;
    if (Length < header || !KeyValueInformation) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(KeyValueInformation);
    info->TitleIndex = 0;
    info->Type = type;
    // DataLength is the full size even when the copy is cut short. With Length 16, a 12-byte
    // header and a 10-byte value, 4 bytes are copied, ResultLength is 22 and
    // STATUS_BUFFER_OVERFLOW is returned.
    info->DataLength = size;
    ULONG room = Length - header;
    std::memcpy(info->Data, data.data(), room < size ? room : size);
    return room < size ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

extern "C" NTSTATUS ZwClose(HANDLE Handle)
{
    if (!Handle) return STATUS_INVALID_HANDLE;
    return RegCloseKey((HKEY)Handle) == ERROR_SUCCESS ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
