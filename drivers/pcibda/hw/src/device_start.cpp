// Device start with its two buffer strategies, the DMA channels' descriptor rings, the
// interrupt handler and its deferred work, the monitor timer, device stop and the register
// save and restore around power changes.
#include <cstring>
#include <new>

#include "ks/pnp.h"
#include "pcibda/hw_device.h"
#include "pcibda/services.h"

namespace pcibda {

namespace {

HwDevice* device_of(void* ksDevice) {
  auto* ks = static_cast<PKSDEVICE>(ksDevice);
  return ks ? static_cast<HwDevice*>(ks->Context) : nullptr;
}

BOOLEAN isr(PKINTERRUPT, void* context) {
  HwDevice* dev = device_of(context);
  return dev && HandleInterrupt(dev) ? TRUE : FALSE;
}

void channel_dpc(PKDPC, void* context, void* arg1, void*) {
  if (HwDevice* dev = device_of(context)) DeferredWork(dev, int(reinterpret_cast<uintptr_t>(arg1)));
}

void monitor_work(PDEVICE_OBJECT, void* context) {
  HwDevice* dev = device_of(context);
  if (!dev) return;
  MonitorTick(dev);
  dev->monitorBusy = 0;
  KeSetEvent(&dev->monitorIdle, 0, FALSE);
}

// The timer only queues the tick's work: its waits and I2C traffic run at passive level, not
// as busy waits at dispatch level. A tick whose work still runs is skipped.
void monitor_dpc(PKDPC, void* context, void*, void*) {
  HwDevice* dev = device_of(context);
  if (!dev) return;
  ++dev->monitorTicks;
  LONG idle = 0;
  if (!dev->monitorWork || !dev->monitorBusy.compare_exchange_strong(idle, 1)) return;
  KeClearEvent(&dev->monitorIdle);
  IoQueueWorkItem(dev->monitorWork, monitor_work, DelayedWorkQueue, context);
}

void write_descriptor(Channel& c, ULONG index, ULONG address, ULONG bytes) {
  auto* t = static_cast<uint8_t*>(c.tableVa) + size_t(index) * 8;
  const ULONG dwords = bytes / 4;
  for (int i = 0; i < 4; ++i) {
    t[i] = uint8_t(address >> (8 * i));
    t[4 + i] = uint8_t(dwords >> (8 * i));
  }
}

struct SgContext {
  HwDevice* dev;
  int channel;
};

// The ring's list arrived: one descriptor per element. A list the table or the adapter's map
// registers cannot hold is refused whole (a ring programmed in part would be overrun).
void sg_ready(PDEVICE_OBJECT, PIRP, SCATTER_GATHER_LIST* list, void* context) {
  auto* ctx = static_cast<SgContext*>(context);
  Channel& c = ctx->dev->ch[ctx->channel];
  c.sg = list;
  const ULONG limit = ctx->dev->mapRegisters < kMaxDescriptors ? ctx->dev->mapRegisters : kMaxDescriptors;
  if (!list || list->NumberOfElements == 0 || list->NumberOfElements > limit ||
      list->NumberOfElements > c.tableSize / 8) {
    c.sgStatus = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  for (ULONG i = 0; i < list->NumberOfElements; ++i) {
    const auto& e = list->Elements[i];
    if ((e.Length & 3) || uint64_t(e.Address.QuadPart) > 0xFFFFFFFFu) {
      c.sgStatus = STATUS_INSUFFICIENT_RESOURCES;
      return;
    }
    write_descriptor(c, i, ULONG(e.Address.QuadPart), e.Length);
  }
  c.descriptors = list->NumberOfElements;
  c.position = 0;
  c.sgStatus = STATUS_SUCCESS;
}

void put_sg(HwDevice* dev, Channel& c) {
  if (!c.sg) return;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  dev->adapter->DmaOperations->PutScatterGatherList(dev->adapter, c.sg, FALSE);
  KeLowerIrql(old);
  c.sg = nullptr;
}

void free_buffers(HwDevice* dev) {
  if (!dev->adapter) return;
  auto* ops = dev->adapter->DmaOperations;
  for (Channel& c : dev->ch) {
    if (c.dataVa) ops->FreeCommonBuffer(dev->adapter, c.dataSize, c.dataLa, c.dataVa, FALSE);
    if (c.tableVa) ops->FreeCommonBuffer(dev->adapter, c.tableSize, c.tableLa, c.tableVa, FALSE);
    c.dataVa = c.tableVa = nullptr;
    c.dataSize = c.tableSize = 0;
  }
}

void free_locks(HwDevice* dev) {
  for (auto*& l : dev->locks) {
    PoolFree(l);
    l = nullptr;
  }
  PoolFree(dev->sync);
  dev->sync = nullptr;
}

// What a failed start made so far goes: buffers, adapter, interrupt, locks.
void release_start(HwDevice* dev) {
  free_buffers(dev);
  if (dev->adapter) dev->adapter->DmaOperations->PutDmaAdapter(dev->adapter);
  dev->adapter = nullptr;
  if (dev->interrupt) IoDisconnectInterrupt(dev->interrupt);
  dev->interrupt = nullptr;
  free_locks(dev);
}

bool allocate_common(HwDevice* dev, Channel& c, ULONG size, bool data) {
  LARGE_INTEGER la{};
  void* va = dev->adapter->DmaOperations->AllocateCommonBuffer(dev->adapter, size, &la, FALSE);
  if (!va) return false;
  if (data) {
    c.dataVa = va;
    c.dataLa = la;
    c.dataSize = size;
  } else {
    c.tableVa = va;
    c.tableLa = la;
    c.tableSize = size;
  }
  return true;
}

void select_channel(HwDevice* dev, int channel) {
  const ULONG ctl = ReadPortRegister(dev, PORT_INT_CONTROL);
  WritePortRegister(dev, PORT_INT_CONTROL, (ctl & ~1u) | ULONG(channel & 1) | 2u);
}

// The interrupt handler (a dropped block) and the deferred work both move the position on.
void advance(Channel& c) {
  ULONG p = c.position.load();
  for (;;) {
    ULONG next = p + c.blockLength;
    if (next >= c.ringLength) next = 0;
    if (c.position.compare_exchange_weak(p, next)) return;
  }
}

// The chip registers saved around power changes: the register file below 0x100 without the
// I2C master's command and status and the run register (replayed, they would start a transfer
// or the demodulator on stale settings).
bool saved_chip_register(ULONG r) { return r != 0x90 && r != 0x92 && r != 0xA4; }

}  // namespace

NTSTATUS IdentifyChip(HwDevice* dev) {
  dev->busInterface = false;
  PDEVICE_OBJECT lower = dev->ks ? dev->ks->NextDeviceObject : nullptr;
  if (!lower) return STATUS_NO_SUCH_DEVICE;
  PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
  if (!irp) return STATUS_NO_SUCH_DEVICE;
  BUS_INTERFACE_STANDARD bi{};
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  auto* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_PNP;
  sl->MinorFunction = IRP_MN_QUERY_INTERFACE;
  sl->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
  sl->Parameters.QueryInterface.Size = sizeof bi;
  sl->Parameters.QueryInterface.Version = PCI_BUS_INTERFACE_STANDARD_VERSION;
  sl->Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(&bi);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IoSetCompletionRoutine(
      irp,
      [](PDEVICE_OBJECT, PIRP, void* ctx) -> NTSTATUS {
        KeSetEvent(static_cast<PKEVENT>(ctx), 0, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
      },
      &done, TRUE, TRUE, TRUE);
  NTSTATUS st = IoCallDriver(lower, irp);
  if (st == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  st = irp->IoStatus.Status;
  IoFreeIrp(irp);
  if (!NT_SUCCESS(st) || !bi.GetBusData) return STATUS_NO_SUCH_DEVICE;
  dev->busInterface = true;
  ULONG dword0 = 0;
  if (bi.GetBusData(bi.Context, PCI_WHICHSPACE_CONFIG, &dword0, 0, sizeof dword0) != sizeof dword0) dword0 = 0;
  if (bi.InterfaceDereference) bi.InterfaceDereference(bi.Context);
  const ULONG id = dword0 >> 16;
  dev->ChipModel = id == 0x4406 ? 1 : id == 0x4426 ? 2 : 0;
  dev->ChipVariant = 0;
  if (dev->ChipModel == 2) {
    const uint8_t v = ReadChipRegister(dev, 0xEF);
    dev->ChipVariant = v == 1 ? 1 : v == 3 ? 2 : 3;
  }
  dev->halfWidth = dev->ChipVariant == 3 && dev->downScaling;
  return STATUS_SUCCESS;
}

NTSTATUS StartHardware(HwDevice* dev, PKSDEVICE ks, PCM_RESOURCE_LIST translated) {
  if (!dev || !ks || !translated) return STATUS_UNSUCCESSFUL;
  // 1. Location and settings of the device's own key.
  dev->ks = ks;
  PDEVICE_OBJECT pdo = ks->PhysicalDeviceObject;
  WriteDriverDataDword(pdo, "OskaUiNumber", DeviceLocation(pdo) & 0xFFFF);
  dev->TunerType = 136;
  dev->SupportQAM = dev->VideoQuality = 0;
  ReadDriverDataDword(pdo, "TunerType", &dev->TunerType);
  ReadDriverDataDword(pdo, "SupportQAM", &dev->SupportQAM);
  ReadDriverDataDword(pdo, "VideoQuality", &dev->VideoQuality);

  // 2. Execution objects and locks.
  for (int i = 0; i < 3; ++i) KeInitializeDpc(&dev->dpc[i], channel_dpc, ks);
  KeInitializeDpc(&dev->monitorDpc, monitor_dpc, ks);
  KeInitializeTimerEx(&dev->monitorTimer, SynchronizationTimer);
  KeInitializeEvent(&dev->parserData, SynchronizationEvent, FALSE);
  KeInitializeEvent(&dev->parserStop, NotificationEvent, FALSE);
  KeInitializeEvent(&dev->monitorIdle, NotificationEvent, TRUE);
  KeInitializeSpinLock(&dev->ownerLock);
  dev->objectsMade = true;
  dev->sync = static_cast<InterruptSync*>(PoolAllocate(sizeof(InterruptSync), 0));
  for (auto*& l : dev->locks) {
    void* p = PoolAllocate(sizeof(RegisterLock), 0);
    l = p ? new (p) RegisterLock : nullptr;
    if (l) KeInitializeSpinLock(&l->lock);
  }
  for (auto* l : dev->locks)
    if (!l || !dev->sync) {
      free_locks(dev);
      return STATUS_UNSUCCESSFUL;
    }
  dev->videoInput = dev->audioInput = 0;  // the tuner inputs

  // 3. Port range and interrupt.
  const CM_PARTIAL_RESOURCE_DESCRIPTOR *port = nullptr, *intr = nullptr;
  for (const auto& r : translated->descriptors) {
    if (r.Type == CmResourceTypePort && !port) port = &r;
    if (r.Type == CmResourceTypeInterrupt && !intr) intr = &r;
  }
  if (!port || !intr) {
    release_start(dev);
    return STATUS_UNSUCCESSFUL;
  }
  dev->portBase = uintptr_t(port->u.Port.Start.QuadPart);
  dev->portLength = port->u.Port.Length;
  const bool latched = intr->Flags == CM_RESOURCE_INTERRUPT_LATCHED;
  const KIRQL irql = KIRQL(DEVICE_LEVEL_BASE + 1);
  if (!NT_SUCCESS(IoConnectInterrupt(&dev->interrupt, isr, ks, nullptr, intr->u.Interrupt.Vector, irql, irql,
                                     latched ? Latched : LevelSensitive, latched ? FALSE : TRUE,
                                     intr->u.Interrupt.Affinity, FALSE))) {
    dev->interrupt = nullptr;
    release_start(dev);
    return STATUS_UNSUCCESSFUL;
  }
  dev->sync->interrupt = dev->interrupt;

  // 4. DMA adapter: 32-bit bus master with scatter/gather.
  DEVICE_DESCRIPTION desc{};
  desc.Version = 0;
  desc.Master = TRUE;
  desc.ScatterGather = TRUE;
  desc.Dma32BitAddresses = TRUE;
  desc.Dma64BitAddresses = FALSE;
  desc.BusNumber = 0xFFFFFFFF;
  desc.InterfaceType = PCIBus;
  desc.DmaWidth = 2;  // 32 bits
  desc.DmaSpeed = 0;  // compatible
  desc.MaximumLength = 0xFFFFFFFF;
  dev->mapRegisters = 0;
  dev->adapter = IoGetDmaAdapter(pdo, &desc, &dev->mapRegisters);
  if (!dev->adapter) {
    release_start(dev);
    return STATUS_UNSUCCESSFUL;
  }

  // 5. Common buffers for both channels; 6. else scatter/gather with large tables.
  dev->commonBuffer = true;
  const ULONG dataSizes[2] = {kChannel0Buffer, kChannel1Buffer};
  for (int c = 0; c < 2 && dev->commonBuffer; ++c) {
    if (!allocate_common(dev, dev->ch[c], dataSizes[c], true)) {
      dev->commonBuffer = false;
      break;
    }
    if (!allocate_common(dev, dev->ch[c], kCommonTable, false)) {
      release_start(dev);
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (!dev->commonBuffer) {
    // What the common strategy got before it was refused is given back, not left unused.
    free_buffers(dev);
    for (Channel& c : dev->ch)
      if (!allocate_common(dev, c, kScatterTable, false)) {
        release_start(dev);
        return STATUS_UNSUCCESSFUL;
      }
  }
  KsDeviceRegisterAdapterObject(ks, dev->adapter, 0xFFFFFFFF, sizeof(KSMAPPING));

  // 7. The filter factories are made by the outer layer once the hardware is up.
  // 8. Chip identity.
  const NTSTATUS st = IdentifyChip(dev);
  if (!NT_SUCCESS(st)) {
    KsDeviceRegisterAdapterObject(ks, nullptr, 0, 0);
    release_start(dev);
    return st;
  }
  dev->monitorWork = IoAllocateWorkItem(ks->FunctionalDeviceObject);
  dev->powerState = 1;
  dev->started = true;
  return STATUS_SUCCESS;
}

void StopHardware(HwDevice* dev) {
  if (!dev || !dev->started) return;
  dev->started = false;
  // The card stops writing before its memory goes.
  for (int c = 0; c < 2; ++c)
    if (dev->ch[c].ringLength) StopChannel(dev, c);
  StopParserThread(dev);
  FreeAnalogBuffers(dev);
  StopMonitorTimer(dev);
  if (dev->monitorWork) IoFreeWorkItem(dev->monitorWork);
  dev->monitorWork = nullptr;
  if (dev->interrupt) {
    dev->sync->interrupt = nullptr;
    IoDisconnectInterrupt(dev->interrupt);
    dev->interrupt = nullptr;
  }
  for (auto& d : dev->dpc) KeRemoveQueueDpc(&d);
  KeFlushQueuedDpcs();
  for (int c = 0; c < 2; ++c) ReleaseChannel(dev, c);
  if (dev->ks) KsDeviceRegisterAdapterObject(dev->ks, nullptr, 0, 0);
  release_start(dev);
}

NTSTATUS SetupChannel(HwDevice* dev, int channel, ChannelUse use, ULONG sampleRate) {
  if (channel < 0 || channel > 1 || !dev->started) return STATUS_INVALID_PARAMETER;
  ULONG block = 0, ring = 0;
  switch (use) {
    case ChannelUse::TransportStream:
      block = kTsBlock;
      ring = kTsRing;
      break;
    case ChannelUse::AnalogVideo:
      block = kVideoBlock;
      ring = kVideoRing;
      break;
    case ChannelUse::Audio:
      block = sampleRate == 32000 ? 1280 : sampleRate == 44100 ? 1764 : sampleRate == 48000 ? 1920 : 0;
      ring = block * 5;
      break;
  }
  // An empty ring (an audio rate the card does not make) or a use on the wrong channel never
  // runs: refused here rather than programmed with zero lengths.
  if (!ring || (use == ChannelUse::Audio) != (channel == 1)) return STATUS_INVALID_PARAMETER;
  Channel& c = dev->ch[channel];
  if (c.ring) ReleaseChannel(dev, channel);
  c.blockLength = block;
  c.ringLength = ring;
  c.controlLow = kControlLowBits;
  if (dev->commonBuffer) {
    if (!c.dataVa || ring > c.dataSize) return STATUS_INSUFFICIENT_RESOURCES;
    c.ring = static_cast<uint8_t*>(c.dataVa);
    write_descriptor(c, 0, ULONG(c.dataLa.QuadPart), ring);
    c.descriptors = 1;
    c.position = 0;
    return STATUS_SUCCESS;
  }
  c.sgRing = static_cast<uint8_t*>(PoolAllocate(ring, 0));
  if (!c.sgRing) return STATUS_INSUFFICIENT_RESOURCES;
  SgContext ctx{dev, channel};
  c.sgStatus = STATUS_PENDING;
  NTSTATUS st = dev->adapter->DmaOperations->GetScatterGatherList(
      dev->adapter, dev->ks ? dev->ks->FunctionalDeviceObject : nullptr, nullptr, c.sgRing, ring, sg_ready, &ctx,
      FALSE);
  if (NT_SUCCESS(st)) st = c.sgStatus;
  if (!NT_SUCCESS(st)) {
    put_sg(dev, c);
    PoolFree(c.sgRing);
    c.sgRing = nullptr;
    c.ringLength = c.blockLength = c.descriptors = 0;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  c.ring = c.sgRing;
  return STATUS_SUCCESS;
}

void ReleaseChannel(HwDevice* dev, int channel) {
  if (channel < 0 || channel > 1) return;
  Channel& c = dev->ch[channel];
  put_sg(dev, c);
  PoolFree(c.sgRing);
  c.sgRing = nullptr;
  c.ring = nullptr;
  c.ringLength = c.blockLength = c.descriptors = 0;
  c.position = 0;
}

void StartChannel(HwDevice* dev, int channel) {
  if (channel < 0 || channel > 1) return;
  Channel& c = dev->ch[channel];
  if (!c.ring) return;
  select_channel(dev, channel);
  c.position = 0;
  c.interrupts = 0;
  c.blocksDone = 0;
  WritePortRegister(dev, PORT_DMA_TABLE, ULONG(c.tableLa.QuadPart));
  WritePortRegister(dev, PORT_DMA_COUNT, c.descriptors);
  WritePortRegister(dev, PORT_DMA_BLOCK, c.blockLength / 4);
  WritePortRegister(dev, PORT_DMA_CONTROL,
                    (dev->reception == kReceptionDigital ? kDmaStartDigital : kDmaStartAnalog) | c.controlLow);
  c.running = true;
}

void StopChannel(HwDevice* dev, int channel) {
  if (channel < 0 || channel > 1) return;
  dev->ch[channel].running = false;
  select_channel(dev, channel);
  WritePortRegister(dev, PORT_DMA_CONTROL, ReadPortRegister(dev, PORT_DMA_CONTROL) & kDmaStopMask);
}

void PauseChannel(HwDevice* dev, int channel) {
  select_channel(dev, channel);
  WritePortRegister(dev, PORT_DMA_CONTROL, ReadPortRegister(dev, PORT_DMA_CONTROL) & ~kDmaRunBit);
}

void ContinueChannel(HwDevice* dev, int channel) {
  select_channel(dev, channel);
  WritePortRegister(dev, PORT_DMA_CONTROL, ReadPortRegister(dev, PORT_DMA_CONTROL) | kDmaRunBit);
}

bool QueueDeferredWork(HwDevice* dev, int kind) {
  if (kind < 0 || kind > 2) return false;
  return KeInsertQueueDpc(&dev->dpc[kind], reinterpret_cast<void*>(uintptr_t(kind)), nullptr) != FALSE;
}

void StartMonitorTimer(HwDevice* dev) {
  LARGE_INTEGER due;
  due.QuadPart = -1;  // at once, then every 25 ms
  KeSetTimerEx(&dev->monitorTimer, due, 25, &dev->monitorDpc);
}

void StopMonitorTimer(HwDevice* dev) {
  if (!dev->objectsMade) return;
  KeCancelTimer(&dev->monitorTimer);
  KeRemoveQueueDpc(&dev->monitorDpc);
  KeFlushQueuedDpcs();
  // A tick's work that already runs ends before the monitor counts as stopped.
  if (dev->monitorBusy) KeWaitForSingleObject(&dev->monitorIdle, Executive, KernelMode, FALSE, nullptr);
}

bool HandleInterrupt(HwDevice* dev) {
  if (dev->powerState >= 2 && dev->powerState <= 4) return false;
  const ULONG status = ReadPortRegister(dev, PORT_INT_STATUS);
  // All ones: the card is gone (or the range unreadable); nothing of it is claimed.
  if (status == 0xFFFFFFFF) return false;
  ULONG ctl = ReadPortRegister(dev, PORT_INT_CONTROL);
  const bool ch0 = !(status & 1), ch1 = !(status & 2);
  const bool remote = (status & ctl & 4) != 0, src4 = (status & ctl & 0x10) != 0, src3 = (status & ctl & 8) != 0;
  if (!ch0 && !ch1 && !remote && !src4 && !src3) return false;
  const bool event[2] = {ch0, ch1};
  // Every port access is a bus cycle and the handler runs at every block: the channel select
  // is made from the kept control value (`selected`: what the register holds as the handler
  // last wrote or read it) and written only when it changes, and one read of a channel's
  // control word serves its pause and its go-on.
  ULONG selected = ctl;
  for (int c = 0; c < 2; ++c) {
    if (!event[c]) continue;
    Channel& k = dev->ch[c];
    const ULONG select = (selected & ~1u) | ULONG(c) | 2u;
    if (select != selected) WritePortRegister(dev, PORT_INT_CONTROL, select);
    selected = select;
    const ULONG control = ReadPortRegister(dev, PORT_DMA_CONTROL);
    WritePortRegister(dev, PORT_DMA_CONTROL, control & ~kDmaRunBit);
    ++k.interrupts;
    // The deferred work of the last block has not run yet: this block is dropped.
    if (!QueueDeferredWork(dev, c)) advance(k);
    WritePortRegister(dev, PORT_DMA_CONTROL, control | kDmaRunBit);
  }
  if (remote) {
    ctl &= ~4u;
    selected &= ~4u;
    WritePortRegister(dev, PORT_INT_CONTROL, selected);
    // Data waits once the deferred work has collected it: a poll between the interrupt and
    // that work would read an unfilled record.
    QueueDeferredWork(dev, 2);
  }
  for (ULONG bit : {0x10u, 0x08u}) {
    if (!(status & ctl & bit)) continue;
    const ULONG now = ReadPortRegister(dev, PORT_INT_CONTROL);
    WritePortRegister(dev, PORT_INT_CONTROL, now & ~bit);
    WritePortRegister(dev, PORT_INT_CONTROL, now | bit);
  }
  // The kept value goes back (it restores the channel select) unless it is what the register
  // holds already.
  if (selected != ctl || src4 || src3) WritePortRegister(dev, PORT_INT_CONTROL, ctl);
  return true;
}

void DeferredWork(HwDevice* dev, int kind) {
  if (kind == 2) {
    RemoteData(dev);
    dev->remoteDataPending = 1;
    // The remote-control buffer is re-armed: its interrupt is enabled again.
    WritePortRegister(dev, PORT_INT_CONTROL, ReadPortRegister(dev, PORT_INT_CONTROL) | 4u);
    return;
  }
  if (kind < 0 || kind > 1) return;
  Channel& c = dev->ch[kind];
  if (!c.ring || !c.blockLength) return;
  if (kind == 0 && dev->reception == kReceptionAnalog) {
    advance(c);
    RegisterLock* lock = dev->locks[1];
    if (lock) lock->Acquire();
    dev->parserUnread += c.blockLength;
    if (lock) lock->Release();
    KeSetEvent(&dev->parserData, 0, FALSE);
    ++c.blocksDone;
    return;
  }
  if (kind == 1 && dev->halfWidth) return;  // the audio travels inside the video stream
  const ULONG at = c.position;
  if (dev->sink && at + c.blockLength <= c.ringLength) dev->sink(dev, kind, c.ring + at, c.blockLength, dev->sinkContext);
  advance(c);
  ++c.blocksDone;
}

void PowerDownSave(HwDevice* dev) {
  for (int c = 0; c < 2; ++c) {
    dev->savedRunning[c] = dev->ch[c].running;
    if (dev->ch[c].running) StopChannel(dev, c);
  }
  dev->savedReception = dev->reception;
  if (dev->reception != kReceptionNone) SleepFrontEnd(dev);
  dev->savedPorts[0] = ReadPortRegister(dev, PORT_INT_CONTROL);
  for (ULONG r = 0; r < 256; ++r)
    if (saved_chip_register(r)) dev->savedChip[r] = ReadChipRegister(dev, r);
}

void PowerUpRestore(HwDevice* dev) {
  for (ULONG r = 0; r < 256; ++r)
    if (saved_chip_register(r)) WriteChipRegister(dev, r, dev->savedChip[r]);
  WritePortRegister(dev, PORT_INT_CONTROL, dev->savedPorts[0]);
  // Digital reception comes back on the same carrier and the channels that ran go on.
  if (dev->savedReception == kReceptionDigital) {
    StartDigital(dev);
    TuneAndWait(dev);
  }
  dev->savedReception = kReceptionNone;
  for (int c = 0; c < 2; ++c)
    if (dev->savedRunning[c] && dev->ch[c].ring) StartChannel(dev, c);
}

}  // namespace pcibda
