/*
 * Checks the kernel emulation the drivers run on: IRQL and lock rules, waits, timers, DPCs,
 * threads, IRPs, interrupts, remove locks and work items. Broken rules are caught by a
 * ViolationRecorder while one is in scope and otherwise end the process, so a deliberate breach
 * needs a recorder or a death test. Timing cases install a virtual clock and wait until something
 * sleeps on it before moving it on. Callbacks leave what they saw in atomics or a context
 * structure, and the test thread waits for them before looking.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ks/io.h"
#include "ks/kernel.h"
#include "win/clock.h"

namespace {

// Kernel time-outs count in units of 100 ns, and a negative value means relative to now: 1350 ms
// becomes -13,500,000.
LARGE_INTEGER rel_ms(int64_t ms) {
  LARGE_INTEGER v;
  v.QuadPart = -ms * 10000;
  return v;
}

// The wait and the delay each break two rules at once, being made at DISPATCH and with a spin lock
// held, and the second release adds a fifth report. Reports keep the order of the calls, which is
// what the indexes below depend on.
TEST(KsRules, BrokenRulesAreReportedWithTheStack) {
  ks::ViolationRecorder rec;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, TRUE);
  KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);  // signalled, but still a wait
  ks::delay_ms(1);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KeReleaseSpinLock(&lock, PASSIVE_LEVEL);  // not held any more
  auto list = rec.take();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_NE(list[0].what.find("DISPATCH"), std::string::npos);
  EXPECT_NE(list[1].what.find("spin lock is held"), std::string::npos);
  EXPECT_NE(list[2].what.find("DISPATCH"), std::string::npos);
  EXPECT_NE(list[4].what.find("not held"), std::string::npos);
  // The stack recorded with a report has to lead back to the caller, here this test program.
  EXPECT_NE(list[4].stack.find("kernel_test"), std::string::npos);
  // A zero time-out only polls: allowed at DISPATCH.
  KeAcquireSpinLock(&lock, &old);
  // A null time-out waits for ever, while a pointer to zero returns at once. The event is a
  // notification event, so the earlier wait did not use up its signal and the poll succeeds.
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  KeReleaseSpinLock(&lock, old);
  EXPECT_TRUE(rec.take().empty());
}

TEST(KsRules, DefaultHandlerStopsTheProgram) {
  // No recorder is in scope, so the breach ends the process. EXPECT_DEATH runs the block in a
  // child process and matches the text against its error output; IRQL 2 is DISPATCH_LEVEL.
  EXPECT_DEATH(
      {
        ks::run_at_irql(DISPATCH_LEVEL, [] {
          LARGE_INTEGER t = rel_ms(10);
          KeDelayExecutionThread(KernelMode, FALSE, &t);
        });
      },
      "KeDelayExecutionThread at IRQL 2");
}

TEST(KsWaits, TimeoutsRunOnTheVirtualClock) {
  win::VirtualClock vc;
  win::ScopedClock use(vc);
  KEVENT e;
  KeInitializeEvent(&e, SynchronizationEvent, FALSE);
  // The value -1 marks a wait that has not returned; it differs from both STATUS_SUCCESS and
  // STATUS_TIMEOUT.
  std::atomic<NTSTATUS> first{-1}, second{-1};
  std::thread t([&] {
    LARGE_INTEGER t1 = rel_ms(1350);
    first = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t1);
    second = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
  });
  // The thread must be asleep on the clock before time moves. If the clock moved first, the 1350
  // ms would be counted from the later time and the loop below would never end.
  vc.wait_for_waiters(1);
  vc.advance_ms(1349);
  EXPECT_EQ(first.load(), -1);
  // 1349 + 1 reaches the 1350 ms deadline exactly. The woken thread still needs real time to store
  // its result, hence the loop.
  vc.advance_ms(1);
  while (first.load() == -1) std::this_thread::yield();
  EXPECT_EQ(first.load(), STATUS_TIMEOUT);
  // It does not matter whether the second wait has begun: the event stays signalled until a waiter
  // takes it, and taking it resets it.
  KeSetEvent(&e, 0, FALSE);
  t.join();
  EXPECT_EQ(second.load(), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&e), 0);  // a synchronisation event wakes one waiter and resets
}

TEST(KsWaits, MutexIsRecursiveAndSemaphoreKeepsItsLimit) {
  ks::ViolationRecorder rec;
  KMUTEX m;
  KeInitializeMutex(&m, 0);
  KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
  // The owner takes the mutex a second time without blocking, and now owes two releases.
  KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
  std::atomic<bool> got{false};
  std::thread other([&] {
    KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
    got = true;
    KeReleaseMutex(&m, FALSE);
  });
  KeReleaseMutex(&m, FALSE);
  // One level of ownership is left, so the other thread cannot have got through however the two
  // are scheduled.
  EXPECT_FALSE(got.load());
  KeReleaseMutex(&m, FALSE);
  other.join();
  EXPECT_TRUE(got.load());
  KeReleaseMutex(&m, FALSE);  // not held
  KSEMAPHORE s;
  KeInitializeSemaphore(&s, 0, 2);
  KeReleaseSemaphore(&s, 0, 2, FALSE);
  // The count is 2 with a limit of 2, so one more would make 3. The release is reported and the
  // count stays as it was.
  KeReleaseSemaphore(&s, 0, 1, FALSE);  // past the limit
  EXPECT_EQ(KeReadStateSemaphore(&s), 2);
  auto list = rec.take();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0].what.find("mutex released that is not held"), std::string::npos);
  EXPECT_NE(list[1].what.find("limit"), std::string::npos);
}

struct DpcCount {
  std::atomic<int> runs{0};
  std::atomic<int> irql{-1};
};
void count_dpc(PKDPC, void* ctx, void*, void*) {
  auto* c = static_cast<DpcCount*>(ctx);
  // The IRQL is stored before the run is counted, so a thread that sees the new count also reads
  // the IRQL belonging to it.
  c->irql = KeGetCurrentIrql();
  ++c->runs;
}

TEST(KsTimers, PeriodicTimerQueuesItsDpcAtDispatch) {
  win::VirtualClock vc;
  win::ScopedClock use(vc);
  DpcCount count;
  KDPC dpc;
  KeInitializeDpc(&dpc, count_dpc, &count);
  KTIMER timer;
  KeInitializeTimerEx(&timer, NotificationTimer);
  // First due after 100 ms, then every 50 ms: at 100, 150 and 200 on the virtual clock.
  KeSetTimerEx(&timer, rel_ms(100), 50, &dpc);
  EXPECT_EQ(ks::live_counts().timers_set, 1u);
  vc.wait_for_waiters(1);
  vc.advance_ms(99);
  // Flushing first makes the zero below meaningful: a DPC queued too early, at 99 ms, would have
  // run by now.
  KeFlushQueuedDpcs();
  EXPECT_EQ(count.runs.load(), 0);
  for (int i = 1; i <= 3; ++i) {
    // The steps are 1, 50 and 50 ms, from 99 to 100, 150 and 200. Each run is awaited before the
    // next step, because a DPC that is still queued is not queued a second time and an expiry
    // would go uncounted.
    vc.advance_ms(i == 1 ? 1 : 50);
    while (count.runs.load() < i) std::this_thread::yield();
  }
  EXPECT_EQ(count.irql.load(), DISPATCH_LEVEL);
  // A notification timer stays signalled after it expires.
  EXPECT_TRUE(KeReadStateTimer(&timer));
  {
    // A failed check is also reported as a violation, so without the recorder it would end the
    // process.
    ks::ViolationRecorder rec;
    EXPECT_FALSE(ks::check_quiescent("removal"));
    EXPECT_TRUE(rec.any("1 timer(s) alive at removal"));
  }
  // A periodic timer is still set after it has fired, so the cancel finds it and returns TRUE.
  EXPECT_TRUE(KeCancelTimer(&timer));
  // The DPC and its counter live on this stack; a run still queued has to finish before the
  // function returns.
  KeFlushQueuedDpcs();
  EXPECT_TRUE(ks::check_quiescent("removal"));
}

// Shared between the test and its system thread. It lives on the test's stack, so the test must
// see the thread end before it returns.
struct ThreadCtx {
  KEVENT go;
  std::atomic<int> stage{0};
};
void worker_thread(void* p) {
  auto* c = static_cast<ThreadCtx*>(p);
  c->stage = 1;
  KeWaitForSingleObject(&c->go, Executive, KernelMode, FALSE, nullptr);
  // Set before terminating, so whoever has waited on the thread object finds stage 2.
  c->stage = 2;
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST(KsThreads, SystemThreadIsWaitedOnThroughItsObject) {
  ThreadCtx c;
  KeInitializeEvent(&c.go, NotificationEvent, FALSE);
  HANDLE h = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, worker_thread, &c), STATUS_SUCCESS);
  void* obj = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, ObjectType::Thread, KernelMode, &obj, nullptr),
            STATUS_SUCCESS);
  // The refused call is given obj as well, and obj is used for the wait further down, so a failure
  // has to leave the pointer alone.
  EXPECT_EQ(ObReferenceObjectByHandle(h, 0, ObjectType::Event, KernelMode, &obj, nullptr), STATUS_OBJECT_TYPE_MISMATCH);
  void* denied = nullptr;
  // A handle made by the kernel is refused to a user-mode caller, even with the right type.
  EXPECT_EQ(ObReferenceObjectByHandle(h, 0, ObjectType::Thread, UserMode, &denied, nullptr), STATUS_ACCESS_DENIED);
  // An event user mode hands in: referenced by handle, signalled by the driver, closed.
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  HANDLE eh = ks::user_event_handle(&ev);
  void* evo = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(eh, EVENT_MODIFY_STATE, ObjectType::Event, UserMode, &evo, nullptr),
            STATUS_SUCCESS);
  KeSetEvent(static_cast<PKEVENT>(evo), 0, FALSE);
  // The reference and the handle are given up separately; closing the handle does not stand in for
  // this call.
  ObDereferenceObject(evo);
  EXPECT_EQ(KeReadStateEvent(&ev), 1);
  EXPECT_EQ(ZwClose(eh), STATUS_SUCCESS);
  EXPECT_EQ(ObReferenceObjectByHandle(eh, 0, ObjectType::Event, UserMode, &evo, nullptr), STATUS_INVALID_HANDLE);
  // Closing the handle does not end the thread. It still waits on go and is counted alive below,
  // and the reference in obj keeps the object usable for the final wait.
  ZwClose(h);
  while (c.stage.load() < 1) std::this_thread::yield();
  {
    ks::ViolationRecorder rec;
    EXPECT_FALSE(ks::check_quiescent("unload"));
    EXPECT_TRUE(rec.any("1 system thread(s) alive at unload"));
  }
  KeSetEvent(&c.go, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(obj, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(obj);
  EXPECT_EQ(c.stage.load(), 2);
  EXPECT_TRUE(ks::check_quiescent("unload"));
}

// ---- I/O manager ----

struct Stack {
  DRIVER_OBJECT upperDriver, lowerDriver;
  PDEVICE_OBJECT lower = nullptr, upper = nullptr;
  Stack() {
    IoCreateDevice(&lowerDriver, 0, "lower", FILE_DEVICE_UNKNOWN, 0, FALSE, &lower);
    IoCreateDevice(&upperDriver, 0, "upper", FILE_DEVICE_UNKNOWN, 0, FALSE, &upper);
    IoAttachDeviceToDeviceStack(upper, lower);
  }
  ~Stack() {
    // The detach names the device underneath and comes first, so neither device is deleted while
    // the two are linked.
    IoDetachDevice(lower);
    IoDeleteDevice(upper);
    IoDeleteDevice(lower);
  }
};

PIRP g_pending = nullptr;
std::atomic<int> g_cancelled{0};
void cancel_routine(PDEVICE_OBJECT, PIRP irp) {
  // A cancel routine is entered holding the cancel spin lock and must release it at the saved
  // IRQL. Doing so before completing keeps the completion routines from running under that lock.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  g_pending = nullptr;
  ++g_cancelled;
  // The status goes in before completion, because afterwards the IRP is no longer this driver's to
  // touch.
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}
// Code 1 completes on the spot with 7 as its Information; another code leaves the IRP pending
// until it is cancelled.
NTSTATUS lower_dispatch(PDEVICE_OBJECT, PIRP irp) {
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  if (sl->Parameters.DeviceIoControl.IoControlCode == 1) {
    irp->IoStatus = {STATUS_SUCCESS, 7};
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  // Returning STATUS_PENDING obliges the driver to mark the IRP pending first; the two must agree.
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, cancel_routine);
  g_pending = irp;
  return STATUS_PENDING;
}
std::atomic<int> g_completions{0};
NTSTATUS upper_completion(PDEVICE_OBJECT dev, PIRP irp, void*) {
  ++g_completions;
  EXPECT_EQ(dev->Name, "upper");
  // upper_dispatch returns whatever the lower driver returned, so a pending mark from below must
  // be carried up to this level too.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}
// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here and leaves the IRP with its
// sender, which learns of it through the event.
NTSTATUS take_back(PDEVICE_OBJECT dev, PIRP, void* ctx) {
  EXPECT_EQ(dev, nullptr);  // nobody above the initiator
  KeSetEvent(static_cast<PKEVENT>(ctx), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}
NTSTATUS upper_dispatch(PDEVICE_OBJECT dev, PIRP irp) {
  // The copy comes before the completion routine is set, since copying resets that part of the
  // next location.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, upper_completion, nullptr, TRUE, TRUE, TRUE);
  return IoCallDriver(dev->lower, irp);
}

TEST(KsIo, CompletionRunsUpTheStackAndCancelReachesThePendingIrp) {
  Stack s;
  s.lowerDriver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = lower_dispatch;
  s.upperDriver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = upper_dispatch;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP irp = IoBuildDeviceIoControlRequest(1, s.upper, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
  // One stack location for each of the two attached devices.
  ASSERT_EQ(irp->StackCount, 2);
  EXPECT_EQ(IoCallDriver(s.upper, irp), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 7u);
  EXPECT_EQ(g_completions.load(), 1);
  EXPECT_EQ(KeReadStateEvent(&done), 1);

  // Reused for a request the lower driver holds; sending it again before completion is a fault.
  IoReuseIrp(irp, STATUS_SUCCESS);
  KeClearEvent(&done);
  // Reuse clears the request, so the next stack location, the event and the status block have to
  // be filled in again before sending.
  auto* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  sl->Parameters.DeviceIoControl.IoControlCode = 2;
  irp->UserEvent = &done;
  irp->UserIosb = &iosb;
  EXPECT_EQ(IoCallDriver(s.upper, irp), STATUS_PENDING);
  // This counts IRPs in flight, not allocated ones: it is back to 0 after the cancel although the
  // IRP is not freed until later.
  EXPECT_EQ(ks::live_counts().irps, 1u);
  {
    ks::ViolationRecorder rec;
    // Both calls are reported and neither harms the IRP in flight, as the cancel that follows
    // still completes it.
    IoReuseIrp(irp, STATUS_SUCCESS);
    IoFreeIrp(irp);
    EXPECT_EQ(rec.take().size(), 2u);
  }
  // The cancel calls cancel_routine on this thread, which completes the IRP, so the status block
  // is already filled when the call returns.
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_EQ(g_cancelled.load(), 1);
  EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
  EXPECT_EQ(ks::live_counts().irps, 0u);
  EXPECT_FALSE(IoCancelIrp(irp));  // no routine any more
  IoFreeIrp(irp);

  // The initiator's own completion routine takes the IRP back: it may reuse it at once.
  PIRP own = IoAllocateIrp(s.lower->StackSize, FALSE);
  KEVENT back;
  KeInitializeEvent(&back, NotificationEvent, FALSE);
  auto* first = IoGetNextIrpStackLocation(own);
  first->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  first->Parameters.DeviceIoControl.IoControlCode = 1;
  IoSetCompletionRoutine(own, take_back, &back, TRUE, TRUE, TRUE);
  IoCallDriver(s.lower, own);
  EXPECT_EQ(KeReadStateEvent(&back), 1);
  EXPECT_EQ(ks::live_counts().irps, 0u);
  IoReuseIrp(own, STATUS_SUCCESS);
  IoFreeIrp(own);
}

std::atomic<int> g_isr_a{0}, g_isr_b{0};
BOOLEAN isr_a(PKINTERRUPT, void*) {
  // Interrupt routines run at the level of their line, here 5, above DISPATCH at 2.
  EXPECT_GT(KeGetCurrentIrql(), DISPATCH_LEVEL);
  ++g_isr_a;
  return FALSE;  // not ours
}
BOOLEAN isr_b(PKINTERRUPT, void* ctx) {
  ++g_isr_b;
  // The answer is read through the context at each interrupt, so the test can change it between
  // deliveries without reconnecting.
  return *static_cast<bool*>(ctx) ? TRUE : FALSE;
}
BOOLEAN sync_routine(void* ctx) {
  *static_cast<int*>(ctx) = KeGetCurrentIrql();
  return TRUE;
}

TEST(KsIo, SharedInterruptLineOffersEachRoutineUntilOneClaims) {
  bool claim = true;
  PKINTERRUPT a = nullptr, b = nullptr, c = nullptr;
  ASSERT_EQ(IoConnectInterrupt(&a, isr_a, nullptr, nullptr, 9, 5, 5, LevelSensitive, TRUE, 1, FALSE), STATUS_SUCCESS);
  ASSERT_EQ(IoConnectInterrupt(&b, isr_b, &claim, nullptr, 9, 5, 5, LevelSensitive, TRUE, 1, FALSE), STATUS_SUCCESS);
  // Vector 9 is already shared by two routines, so a request for exclusive use is turned down.
  EXPECT_EQ(IoConnectInterrupt(&c, isr_b, &claim, nullptr, 9, 5, 5, LevelSensitive, FALSE, 1, FALSE),
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(ks::deliver_interrupt(9));
  claim = false;
  EXPECT_FALSE(ks::deliver_interrupt(9));
  // On the first delivery a declines and b claims; on the second both decline. Each has therefore
  // been asked twice.
  EXPECT_EQ(g_isr_a.load(), 2);
  EXPECT_EQ(g_isr_b.load(), 2);
  int seen = 0;
  // The routine runs at the interrupt's synchronisation level, 5, which keeps it apart from the
  // service routine, and the old level is restored afterwards.
  EXPECT_TRUE(KeSynchronizeExecution(b, sync_routine, &seen));
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  IoDisconnectInterrupt(a);
  IoDisconnectInterrupt(b);
  EXPECT_EQ(ks::interrupts_connected(9), 0u);
}

// DPCs an interrupt service routine queues run on the interrupted thread as soon as its IRQL
// drops below DISPATCH, as on the processor that took the interrupt; one DPC at a time still.
struct DpcProbe {
  KDPC dpc;
  std::atomic<int> runs{0};
  std::atomic<KIRQL> irql{0};
  std::thread::id where;
  std::atomic<bool> hold{false}, started{false};
};
std::atomic<int> g_dpcs_running{0}, g_dpcs_overlap{0};
void probe_dpc(PKDPC, void* ctx, void*, void*) {
  auto* p = static_cast<DpcProbe*>(ctx);
  // A count above 1 on entry means two DPCs are inside at the same time.
  if (++g_dpcs_running > 1) ++g_dpcs_overlap;
  p->irql = KeGetCurrentIrql();
  p->where = std::this_thread::get_id();
  p->started = true;
  while (p->hold.load()) std::this_thread::yield();
  --g_dpcs_running;
  // Counted last, so a test that sees the new number can read the thread and IRQL of that run.
  ++p->runs;
}
BOOLEAN isr_queues_dpc(PKINTERRUPT, void* ctx) {
  KeInsertQueueDpc(&static_cast<DpcProbe*>(ctx)->dpc, nullptr, nullptr);
  return TRUE;
}

TEST(KsIo, DpcQueuedAtInterruptRunsWhenTheIrqlDrops) {
  DpcProbe fromIsr, blocker;
  KeInitializeDpc(&fromIsr.dpc, probe_dpc, &fromIsr);
  KeInitializeDpc(&blocker.dpc, probe_dpc, &blocker);
  PKINTERRUPT in = nullptr;
  ASSERT_EQ(IoConnectInterrupt(&in, isr_queues_dpc, &fromIsr, nullptr, 11, 6, 6, LevelSensitive, TRUE, 1, FALSE),
            STATUS_SUCCESS);
  EXPECT_TRUE(ks::deliver_interrupt(11));
  EXPECT_EQ(fromIsr.runs.load(), 1);  // already run, here, at DISPATCH
  EXPECT_EQ(fromIsr.where, std::this_thread::get_id());
  EXPECT_EQ(fromIsr.irql.load(), DISPATCH_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  // Raised by hand: the DPC waits for the lowering.
  KIRQL old;
  // At level 6 the queued DPC cannot run, so the count stays at 1 until the level drops and then
  // becomes 2.
  KeRaiseIrql(6, &old);
  KeInsertQueueDpc(&fromIsr.dpc, nullptr, nullptr);
  EXPECT_EQ(fromIsr.runs.load(), 1);
  KeLowerIrql(old);
  EXPECT_EQ(fromIsr.runs.load(), 2);

  // While another DPC runs, the interrupt's DPC is left to the DPC thread, after that one.
  blocker.hold = true;
  // Queued at PASSIVE, the blocker runs on the DPC thread. hold is set beforehand, otherwise it
  // could finish before the interrupt arrives.
  KeInsertQueueDpc(&blocker.dpc, nullptr, nullptr);
  while (!blocker.started.load()) std::this_thread::yield();
  EXPECT_TRUE(ks::deliver_interrupt(11));
  // Still 2: running the DPC here would overlap the blocker. Once hold is cleared the flush waits
  // for both, and the third run is seen on another thread.
  EXPECT_EQ(fromIsr.runs.load(), 2);
  blocker.hold = false;
  KeFlushQueuedDpcs();
  EXPECT_EQ(fromIsr.runs.load(), 3);
  EXPECT_NE(fromIsr.where, std::this_thread::get_id());
  EXPECT_EQ(g_dpcs_overlap.load(), 0);
  IoDisconnectInterrupt(in);
}

TEST(KsIo, RawAccessNeedsAKernelCallerOrTheAdministratorSwitch) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  irp->RequestorMode = UserMode;
  EXPECT_FALSE(ks::requester_privileged(irp));
  ks::set_admin_switch(true);
  EXPECT_TRUE(ks::requester_privileged(irp));
  // The switch is global, so it is turned off again, which also shows that a kernel-mode request
  // passes without it.
  ks::set_admin_switch(false);
  irp->RequestorMode = KernelMode;
  EXPECT_TRUE(ks::requester_privileged(irp));
  IoFreeIrp(irp);
}

TEST(KsIo, RemoveLockWaitsForEveryHolder) {
  IO_REMOVE_LOCK lock;
  IoInitializeRemoveLock(&lock, 0, 0, 0);
  ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);
  std::atomic<bool> released{false};
  std::thread holder([&] {
    win::clock().sleep_ms(20);
    // Set before the lock is released, so the wait below cannot return and find it false.
    released = true;
    IoReleaseRemoveLock(&lock, nullptr);
  });
  IoReleaseRemoveLockAndWait(&lock, nullptr);
  EXPECT_TRUE(released.load());
  // Once removal has begun, new holders are refused.
  EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
  holder.join();
}

std::atomic<int> g_work_irql{-1};
void work_routine(PDEVICE_OBJECT, void* ctx) {
  // Stored before the event is set, so the waiting test reads the level of this run.
  g_work_irql = KeGetCurrentIrql();
  KeSetEvent(static_cast<PKEVENT>(ctx), 0, FALSE);
}

TEST(KsIo, WorkItemRunsAtPassiveAndCountsUntilFreed) {
  DRIVER_OBJECT drv;
  PDEVICE_OBJECT dev = nullptr;
  IoCreateDevice(&drv, 16, "w", FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
  KEVENT ran;
  KeInitializeEvent(&ran, NotificationEvent, FALSE);
  PIO_WORKITEM item = IoAllocateWorkItem(dev);
  IoQueueWorkItem(item, work_routine, DelayedWorkQueue, &ran);
  KeWaitForSingleObject(&ran, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(g_work_irql.load(), PASSIVE_LEVEL);
  {
    ks::ViolationRecorder rec;
    // The device goes first, leaving the work item as what still ties the driver down; having run
    // does not free it.
    IoDeleteDevice(dev);
    EXPECT_FALSE(ks::check_driver_unloaded(&drv));
    EXPECT_TRUE(rec.any("work item(s) alive at unload"));
  }
  IoFreeWorkItem(item);
  EXPECT_TRUE(ks::check_driver_unloaded(&drv));
}

}  // namespace
