// Raw mode: the device's own create, close, cleanup and device-control routines, the request
// queue of the capture and output transfers, the interrupt handler and deferred work of raw
// transfers, the shared status buffers and the dump thread.
#include "pcibda/raw.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ks/files.h"
#include "ks/pnp.h"
#include "pcibda/driver.h"
#include "pcibda/services.h"

namespace pcibda {

namespace {

// Both bits are set in the four base words of control_word, so writing that word starts a channel.
// The interrupt handler drops kRun while it deals with a block and sets it again afterwards; it
// drops kEnable as well when a one-shot transfer is done, and program_channel reads kEnable as
// "still running".
constexpr ULONG kEnable = 1u << 31, kRun = 1u << 28;
// A channel's table of DMA pieces: 8 bytes per entry, so 32768 / 8 = 4096 pieces at most. The size
// passed to FreeCommonBuffer must equal the allocated one, hence one constant for both.
constexpr ULONG kTableBytes = 32768;
constexpr ULONG kPage = 4096;
// Record bytes are read one after another from the first register. Bit 0x10 of the second is set
// and cleared by set_remote and cleared by the interrupt handler after a whole record.
constexpr ULONG kRemoteRegister = 0xE3, kRemoteControl = 0xE0;

// Context is null until RawAddDevice has succeeded and again after RawRemoveDevice, so callers
// take null to mean that there is no raw device.
RawDevice* raw_of(PKSDEVICE ks) { return ks ? static_cast<RawDevice*>(ks->Context) : nullptr; }
RawDevice* raw_of_object(PDEVICE_OBJECT device) { return device ? raw_of(KsGetDeviceForDeviceObject(device)) : nullptr; }

// The request belongs to the I/O manager after IoCompleteRequest and must not be touched by the
// caller. A failing status forces the byte count to 0; the status comes back so that a dispatch
// routine can return it directly.
NTSTATUS complete(PIRP irp, NTSTATUS st, ULONG_PTR info = 0) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = NT_SUCCESS(st) ? info : 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

// Any nonzero word means channel 1, so a caller's value can't index past the two entries of `ch`.
int channel_of(ULONG word) { return word == 0 ? 0 : 1; }
// submit_transfer stores the channel and the direction in the request's DriverContext slots before
// it queues the request; slot 1 is a mere flag, where non-null means output.
int request_channel(PIRP irp) { return int(reinterpret_cast<uintptr_t>(irp->Tail.Overlay.DriverContext[0])); }
bool request_output(PIRP irp) { return irp->Tail.Overlay.DriverContext[1] != nullptr; }
PFILE_OBJECT request_file(PIRP irp) {
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  return sl ? sl->FileObject : nullptr;
}

ULONG port_read(RawDevice* dev, ULONG offset) { return ReadPortRegister(&dev->hw, offset); }
void port_write(RawDevice* dev, ULONG offset, ULONG value) { WritePortRegister(&dev->hw, offset, value); }

// Channel selection changes bit 0 of the interrupt control only.
void select_channel(RawDevice* dev, int c) {
  // The register also holds the interrupt enable bits, so it is read and written back with bit 0
  // alone replaced. The DMA registers then address the selected channel, which is why callers that
  // race with the interrupt handler wrap this and the access in synchronized().
  const ULONG ctl = port_read(dev, PORT_INT_CONTROL);
  port_write(dev, PORT_INT_CONTROL, (ctl & ~1u) | ULONG(c & 1));
}

// The base supplies the top byte and controlLow the rest; SET_TRANSFER cuts controlLow to 24 bits
// so that it can't disturb the base. Example: a capture with mode 0 and controlLow 64 gives
// 0xD1000040, while the dump thread's mode 1 with optionA 0 gives 0xD0000040. optionA matters just
// for captures with a nonzero mode.
ULONG control_word(const RawDevice* dev, const RawChannel& c) {
  ULONG base;
  if (c.output)
    base = c.mode == 0 ? 0x91000000 : 0xB2000000;
  else
    base = c.mode == 0 ? 0xD1000000 : dev->optionA == 0 ? 0xD0000000 : 0xF2000000;
  return base | c.controlLow;
}

// Register sequences that select a channel run inside the interrupt's synchronisation, so the
// interrupt handler's own selection never lands between the select and the access.
template <class F>
void synchronized(RawDevice* dev, F f) {
  // Before the interrupt is connected and after it is disconnected there is no handler to exclude,
  // so the function runs directly.
  if (!dev->interrupt) {
    f();
    return;
  }
  // KeSynchronizeExecution takes a plain function and one pointer, so the captureless lambda casts
  // the pointer back to `f`. The call is synchronous, which lets `f` and its captures stay on the
  // stack. `f` runs at the interrupt's level with its spin lock held: it must be short, and must
  // not wait or take dev->lock.
  KeSynchronizeExecution(
      dev->interrupt, [](void* ctx) -> BOOLEAN {
        (*static_cast<F*>(ctx))();
        return TRUE;
      },
      &f);
}

// Clearing the control word stops the hardware only. The current request stays in place until the
// caller ends it with finish_current, and this has to come first, as finish_current gives the
// buffer back.
void stop_channel_hw(RawDevice* dev, int c) {
  synchronized(dev, [&] {
    select_channel(dev, c);
    port_write(dev, PORT_DMA_CONTROL, 0);
  });
}

// The list pointer is taken by reference and nulled, so a second call for the same list does
// nothing. PutScatterGatherList must be called at dispatch level, hence the raise, and `output`
// must be the direction the list was made with.
void put_list(RawDevice* dev, SCATTER_GATHER_LIST*& list, bool output) {
  if (!list) return;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  dev->adapter->DmaOperations->PutScatterGatherList(dev->adapter, list, output ? TRUE : FALSE);
  KeLowerIrql(old);
  list = nullptr;
}

// Drops the reference that reference_event took. Callers first unhook the pointer and flush the
// DPCs, so that no deferred routine still signals the event.
void release_event(PKEVENT& e) {
  if (e) ObDereferenceObject(e);
  e = nullptr;
}

// Writes the list into the channel's table and starts the channel. A list the table or the
// adapter's map registers cannot hold gives STATUS_INSUFFICIENT_RESOURCES, a channel that still
// runs STATUS_DEVICE_BUSY; nothing is programmed then.
NTSTATUS program_channel(RawDevice* dev, int c, SCATTER_GATHER_LIST* list) {
  RawChannel& k = dev->ch[c];
  // The tighter of two bounds: the adapter's map registers and the table's 4096 entries. With
  // 10000 map registers the limit is still 4096.
  const ULONG limit = std::min(dev->mapRegisters, kTableBytes / 8);
  if (!list || list->NumberOfElements == 0 || list->NumberOfElements > limit) return STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG i = 0; i < list->NumberOfElements; ++i) {
    const auto& e = list->Elements[i];
    // The table stores lengths in dwords and addresses in 32 bits, so a piece with an odd byte
    // count or a start above 4 GiB can't be written down. The check covers the list as a whole
    // before any register is touched.
    if ((e.Length & 3) || uint64_t(e.Address.QuadPart) > 0xFFFFFFFFu) return STATUS_INSUFFICIENT_RESOURCES;
  }
  bool started = false;
  synchronized(dev, [&] {
    select_channel(dev, c);
    const ULONG ctl = port_read(dev, PORT_DMA_CONTROL);
    // A set enable bit means that the previous transfer hasn't ended, and `started` stays false,
    // which becomes STATUS_DEVICE_BUSY below. With optionB at 1 the running channel is
    // reprogrammed instead; SET_OPTION or an output submitted with mode 1 brings that about.
    if ((ctl & kEnable) && dev->optionB != 1) return;  // still running: nothing starts
    // Progress is reset inside the synchronised section, so the interrupt handler can't add a
    // block of the old transfer to the new one's position.
    k.position = 0;
    k.done = false;
    auto* t = static_cast<uint8_t*>(k.tableVa);
    // Each entry is the bus address followed by the dword count. Example: a third piece of 4096
    // bytes puts its address at table offset 16 and the count 1024 at offset 20.
    for (ULONG i = 0; i < list->NumberOfElements; ++i) {
      const ULONG address = ULONG(list->Elements[i].Address.QuadPart), dwords = list->Elements[i].Length / 4;
      std::memcpy(t + size_t(i) * 8, &address, 4);
      std::memcpy(t + size_t(i) * 8 + 4, &dwords, 4);
    }
    port_write(dev, PORT_DMA_TABLE, ULONG(k.tableLa.QuadPart));
    port_write(dev, PORT_DMA_COUNT, list->NumberOfElements);
    port_write(dev, PORT_DMA_BLOCK, k.blockDwords);
    k.interrupts = 0;
    // Written last: the word carries the enable and run bits, so the table address, entry count
    // and block size must be in place by then.
    port_write(dev, PORT_DMA_CONTROL, control_word(dev, k));
    started = true;
  });
  return started ? STATUS_SUCCESS : STATUS_DEVICE_BUSY;
}

struct ListWait {
  SCATTER_GATHER_LIST* list = nullptr;
};
void list_ready(PDEVICE_OBJECT, PIRP, SCATTER_GATHER_LIST* list, void* context) {
  static_cast<ListWait*>(context)->list = list;
}

// A scatter/gather list for [va, va + length) (dispatch level for the call).
NTSTATUS get_list(RawDevice* dev, void* va, ULONG length, bool output, SCATTER_GATHER_LIST** list) {
  ListWait w;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  NTSTATUS st = dev->adapter->DmaOperations->GetScatterGatherList(
      dev->adapter, dev->hw.ks ? dev->hw.ks->FunctionalDeviceObject : nullptr, nullptr, va, length, list_ready, &w,
      output ? TRUE : FALSE);
  KeLowerIrql(old);
  if (NT_SUCCESS(st) && !w.list) st = STATUS_INSUFFICIENT_RESOURCES;
  *list = NT_SUCCESS(st) ? w.list : nullptr;
  return st;
}

// Declared ahead because start_transfer and start_next call each other: a transfer that can't
// start hands the channel to the next request.
void start_next(RawDevice* dev, int c);

// Ends the channel's current request with its status (taken out first, under the lock).
void finish_current(RawDevice* dev, int c, NTSTATUS forced = STATUS_SUCCESS) {
  RawChannel& k = dev->ch[c];
  KIRQL old;
  KeAcquireSpinLock(&dev->lock, &old);
  // Taking the request out under the lock decides who completes it. The DPC, a stop control, a
  // cleanup and a device stop may all come here for the same channel; whoever finds null has
  // nothing to do.
  PIRP irp = k.current;
  k.current = nullptr;
  KeReleaseSpinLock(&dev->lock, old);
  if (!irp) return;
  // The list goes back before the request is completed, since the buffer it describes returns to
  // the caller at completion.
  put_list(dev, k.sg, k.output);
  // Three sources in rising priority: the transfer's own status, a failing `forced` status from
  // the caller, and the request's Cancel flag, which turns even a finished transfer into
  // STATUS_CANCELLED.
  NTSTATUS st = k.status;
  if (!NT_SUCCESS(forced)) st = forced;
  if (irp->Cancel) st = STATUS_CANCELLED;
  complete(irp, st);
}

// Starts the transfer of the channel's current request; a request that cannot start ends
// at once with the reason.
void start_transfer(RawDevice* dev, int c, PIRP irp) {
  // The request must already be the channel's `current`, set under the lock by submit_transfer or
  // start_next. That reservation is what allows the channel's fields to be filled here without the
  // lock.
  RawChannel& k = dev->ch[c];
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  const ULONG length = sl->Parameters.DeviceIoControl.OutputBufferLength;
  k.output = request_output(irp);
  k.completeWhenDone = true;
  k.byteCount = k.transferLength = length;
  k.status = STATUS_SUCCESS;
  SCATTER_GATHER_LIST* list = nullptr;
  NTSTATUS st = get_list(dev, irp->MdlAddress, length, k.output, &list);
  if (NT_SUCCESS(st)) {
    // Stored before programming, so that finish_current finds the list and returns it if
    // program_channel refuses.
    k.sg = list;
    st = program_channel(dev, c, list);
  }
  // The failure travels through k.status and the normal ending, so the list is returned and the
  // request completed in one place; start_next then keeps the queue from standing still behind a
  // request that never ran.
  if (!NT_SUCCESS(st)) {
    k.status = st;
    finish_current(dev, c);
    start_next(dev, c);
  }
}

void start_next(RawDevice* dev, int c) {
  for (;;) {
    PIRP next = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&dev->lock, &old);
    // An occupied channel or one owned by a dump takes no request. The one queue serves both
    // channels, so the search skips the other channel's entries and picks the oldest of this one.
    if (!dev->ch[c].current && !dev->ch[c].dumpMode) {
      for (auto it = dev->queue.begin(); it != dev->queue.end(); ++it) {
        if (request_channel(*it) != c) continue;
        // A request whose cancel routine was taken already is its canceller's.
        if (!IoSetCancelRoutine(*it, nullptr)) continue;
        next = *it;
        dev->queue.erase(it);
        break;
      }
      // Reserved in the same lock hold that removed it from the queue; otherwise a request
      // submitted in between would see a free channel and overtake this one.
      dev->ch[c].current = next;
    }
    KeReleaseSpinLock(&dev->lock, old);
    if (!next) return;
    if (!next->Cancel) {
      start_transfer(dev, c, next);
      return;
    }
    // A request cancelled after it left the queue never touches the hardware. The channel is freed
    // before the completion, and the loop looks for the next candidate.
    KeAcquireSpinLock(&dev->lock, &old);
    dev->ch[c].current = nullptr;
    KeReleaseSpinLock(&dev->lock, old);
    complete(next, STATUS_CANCELLED);
  }
}

void cancel_queued(PDEVICE_OBJECT device, PIRP irp) {
  // The I/O manager calls a cancel routine with the cancel spin lock held, and the routine has to
  // release it. The queue has its own lock.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  RawDevice* dev = raw_of_object(device);
  bool taken = false;
  if (dev) {
    KIRQL old;
    KeAcquireSpinLock(&dev->lock, &old);
    // Whoever removes the request from the queue completes it. If it isn't found, another path has
    // it and this routine leaves it alone.
    auto it = std::find(dev->queue.begin(), dev->queue.end(), irp);
    if (it != dev->queue.end()) {
      dev->queue.erase(it);
      taken = true;
    }
    KeReleaseSpinLock(&dev->lock, old);
  }
  if (taken) complete(irp, STATUS_CANCELLED);
}

// Queued requests of `file` (null: every one) whose cancel routine could still be cleared.
std::vector<PIRP> take_queued(RawDevice* dev, PFILE_OBJECT file) {
  std::vector<PIRP> taken;
  KIRQL old;
  KeAcquireSpinLock(&dev->lock, &old);
  for (auto it = dev->queue.begin(); it != dev->queue.end();) {
    // Entries whose cancel routine has already been taken stay in the queue, as cancel_queued
    // looks for them there. The requests found are returned rather than completed, so that no
    // completion runs under the lock.
    if ((!file || request_file(*it) == file) && IoSetCancelRoutine(*it, nullptr)) {
      taken.push_back(*it);
      it = dev->queue.erase(it);
    } else {
      ++it;
    }
  }
  KeReleaseSpinLock(&dev->lock, old);
  return taken;
}

// ---- interrupt and deferred work ----

BOOLEAN raw_isr(PKINTERRUPT, void* context) {
  RawDevice* dev = raw_of(static_cast<PKSDEVICE>(context));
  // The interrupt is connected before RawStartDevice sets `started`, so early interrupts, and
  // those of another device on a shared line, are answered with FALSE.
  if (!dev || !dev->started) return FALSE;
  const ULONG status = port_read(dev, PORT_INT_STATUS);
  // All ones is what a PCI read gives when the card no longer answers; taken as status bits it
  // would look like events from the other sources.
  if (status == 0xFFFFFFFF) return FALSE;
  ULONG ctl = port_read(dev, PORT_INT_CONTROL);
  // The channel bits are active low: status 0x02 means an event on channel 0 alone, 0x03 none. The
  // other sources are active high and count only if their enable bit in the interrupt control is
  // set too.
  const bool event[2] = {!(status & 1), !(status & 2)};
  const bool remote = (status & ctl & 4) != 0, src4 = (status & ctl & 0x10) != 0, src3 = (status & ctl & 8) != 0;
  if (!event[0] && !event[1] && !remote && !src4 && !src3) return FALSE;
  for (int c = 0; c < 2; ++c) {
    if (!event[c]) continue;
    RawChannel& k = dev->ch[c];
    // Built from the control value read at entry, so the enable bits stay as they were while the
    // channel selection changes.
    port_write(dev, PORT_INT_CONTROL, (ctl & ~1u) | ULONG(c));
    const ULONG cw = port_read(dev, PORT_DMA_CONTROL);
    port_write(dev, PORT_DMA_CONTROL, cw & ~kRun);
    const LONG n = ++k.interrupts;
    if (!k.dumpMode) {
      // The first dword of the shared buffer becomes the number of blocks since the transfer
      // started, replacing kSharedMarker at the first block.
      if (ULONG* shared = k.shared.load()) *shared = ULONG(n);
      // Position advances by one block. Example: 4096-dword blocks are 16384 bytes, so in a
      // transfer of 65536 bytes the fourth interrupt reaches the end. A one-shot transfer is then
      // done; otherwise the position wraps to 0 and the hardware goes on, with the request pending
      // until it is stopped or cancelled.
      ULONG p = k.position + k.blockDwords * 4;
      if (p >= k.transferLength) {
        if (k.oneShot)
          k.done = true;
        else
          p = 0;
      }
      k.position = p;
    }
    KeInsertQueueDpc(&dev->dpc[c], nullptr, nullptr);
    // Writing the word with kRun lets the channel continue. A finished one-shot gets neither bit,
    // so program_channel finds the channel idle when the DPC starts the next request.
    port_write(dev, PORT_DMA_CONTROL, k.done && !k.dumpMode ? cw & ~(kRun | kEnable) : cw | kRun);
  }
  if (remote) {
    // The source is masked while its bytes are read and enabled again by the final write of `ctl`.
    ctl &= ~4u;
    port_write(dev, PORT_INT_CONTROL, ctl);
    bool whole = true;
    if (dev->hw.ChipModel == 2) {
      for (ULONG i = 0; i < kRawRemoteRecord; ++i) dev->remote[i] = ReadChipRegister(&dev->hw, kRemoteRegister);
    } else {
      // On other chips an interrupt brings 8 bytes, so the 40-byte record fills in five slots.
      // Example: slot 3 goes to bytes 24 to 31, and the interrupt after it, slot 4, makes the
      // record whole and resets the counter.
      const ULONG slot = dev->remoteSlot % 5;
      for (ULONG i = 0; i < 8; ++i) dev->remote[slot * 8 + i] = ReadChipRegister(&dev->hw, kRemoteRegister);
      whole = ++dev->remoteSlot >= 5;
    }
    if (whole) {
      dev->remoteSlot = 0;
      // The non-null first argument is what remote_dpc tests before it signals.
      KeInsertQueueDpc(&dev->src4Dpc, reinterpret_cast<void*>(uintptr_t(1)), nullptr);
      WriteChipRegister(&dev->hw, kRemoteControl, uint8_t(ReadChipRegister(&dev->hw, kRemoteControl) & ~0x10));
    }
    ctl |= 4u;
  }
  // Each pending source has its enable bit written off here and on again by the last write, which
  // also puts back the channel selection the handler found at entry.
  if (src4) port_write(dev, PORT_INT_CONTROL, ctl & ~0x10u);
  if (src3) port_write(dev, PORT_INT_CONTROL, ctl & ~0x08u);
  port_write(dev, PORT_INT_CONTROL, ctl);
  return TRUE;
}

// The remote record's event is signalled here, not at device level.
void remote_dpc(PKDPC, void* context, void* arg1, void*) {
  RawDevice* dev = raw_of(static_cast<PKSDEVICE>(context));
  if (!dev || !arg1) return;
  if (PKEVENT e = dev->remoteEvent.load()) KeSetEvent(e, 0, FALSE);
}

void channel_dpc(PKDPC dpc, void* context, void*, void*) {
  RawDevice* dev = raw_of(static_cast<PKSDEVICE>(context));
  if (!dev) return;
  // Both channels share this routine, so the address of the DPC object tells which one
  // interrupted.
  const int c = dpc == &dev->dpc[0] ? 0 : 1;
  RawChannel& k = dev->ch[c];
  if (k.dumpMode) {
    KeSetEvent(&k.dataEvent, 0, FALSE);
    return;
  }
  KIRQL old;
  // Request and event are read together under the lock. SET_CHANNEL_EVENT swaps the event under
  // the same lock and flushes the DPCs before releasing the old one, so the pointer stays
  // referenced while it is used here.
  KeAcquireSpinLock(&dev->lock, &old);
  const bool current = k.current != nullptr;
  PKEVENT block = k.blockEvent;
  KeReleaseSpinLock(&dev->lock, old);
  // A DPC may run after its transfer was stopped and its request ended; there is nothing left to
  // report then.
  if (!current) return;
  if (!k.done) {
    if (block) KeSetEvent(block, 0, FALSE);
    return;
  }
  // The last block signals the event just when optionB is 0; otherwise the completed request is
  // the only sign of the end.
  if (dev->optionB == 0 && block) KeSetEvent(block, 0, FALSE);
  finish_current(dev, c);
  start_next(dev, c);
}

// ---- dump thread ----

struct DumpContext {
  RawDevice* dev;
  int channel;
};

// dumpMode is cleared last: until then submit_transfer and start_next keep requests off the
// channel.
void free_dump_ring(RawChannel& k) {
  PoolFree(k.dumpRing);
  k.dumpRing = nullptr;
  k.dumpLength = k.ringLength = 0;
  k.dumpMode = false;
}

void dump_thread(void* context) {
  auto* ctx = static_cast<DumpContext*>(context);
  RawDevice* dev = ctx->dev;
  const int c = ctx->channel;
  PoolFree(ctx);
  RawChannel& k = dev->ch[c];
  const ULONG length = k.dumpLength;
  // The whole dump is gathered in memory and written with one call after the hardware has stopped,
  // so file speed can't make the ring overrun.
  auto* buffer = static_cast<uint8_t*>(PoolAllocate(length, 0));
  if (buffer) {
    HANDLE file = nullptr;
    IO_STATUS_BLOCK iosb{};
    const char* name = c == 0 ? "\\SystemRoot\\KQ4406Video.108" : "\\SystemRoot\\KQ4406Audio.dat";
    NTSTATUS st = ZwCreateFile(&file, FILE_GENERIC_READ | FILE_GENERIC_WRITE, name,
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, &iosb, nullptr, 0, 0, FILE_SUPERSEDE,
                               FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    if (NT_SUCCESS(st)) {
      KeClearEvent(&k.dataEvent);
      KeClearEvent(&k.stopEvent);
      k.output = false;
      k.blockDwords = kDumpBlockDwords;
      k.controlLow = 64;
      k.mode = 1;
      k.oneShot = false;
      // The ring of 0x300000 bytes holds three blocks of 0x40000 dwords (1 MiB each), and the
      // channel runs over it continuously until it is stopped.
      k.transferLength = k.ringLength;
      k.interrupts = 0;
      ULONG got = 0, position = 0;
      LONG taken = 0;
      if (NT_SUCCESS(get_list(dev, k.dumpRing, k.ringLength, false, &k.dumpSg)) &&
          NT_SUCCESS(program_channel(dev, c, k.dumpSg))) {
        void* objects[2] = {&k.dataEvent, &k.stopEvent};
        const ULONG block = kDumpBlockDwords * 4;
        while (got < length) {
          // Blocks are counted by the interrupt handler, so two that end before the thread
          // wakes are both taken.
          if (k.interrupts.load() == taken) {
            const NTSTATUS w = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                                        nullptr);
            if (w == STATUS_SUCCESS + 1) break;  // the second object: stop
            // The event is cleared and the block count tested again before the next wait, so a
            // block that ends between the wake-up and the clear is still noticed.
            KeClearEvent(&k.dataEvent);
            continue;
          }
          ++taken;
          // The last copy may be shorter than a block: a length of 2.5 MiB is copied as 1, 1 and
          // 0.5 MiB. The ring position goes 0, 1 MiB, 2 MiB and back to 0.
          const ULONG n = std::min(block, length - got);
          std::memcpy(buffer + got, k.dumpRing + position, n);
          position = position + block >= k.ringLength ? 0 : position + block;
          got += n;
        }
      }
      // The channel must be stopped before its list is put back and the ring freed, or the card
      // would go on writing into released memory.
      stop_channel_hw(dev, c);
      ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, buffer, length, nullptr, nullptr);
      ZwClose(file);
      put_list(dev, k.dumpSg, false);
    }
    PoolFree(buffer);
  }
  free_dump_ring(k);
}

// Stops a running dump thread of the channel and lets it go; false when none was there.
bool end_dump(RawDevice* dev, int c) {
  RawChannel& k = dev->ch[c];
  // A thread that ended by itself still leaves its object and handle here, so they are collected
  // in that case too. The wait makes this a call for passive level, with no lock held; once it
  // returns, the thread no longer uses the channel.
  if (!k.dumpThread) return false;
  KeSetEvent(&k.stopEvent, 0, FALSE);
  KeWaitForSingleObject(k.dumpThread, Executive, KernelMode, FALSE, nullptr);
  KeClearEvent(&k.stopEvent);
  ObDereferenceObject(k.dumpThread);
  ZwClose(k.dumpHandle);
  k.dumpThread = nullptr;
  k.dumpHandle = nullptr;
  return true;
}

NTSTATUS start_dump(RawDevice* dev, int c, ULONG length) {
  RawChannel& k = dev->ch[c];
  stop_channel_hw(dev, c);
  if (k.dumpThread) {
    // Read before end_dump, because the thread clears dumpMode on its way out. A dump still
    // running is just stopped; if the earlier one had already finished, its remains are collected
    // and a new dump starts.
    const bool running = k.dumpMode;
    end_dump(dev, c);
    if (running) return STATUS_SUCCESS;  // a second dump control stops the first
  }
  KIRQL old;
  KeAcquireSpinLock(&dev->lock, &old);
  const bool busy = k.current != nullptr;
  KeReleaseSpinLock(&dev->lock, old);
  if (busy || length == 0 || length > kMaxDumpLength) return STATUS_INVALID_PARAMETER;
  k.dumpRing = static_cast<uint8_t*>(PoolAllocate(kDumpRing, 0));
  auto* ctx = static_cast<DumpContext*>(PoolAllocate(sizeof(DumpContext), 0));
  if (!k.dumpRing || !ctx) {
    PoolFree(ctx);
    free_dump_ring(k);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *ctx = DumpContext{dev, c};
  // Set before the thread exists, so that no transfer can claim the channel while the thread is
  // still starting.
  k.dumpMode = true;
  k.output = false;
  k.dumpLength = length;
  k.ringLength = kDumpRing;
  NTSTATUS st = PsCreateSystemThread(&k.dumpHandle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, dump_thread, ctx);
  if (NT_SUCCESS(st)) {
    void* object = nullptr;
    // The object reference is what end_dump waits on; the handle is kept as well and closed there.
    st = ObReferenceObjectByHandle(k.dumpHandle, THREAD_ALL_ACCESS, ObjectType::Thread, KernelMode, &object, nullptr);
    k.dumpThread = static_cast<PKTHREAD>(object);
    if (!NT_SUCCESS(st)) {
      // Without the object the thread cannot be waited for: it is told to stop by its event
      // and its handle goes when the device does.
      KeSetEvent(&k.stopEvent, 0, FALSE);
    }
    return st;
  }
  PoolFree(ctx);
  free_dump_ring(k);
  return st;
}

// ---- shared buffers ----

void unmap_shared(RawChannel& k) {
  ULONG* p = k.shared.exchange(nullptr);
  PoolFree(p);
  k.sharedSize = 0;
}

// ---- the control decoder ----

NTSTATUS reference_event(PIRP irp, HANDLE handle, PKEVENT* event) {
  void* object = nullptr;
  // The handle is looked up in the requester's mode, so a user-mode caller needs the right to
  // modify the event. On success the caller owns a reference that release_event gives back.
  NTSTATUS st = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, ObjectType::Event, irp->RequestorMode, &object,
                                          nullptr);
  if (!NT_SUCCESS(st) || !object) return STATUS_UNSUCCESSFUL;
  *event = static_cast<PKEVENT>(object);
  return STATUS_SUCCESS;
}

NTSTATUS submit_transfer(RawDevice* dev, PIRP irp, bool output) {
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  const ULONG length = sl->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<uint8_t*>(irp->MdlAddress);
  // The caller's own buffer, whole dwords, within what the map registers can carry at once.
  const ULONG_PTR first = reinterpret_cast<ULONG_PTR>(buffer) / kPage;
  // Counts the pages touched, not just length / 4096: 8 bytes starting 4 bytes before a page end
  // span 2 pages. Each page may need its own map register and table entry.
  const uint64_t pages = buffer && length ? (reinterpret_cast<ULONG_PTR>(buffer) + length - 1) / kPage - first + 1 : 0;
  if (!buffer || length < 4 || (length & 3) || pages > dev->mapRegisters || pages > kTableBytes / 8)
    return complete(irp, STATUS_INVALID_PARAMETER);
  // A capture names its channel in the first dword of the caller's buffer, which has to be read
  // before the transfer overwrites it. An output goes to channel 0.
  ULONG word0 = 0;
  std::memcpy(&word0, buffer, 4);
  const int c = output ? 0 : channel_of(word0);
  RawChannel& k = dev->ch[c];
  // The block size is 0 until SET_TRANSFER or a dump has set it, and the remainder test below
  // divides by it.
  if (k.blockDwords == 0 || k.dumpMode) return complete(irp, STATUS_INVALID_DEVICE_STATE);
  // The transfer ends with a block interrupt: a buffer of whole blocks.
  if (length % (k.blockDwords * 4)) return complete(irp, STATUS_INVALID_PARAMETER);
  // An output's mode becomes optionB: mode 1 lets program_channel take over a channel that is
  // still enabled, and any nonzero mode suppresses the event for the last block.
  if (output) dev->optionB = k.mode;
  irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<void*>(uintptr_t(c));
  irp->Tail.Overlay.DriverContext[1] = output ? irp : nullptr;
  // Marked before the request becomes visible to others, who may complete it at any moment from
  // then on. For that reason the function returns STATUS_PENDING even if the transfer failed to
  // start; the real status arrives with the completion.
  IoMarkIrpPending(irp);
  KIRQL old;
  KeAcquireSpinLock(&dev->lock, &old);
  // Checking the channel and claiming it happen in one lock hold, so two submitters can't both
  // start a transfer.
  const bool queued = k.current != nullptr;
  if (queued) {
    IoSetCancelRoutine(irp, cancel_queued);
    dev->queue.push_back(irp);
  } else {
    k.current = irp;
  }
  KeReleaseSpinLock(&dev->lock, old);
  if (queued && irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    // Cancelled before the routine was in place: taken back out here.
    KeAcquireSpinLock(&dev->lock, &old);
    dev->queue.erase(std::find(dev->queue.begin(), dev->queue.end(), irp));
    KeReleaseSpinLock(&dev->lock, old);
    complete(irp, STATUS_CANCELLED);
  } else if (!queued) {
    start_transfer(dev, c, irp);
  }
  return STATUS_PENDING;
}

// Copies instead of casting, so the offset needn't be aligned. The caller must have checked that
// offset + 4 bytes are there.
ULONG word_at(const uint8_t* p, ULONG offset) {
  ULONG v;
  std::memcpy(&v, p + offset, 4);
  return v;
}

void set_remote(RawDevice* dev, bool on) {
  KIRQL old;
  KeAcquireSpinLock(&dev->lock, &old);
  // The interrupt handler rewrites this register too, so the change of bit 4 runs in its
  // synchronisation. The outer lock keeps this register access apart from READ_CHIP_REGISTER and
  // from another enable or disable.
  synchronized(dev, [&] {
    const ULONG ctl = port_read(dev, PORT_INT_CONTROL);
    port_write(dev, PORT_INT_CONTROL, on ? ctl | 4u : ctl & ~4u);
  });
  const uint8_t r = ReadChipRegister(&dev->hw, kRemoteControl);
  WriteChipRegister(&dev->hw, kRemoteControl, uint8_t(on ? r | 0x10 : r & ~0x10));
  KeReleaseSpinLock(&dev->lock, old);
}

void stop_request_channel(RawDevice* dev, int c, PFILE_OBJECT file) {
  stop_channel_hw(dev, c);
  // Ends with the transfer's own status, so stopping a continuous capture completes it with
  // success, not as cancelled.
  finish_current(dev, c);
  // Selected by file alone: the caller's queued requests for the other channel are cancelled too,
  // while those of other openers stay and may start next.
  for (PIRP irp : take_queued(dev, file)) complete(irp, STATUS_CANCELLED);
  start_next(dev, c);
}

// ---- dispatch ----

NTSTATUS raw_create(PDEVICE_OBJECT device, PIRP irp) {
  if (!raw_of_object(device)) return complete(irp, STATUS_UNSUCCESSFUL);
  // Raw register and DMA access: privileged requesters only.
  if (!ks::requester_privileged(irp)) return complete(irp, STATUS_ACCESS_DENIED);
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS raw_close(PDEVICE_OBJECT device, PIRP irp) {
  if (RawDevice* dev = raw_of_object(device))
    for (int c = 0; c < 2; ++c) end_dump(dev, c);
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS raw_cleanup(PDEVICE_OBJECT device, PIRP irp) {
  RawDevice* dev = raw_of_object(device);
  if (!dev) return complete(irp, STATUS_SUCCESS);
  PFILE_OBJECT file = request_file(irp);
  // The queue is emptied first, so that start_next below can't start another request of the handle
  // that is going away.
  for (PIRP q : take_queued(dev, file)) complete(q, STATUS_CANCELLED);
  // A transfer into the buffer of a handle that goes ends with it.
  for (int c = 0; c < 2; ++c) {
    KIRQL old;
    KeAcquireSpinLock(&dev->lock, &old);
    const bool mine = dev->ch[c].current && request_file(dev->ch[c].current) == file;
    KeReleaseSpinLock(&dev->lock, old);
    if (!mine) continue;
    stop_channel_hw(dev, c);
    finish_current(dev, c, STATUS_CANCELLED);
    start_next(dev, c);
  }
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS raw_device_control(PDEVICE_OBJECT device, PIRP irp) {
  RawDevice* dev = raw_of_object(device);
  if (!dev || !dev->started) return complete(irp, STATUS_UNSUCCESSFUL);
  return RawDeviceControl(dev, irp);
}

}  // namespace

NTSTATUS RawDeviceControl(RawDevice* dev, PIRP irp) {
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  if (!dev || !sl) return complete(irp, STATUS_UNSUCCESSFUL);
  if (!ks::requester_privileged(irp)) return complete(irp, STATUS_ACCESS_DENIED);
  const ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in = sl->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = sl->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buf = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  // Transfers and dumps need the DMA adapter of a started device.
  if ((code == IOCTL_PCIBDA_CAPTURE || code == IOCTL_PCIBDA_OUTPUT || code == IOCTL_PCIBDA_DUMP) && !dev->adapter)
    return complete(irp, STATUS_UNSUCCESSFUL);
  if (code == IOCTL_PCIBDA_CAPTURE) return submit_transfer(dev, irp, false);
  if (code == IOCTL_PCIBDA_OUTPUT) return submit_transfer(dev, irp, true);
  // Buffered controls: their lengths first.
  auto need = [&](ULONG minIn, ULONG minOut) { return in >= minIn && out >= minOut && (buf || (!minIn && !minOut)); };
  switch (code) {
    case IOCTL_PCIBDA_READ_PORT: {
      if (!need(4, 4)) break;
      const ULONG offset = word_at(buf, 0);
      if (!PortOffsetValid(&dev->hw, offset) || (offset & 3)) return complete(irp, STATUS_INVALID_PARAMETER);
      const ULONG v = port_read(dev, offset);
      std::memcpy(buf, &v, 4);
      return complete(irp, STATUS_SUCCESS, 4);
    }
    case IOCTL_PCIBDA_WRITE_PORT: {
      if (!need(8, 0)) break;
      const ULONG offset = word_at(buf, 0), value = word_at(buf, 4);
      // Tested before the offset check, which would refuse it: 102 is no multiple of 4, so it
      // can't collide with a register offset that is accepted. Writing 0 and then 1 to the
      // interrupt control selects each channel in turn and clears the enable bits; requests are
      // not completed by this.
      if (offset == kRawStopSequenceOffset) {
        synchronized(dev, [&] {
          port_write(dev, PORT_INT_CONTROL, 0);
          port_write(dev, PORT_DMA_CONTROL, 0);
          port_write(dev, PORT_INT_CONTROL, 1);
          port_write(dev, PORT_DMA_CONTROL, 0);
        });
        return complete(irp, STATUS_SUCCESS);
      }
      if (!PortOffsetValid(&dev->hw, offset) || (offset & 3)) return complete(irp, STATUS_INVALID_PARAMETER);
      synchronized(dev, [&] { port_write(dev, offset, value); });
      return complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_PCIBDA_STOP: {
      if (!need(4, 0)) break;
      stop_request_channel(dev, channel_of(word_at(buf, 0)), request_file(irp));
      return complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_PCIBDA_SET_TRANSFER: {
      if (!need(sizeof(RawTransfer), 0)) break;
      RawTransfer t;
      std::memcpy(&t, buf, sizeof t);
      RawChannel& k = dev->ch[channel_of(t.channel)];
      // A block of no bytes never interrupts, one past the largest DMA length is no block.
      if (t.blockDwords == 0 || t.blockDwords > 0x8000000 / 4) return complete(irp, STATUS_INVALID_PARAMETER);
      KIRQL old;
      KeAcquireSpinLock(&dev->lock, &old);
      // The interrupt handler and start_transfer use these fields during a transfer, so they
      // change only while the channel has neither a request nor a dump.
      const bool busy = k.current != nullptr || k.dumpMode;
      if (!busy) {
        k.byteCount = t.byteCount;
        k.blockDwords = t.blockDwords;
        k.controlLow = t.controlLow & 0x00FFFFFF;
        k.mode = t.mode;
        k.oneShot = t.oneShot != 0;
        dev->optionB = 0;
      }
      KeReleaseSpinLock(&dev->lock, old);
      return complete(irp, busy ? STATUS_DEVICE_BUSY : STATUS_SUCCESS);
    }
    case IOCTL_PCIBDA_READ_REMOTE_DATA: {
      if (!need(0, kRawRemoteRecord) || !buf) break;
      // Copied inside the interrupt's synchronisation, so the handler can't change the record
      // halfway through the copy.
      synchronized(dev, [&] { std::memcpy(buf, dev->remote, kRawRemoteRecord); });
      return complete(irp, STATUS_SUCCESS, kRawRemoteRecord);
    }
    case IOCTL_PCIBDA_SET_REMOTE_EVENT: {
      if (!need(sizeof(HANDLE), 0)) break;
      HANDLE h;
      std::memcpy(&h, buf, sizeof h);
      PKEVENT e = nullptr;
      const NTSTATUS st = reference_event(irp, h, &e);
      if (!NT_SUCCESS(st)) return complete(irp, st);
      // The order matters: swap the pointer, flush the DPCs that may have loaded the old one, and
      // only then drop its reference.
      PKEVENT old = dev->remoteEvent.exchange(e);
      KeFlushQueuedDpcs();
      release_event(old);
      return complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_PCIBDA_CLEAR_REMOTE_EVENT: {
      PKEVENT old = dev->remoteEvent.exchange(nullptr);
      KeFlushQueuedDpcs();
      release_event(old);
      return complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_PCIBDA_SET_CHANNEL_EVENT: {
      if (!need(sizeof(RawChannelEvent), 0)) break;
      RawChannelEvent r;
      std::memcpy(&r, buf, sizeof r);
      PKEVENT e = nullptr;
      // A null handle is valid here and removes the channel's event.
      if (r.event) {
        const NTSTATUS st = reference_event(irp, r.event, &e);
        if (!NT_SUCCESS(st)) return complete(irp, st);
      }
      RawChannel& k = dev->ch[channel_of(r.channel)];
      KIRQL old;
      KeAcquireSpinLock(&dev->lock, &old);
      // After the swap `e` holds the previous event, which is released once the flush has let
      // running DPCs finish with it.
      std::swap(k.blockEvent, e);
      KeReleaseSpinLock(&dev->lock, old);
      KeFlushQueuedDpcs();
      release_event(e);
      return complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_PCIBDA_SET_OPTION: {
      if (!need(4, 4)) break;
      dev->optionA = dev->optionB = word_at(buf, 0);
      return complete(irp, STATUS_SUCCESS, 4);
    }
    case IOCTL_PCIBDA_MAP_SHARED: {
      if (!need(sizeof(RawSharedMap), sizeof(RawSharedMap))) break;
      RawSharedMap m;
      std::memcpy(&m, buf, sizeof m);
      RawChannel& k = dev->ch[channel_of(m.channel)];
      // One shared buffer per channel: a second map fails until the first is unmapped. Four bytes
      // is the least, as the handler writes a dword count.
      if (m.size < 4 || m.size > kMaxSharedBuffer || k.shared.load()) return complete(irp, STATUS_UNSUCCESSFUL);
      auto* p = static_cast<ULONG*>(PoolAllocate(m.size, 0));
      if (!p) return complete(irp, STATUS_UNSUCCESSFUL);
      *p = kSharedMarker;
      k.sharedSize = m.size;
      k.shared = p;
      // The client runs in the driver's address space here: its mapping is the block itself.
      m.address = p;
      std::memcpy(buf, &m, sizeof m);
      return complete(irp, STATUS_SUCCESS, sizeof m);
    }
    case IOCTL_PCIBDA_UNMAP_SHARED: {
      if (in != 4 || !buf) break;
      RawChannel& k = dev->ch[channel_of(word_at(buf, 0))];
      synchronized(dev, [&] {});  // an interrupt handler writing the block has left it
      unmap_shared(k);
      return complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_PCIBDA_ENABLE_REMOTE: set_remote(dev, true); return complete(irp, STATUS_SUCCESS);
    case IOCTL_PCIBDA_DISABLE_REMOTE: set_remote(dev, false); return complete(irp, STATUS_SUCCESS);
    case IOCTL_PCIBDA_READ_CHIP_REGISTER: {
      if (in < 1 || out < 1 || !buf) break;
      // A 4-byte input is a register number cut to 11 bits (0 to 0x7FF); with any other length the
      // first byte alone is the number, 0 to 0xFF.
      const ULONG reg = in == 4 ? word_at(buf, 0) & 0x7FF : buf[0];
      KIRQL old;
      KeAcquireSpinLock(&dev->lock, &old);
      const uint8_t v = ReadChipRegister(&dev->hw, reg);
      KeReleaseSpinLock(&dev->lock, old);
      buf[0] = v;
      return complete(irp, STATUS_SUCCESS, 1);
    }
    case IOCTL_PCIBDA_DUMP: {
      // Two dwords: the channel and the number of bytes to dump.
      if (in != 8 || !buf) break;
      return complete(irp, start_dump(dev, channel_of(word_at(buf, 0)), word_at(buf, 4)));
    }
    default: break;
  }
  return complete(irp, STATUS_UNSUCCESSFUL);
}

NTSTATUS RawAddDevice(PKSDEVICE ks) {
  void* p = PoolAllocate(sizeof(RawDevice), 0);
  if (!p) return STATUS_INSUFFICIENT_RESOURCES;
  // The pool gives raw memory, and the structure has members with constructors (a string, a
  // vector, atomics), so it is built in place and its destructor must be called by hand before the
  // memory is freed.
  auto* dev = new (p) RawDevice;
  dev->hw.mode = 1;
  dev->hw.ks = ks;
  KeInitializeSpinLock(&dev->lock);
  for (auto& k : dev->ch) {
    KeInitializeEvent(&k.dataEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&k.stopEvent, NotificationEvent, FALSE);
  }
  NTSTATUS st = IoRegisterDeviceInterface(ks->PhysicalDeviceObject, GUID_PciBdaRawInterface, nullptr, &dev->link);
  if (!NT_SUCCESS(st)) {
    dev->~RawDevice();
    PoolFree(dev);
    return st;
  }
  // Published last, once the interface is registered; after a failure raw_of goes on returning
  // null.
  ks->Context = dev;
  return STATUS_SUCCESS;
}

NTSTATUS RawStartDevice(PKSDEVICE ks, PCM_RESOURCE_LIST translated) {
  RawDevice* dev = raw_of(ks);
  if (!dev || !translated) return STATUS_UNSUCCESSFUL;
  // A start on a running device first releases the old interrupt, tables and adapter.
  if (dev->started) RawStopDevice(ks);
  const CM_PARTIAL_RESOURCE_DESCRIPTOR *port = nullptr, *intr = nullptr;
  for (const auto& r : translated->descriptors) {
    if (r.Type == CmResourceTypePort && !port) port = &r;
    if (r.Type == CmResourceTypeInterrupt && !intr) intr = &r;
  }
  if (!port || !intr) return STATUS_INSUFFICIENT_RESOURCES;
  dev->hw.portBase = uintptr_t(port->u.Port.Start.QuadPart);
  dev->hw.portLength = port->u.Port.Length;
  // The DPCs must be ready before the interrupt is connected, because the handler queues them.
  for (int c = 0; c < 2; ++c) KeInitializeDpc(&dev->dpc[c], channel_dpc, ks);
  KeInitializeDpc(&dev->src4Dpc, remote_dpc, ks);
  const bool latched = intr->Flags == CM_RESOURCE_INTERRUPT_LATCHED;
  const KIRQL irql = KIRQL(DEVICE_LEVEL_BASE + 1);
  // A level-sensitive line is connected as shared, a latched one as exclusive.
  NTSTATUS st = IoConnectInterrupt(&dev->interrupt, raw_isr, ks, nullptr, intr->u.Interrupt.Vector, irql, irql,
                                   latched ? Latched : LevelSensitive, latched ? FALSE : TRUE,
                                   intr->u.Interrupt.Affinity, FALSE);
  if (!NT_SUCCESS(st)) {
    dev->interrupt = nullptr;
    return st;
  }
  DEVICE_DESCRIPTION desc{};
  desc.Master = TRUE;
  desc.ScatterGather = TRUE;
  desc.Dma32BitAddresses = Settings().RawDma64 ? FALSE : TRUE;
  desc.Dma64BitAddresses = Settings().RawDma64 ? TRUE : FALSE;
  desc.InterfaceType = PCIBus;
  desc.MaximumLength = 0x8000000;
  dev->adapter = IoGetDmaAdapter(ks->PhysicalDeviceObject, &desc, &dev->mapRegisters);
  // Undoes what has been set up so far. A table exists only if the adapter does, so the loop also
  // holds when getting the adapter failed; channels not reached yet have a null tableVa and are
  // skipped.
  auto fail = [&](NTSTATUS why) {
    for (auto& k : dev->ch)
      if (k.tableVa) {
        dev->adapter->DmaOperations->FreeCommonBuffer(dev->adapter, kTableBytes, k.tableLa, k.tableVa, FALSE);
        k.tableVa = nullptr;
      }
    if (dev->adapter) dev->adapter->DmaOperations->PutDmaAdapter(dev->adapter);
    dev->adapter = nullptr;
    IoDisconnectInterrupt(dev->interrupt);
    dev->interrupt = nullptr;
    return why;
  };
  if (!dev->adapter) return fail(STATUS_INSUFFICIENT_RESOURCES);
  for (auto& k : dev->ch) {
    k.tableVa = dev->adapter->DmaOperations->AllocateCommonBuffer(dev->adapter, kTableBytes, &k.tableLa, FALSE);
    if (!k.tableVa) return fail(STATUS_INSUFFICIENT_RESOURCES);
    // The table register takes 32 bits.
    if (uint64_t(k.tableLa.QuadPart) + kTableBytes > 0x100000000ULL) return fail(STATUS_INSUFFICIENT_RESOURCES);
  }
  dev->optionA = 0;
  st = IoSetDeviceInterfaceState(dev->link, TRUE);
  if (!NT_SUCCESS(st)) return fail(st);
  if (!NT_SUCCESS(IdentifyChip(&dev->hw))) {
    IoSetDeviceInterfaceState(dev->link, FALSE);
    return fail(STATUS_NO_SUCH_DEVICE);
  }
  // Set last: from here on the interrupt handler and the device controls accept work.
  dev->started = true;
  return STATUS_SUCCESS;
}

void RawStopDevice(PKSDEVICE ks) {
  RawDevice* dev = raw_of(ks);
  if (!dev || !dev->started) return;
  // New opens are cut off first, then dumps, running transfers and queued requests are ended while
  // the interrupt and the adapter still exist.
  IoSetDeviceInterfaceState(dev->link, FALSE);
  for (int c = 0; c < 2; ++c) {
    end_dump(dev, c);
    stop_channel_hw(dev, c);
    finish_current(dev, c, STATUS_CANCELLED);
  }
  for (PIRP irp : take_queued(dev, nullptr)) complete(irp, STATUS_CANCELLED);
  dev->started = false;
  KeFlushQueuedDpcs();
  IoDisconnectInterrupt(dev->interrupt);
  dev->interrupt = nullptr;
  // The first flush lets DPCs already queued finish; this second one catches those queued before
  // the disconnect took effect. After it, nothing uses the events, tables and shared buffers
  // released below.
  KeFlushQueuedDpcs();
  for (auto& k : dev->ch) {
    unmap_shared(k);
    release_event(k.blockEvent);
    dev->adapter->DmaOperations->FreeCommonBuffer(dev->adapter, kTableBytes, k.tableLa, k.tableVa, FALSE);
    k.tableVa = nullptr;
  }
  PKEVENT e = dev->remoteEvent.exchange(nullptr);
  release_event(e);
  dev->adapter->DmaOperations->PutDmaAdapter(dev->adapter);
  dev->adapter = nullptr;
}

void RawRemoveDevice(PKSDEVICE ks) {
  RawDevice* dev = raw_of(ks);
  if (!dev) return;
  // Returns at once if the device was never started or is already stopped, so removal works from
  // either state.
  RawStopDevice(ks);
  dev->~RawDevice();
  PoolFree(dev);
  ks->Context = nullptr;
}

void RawInstallDispatch(PDRIVER_OBJECT driver) {
  // Replaces the driver's table entries, so these four request types no longer reach the routines
  // installed before.
  driver->MajorFunction[IRP_MJ_CREATE] = raw_create;
  driver->MajorFunction[IRP_MJ_CLOSE] = raw_close;
  driver->MajorFunction[IRP_MJ_CLEANUP] = raw_cleanup;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = raw_device_control;
}

}  // namespace pcibda
