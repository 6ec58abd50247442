// The watching half of the driver: registration, the operation callbacks and
// the per-handle contexts. A handle's context remembers the file's name and
// the weightiest change made through it; the handle's cleanup turns that into
// one record. A rename also reports the old name at once.
#include "tallyflt.h"

// Follows file changes on a handle from create to cleanup. PostCreate, PreWrite and
// PostSetInformation get a shared per-handle context from GetOrCreateContext, fill in its name and
// update its FileOp under its lock; PreCleanup passes the result to EmitChangeRecord, which queues
// the record. Where no context can be had, the change is reported at once instead, as no cleanup
// record would follow. Pre-callbacks hand a context reference or a rename capture to their
// post-callbacks, which must release it even when the instance is draining. ContextCleanup frees
// the lock and name after the last reference is gone.
static const FLT_CONTEXT_REGISTRATION ContextRegistration[] = {
    {FLT_STREAMHANDLE_CONTEXT, 0, ContextCleanup, sizeof(STREAM_HANDLE_CONTEXT), TAG_CONTEXT, NULL, NULL, NULL},
    {FLT_CONTEXT_END, 0, NULL, 0, 0, NULL, NULL, NULL},
};

// No flags: paging, cached and fast-I/O writes all reach PreWrite.
static const FLT_OPERATION_REGISTRATION OperationRegistration[] = {
    {IRP_MJ_CREATE, 0, NULL, PostCreate, NULL},
    {IRP_MJ_WRITE, 0, PreWrite, PostWrite, NULL},
    {IRP_MJ_SET_INFORMATION, 0, PreSetInformation, PostSetInformation, NULL},
    {IRP_MJ_CLEANUP, 0, PreCleanup, NULL, NULL},
    {IRP_MJ_OPERATION_END, 0, NULL, NULL, NULL},
};

// The initialisers are positional, so their order must match FLT_REGISTRATION. The query-teardown
// slot is filled because the filter manager refuses a manual detach without it; the NULLs decline
// the remaining optional callbacks.
const FLT_REGISTRATION FilterRegistration = {
    sizeof(FLT_REGISTRATION),
    FLT_REGISTRATION_VERSION,
    0,
    ContextRegistration,
    OperationRegistration,
    FilterUnload,
    InstanceSetup,
    InstanceQueryTeardown,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
};

// Context locks are taken exclusively with normal kernel APCs disabled, at
// most at APC level; the queue's spin lock may be taken inside.
static VOID LockContext(PSTREAM_HANDLE_CONTEXT Context)
{
    ASSERT(KeGetCurrentIrql() <= APC_LEVEL);
    // A thread that already holds the resource shared would wait for itself if it asked for
    // exclusive access. Taking it again while already exclusive is allowed.
    ASSERT(ExIsResourceAcquiredExclusiveLite(Context->Lock) || !ExIsResourceAcquiredSharedLite(Context->Lock));
    // Must come before the acquire: a normal kernel APC could otherwise suspend the thread while
    // it owns the resource and block every other user of this context.
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(Context->Lock, TRUE);
}

static VOID UnlockContext(PSTREAM_HANDLE_CONTEXT Context)
{
    ASSERT(ExIsResourceAcquiredExclusiveLite(Context->Lock));
    // The reverse order of LockContext: the resource is let go while APCs are still disabled.
    ExReleaseResourceLite(Context->Lock);
    KeLeaveCriticalRegion();
}

// Frees the holder's name and leaves it empty, so a second call does nothing. PostSetInformation
// relies on that when EmitChangeRecord or MoveHolderName has already emptied the capture. The part
// lengths stay as they were; CaptureFileName and MoveHolderName overwrite them with the next name.
VOID ReleaseHolderName(NAME_HOLDER* Holder)
{
    if (Holder->Name.Buffer != NULL)
        ExFreePoolWithTag(Holder->Name.Buffer, TAG_STRING);
    Holder->Name.Buffer = NULL;
    Holder->Name.Length = 0;
    Holder->Name.MaximumLength = 0;
}

// Moves the name and its part lengths from one holder to another.
static VOID MoveHolderName(NAME_HOLDER* To, NAME_HOLDER* From)
{
    // The target's old buffer must go first, or the copy below would overwrite the only pointer to
    // it. Both pointers are to NAME_HOLDER, so for a context just that part is copied and its lock
    // and FileOp stay untouched.
    ReleaseHolderName(To);
    *To = *From;
    // Leaves one owner for the buffer; otherwise releasing both holders would free it twice.
    RtlZeroMemory(From, sizeof(NAME_HOLDER));
}

// On success the caller owns one reference to the context and must give it back with
// FltReleaseContext, or pass it on as PreWrite does to PostWrite. On failure *Context is NULL. The
// context comes back unlocked, and may be in use by other threads at the same time.
NTSTATUS GetOrCreateContext(PFLT_CALLBACK_DATA Data, PSTREAM_HANDLE_CONTEXT* Context)
{
    PFLT_INSTANCE instance = Data->Iopb->TargetInstance;
    PFILE_OBJECT fileObject = Data->Iopb->TargetFileObject;
    PFLT_CONTEXT found = NULL;

    *Context = NULL;
    NTSTATUS status = FltGetStreamHandleContext(instance, fileObject, &found);
    if (NT_SUCCESS(status)) {
        *Context = (PSTREAM_HANDLE_CONTEXT)found;
        return status;
    }
    // Any other failure, such as a file object that cannot carry contexts, would not be cured by
    // allocating one.
    if (status != STATUS_NOT_FOUND)
        return status;

    PFLT_CONTEXT allocated = NULL;
    status = FltAllocateContext(TallyData.Filter, FLT_STREAMHANDLE_CONTEXT, sizeof(STREAM_HANDLE_CONTEXT),
                                NonPagedPool, &allocated);
    if (!NT_SUCCESS(status)) {
        TALLY_TRACE(TRACE_RECORDS | TRACE_CONTEXTS, "[Ctx]: Failed to allocate stream context with status 0x%x \n",
                    (ULONG)status);
        return status;
    }
    PSTREAM_HANDLE_CONTEXT context = (PSTREAM_HANDLE_CONTEXT)allocated;
    // Must precede the first possible release: ContextCleanup looks at Lock and Name.Buffer, and
    // with uninitialised memory it would free stray pointers.
    RtlZeroMemory(context, sizeof(STREAM_HANDLE_CONTEXT));
    context->Lock = (PERESOURCE)ExAllocatePoolWithTag(NonPagedPool, sizeof(ERESOURCE), TAG_RESOURCE);
    if (context->Lock == NULL) {
        FltReleaseContext(context);
        status = STATUS_INSUFFICIENT_RESOURCES;
        TALLY_TRACE(TRACE_RECORDS | TRACE_CONTEXTS, "[Ctx]: Failed to allocate stream context with status 0x%x \n",
                    (ULONG)status);
        return status;
    }
    // The lock has to be ready before the context is attached, because another thread can find and
    // lock it from that moment on.
    ExInitializeResourceLite(context->Lock);

    PFLT_CONTEXT existing = NULL;
    status = FltSetStreamHandleContext(instance, fileObject, FLT_SET_CONTEXT_KEEP_IF_EXISTS, context, &existing);
    // The attachment holds a reference of its own, so the one from the allocation passes to the
    // caller.
    if (NT_SUCCESS(status)) {
        *Context = context;
        return status;
    }
    // Drops the last reference to the context that was not attached; ContextCleanup then deletes
    // its lock.
    FltReleaseContext(context);
    if (status == STATUS_FLT_CONTEXT_ALREADY_DEFINED && existing != NULL) {
        // Another thread attached one first: share it.
        *Context = (PSTREAM_HANDLE_CONTEXT)existing;
        return STATUS_SUCCESS;
    }
    TALLY_TRACE(TRACE_CONTEXTS, "[Ctx]: Failed to set stream context with status 0x%x. (FileObject = %p, Instance = %p)\n",
                (ULONG)status, (PVOID)fileObject, (PVOID)instance);
    return status;
}

// Replaces the holder's name with a private copy of the file's current name. If no name can be
// obtained, the holder keeps what it had. A failed parse still stores the name, with all part
// lengths 0, but returns the failure; the callers here therefore ignore the status and test the
// holder with HolderHasName.
NTSTATUS CaptureFileName(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects, NAME_HOLDER* Holder)
{
    if (FltObjects->FileObject == NULL)
        return STATUS_UNSUCCESSFUL;

    PFLT_FILE_NAME_INFORMATION info = NULL;
    // The normalised name is tried first, since it is the same however the file was opened. If it
    // cannot be had, the name as opened is accepted.
    NTSTATUS status = FltGetFileNameInformation(Data, FLT_FILE_NAME_NORMALIZED | TallyData.NameQueryMethod, &info);
    if (!NT_SUCCESS(status))
        status = FltGetFileNameInformation(Data, FLT_FILE_NAME_OPENED | FLT_FILE_NAME_QUERY_ALWAYS_ALLOW_CACHE_LOOKUP,
                                           &info);
    if (!NT_SUCCESS(status) || info == NULL)
        return status;

    status = FltParseFileNameInformation(info);
    ULONG volumeLength = 0, shareLength = 0, streamLength = 0;
    if (NT_SUCCESS(status)) {
        volumeLength = info->Volume.Length;
        shareLength = info->Share.Length;
        streamLength = info->Stream.Length;
    }
    ReleaseHolderName(Holder);
    Holder->VolumeNameLength = volumeLength;
    Holder->ShareNameLength = shareLength;
    Holder->StreamNameLength = streamLength;

    // Lengths are in bytes, not characters: a name of 20 WCHARs gives size 40. No terminator is
    // added, so readers must go by Length.
    USHORT size = info->Name.Length;
    if (size > 0) {
        PWCH buffer = (PWCH)ExAllocatePoolWithTag(NonPagedPool, size, TAG_STRING);
        if (buffer == NULL) {
            TALLY_TRACE(TRACE_RECORDS, "TallyFlt: Failed to allocate unicode string of size 0x%x\n", (ULONG)size);
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlCopyMemory(buffer, info->Name.Buffer, size);
            Holder->Name.Buffer = buffer;
            Holder->Name.Length = size;
            Holder->Name.MaximumLength = size;
        }
    }
    FltReleaseFileNameInformation(info);
    return status;
}

// Builds and queues one record. The name comes from Capture if given, else from Context, and is
// queried afresh if that holder is empty. A given Context also supplies the operation, and FileOp
// is then ignored; its caller must hold the context's lock, as RenameWithContext and PreCleanup
// do. A Capture used as the source is emptied on return, while a Context keeps its name.
VOID EmitChangeRecord(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects, PSTREAM_HANDLE_CONTEXT Context,
                      PRENAME_CAPTURE Capture, ULONG FileOp)
{
    NAME_HOLDER temporary = {};
    NAME_HOLDER* source = Capture != NULL ? Capture : Context;
    if (source == NULL || !HolderHasName(source)) {
        CaptureFileName(Data, FltObjects, &temporary);
        source = &temporary;
    }

    // Named data streams, and changes whose name cannot be had, make nothing.
    if (HolderHasName(source) && source->StreamNameLength == 0) {
        PRECORD_BUFFER buffer = NewRecord();
        // Without a buffer the change is dropped silently; the file operation itself is not
        // affected.
        if (buffer != NULL) {
            PLOG_RECORD record = &buffer->Record;
            PDEVICE_OBJECT device = NULL;
            if (NT_SUCCESS(FltGetDeviceObject(FltObjects->Volume, &device)) && device != NULL) {
                record->DeviceObject = (ULONGLONG)(ULONG_PTR)device;
                // FltGetDeviceObject returned a referenced object. The record keeps just its
                // address as a number, so the reference can go now.
                ObDereferenceObject(device);
            }
            PFLT_IO_PARAMETER_BLOCK iopb = Data->Iopb;
            record->MajorFunction = iopb->MajorFunction;
            record->MinorFunction = iopb->MinorFunction;
            record->IrpFlags = iopb->IrpFlags;
            record->CallbackFlags = Data->Flags;
            record->FileObject = (ULONGLONG)(ULONG_PTR)FltObjects->FileObject;
            record->Transaction = (ULONGLONG)(ULONG_PTR)FltObjects->Transaction;
            record->ProcessId = (ULONGLONG)(ULONG_PTR)PsGetCurrentProcessId();
            record->ThreadId = (ULONGLONG)(ULONG_PTR)PsGetCurrentThreadId();
            record->Arg1 = (ULONGLONG)(ULONG_PTR)iopb->Parameters.Others.Argument1;
            record->Arg2 = (ULONGLONG)(ULONG_PTR)iopb->Parameters.Others.Argument2;
            record->Arg3 = (ULONGLONG)(ULONG_PTR)iopb->Parameters.Others.Argument3;
            record->Arg4 = (ULONGLONG)(ULONG_PTR)iopb->Parameters.Others.Argument4;
            record->Arg5 = (ULONGLONG)(ULONG_PTR)iopb->Parameters.Others.Argument5;
            record->Arg6 = (ULONGLONG)(ULONG_PTR)iopb->Parameters.Others.Argument6;
            LARGE_INTEGER now;
            KeQuerySystemTime(&now);
            record->ChangeTime = now.QuadPart;
            record->FileOp = Context != NULL ? Context->FileOp : FileOp;
            SetRecordName(buffer, &source->Name);
            record->NameLength = source->Name.Length;
            record->VolumeNameLength = source->VolumeNameLength;
            record->ShareNameLength = source->ShareNameLength;
            QueueRecord(buffer);
        }
    }

    if (source == &temporary || source == Capture)
        ReleaseHolderName(source);
}

FLT_POSTOP_CALLBACK_STATUS PostCreate(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                      PVOID CompletionContext, FLT_POST_OPERATION_FLAGS Flags)
{
    UNREFERENCED_PARAMETER(CompletionContext);
    // A failed create changed nothing, and while draining the instance is being torn down, so no
    // new context is attached.
    if ((Flags & FLTFL_POST_OPERATION_DRAINING) || !NT_SUCCESS(Data->IoStatus.Status))
        return FLT_POSTOP_FINISHED_PROCESSING;

    ULONG_PTR result = Data->IoStatus.Information;
    BOOLEAN deleteOnClose = (Data->Iopb->Parameters.Create.Options & FILE_DELETE_ON_CLOSE) != 0;
    // Plain opens of existing files are not tracked, unless the handle is to
    // delete the file when it closes.
    if (!deleteOnClose && (result == FILE_OPENED || result == FILE_EXISTS || result == FILE_DOES_NOT_EXIST))
        return FLT_POSTOP_FINISHED_PROCESSING;

    ULONG fileOp;
    switch (result) {
    case FILE_SUPERSEDED: fileOp = FILE_OP_SUPERSEDED; break;
    case FILE_CREATED: fileOp = FILE_OP_CREATED; break;
    case FILE_OVERWRITTEN: fileOp = FILE_OP_OVERWRITTEN; break;
    default: fileOp = FILE_OP_NONE; break;
    }
    // Deletion outranks how the handle came to be: a result of FILE_CREATED with
    // FILE_DELETE_ON_CLOSE first gives FILE_OP_CREATED, then becomes FILE_OP_DELETED. It also
    // replaces the FILE_OP_NONE that a plain FILE_OPENED gets from the switch.
    if (deleteOnClose)
        fileOp = FILE_OP_DELETED;

    PSTREAM_HANDLE_CONTEXT context = NULL;
    if (!NT_SUCCESS(GetOrCreateContext(Data, &context))) {
        EmitChangeRecord(Data, FltObjects, NULL, NULL, fileOp);
        return FLT_POSTOP_FINISHED_PROCESSING;
    }
    LockContext(context);
    if (!HolderHasName(context))
        CaptureFileName(Data, FltObjects, context);
    TALLY_TRACE(TRACE_CONTEXTS, "ZIVod: Context on post create for file %wZ \n", &context->Name);
    // FileOp is only raised here, so the numeric order of the FILE_OP_ values decides which change
    // survives on the handle.
    if (fileOp > context->FileOp)
        context->FileOp = fileOp;
    UnlockContext(context);
    FltReleaseContext(context);
    return FLT_POSTOP_FINISHED_PROCESSING;
}

FLT_PREOP_CALLBACK_STATUS PreWrite(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                   PVOID* CompletionContext)
{
    *CompletionContext = NULL;
    PSTREAM_HANDLE_CONTEXT context = NULL;
    if (!NT_SUCCESS(GetOrCreateContext(Data, &context))) {
        // No context means no record at cleanup, so the write is reported now, before its outcome
        // is known.
        EmitChangeRecord(Data, FltObjects, NULL, NULL, FILE_OP_WRITTEN);
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
    }

    FLT_PREOP_CALLBACK_STATUS result;
    LockContext(context);
    if (!HolderHasName(context))
        CaptureFileName(Data, FltObjects, context);
    if (FltIsOperationSynchronous(Data)) {
        // A synchronous write counts once it succeeded: PostWrite decides.
        *CompletionContext = context;
        // Makes PostWrite run in this same thread at an IRQL where the context's lock may be
        // taken.
        result = FLT_PREOP_SYNCHRONIZE;
    } else {
        // An asynchronous one counts when it is issued.
        if (context->FileOp < FILE_OP_WRITTEN)
            context->FileOp = FILE_OP_WRITTEN;
        result = FLT_PREOP_SUCCESS_NO_CALLBACK;
    }
    UnlockContext(context);
    // In the synchronous case the reference travels with CompletionContext, and PostWrite releases
    // it.
    if (result != FLT_PREOP_SYNCHRONIZE)
        FltReleaseContext(context);
    return result;
}

FLT_POSTOP_CALLBACK_STATUS PostWrite(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                     PVOID CompletionContext, FLT_POST_OPERATION_FLAGS Flags)
{
    UNREFERENCED_PARAMETER(FltObjects);
    PSTREAM_HANDLE_CONTEXT context = (PSTREAM_HANDLE_CONTEXT)CompletionContext;
    if (context == NULL)
        return FLT_POSTOP_FINISHED_PROCESSING;
    if (!(Flags & FLTFL_POST_OPERATION_DRAINING) && NT_SUCCESS(Data->IoStatus.Status)) {
        LockContext(context);
        if (context->FileOp < FILE_OP_WRITTEN)
            context->FileOp = FILE_OP_WRITTEN;
        UnlockContext(context);
    }
    // Outside the test above because PreWrite's reference must be returned for failed and drained
    // writes too.
    FltReleaseContext(context);
    return FLT_POSTOP_FINISHED_PROCESSING;
}

// The first byte of the disposition buffer is its delete flag. A value of 1 gives TRUE, 0 gives
// FALSE, and a missing or empty buffer gives FALSE without being read.
static BOOLEAN IsDeleteRequest(PFLT_CALLBACK_DATA Data)
{
    PFLT_PARAMETERS params = &Data->Iopb->Parameters;
    PUCHAR info = (PUCHAR)params->SetFileInformation.InfoBuffer;
    // Only a delete flag of exactly 1 counts; clearing it is not watched.
    return (BOOLEAN)(info != NULL && params->SetFileInformation.Length >= 1 && info[0] == 1);
}

FLT_PREOP_CALLBACK_STATUS PreSetInformation(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                            PVOID* CompletionContext)
{
    *CompletionContext = NULL;
    FILE_INFORMATION_CLASS infoClass = Data->Iopb->Parameters.SetFileInformation.FileInformationClass;

    if (infoClass == FileRenameInformation) {
        // The old name must be taken before the file system changes it.
        PRENAME_CAPTURE capture =
            (PRENAME_CAPTURE)ExAllocatePoolWithTag(NonPagedPool, sizeof(RENAME_CAPTURE), TAG_STRING);
        if (capture != NULL) {
            // CaptureFileName releases the holder's previous buffer before storing a new one, so
            // the holder must start out empty.
            RtlZeroMemory(capture, sizeof(RENAME_CAPTURE));
            CaptureFileName(Data, FltObjects, capture);
        }
        *CompletionContext = capture;
        // Returned even when the capture could not be allocated: PostSetInformation copes with
        // NULL and can still record the new name.
        return FLT_PREOP_SYNCHRONIZE;
    }
    if (infoClass == FileDispositionInformation && IsDeleteRequest(Data))
        return FLT_PREOP_SYNCHRONIZE;
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
}

// A rename through a handle with a context: the old name is reported now as
// deleted, the new one follows at cleanup as created (or written).
static VOID RenameWithContext(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                              PSTREAM_HANDLE_CONTEXT Context, PRENAME_CAPTURE Capture)
{
    // The lock is held across both halves, so no other thread sees the old name paired with the
    // new operation. Example: a handle has written a.txt and renames it to b.txt. The context goes
    // from a.txt/WRITTEN to a.txt/DELETED, which is queued, and then to b.txt/CREATED, which waits
    // for the cleanup.
    LockContext(Context);
    // Set before the emit, because EmitChangeRecord reads the operation from the context and not
    // from its last argument.
    Context->FileOp = FILE_OP_DELETED;
    if (!HolderHasName(Context) && Capture != NULL && HolderHasName(Capture))
        MoveHolderName(Context, Capture);
    TALLY_TRACE(TRACE_CONTEXTS, "ZIVod: Context on post SETINFO(rename-delete) for file %wZ \n", &Context->Name);
    // Without the old name there is nothing true to report for it: a fresh
    // capture now would give the new name, which still exists.
    if (HolderHasName(Context))
        EmitChangeRecord(Data, FltObjects, Context, NULL, FILE_OP_DELETED);

    // Captured into a spare holder because a failed CaptureFileName leaves its target untouched;
    // in the context, the old name would then pass for the new one.
    NAME_HOLDER renamed = {};
    CaptureFileName(Data, FltObjects, &renamed);
    if (HolderHasName(&renamed))
        MoveHolderName(Context, &renamed);
    else
        ReleaseHolderName(Context);  // the cleanup asks again rather than report the old name as created
    TALLY_TRACE(TRACE_CONTEXTS, "ZIVod: Context on post SETINFO(rename-create) for file %wZ \n", &Context->Name);
    Context->FileOp = FILE_OP_CREATED;
    UnlockContext(Context);
}

FLT_POSTOP_CALLBACK_STATUS PostSetInformation(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                              PVOID CompletionContext, FLT_POST_OPERATION_FLAGS Flags)
{
    PRENAME_CAPTURE capture = (PRENAME_CAPTURE)CompletionContext;
    FILE_INFORMATION_CLASS infoClass = Data->Iopb->Parameters.SetFileInformation.FileInformationClass;
    PSTREAM_HANDLE_CONTEXT context = NULL;

    // PreSetInformation asks for this callback on a disposition change just when it sets the
    // delete flag, so success here with that class means the file is marked for deletion.
    if (!(Flags & FLTFL_POST_OPERATION_DRAINING) && NT_SUCCESS(Data->IoStatus.Status) &&
        (infoClass == FileRenameInformation || infoClass == FileDispositionInformation)) {
        if (!NT_SUCCESS(GetOrCreateContext(Data, &context)))
            context = NULL;

        if (infoClass == FileDispositionInformation) {
            if (context != NULL) {
                LockContext(context);
                // Assigned outright rather than raised: a delete replaces whatever the handle did
                // before.
                context->FileOp = FILE_OP_DELETED;
                if (!HolderHasName(context))
                    CaptureFileName(Data, FltObjects, context);
                TALLY_TRACE(TRACE_CONTEXTS, "ZIVod: Context on post SETINFO(delete) for file %wZ \n", &context->Name);
                UnlockContext(context);
            } else {
                EmitChangeRecord(Data, FltObjects, NULL, NULL, FILE_OP_DELETED);
            }
        } else if (context != NULL) {
            RenameWithContext(Data, FltObjects, context, capture);
        } else {
            if (capture != NULL && HolderHasName(capture))
                EmitChangeRecord(Data, FltObjects, NULL, capture, FILE_OP_DELETED);
            // The file lives on under its new name.
            EmitChangeRecord(Data, FltObjects, NULL, NULL, FILE_OP_CREATED);
        }
    }

    if (context != NULL)
        FltReleaseContext(context);
    // Runs on every path, including failure and draining, since this callback owns the capture.
    // Its name may already have been moved or released, which leaves only the structure to free.
    if (capture != NULL) {
        ReleaseHolderName(capture);
        ExFreePoolWithTag(capture, TAG_STRING);
    }
    return FLT_POSTOP_FINISHED_PROCESSING;
}

// Runs before the file system handles the closing of the last handle, while the name can still be
// queried if the context lacks one. It looks a context up but does not create one, so a handle
// without tracked changes reports nothing.
FLT_PREOP_CALLBACK_STATUS PreCleanup(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                     PVOID* CompletionContext)
{
    *CompletionContext = NULL;
    PFLT_CONTEXT found = NULL;
    if (NT_SUCCESS(FltGetStreamHandleContext(Data->Iopb->TargetInstance, Data->Iopb->TargetFileObject, &found)) &&
        found != NULL) {
        PSTREAM_HANDLE_CONTEXT context = (PSTREAM_HANDLE_CONTEXT)found;
        LockContext(context);
        TALLY_TRACE(TRACE_CONTEXTS, "ZIVod: Context on pre CLEANUP for file %wZ \n", &context->Name);
        EmitChangeRecord(Data, FltObjects, context, NULL, context->FileOp);
        UnlockContext(context);
        FltReleaseContext(context);
    }
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
}

// Called by the filter manager once no reference is left, so no lock is needed. It also receives
// contexts that GetOrCreateContext gave up on, whose Lock may be NULL. The context's own memory
// belongs to the filter manager and is not freed here.
VOID ContextCleanup(PFLT_CONTEXT Context, FLT_CONTEXT_TYPE ContextType)
{
    UNREFERENCED_PARAMETER(ContextType);
    PSTREAM_HANDLE_CONTEXT context = (PSTREAM_HANDLE_CONTEXT)Context;
    TALLY_TRACE(TRACE_CONTEXTS, "ZIVod: Cleaning up stream context for file %wZ \n", &context->Name);
    if (context->Lock != NULL) {
        // The system keeps initialised resources on a list, so the resource must be deleted before
        // its memory is freed.
        ExDeleteResourceLite(context->Lock);
        ExFreePoolWithTag(context->Lock, TAG_RESOURCE);
        context->Lock = NULL;
    }
    ReleaseHolderName(context);
}
