// The frame of the driver: start and unload, the two registry settings, the
// instance policy, the port "\ZIVodPort" with its one client, and the commands
// that are not about records.
#include "tallyflt.h"

// Reads one REG_DWORD of the service key. Anything else (missing, another
// type, a shorter or longer value) leaves the caller's default.
static BOOLEAN QueryDwordValue(HANDLE Key, PCWSTR Name, PULONG Value)
{
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, Name);
    // Header and 8 data bytes: longer values do not fit and keep the default.
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + 8];
    } buffer;
    ULONG resultLength = 0;
    NTSTATUS status = ZwQueryValueKey(Key, &valueName, KeyValuePartialInformation, &buffer, sizeof(buffer.bytes),
                                      &resultLength);
    if (!NT_SUCCESS(status))
        return FALSE;
    PKEY_VALUE_PARTIAL_INFORMATION pValuePartialInfo = &buffer.info;
    ASSERT(pValuePartialInfo->Type == REG_DWORD);
    if (pValuePartialInfo->Type != REG_DWORD || pValuePartialInfo->DataLength != sizeof(ULONG))
        return FALSE;
    RtlCopyMemory(Value, pValuePartialInfo->Data, sizeof(ULONG));
    return TRUE;
}

VOID ReadParameters(PUNICODE_STRING RegistryPath)
{
    PAGED_CODE();
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, RegistryPath, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, NULL, NULL);
    HANDLE key = NULL;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)))
        return;
    ULONG value = 0;
    if (QueryDwordValue(key, TEXT("MaxRecords"), &value))
        TallyData.MaxRecords = (LONG)value;  // signed: 0x80000000 and above behave as 0
    if (QueryDwordValue(key, TEXT("NameQueryMethod"), &value))
        TallyData.NameQueryMethod = value;
    ZwClose(key);
}

EXTERN_C NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    TallyData.DriverObject = DriverObject;
    TallyData.Filter = NULL;
    TallyData.ServerPort = NULL;
    TallyData.ClientPort = NULL;
    TallyData.SequenceCounter = 0;
    TallyData.MaxRecords = DEFAULT_MAX_RECORDS;
    TallyData.RecordsAllocated = 0;
    TallyData.StaticBufferInUse = 0;
    TallyData.NameQueryMethod = DEFAULT_NAME_QUERY_METHOD;
    TallyData.TraceFlags = 0;
    TallyData.OptionValue = 0;
    TallyData.OptionMask = 0xFFFFFFFFu;

    InitializeRecordQueue();
    TallyData.IsVolumeSnapshot = (PFN_IS_VOLUME_SNAPSHOT)FltGetRoutineAddress("FltIsVolumeSnapshot");
    ReadParameters(RegistryPath);

    NTSTATUS status = FltRegisterFilter(DriverObject, &FilterRegistration, &TallyData.Filter);
    if (NT_SUCCESS(status)) {
        PSECURITY_DESCRIPTOR descriptor = NULL;
        // The default port security admits only the System account and administrators.
        status = FltBuildDefaultSecurityDescriptor(&descriptor, FLT_PORT_ALL_ACCESS);
        if (NT_SUCCESS(status)) {
            UNICODE_STRING portName;
            RtlInitUnicodeString(&portName, TALLY_PORT_NAME);
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &portName, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, NULL,
                                       descriptor);
            status = FltCreateCommunicationPort(TallyData.Filter, &TallyData.ServerPort, &attributes, NULL,
                                                ConnectNotify, DisconnectNotify, MessageNotify, 1);
            FltFreeSecurityDescriptor(descriptor);
        }
    }
    if (NT_SUCCESS(status)) {
        status = FltStartFiltering(TallyData.Filter);
        if (NT_SUCCESS(status))
            TallyData.TraceFlags = 0xFFFFFFFFu;
    }
    if (!NT_SUCCESS(status)) {
        // A failed start leaves nothing behind.
        if (TallyData.ServerPort != NULL) {
            FltCloseCommunicationPort(TallyData.ServerPort);
            TallyData.ServerPort = NULL;
        }
        if (TallyData.Filter != NULL) {
            FltUnregisterFilter(TallyData.Filter);
            TallyData.Filter = NULL;
        }
        DrainQueue();
        DeleteRecordQueue();
    }
    return status;
}

NTSTATUS FilterUnload(FLT_FILTER_UNLOAD_FLAGS Flags)
{
    UNREFERENCED_PARAMETER(Flags);
    PAGED_CODE();
    // A client waiting for records answers now, so its connection can close.
    WakeRecordWaiter();
    FltCloseCommunicationPort(TallyData.ServerPort);
    TallyData.ServerPort = NULL;
    // Disconnects the client, ends every instance and tears the contexts
    // down; no callback runs after it.
    FltUnregisterFilter(TallyData.Filter);
    TallyData.Filter = NULL;
    // Records still queued are lost with the driver; their memory is not.
    DrainQueue();
    DeleteRecordQueue();
    return STATUS_SUCCESS;
}

NTSTATUS InstanceSetup(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_SETUP_FLAGS Flags,
                       DEVICE_TYPE VolumeDeviceType, FLT_FILESYSTEM_TYPE VolumeFilesystemType)
{
    UNREFERENCED_PARAMETER(FltObjects);
    UNREFERENCED_PARAMETER(Flags);
    UNREFERENCED_PARAMETER(VolumeDeviceType);
    UNREFERENCED_PARAMETER(VolumeFilesystemType);
    PAGED_CODE();
    // Which volumes are filtered is the service's choice (it attaches and
    // detaches per volume), so every volume offered is accepted.
    return STATUS_SUCCESS;
}

NTSTATUS InstanceQueryTeardown(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_QUERY_TEARDOWN_FLAGS Flags)
{
    UNREFERENCED_PARAMETER(FltObjects);
    UNREFERENCED_PARAMETER(Flags);
    PAGED_CODE();
    return STATUS_SUCCESS;
}

NTSTATUS ConnectNotify(PFLT_PORT ClientPort, PVOID ServerPortCookie, PVOID ConnectionContext, ULONG SizeOfContext,
                       PVOID* ConnectionCookie)
{
    UNREFERENCED_PARAMETER(ServerPortCookie);
    UNREFERENCED_PARAMETER(ConnectionContext);
    UNREFERENCED_PARAMETER(SizeOfContext);
    PAGED_CODE();
    // The port admits one connection, so a second never gets here.
    ASSERT(TallyData.ClientPort == NULL);
    TallyData.ClientPort = ClientPort;
    *ConnectionCookie = NULL;
    return STATUS_SUCCESS;
}

VOID DisconnectNotify(PVOID ConnectionCookie)
{
    UNREFERENCED_PARAMETER(ConnectionCookie);
    PAGED_CODE();
    // The queue is left alone: the next client gets what waits there.
    FltCloseClientPort(TallyData.Filter, &TallyData.ClientPort);
}

// Writes into the caller's buffer; a fault there is the command's status.
static NTSTATUS CopyToCaller(PVOID Destination, const VOID* Source, SIZE_T Length)
{
    __try {
        RtlCopyMemory(Destination, Source, Length);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
    }
    return STATUS_SUCCESS;
}

static NTSTATUS CopyFromCaller(PVOID Destination, const VOID* Source, SIZE_T Length)
{
    return CopyToCaller(Destination, Source, Length);
}

NTSTATUS MessageNotify(PVOID PortCookie, PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                       ULONG OutputBufferLength, PULONG ReturnOutputBufferLength)
{
    UNREFERENCED_PARAMETER(PortCookie);
    PAGED_CODE();
    ULONG ignored = 0;
    if (ReturnOutputBufferLength == NULL)
        ReturnOutputBufferLength = &ignored;
    *ReturnOutputBufferLength = 0;

    if (InputBuffer == NULL || InputBufferLength < PORT_COMMAND_MIN_LENGTH)
        return STATUS_INVALID_PARAMETER;
    ULONG command = 0;
    NTSTATUS status = CopyFromCaller(&command, InputBuffer, sizeof(command));
    if (!NT_SUCCESS(status))
        return status;

    if (OutputBuffer != NULL) {
        ULONG_PTR alignment = IoIs32bitProcess(NULL) ? sizeof(ULONG) : sizeof(ULONGLONG);
        if (((ULONG_PTR)OutputBuffer & (alignment - 1)) != 0)
            return STATUS_DATATYPE_MISALIGNMENT;
    }

    switch (command) {
    case CMD_GET_RECORDS:
        if (OutputBuffer == NULL || OutputBufferLength == 0)
            return STATUS_INVALID_PARAMETER;
        return GetRecordsWaiting(OutputBuffer, OutputBufferLength, ReturnOutputBufferLength, RECORD_WAIT_MS);

    case CMD_GET_VERSION: {
        if (OutputBuffer == NULL || OutputBufferLength < sizeof(VERSION_REPLY))
            return STATUS_INVALID_PARAMETER;
        VERSION_REPLY version = {TALLY_VERSION_MAJOR, TALLY_VERSION_MINOR};
        status = CopyToCaller(OutputBuffer, &version, sizeof(version));
        if (NT_SUCCESS(status))
            *ReturnOutputBufferLength = sizeof(VERSION_REPLY);
        return status;
    }

    case CMD_GET_VOLUMES:
        if (OutputBuffer == NULL || OutputBufferLength < VOLUME_LIST_MIN_LENGTH)
            return STATUS_INVALID_PARAMETER;
        return ListVolumes(OutputBuffer, OutputBufferLength, ReturnOutputBufferLength);

    case CMD_SET_OPTIONS: {
        if (InputBufferLength < SET_OPTIONS_COMMAND_LENGTH)
            return STATUS_INVALID_PARAMETER;
        SET_OPTIONS_COMMAND options;
        status = CopyFromCaller(&options, InputBuffer, sizeof(options));
        if (!NT_SUCCESS(status))
            return status;
        TallyData.OptionMask = options.OptionMask;
        TallyData.OptionValue = options.OptionValue;
        // Nothing is written, so no reply bytes are claimed.
        return STATUS_SUCCESS;
    }

    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Asks for a volume's properties, growing the buffer once when the platform
// says it is too small.
static NTSTATUS QueryVolumeProperties(PFLT_VOLUME Volume, PFLT_VOLUME_PROPERTIES* Buffer, PULONG Size)
{
    ULONG needed = 0;
    NTSTATUS status = (*Buffer != NULL) ? FltGetVolumeProperties(Volume, *Buffer, *Size, &needed)
                                        : STATUS_BUFFER_TOO_SMALL;
    if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL)
        return status;

    ULONG size = (status == STATUS_BUFFER_OVERFLOW) ? *Size * 2 : needed + 128;
    if (*Buffer != NULL)
        ExFreePoolWithTag(*Buffer, TAG_STRING);
    *Buffer = (PFLT_VOLUME_PROPERTIES)ExAllocatePoolWithTag(NonPagedPool, size, TAG_STRING);
    if (*Buffer == NULL) {
        *Size = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    *Size = size;
    return FltGetVolumeProperties(Volume, *Buffer, *Size, &needed);
}

NTSTATUS ListVolumes(PVOID OutputBuffer, ULONG OutputBufferLength, PULONG ReturnOutputBufferLength)
{
    PAGED_CODE();
    *ReturnOutputBufferLength = 0;

    ULONG count = 0;
    FltEnumerateVolumes(TallyData.Filter, NULL, 0, &count);
    PFLT_VOLUME* volumes =
        (PFLT_VOLUME*)ExAllocatePoolWithTag(NonPagedPool, (count > 0 ? count : 1) * sizeof(PFLT_VOLUME), TAG_STRING);
    // Without the array there is no list: a failure, never an empty success
    // the service would read an unwritten header from.
    if (volumes == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;

    ULONG returned = 0;
    NTSTATUS status = FltEnumerateVolumes(TallyData.Filter, volumes, count, &returned);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(volumes, TAG_STRING);
        return status;
    }
    if (returned > count)
        returned = count;

    ULONG propertiesSize = 1024;
    PFLT_VOLUME_PROPERTIES properties =
        (PFLT_VOLUME_PROPERTIES)ExAllocatePoolWithTag(NonPagedPool, propertiesSize, TAG_STRING);
    if (properties == NULL) {
        for (ULONG i = 0; i < returned; ++i)
            FltObjectDereference(volumes[i]);
        ExFreePoolWithTag(volumes, TAG_STRING);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    VOLUME_LIST_HEADER header = {returned, 0};
    PUCHAR position = (PUCHAR)OutputBuffer + sizeof(VOLUME_LIST_HEADER);
    ULONG space = OutputBufferLength - sizeof(VOLUME_LIST_HEADER);
    ULONG written = sizeof(VOLUME_LIST_HEADER);
    BOOLEAN full = FALSE;
    status = STATUS_SUCCESS;

    for (ULONG i = 0; i < returned; ++i) {
        PFLT_VOLUME volume = volumes[i];
        if (!full && NT_SUCCESS(status)) {
            BOOLEAN snapshot = FALSE;
            if (TallyData.IsVolumeSnapshot != NULL && NT_SUCCESS(TallyData.IsVolumeSnapshot(volume, &snapshot)) &&
                snapshot) {
                header.VolumeCount--;  // snapshots are neither listed nor counted
            } else if (!NT_SUCCESS(QueryVolumeProperties(volume, &properties, &propertiesSize))) {
                header.VolumeCount--;
            } else {
                PCUNICODE_STRING deviceName = &properties->RealDeviceName;
                ULONG entryLength = VolumeEntryLengthFor(deviceName->Length);
                if (entryLength > space) {
                    full = TRUE;  // the rest stay counted, so the reader asks again
                } else {
                    PFLT_INSTANCE instance = NULL;
                    ULONG attached = 0;
                    if (NT_SUCCESS(FltGetVolumeInstanceFromName(TallyData.Filter, volume, NULL, &instance)) &&
                        instance != NULL) {
                        attached = 1;
                        FltObjectDereference(instance);
                    }
                    // The reserved word at offset 20 is left as it is.
                    ULONG fields[5] = {entryLength, properties->DeviceType, properties->DeviceCharacteristics, 0,
                                       attached};
                    const WCHAR nul = 0;
                    status = CopyToCaller(position, fields, sizeof(fields));
                    if (NT_SUCCESS(status) && deviceName->Length > 0)
                        status = CopyToCaller(position + VOLUME_ENTRY_NAME_OFFSET, deviceName->Buffer,
                                              deviceName->Length);
                    if (NT_SUCCESS(status))
                        status = CopyToCaller(position + VOLUME_ENTRY_NAME_OFFSET + deviceName->Length, &nul,
                                              sizeof(nul));
                    if (NT_SUCCESS(status)) {
                        position += entryLength;
                        written += entryLength;
                        space -= entryLength;
                        header.EntryCount++;
                    }
                }
            }
        }
        FltObjectDereference(volume);
    }

    if (NT_SUCCESS(status))
        status = CopyToCaller(OutputBuffer, &header, sizeof(header));
    if (properties != NULL)
        ExFreePoolWithTag(properties, TAG_STRING);
    ExFreePoolWithTag(volumes, TAG_STRING);
    if (NT_SUCCESS(status))
        *ReturnOutputBufferLength = written;
    return status;
}
