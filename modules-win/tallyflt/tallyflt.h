// tallyflt: the capture minifilter. It watches creates, writes, renames and
// deletes on the volumes it is attached to, keeps one context per changed
// handle and queues one LOG_RECORD per handle at cleanup (plus one for the old
// name of a rename). The service drains the queue through "\ZIVodPort".
//
// tallyflt.cpp  registration, operation callbacks and stream-handle contexts
// tallylib.cpp  record pool, limits and queue
// tallykern.cpp port, commands, driver start and unload
#pragma once

#include <fltkernel.h>

#include "tallywire.h"

// Pool tags are four characters, stored first byte first.
constexpr ULONG TallyTag(char a, char b, char c, char d)
{
    return (ULONG)(UCHAR)a | ((ULONG)(UCHAR)b << 8) | ((ULONG)(UCHAR)c << 16) | ((ULONG)(UCHAR)d << 24);
}
constexpr ULONG TAG_RECORD = TallyTag('T', 'F', 'l', 't');   // record buffers
constexpr ULONG TAG_STRING = TallyTag('C', 'x', 'S', 't');   // names, capture blocks, volume lists
constexpr ULONG TAG_RESOURCE = TallyTag('C', 'x', 'R', 'c'); // context locks
constexpr ULONG TAG_CONTEXT = TallyTag('C', 'x', 'H', 'c');  // stream-handle contexts

// Diagnostic trace switches (TallyData.TraceFlags).
#define TRACE_RECORDS 0x01
#define TRACE_CONTEXTS 0x20

#define DEFAULT_MAX_RECORDS 5000
// How long CMD_GET_RECORDS on an empty queue waits for a record before it
// answers STATUS_NO_MORE_ENTRIES.
#define RECORD_WAIT_MS 25
#define DEFAULT_NAME_QUERY_METHOD FLT_FILE_NAME_QUERY_ALWAYS_ALLOW_CACHE_LOOKUP

// One record buffer: a list link and the record with room for its name.
#define RECORD_BUFFER_SIZE 1024
typedef struct _RECORD_BUFFER {
    LIST_ENTRY Link;
    LOG_RECORD Record;
    UCHAR NameSpace[MAX_LOG_RECORD_LENGTH - sizeof(LOG_RECORD)];
} RECORD_BUFFER, *PRECORD_BUFFER;
static_assert(sizeof(RECORD_BUFFER) == RECORD_BUFFER_SIZE, "record buffer size");
static_assert(offsetof(RECORD_BUFFER, Record) == 16, "the link takes 16 bytes");

typedef NTSTATUS (*PFN_IS_VOLUME_SNAPSHOT)(PVOID FltObject, PBOOLEAN IsSnapshotVolume);

// The driver's global state.
typedef struct _TALLY_DATA {
    PDRIVER_OBJECT DriverObject;
    PFLT_FILTER Filter;
    PFLT_PORT ServerPort;
    PFLT_PORT ClientPort;
    ULONG NameQueryMethod;
    ULONG TraceFlags;
    volatile ULONG OptionMask;
    volatile ULONG OptionValue;
    PFN_IS_VOLUME_SNAPSHOT IsVolumeSnapshot;  // NULL when the platform lacks it

    // The record queue.
    NPAGED_LOOKASIDE_LIST RecordPool;
    LONG MaxRecords;
    volatile LONG RecordsAllocated;
    volatile LONG StaticBufferInUse;
    volatile LONG SequenceCounter;  // read as unsigned; wraps at 2^32
    LIST_ENTRY RecordQueue;
    KSPIN_LOCK RecordQueueLock;
    // Set when a record goes into an empty queue: a client asking an empty
    // queue waits on it instead of polling.
    KEVENT RecordsQueued;
    volatile LONG RecordWaiters;  // clients waiting on it: every record queued meanwhile sets it
    volatile LONG Unloading;      // wakes such a client for good
} TALLY_DATA;

extern TALLY_DATA TallyData;
extern RECORD_BUFFER StaticRecord;

// A captured file name and the byte lengths of its parts. Contexts, rename
// captures and temporaries all hold one, so one capture routine fills them.
struct NAME_HOLDER {
    UNICODE_STRING Name;      // buffer owned by the holder (TAG_STRING), no room for a NUL
    ULONG VolumeNameLength;
    ULONG ShareNameLength;
    ULONG StreamNameLength;   // nonzero: the handle is on a named data stream
};

// The old name of a file being renamed, handed from the rename's
// pre-operation to its post-operation.
typedef NAME_HOLDER RENAME_CAPTURE, *PRENAME_CAPTURE;
static_assert(sizeof(RENAME_CAPTURE) == 32, "rename capture block");

// One per handle the driver takes an interest in.
struct STREAM_HANDLE_CONTEXT : NAME_HOLDER {
    ULONG FileOp;      // FILE_OP_* to report at cleanup
    PERESOURCE Lock;   // guards everything above; always taken exclusively
};
typedef STREAM_HANDLE_CONTEXT* PSTREAM_HANDLE_CONTEXT;

// ---------------------------------------------------------------------------
// tallylib.cpp
VOID InitializeRecordQueue();
VOID DeleteRecordQueue();
PRECORD_BUFFER NewRecord();
VOID SetRecordName(PRECORD_BUFFER Record, PCUNICODE_STRING Name);
VOID QueueRecord(PRECORD_BUFFER Record);
NTSTATUS GetRecords(PVOID OutputBuffer, ULONG OutputBufferLength, PULONG ReturnOutputBufferLength);
NTSTATUS GetRecordsWaiting(PVOID OutputBuffer, ULONG OutputBufferLength, PULONG ReturnOutputBufferLength,
                           ULONG WaitMs);
VOID WakeRecordWaiter();
VOID FreeRecord(PRECORD_BUFFER Record);
VOID DrainQueue();

// ---------------------------------------------------------------------------
// tallyflt.cpp
extern const FLT_REGISTRATION FilterRegistration;
NTSTATUS GetOrCreateContext(PFLT_CALLBACK_DATA Data, PSTREAM_HANDLE_CONTEXT* Context);
NTSTATUS CaptureFileName(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects, NAME_HOLDER* Holder);
VOID EmitChangeRecord(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects, PSTREAM_HANDLE_CONTEXT Context,
                      PRENAME_CAPTURE Capture, ULONG FileOp);
VOID ReleaseHolderName(NAME_HOLDER* Holder);

FLT_POSTOP_CALLBACK_STATUS PostCreate(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                      PVOID CompletionContext, FLT_POST_OPERATION_FLAGS Flags);
FLT_PREOP_CALLBACK_STATUS PreWrite(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                   PVOID* CompletionContext);
FLT_POSTOP_CALLBACK_STATUS PostWrite(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                     PVOID CompletionContext, FLT_POST_OPERATION_FLAGS Flags);
FLT_PREOP_CALLBACK_STATUS PreSetInformation(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                            PVOID* CompletionContext);
FLT_POSTOP_CALLBACK_STATUS PostSetInformation(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                              PVOID CompletionContext, FLT_POST_OPERATION_FLAGS Flags);
FLT_PREOP_CALLBACK_STATUS PreCleanup(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                     PVOID* CompletionContext);
VOID ContextCleanup(PFLT_CONTEXT Context, FLT_CONTEXT_TYPE ContextType);

// ---------------------------------------------------------------------------
// tallykern.cpp
NTSTATUS FilterUnload(FLT_FILTER_UNLOAD_FLAGS Flags);
NTSTATUS InstanceSetup(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_SETUP_FLAGS Flags,
                       DEVICE_TYPE VolumeDeviceType, FLT_FILESYSTEM_TYPE VolumeFilesystemType);
NTSTATUS InstanceQueryTeardown(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_QUERY_TEARDOWN_FLAGS Flags);
NTSTATUS ConnectNotify(PFLT_PORT ClientPort, PVOID ServerPortCookie, PVOID ConnectionContext,
                       ULONG SizeOfContext, PVOID* ConnectionCookie);
VOID DisconnectNotify(PVOID ConnectionCookie);
NTSTATUS MessageNotify(PVOID PortCookie, PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                       ULONG OutputBufferLength, PULONG ReturnOutputBufferLength);
NTSTATUS ListVolumes(PVOID OutputBuffer, ULONG OutputBufferLength, PULONG ReturnOutputBufferLength);
VOID ReadParameters(PUNICODE_STRING RegistryPath);

// Traces go to the kernel debug output when their switch is on.
#define TALLY_TRACE(Bits, ...)                      \
    do {                                            \
        if (TallyData.TraceFlags & (Bits))          \
            DbgPrint(__VA_ARGS__);                  \
    } while (0)

inline BOOLEAN HolderHasName(const NAME_HOLDER* Holder)
{
    return (BOOLEAN)(Holder->Name.Buffer != NULL && Holder->Name.Length > 0);
}
