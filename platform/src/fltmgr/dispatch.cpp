// The path of one operation through the callbacks of the instances attached
// to its volume.
#include <algorithm>
#include <cstdlib>

#include "manager.h"
#include "tw/text.h"

namespace tw::flt {

namespace {

// Sends one file operation down through the instances on its volume and back up again. dispatch
// collects the instances under the manager lock, sorts them by numeric altitude, runs the
// pre-callbacks from the top, performs the operation unless a callback completed it, and then runs
// the post-callbacks in reverse. The inflight count raised at the start and lowered at the end
// keeps teardownInstance waiting while callbacks run without the lock.
double altitudeValue(const std::u16string& a) { return std::strtod(tw::narrow(a).c_str(), nullptr); }

}  // namespace

IO_STATUS_BLOCK dispatch(Operation& op)
{
    // One instance's share of the operation. The parameter block and the completion pointer live
    // here so that the post-callback gets the same ones its pre-callback had.
    struct Frame {
        _FLT_INSTANCE* inst;
        FLT_IO_PARAMETER_BLOCK iopb;
        PVOID completion = nullptr;
        bool wantsPost = false;
    };
    std::vector<Frame> frames;
    {
        std::lock_guard<std::mutex> lock(managerLock());
        for (_FLT_FILTER* f : filters()) {
            if (!f->started || f->unregistering) continue;
            for (_FLT_INSTANCE* i : f->instances) {
                if (i->volume != op.file->volume || i->tearingDown) continue;
                // Raised under the lock that also guards tearingDown: either teardown sees this
                // count and waits, or this loop sees the flag and passes the instance by.
                ++i->inflight;
                frames.push_back({i, {}, nullptr, false});
            }
        }
    }
    // Higher altitudes see an operation first and its completion last.
    std::stable_sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) {
        return altitudeValue(a.inst->altitude) > altitudeValue(b.inst->altitude);
    });

    RequestorScope requestor(op.pid, op.tid);
    IO_STATUS_BLOCK io{};
    bool completed = false;
    size_t entered = 0;
    for (; entered < frames.size(); ++entered) {
        Frame& fr = frames[entered];
        _FLT_FILTER* f = fr.inst->filter;
        fr.iopb.IrpFlags = op.irpFlags;
        fr.iopb.MajorFunction = op.major;
        fr.iopb.MinorFunction = op.minor;
        fr.iopb.TargetFileObject = &op.file->fo;
        fr.iopb.TargetInstance = (PFLT_INSTANCE)fr.inst;
        // Filled anew from op for each frame, so a change to one frame's block reaches its own
        // post-callback but not the next frame's block.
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
            // A driver may ask for a post-callback without having registered one, and the loop
            // below calls the pointer unchecked.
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
            // With three instances and the second completing, entered becomes 2: the third
            // instance and the operation itself are skipped, and only the first can get a
            // post-callback.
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

    {
        std::lock_guard<std::mutex> lock(managerLock());
        // Frames whose callbacks were skipped are lowered too, since each one was counted when
        // collected.
        for (Frame& fr : frames) --fr.inst->inflight;
    }
    managerCv().notify_all();
    return io;
}

}  // namespace tw::flt

using namespace tw::flt;

extern "C" BOOLEAN FltIsOperationSynchronous(PFLT_CALLBACK_DATA CallbackData)
{
    if (!CallbackData) bugCheck("FltIsOperationSynchronous without callback data");
    if (!(CallbackData->Flags & FLTFL_CALLBACK_DATA_IRP_OPERATION)) return TRUE;
    const FLT_IO_PARAMETER_BLOCK* iopb = CallbackData->Iopb;
    // Paging I/O is decided by its own flag alone: without IRP_SYNCHRONOUS_PAGING_IO the answer is
    // FALSE, even if IRP_SYNCHRONOUS_API or a synchronous file object would say otherwise.
    if (iopb->IrpFlags & IRP_PAGING_IO) return (BOOLEAN)((iopb->IrpFlags & IRP_SYNCHRONOUS_PAGING_IO) != 0);
    if (iopb->IrpFlags & IRP_SYNCHRONOUS_API) return TRUE;
    if (iopb->TargetFileObject && (iopb->TargetFileObject->Flags & FO_SYNCHRONOUS_IO)) return TRUE;
    return FALSE;
}
