#include "vcapbt/adapter.h"

#include <algorithm>
#include <cstring>
#include <new>


#include "x86common/access.h"
#include "x86common/pci.h"
#include "x86common/registry.h"
#include "x86common/vidcap.h"

namespace vcapbt {

using namespace x86common;

namespace {

constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = hr_from_u32(0xC000000E);
constexpr uint32_t kI2cRegister = 0x110, kI2cHardwareBit = 0x80;

// ---- device property sets ----

const PFNKSHANDLER kSupported = reinterpret_cast<PFNKSHANDLER>(1);
constexpr ULONG kValueAt = kPropertyValueAt;
constexpr ULONG kTvAudioCapsSize = 80, kValueSize = 32, kProcAmpSize = 40, kDecoderCapsSize = 40;
const KSPROPERTY_ITEM kTvAudioItems[] = {
    {0, kSupported, kTvAudioCapsSize, kTvAudioCapsSize, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {1, kSupported, kValueSize, kValueSize, kSupported, nullptr, 0, nullptr, nullptr, 0},
    {2, kSupported, kValueSize, kValueSize, nullptr, nullptr, 0, nullptr, nullptr, 0}};
#define OSKAVCAP_PROCAMP_ITEM(id) {id, kSupported, kProcAmpSize, kProcAmpSize, kSupported, nullptr, 0, nullptr, nullptr, 0}
const KSPROPERTY_ITEM kProcAmpItems[] = {OSKAVCAP_PROCAMP_ITEM(1), OSKAVCAP_PROCAMP_ITEM(0), OSKAVCAP_PROCAMP_ITEM(2),
                                         OSKAVCAP_PROCAMP_ITEM(3)};
#undef OSKAVCAP_PROCAMP_ITEM
const KSPROPERTY_ITEM kDecoderItems[] = {
    {0, kSupported, kDecoderCapsSize, kDecoderCapsSize, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {1, kSupported, kValueSize, kValueSize, kSupported, nullptr, 0, nullptr, nullptr, 0},
    {2, kSupported, kValueSize, kValueSize, nullptr, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kDeviceSets[] = {{&PROPSETID_VIDCAP_TVAUDIO, 3, kTvAudioItems, 0, nullptr},
                                      {&PROPSETID_VIDCAP_VIDEOPROCAMP, 4, kProcAmpItems, 0, nullptr},
                                      {&PROPSETID_VIDCAP_VIDEODECODER, 3, kDecoderItems, 0, nullptr}};

void put(STREAM_PROPERTY_DESCRIPTOR* pd, ULONG at, ULONG value) { put_property_word(pd, at, value); }
ULONG input_value(STREAM_PROPERTY_DESCRIPTOR* pd) { return property_input_value(pd); }

void DeviceProperty(CaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb, bool set) {
  STREAM_PROPERTY_DESCRIPTOR* pd = srb->CommandData.PropertyInfo;
  if (!d->board || !pd || !pd->Property) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  const GUID& which = pd->Property->Set;
  const ULONG id = pd->Property->Id;
  VideoDecoder& dec = d->board->decoder;
  const ULONG size = which == PROPSETID_VIDCAP_VIDEOPROCAMP ? kProcAmpSize
                     : (which == PROPSETID_VIDCAP_TVAUDIO && id == 0) || (which == PROPSETID_VIDCAP_VIDEODECODER && id == 0)
                         ? (which == PROPSETID_VIDCAP_TVAUDIO ? kTvAudioCapsSize : kDecoderCapsSize)
                         : kValueSize;
  if (pd->PropertyInputSize < (set ? size : sizeof(KSPROPERTY)) ||
      (!set && (!pd->PropertyInfo || pd->PropertyOutputSize < size))) {
    srb->Status = STATUS_INVALID_BUFFER_SIZE;
    return;
  }
  if (!set) std::memcpy(pd->PropertyInfo, pd->Property, sizeof(KSPROPERTY));
  srb->Status = STATUS_SUCCESS;
  if (which == PROPSETID_VIDCAP_TVAUDIO) {
    if (set && id == 1) {
      d->tvAudioMode = input_value(pd);
    } else if (!set && id == 0) {
      put(pd, kValueAt, 2);  // stereo
      const KSPIN_MEDIUM mediums[] = {{guid("A19DC0E1-3B39-11D1-905F-0000C0CC16BA"), d->instance, 0},
                                      {guid("A19DC0E3-3B39-11D1-905F-0000C0CC16BA"), d->instance, 0}};
      std::memcpy(static_cast<uint8_t*>(pd->PropertyInfo) + kValueAt + 8, mediums, sizeof mediums);
    } else if (!set && id <= 2) {
      put(pd, kValueAt, id == 1 ? d->tvAudioMode : 2);
    } else {
      srb->Status = STATUS_NOT_IMPLEMENTED;
    }
  } else if (which == PROPSETID_VIDCAP_VIDEOPROCAMP) {
    if (id > 3) {
      srb->Status = STATUS_NOT_IMPLEMENTED;
    } else if (set) {
      if (dec.SetControl(VideoDecoder::Control(id), int32_t(input_value(pd)))) srb->Status = STATUS_INVALID_PARAMETER;
    } else {
      put(pd, kValueAt, ULONG(dec.GetControl(VideoDecoder::Control(id))));
      put(pd, kValueAt + 4, 2);  // manual
      put(pd, kValueAt + 8, 2);
    }
  } else if (which == PROPSETID_VIDCAP_VIDEODECODER) {
    if (set && id == 1) {
      // Only a standard the decoder took is kept for the next start.
      const ULONG standard = input_value(pd);
      if (dec.SetStandard(standard))
        srb->Status = STATUS_INVALID_PARAMETER;
      else
        WriteDriverDataDword(d->pdo, "VideoStandard", standard);
    } else if (!set && id == 0) {
      put(pd, kValueAt, 0xFF7F3);
      put(pd, kValueAt + 4, 4);   // can report lock
      put(pd, kValueAt + 8, 10);  // settling time
      put(pd, kValueAt + 12, 6);  // horizontal syncs per vertical sync
    } else if (!set && id == 1) {
      put(pd, kValueAt, dec.GetStandard());
    } else if (!set && id == 2) {
      const uint32_t code = dec.GetFormatCode();
      put(pd, kValueAt, code == 1 || code == 2 || code == 4 ? 525 : 625);
      put(pd, kValueAt + 4, dec.IsHorizontalLocked() ? 1 : 0);
    } else {
      srb->Status = STATUS_NOT_IMPLEMENTED;
    }
  } else {
    srb->Status = STATUS_NOT_IMPLEMENTED;
  }
  if (!set && NT_SUCCESS(srb->Status)) srb->ActualBytesTransferred = size;
}

void destroy(CaptureAdapter* d) {
  if (d->engine) ks::pool_delete(d->engine, kPoolTag);
  d->engine = nullptr;
  if (d->board) ks::pool_delete(d->board, kPoolTag);
  d->board = nullptr;
}

void Initialize(CaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  PORT_CONFIGURATION_INFORMATION* c = srb->CommandData.ConfigInfo;
  DriverState& ds = driver_state();
  if (!c->NumberOfAccessRanges || !c->AccessRanges[0].RangeInMemory) {
    srb->Status = STATUS_NO_SUCH_DEVICE;
    return;
  }
  d->pdo = c->PhysicalDeviceObject;
  d->realPdo = c->RealPhysicalDeviceObject;
  d->interruptLevel = c->BusInterruptLevel;
  c->StreamDescriptorSize = StreamInfoSize();
  d->slot = -1;
  d->board = ks::pool_new<Board>(kPoolTag, reinterpret_cast<void*>(uintptr_t(c->AccessRanges[0].RangeStart.QuadPart)),
                                 c->AccessRanges[0].RangeLength);
  if (!d->board) {
    srb->Status = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  if (ds.multiBoard) {
    d->location = GetPciLocation(d->realPdo);
    d->slot = board_slots().assign(d->location, &d->board->access);
    if (d->slot < 0) {
      // Sixteen boards are all the table and its entries serve.
      destroy(d);
      srb->Status = STATUS_INSUFFICIENT_RESOURCES;
      return;
    }
    d->uiNumber = GetUiNumber(d->realPdo);
    WriteDriverDataDword(d->pdo, "OskaUINumber", d->uiNumber);
  } else {
    set_single_board_server(&d->board->access);
  }
  d->board->access.reset_ownership();
  ULONG bob = 0;
  ReadDriverDataValue(d->pdo, "BobMode", &bob, 1);
  d->bobMode = bob == 1;
  ULONG standard = 1;
  ReadDriverDataValue(d->pdo, "VideoStandard", &standard, 4);
  d->registryStandard = standard;
  d->board->decoder.SetStandard(standard);
  // The DMA engine lays its master program out in the common buffer.
  auto* dma = static_cast<uint8_t*>(StreamClassGetDmaBuffer(d));
  ULONG length = 0;
  const STREAM_PHYSICAL_ADDRESS bus = dma ? StreamClassGetPhysicalAddress(d, nullptr, dma, DmaBuffer, &length)
                                          : STREAM_PHYSICAL_ADDRESS{};
  if (dma && length >= kDmaBufferSize && uint64_t(bus.QuadPart) + kDmaBufferSize <= 0x100000000ull) {
    std::memset(dma, 0, kDmaBufferSize);
    d->engine = ks::pool_new<DmaEngine>(kPoolTag, &d->board->regs, dma, uint32_t(bus.QuadPart));
  }
  d->tvAudioMode = 2;
  d->power = PowerDeviceD0;
  d->instance = ds.instances.fetch_add(1);
  d->interruptsAccepted = true;
  if (ds.boards.load() < kMaxBoards) ++ds.boards;
}

void Uninitialize(CaptureAdapter* d) {
  DriverState& ds = driver_state();
  d->interruptsAccepted = false;
  if (d->board && ds.multiBoard && d->slot >= 0) board_slots().free(d->location);
  if (d->board && !ds.multiBoard && single_board_server() == &d->board->access) set_single_board_server(nullptr);
  destroy(d);
  ULONG n = ds.boards.load();
  while (n > 0 && !ds.boards.compare_exchange_weak(n, n - 1)) {
  }
}

void Save(CaptureAdapter* d) {
  auto& r = d->board->regs;
  const auto& order = saved_register_order();
  for (size_t i = 0; i < order.size(); ++i) d->saved[i] = r.read32(order[i]);
  d->haveSaved = true;
}

void Restore(CaptureAdapter* d) {
  if (!d->haveSaved) return;
  auto& r = d->board->regs;
  const auto& saveOrder = saved_register_order();
  for (uint32_t off : restored_register_order()) {
    const size_t i = size_t(std::find(saveOrder.begin(), saveOrder.end(), off) - saveOrder.begin());
    uint32_t v = d->saved[i];
    // Written with the hardware bit, the I2C register would start a transfer of the saved
    // bytes on the bus: only the lines are put back, the controller selects its mode again.
    if (off == kI2cRegister) v &= ~kI2cHardwareBit;
    r.write32(off, v);
  }
  d->haveSaved = false;
}

void PowerState(CaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  const DEVICE_POWER_STATE to = srb->CommandData.DeviceState;
  d->power = to;
  if (!d->board) return;
  if (to == PowerDeviceD0) {
    SetPciPowerState(d->pdo, PowerDeviceD0);
    Restore(d);
  } else if (to == PowerDeviceD3) {
    d->interruptsAccepted = false;
    Save(d);
    d->board->regs.write32(0x84, 0);
    SetPciPowerState(d->pdo, PowerDeviceD3);
    d->interruptsAccepted = true;
  } else {
    srb->Status = STATUS_NOT_IMPLEMENTED;
  }
}

void QueryInterface(CaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  srb->Status = STATUS_NOT_IMPLEMENTED;
  PIO_STACK_LOCATION sl = query_interface_location(srb->Irp);
  if (!sl || !d->board) return;
  auto* record = sl->Parameters.QueryInterface.Interface;
  if (grant_bus_interface(sl, board_entries(driver_state().multiBoard, d->slot))) {
    srb->Status = STATUS_SUCCESS;
  } else if (grant_interface(sl, GUID_OskaInputNotify, sizeof(OskaNotifyCommand), sizeof(OskaNotifyCommand))) {
    srb->Status = STATUS_SUCCESS;  // the decoder's input selection comes with the decoder
  } else if (grant_interface(sl, GUID_OskaTunerAccess, sizeof(OskaAccessCommand), sizeof(OskaAccessCommand))) {
    auto* c = reinterpret_cast<OskaAccessCommand*>(record);
    if (c && c->Command == kOskaUiNumber) {
      c->Value2 = d->uiNumber;
      srb->Status = STATUS_SUCCESS;
    }
  }
}

void RegisterPinlessFilters(CaptureAdapter* d) {
  const ULONG id = d->instance;
  const BOOL audioDirections[] = {FALSE, TRUE};
  const KSPIN_MEDIUM audioMediums[] = {{guid("A19DC0E1-3B39-11D1-905F-0000C0CC16BA"), id, 0},
                                       {guid("A19DC0E3-3B39-11D1-905F-0000C0CC16BA"), id, 0}};
  StreamClassRegisterFilterWithNoKSPins(d->realPdo, KSCATEGORY_TVAUDIO, 2, audioDirections, audioMediums, nullptr);
  const BOOL captureDirections[] = {TRUE, TRUE, TRUE, FALSE};
  const KSPIN_MEDIUM captureMediums[] = {{KSMEDIUMSETID_Standard, id, 0},
                                         {KSMEDIUMSETID_Standard, id, 0},
                                         {KSMEDIUMSETID_Standard, id, 0},
                                         {guid("A19DC0E4-3B39-11D1-905F-0000C0CC16BA"), id, 0}};
  StreamClassRegisterFilterWithNoKSPins(d->realPdo, KSCATEGORY_CAPTURE, 4, captureDirections, captureMediums, nullptr);
}

void StreamInfo(CaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  if (srb->NumberOfBytesToTransfer < StreamInfoSize() || !srb->CommandData.StreamBuffer) {
    srb->Status = STATUS_BUFFER_TOO_SMALL;
    return;
  }
  HW_STREAM_HEADER& h = srb->CommandData.StreamBuffer->StreamHeader;
  h = HW_STREAM_HEADER{};
  h.NumDevPropArrayEntries = ULONG(std::size(kDeviceSets));
  h.DevicePropertiesArray = kDeviceSets;
  GetStreamInfo(d, srb);
}

NTSTATUS HandleDevice(CaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  srb->Status = STATUS_SUCCESS;
  switch (srb->Command) {
    case SRB_GET_STREAM_INFO: StreamInfo(d, srb); break;
    case SRB_OPEN_STREAM: OpenStream(d, srb); break;
    case SRB_CLOSE_STREAM: CloseStream(d, srb); break;
    case SRB_GET_DATA_INTERSECTION: IntersectFormats(d, srb); break;
    case SRB_GET_DEVICE_PROPERTY: DeviceProperty(d, srb, false); break;
    case SRB_SET_DEVICE_PROPERTY: DeviceProperty(d, srb, true); break;
    case SRB_INITIALIZE_DEVICE: Initialize(d, srb); break;
    case SRB_CHANGE_POWER_STATE: PowerState(d, srb); break;
    case SRB_UNINITIALIZE_DEVICE: Uninitialize(d); break;
    case SRB_UNKNOWN_DEVICE_COMMAND: QueryInterface(d, srb); break;
    case SRB_PAGING_OUT_DRIVER:
      if (d->board) {
        auto& r = d->board->regs;
        if ((r.read32(0x10C) & 3) || r.read32(0x104)) {
          r.write32(0x10C, 0);
          r.write32(0x104, 0);
        }
      }
      break;
    case SRB_INITIALIZATION_COMPLETE: RegisterPinlessFilters(d); break;
    default: srb->Status = STATUS_NOT_IMPLEMENTED;
  }
  const NTSTATUS st = srb->Status;
  StreamClassDeviceNotification(DeviceRequestComplete, d, srb);
  return st;
}

void Dpc(PKDPC, void* context, void*, void*) { StreamsDpc(static_cast<CaptureAdapter*>(context)); }

void ReceiveDevicePacket(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* d = static_cast<CaptureAdapter*>(srb->HwDeviceExtension);
  if (!d->requests.ready()) {
    new (d) CaptureAdapter();
    KeInitializeSpinLock(&d->dmaLock);
    KeInitializeDpc(&d->dpc, Dpc, d);
  }
  d->requests.Serve(srb, kPoolTag, [d](PHW_STREAM_REQUEST_BLOCK r) { return HandleDevice(d, r); });
}

// The RISC interrupt masks the chip and queues the DPC, which refills the slots and unmasks.
BOOLEAN AdapterInterrupt(void* ext) {
  auto* d = static_cast<CaptureAdapter*>(ext);
  bool accepted = true;
  if (!d->engine || !d->interruptsAccepted.compare_exchange_strong(accepted, false)) return FALSE;
  bool queue = false;
  const bool claimed = d->engine->Interrupt(d->dpcPending.load(), &queue);
  if (queue) {
    d->dpcPending = true;
    KeInsertQueueDpc(&d->dpc, nullptr, nullptr);
  }
  d->interruptsAccepted = true;
  return claimed;
}

void CancelPacket(PHW_STREAM_REQUEST_BLOCK srb) {
  CancelRequest(static_cast<CaptureAdapter*>(srb->HwDeviceExtension), srb);
}
void TimeoutPacket(PHW_STREAM_REQUEST_BLOCK srb) { srb->TimeoutCounter = srb->TimeoutOriginal; }

}  // namespace

DriverState& driver_state() {
  static DriverState s;
  return s;
}

const std::array<uint32_t, kSavedRegisters>& saved_register_order() {
  static const std::array<uint32_t, kSavedRegisters> k = {
      0x00, 0x04, 0x08, 0x0C, 0x8C, 0x90, 0x10, 0x14, 0x94, 0x18, 0x98, 0x1C, 0x9C, 0x20, 0xA0,
      0x24, 0xA4, 0x28, 0x2C, 0xAC, 0x30, 0x34, 0x38, 0x3C, 0x40, 0xC0, 0x44, 0x48, 0x4C, 0xCC,
      0x50, 0xD0, 0x54, 0x60, 0x64, 0x68, 0x6C, 0xEC, 0x78, 0x80, 0x84, 0xB0, 0xB4, 0xD4, 0xD8,
      0xDC, 0xE0, 0xE4, 0xE8, 0xF0, 0xF4, 0xF8, 0xFC, 0x100, 0x104, 0x10C, 0x110, 0x114, 0x118, 0x120, 0x200};
  return k;
}

const std::array<uint32_t, kSavedRegisters>& restored_register_order() {
  static const std::array<uint32_t, kSavedRegisters> k = [] {
    std::array<uint32_t, kSavedRegisters> r{};
    size_t n = 0;
    for (uint32_t off : saved_register_order()) {
      if (off == 0xF0 || off == 0xF4 || off == 0xF8 || off == 0xFC || off == 0x100 || off == 0x104) continue;
      r[n++] = off;
      if (off == 0x78)
        for (uint32_t x : {0xF0u, 0xF4u, 0xF8u}) r[n++] = x;
      if (off == 0xE8)
        for (uint32_t x : {0xFCu, 0x100u, 0x104u}) r[n++] = x;
    }
    return r;
  }();
  return k;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  driver_state().multiBoard = GetWdmLevel(driver) >= 3;
  HW_INITIALIZATION_DATA init{};
  init.HwInitializationDataSize = sizeof init;
  init.HwInterrupt = AdapterInterrupt;
  init.HwReceivePacket = ReceiveDevicePacket;
  init.HwCancelPacket = CancelPacket;
  init.HwRequestTimeoutHandler = TimeoutPacket;
  init.DeviceExtensionSize = sizeof(CaptureAdapter);
  init.PerRequestExtensionSize = sizeof(RequestExt);
  init.PerStreamExtensionSize = sizeof(StreamExt);
  init.FilterInstanceExtensionSize = 0;
  init.BusMasterDMA = TRUE;
  init.Dma24BitAddresses = FALSE;
  init.BufferAlignment = 4;
  init.TurnOffSynchronization = TRUE;
  init.DmaBufferSize = kDmaBufferSize;
  return StreamClassRegisterAdapter(driver, registryPath, &init);
}

}  // namespace vcapbt
