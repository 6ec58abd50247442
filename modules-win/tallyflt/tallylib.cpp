// The record pool, its limit, the static last-resort record and the queue the
// service drains. Records are made on the threads that issue I/O and leave on
// the service's thread; the queue lock guards the list only, so nothing is
// allocated, freed or copied to the service while it is held.
#include "tallyflt.h"

TALLY_DATA TallyData;
RECORD_BUFFER StaticRecord;

VOID InitializeRecordQueue()
{
    InitializeListHead(&TallyData.RecordQueue);
    KeInitializeSpinLock(&TallyData.RecordQueueLock);
    KeInitializeEvent(&TallyData.RecordsQueued, SynchronizationEvent, FALSE);
    TallyData.RecordWaiters = 0;
    TallyData.Unloading = 0;
    ExInitializeNPagedLookasideList(&TallyData.RecordPool, NULL, NULL, 0, RECORD_BUFFER_SIZE, TAG_RECORD, 0);
}

VOID DeleteRecordQueue()
{
    ExDeleteNPagedLookasideList(&TallyData.RecordPool);
}

PRECORD_BUFFER NewRecord()
{
    ULONG flags = 0;
    PRECORD_BUFFER buffer = NULL;

    // The test and the increment are two steps: concurrent callers may pass
    // the limit by a few buffers, which is cheaper than a lock here.
    if (TallyData.RecordsAllocated < TallyData.MaxRecords) {
        LONG allocated = InterlockedIncrement(&TallyData.RecordsAllocated);
        buffer = (PRECORD_BUFFER)ExAllocateFromNPagedLookasideList(&TallyData.RecordPool);
        if (buffer == NULL) {
            InterlockedDecrement(&TallyData.RecordsAllocated);
            flags = RECORD_FLAG_OUT_OF_MEMORY;
        } else {
            TALLY_TRACE(TRACE_RECORDS, "ZIVod: Records allocated: %u \n", (ULONG)allocated);
        }
    } else {
        TALLY_TRACE(TRACE_RECORDS, "ZIVod: Maximum records limit reached , records allocated: %u \n",
                    (ULONG)TallyData.RecordsAllocated);
        flags = RECORD_FLAG_LIMIT_REACHED;
    }

    if (buffer == NULL) {
        // While the static record waits for the service, further changes that
        // find no pool buffer are lost; the flags on the static record tell why.
        if (InterlockedExchange(&TallyData.StaticBufferInUse, 1) != 0)
            return NULL;
        TALLY_TRACE(TRACE_RECORDS, "ZIVod: Could not allocate NP buffer, using static one  \n");
        buffer = &StaticRecord;
        flags |= RECORD_FLAG_STATIC;
    }

    // Numbers are taken only once a buffer is had, so they stay gapless.
    PLOG_RECORD record = &buffer->Record;
    RtlZeroMemory(record, sizeof(LOG_RECORD));
    record->Length = sizeof(LOG_RECORD);
    record->RecordType = flags;
    record->SequenceNumber = (ULONG)InterlockedIncrement(&TallyData.SequenceCounter);
    // Until a name is set the name space holds an empty text, so traces of an
    // unnamed record read no stale bytes.
    RtlZeroMemory(TrailingText(record, LOG_RECORD_NAME_OFFSET), sizeof(WCHAR));
    TALLY_TRACE(TRACE_RECORDS, "ZIVod: Allocated record seq #%u \n", record->SequenceNumber);
    return buffer;
}

VOID SetRecordName(PRECORD_BUFFER Record, PCUNICODE_STRING Name)
{
    PLOG_RECORD record = &Record->Record;
    ULONG copy = LogRecordCopiedNameBytes(Name->Length);
    record->Length = (record->Length + copy + sizeof(WCHAR) + 7) & ~7u;
    PUCHAR text = (PUCHAR)TrailingText(record, LOG_RECORD_NAME_OFFSET);
    if (copy > 0)
        RtlCopyMemory(text, Name->Buffer, copy);
    RtlZeroMemory(text + copy, sizeof(WCHAR));
    ASSERT(record->Length <= MAX_LOG_RECORD_LENGTH);
}

VOID QueueRecord(PRECORD_BUFFER Record)
{
    // Traced before it is queued: once in the queue the service may take and
    // free it, and nothing that is only traced runs under the queue lock.
    TALLY_TRACE(TRACE_RECORDS,
                "ZIVod: Inserted record with seq nb #%u, FileOp:%u, records allocated:%u, file name:%S, \n",
                Record->Record.SequenceNumber, Record->Record.FileOp, (ULONG)TallyData.RecordsAllocated,
                TrailingText(&Record->Record, LOG_RECORD_NAME_OFFSET));
    KIRQL irql;
    KeAcquireSpinLock(&TallyData.RecordQueueLock, &irql);
    BOOLEAN wasEmpty = IsListEmpty(&TallyData.RecordQueue);
    InsertTailList(&TallyData.RecordQueue, &Record->Link);
    KeReleaseSpinLock(&TallyData.RecordQueueLock, irql);
    // The record that ends the emptiness wakes a client that found the queue
    // empty; while one waits every record does, so the wake does not hang on
    // the one thread that queued first (it may be held up before it sets).
    if (wasEmpty || TallyData.RecordWaiters != 0)
        KeSetEvent(&TallyData.RecordsQueued, IO_NO_INCREMENT, FALSE);
}

static LONG ReleaseRecordBuffer(PRECORD_BUFFER Record);

// Puts records that could not be delivered back where they came from: the
// list's records, oldest first, ahead of everything queued.
static VOID RequeueAtHead(PLIST_ENTRY Records)
{
    KIRQL irql;
    KeAcquireSpinLock(&TallyData.RecordQueueLock, &irql);
    while (!IsListEmpty(Records))
        InsertHeadList(&TallyData.RecordQueue, RemoveTailList(Records));
    KeReleaseSpinLock(&TallyData.RecordQueueLock, irql);
}

NTSTATUS GetRecords(PVOID OutputBuffer, ULONG OutputBufferLength, PULONG ReturnOutputBufferLength)
{
    BOOLEAN seen = FALSE;
    ULONG written = 0;
    LONG released = 0;  // pool buffers given back, counted off in one step
    ULONG space = OutputBufferLength;
    PUCHAR out = (PUCHAR)OutputBuffer;
    LIST_ENTRY taken;
    KIRQL irql;

    // Everything that fits leaves the queue under one hold of the lock, so
    // the threads queueing changes meet it once per reply, not twice per
    // record; the copying happens outside.
    InitializeListHead(&taken);
    KeAcquireSpinLock(&TallyData.RecordQueueLock, &irql);
    while (!IsListEmpty(&TallyData.RecordQueue)) {
        seen = TRUE;
        PRECORD_BUFFER buffer = CONTAINING_RECORD(TallyData.RecordQueue.Flink, RECORD_BUFFER, Link);
        PLOG_RECORD record = &buffer->Record;
        ASSERT((record)->Length >= sizeof(LOG_RECORD));
        if (record->Length == sizeof(LOG_RECORD)) {
            // No name part: it travels with an empty name.
            record->Length += 8;
            RtlZeroMemory(TrailingText(record, LOG_RECORD_NAME_OFFSET), sizeof(WCHAR));
        }
        // Never split across replies: what does not fit leads the next one.
        if (record->Length > space)
            break;
        space -= record->Length;
        RemoveHeadList(&TallyData.RecordQueue);
        InsertTailList(&taken, &buffer->Link);
    }
    KeReleaseSpinLock(&TallyData.RecordQueueLock, irql);

    while (!IsListEmpty(&taken)) {
        PRECORD_BUFFER buffer = CONTAINING_RECORD(taken.Flink, RECORD_BUFFER, Link);
        PLOG_RECORD record = &buffer->Record;
        // Out of the queue, so ours alone: traced outside the lock.
        TALLY_TRACE(TRACE_RECORDS, "ZIVod: Extracted record seq nb #%u, records allocated:%u, name:%S \n",
                    record->SequenceNumber, (ULONG)TallyData.RecordsAllocated,
                    TrailingText(record, LOG_RECORD_NAME_OFFSET));
        ULONG length = record->Length;
        __try {
            RtlCopyMemory(out + written, record, length);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            // The faulting record and those after it go back to the head of
            // the queue, in their order. Records already copied are out of the
            // queue: deliver them rather than report a failure that would make
            // the service drop them.
            RequeueAtHead(&taken);
            InterlockedExchangeAdd(&TallyData.RecordsAllocated, -released);
            *ReturnOutputBufferLength = written;
            return written > 0 ? STATUS_SUCCESS : GetExceptionCode();
        }
        written += length;
        RemoveHeadList(&taken);
        released += ReleaseRecordBuffer(buffer);
    }
    if (released != 0)
        InterlockedExchangeAdd(&TallyData.RecordsAllocated, -released);

    NTSTATUS status = STATUS_NO_MORE_ENTRIES;
    if (written > 0)
        status = STATUS_SUCCESS;
    else if (seen)
        status = STATUS_BUFFER_TOO_SMALL;
    *ReturnOutputBufferLength = written;
    return status;
}

NTSTATUS GetRecordsWaiting(PVOID OutputBuffer, ULONG OutputBufferLength, PULONG ReturnOutputBufferLength,
                           ULONG WaitMs)
{
    PAGED_CODE();
    NTSTATUS status = GetRecords(OutputBuffer, OutputBufferLength, ReturnOutputBufferLength);
    if (status != STATUS_NO_MORE_ENTRIES || WaitMs == 0)
        return status;
    // Waits in steps of what is left, since the event may still be set by a
    // record this client already took.
    ULONGLONG end = KeQueryInterruptTime() + (ULONGLONG)WaitMs * 10000;
    InterlockedIncrement(&TallyData.RecordWaiters);
    // Asked again now that producers see a waiter: one that queued before
    // the count went up may not have set the event.
    status = GetRecords(OutputBuffer, OutputBufferLength, ReturnOutputBufferLength);
    while (status == STATUS_NO_MORE_ENTRIES && !TallyData.Unloading) {
        ULONGLONG now = KeQueryInterruptTime();
        if (now >= end)
            break;
        LARGE_INTEGER timeout;
        timeout.QuadPart = -(LONGLONG)(end - now);
        NTSTATUS waited = KeWaitForSingleObject(&TallyData.RecordsQueued, Executive, KernelMode, FALSE, &timeout);
        status = GetRecords(OutputBuffer, OutputBufferLength, ReturnOutputBufferLength);
        if (waited != STATUS_SUCCESS)
            break;
    }
    InterlockedDecrement(&TallyData.RecordWaiters);
    return status;
}

VOID WakeRecordWaiter()
{
    InterlockedExchange(&TallyData.Unloading, 1);
    KeSetEvent(&TallyData.RecordsQueued, IO_NO_INCREMENT, FALSE);
}

// Gives a record's buffer back without counting it off; returns 1 for a pool
// buffer, which the caller counts off (several at once after a reply).
static LONG ReleaseRecordBuffer(PRECORD_BUFFER Record)
{
    if (Record == &StaticRecord) {
        ASSERT(Record->Record.RecordType & RECORD_FLAG_STATIC);
        ASSERT(TallyData.StaticBufferInUse);
        InterlockedExchange(&TallyData.StaticBufferInUse, 0);
        return 0;
    }
    ExFreeToNPagedLookasideList(&TallyData.RecordPool, Record);
    return 1;
}

VOID FreeRecord(PRECORD_BUFFER Record)
{
    if (ReleaseRecordBuffer(Record))
        InterlockedDecrement(&TallyData.RecordsAllocated);
}

VOID DrainQueue()
{
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&TallyData.RecordQueueLock, &irql);
        if (IsListEmpty(&TallyData.RecordQueue)) {
            KeReleaseSpinLock(&TallyData.RecordQueueLock, irql);
            return;
        }
        PRECORD_BUFFER buffer = CONTAINING_RECORD(RemoveHeadList(&TallyData.RecordQueue), RECORD_BUFFER, Link);
        KeReleaseSpinLock(&TallyData.RecordQueueLock, irql);
        FreeRecord(buffer);
    }
}
