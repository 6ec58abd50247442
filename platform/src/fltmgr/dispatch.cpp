// The path of one operation through the callbacks of the instances attached
// to its volume.
#include <memory>
#include <vector>

#include "manager.h"

namespace tw::flt {

namespace {

struct Frame {
    _FLT_INSTANCE* inst;
    FLT_IO_PARAMETER_BLOCK iopb;
    PVOID completion = nullptr;
    bool wantsPost = false;
};

void leave(_FLT_INSTANCE* i)
{
    // Only the last operation out of an instance being torn down has anyone
    // to wake; the lock makes sure the teardown is waiting or will see zero.
    if (i->inflight.fetch_sub(1) == 1 && i->tearingDown.load()) {
        std::lock_guard<std::mutex> lock(managerLock());
        managerCv().notify_all();
    }
}

// Counts an operation into an instance unless it is being torn down; the
// count comes first, so a teardown that set its flag either sees the count
// or is seen here (see teardownInstance).
bool enter(_FLT_INSTANCE* i)
{
    i->inflight.fetch_add(1);
    if (!i->tearingDown.load()) return true;
    leave(i);
    return false;
}

}  // namespace

IO_STATUS_BLOCK dispatch(Operation& op)
{
    // The volume's chain, read without a lock: it keeps its instances alive
    // while this operation holds it, even if they are torn down meanwhile.
    std::shared_ptr<const InstanceChain> chain = op.file->volume->chain.load(std::memory_order_acquire);
    size_t listed = chain ? chain->instances.size() : 0;
    constexpr size_t kInline = 4;  // more filters on one volume than this are rare
    Frame inlineFrames[kInline];
    std::vector<Frame> moreFrames(listed > kInline ? listed : 0);
    Frame* frames = listed > kInline ? moreFrames.data() : inlineFrames;
    size_t count = 0;
    for (size_t k = 0; k < listed; ++k) {
        _FLT_INSTANCE* i = chain->instances[k];
        // Counted in first: only then is the filter sure to outlive this
        // operation (it is freed after its last instance's teardown).
        if (!enter(i)) continue;
        if (!i->filter->started.load(std::memory_order_acquire) || i->filter->unregistering.load()) {
            leave(i);
            continue;
        }
        frames[count++] = Frame{i, {}, nullptr, false};
    }

    RequestorScope requestor(op.pid, op.tid);
    IO_STATUS_BLOCK io{};
    bool completed = false;
    size_t entered = 0;
    for (; entered < count; ++entered) {
        Frame& fr = frames[entered];
        _FLT_FILTER* f = fr.inst->filter;
        fr.iopb.IrpFlags = op.irpFlags;
        fr.iopb.MajorFunction = op.major;
        fr.iopb.MinorFunction = op.minor;
        fr.iopb.TargetFileObject = &op.file->fo;
        fr.iopb.TargetInstance = (PFLT_INSTANCE)fr.inst;
        fr.iopb.Parameters = op.params;
        ULONG skip = f->opFlags[op.major];
        bool paging = op.irpFlags & IRP_PAGING_IO;
        bool cached = !(op.irpFlags & (IRP_NOCACHE | IRP_PAGING_IO));
        if (((skip & FLTFL_OPERATION_REGISTRATION_SKIP_PAGING_IO) && paging) ||
            ((skip & FLTFL_OPERATION_REGISTRATION_SKIP_CACHED_IO) && cached &&
             (op.major == IRP_MJ_READ || op.major == IRP_MJ_WRITE)))
            continue;
        PFLT_PRE_OPERATION_CALLBACK pre = f->pre[op.major];
        PFLT_POST_OPERATION_CALLBACK post = f->post[op.major];
        if (!pre && !post) continue;
        if (!pre) {
            fr.wantsPost = true;
            continue;
        }
        FLT_CALLBACK_DATA data{FLTFL_CALLBACK_DATA_IRP_OPERATION, (PETHREAD)(uintptr_t)1, &fr.iopb, {}, nullptr,
                               {}, UserMode};
        FLT_RELATED_OBJECTS objs{sizeof(FLT_RELATED_OBJECTS), 0, (PFLT_FILTER)f, (PFLT_VOLUME)fr.inst->volume,
                                 (PFLT_INSTANCE)fr.inst, &op.file->fo, nullptr};
        FLT_PREOP_CALLBACK_STATUS r = pre(&data, &objs, &fr.completion);
        switch (r) {
        case FLT_PREOP_SUCCESS_WITH_CALLBACK:
        case FLT_PREOP_SYNCHRONIZE:
            fr.wantsPost = post != nullptr;
            break;
        case FLT_PREOP_COMPLETE:
            io = data.IoStatus;
            completed = true;
            break;
        case FLT_PREOP_SUCCESS_NO_CALLBACK:
        case FLT_PREOP_DISALLOW_FASTIO:
            break;
        default:
            // Pending operations are not supported by this filter manager.
            bugCheck("unsupported pre-operation result");
        }
        if (completed) {
            ++entered;
            break;
        }
    }
    if (!completed && op.perform) op.perform(io);

    // Completion runs in the issuing thread, lowest instance first.
    for (size_t k = entered; k-- > 0;) {
        Frame& fr = frames[k];
        if (!fr.wantsPost) continue;
        _FLT_FILTER* f = fr.inst->filter;
        FLT_CALLBACK_DATA data{FLTFL_CALLBACK_DATA_IRP_OPERATION | FLTFL_CALLBACK_DATA_POST_OPERATION,
                               (PETHREAD)(uintptr_t)1, &fr.iopb, io, nullptr, {}, UserMode};
        FLT_RELATED_OBJECTS objs{sizeof(FLT_RELATED_OBJECTS), 0, (PFLT_FILTER)f, (PFLT_VOLUME)fr.inst->volume,
                                 (PFLT_INSTANCE)fr.inst, &op.file->fo, nullptr};
        f->post[op.major](&data, &objs, fr.completion, 0);
    }

    for (size_t k = 0; k < count; ++k) leave(frames[k].inst);
    return io;
}

}  // namespace tw::flt

using namespace tw::flt;

extern "C" BOOLEAN FltIsOperationSynchronous(PFLT_CALLBACK_DATA CallbackData)
{
    if (!CallbackData) bugCheck("FltIsOperationSynchronous without callback data");
    if (!(CallbackData->Flags & FLTFL_CALLBACK_DATA_IRP_OPERATION)) return TRUE;
    const FLT_IO_PARAMETER_BLOCK* iopb = CallbackData->Iopb;
    if (iopb->IrpFlags & IRP_PAGING_IO) return (BOOLEAN)((iopb->IrpFlags & IRP_SYNCHRONOUS_PAGING_IO) != 0);
    if (iopb->IrpFlags & IRP_SYNCHRONOUS_API) return TRUE;
    if (iopb->TargetFileObject && (iopb->TargetFileObject->Flags & FO_SYNCHRONOUS_IO)) return TRUE;
    return FALSE;
}
