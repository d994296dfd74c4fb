/*
 * Connects the stream class driver to the USB stick: device requests enter through
 * ReceiveDevicePacket and HandleDevice, stream requests through ReceiveData and ReceiveControl. A
 * read on stream 1 becomes a node whose record goes to the channel, and OnChannelEvent completes
 * the request when the record returns. Stream 0 moves no data. The device also lends its I2C bus
 * and GPIO lines to other drivers through a board slot, and gets a number from a table shared by
 * all devices. Initialize must come first; the hardware start may be put off until EnsureHardware
 * needs it.
 */
#include "tsusb/device.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "ks/pnp.h"
#include "tsutil/tsutil.h"
#include "x86common/access.h"
#include "x86common/registry.h"
#include "x86common/request_queue.h"

namespace tsusb {

using namespace x86common;

namespace {

constexpr uint32_t kPoolTag = 0x6C6C6550;  // "Pell"
constexpr NTSTATUS STATUS_NO_DATA_DETECTED = hr_from_u32(0x80000022);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = hr_from_u32(0xC0000184);
constexpr NTSTATUS STATUS_ACPI_POWER_REQUEST_FAILED = hr_from_u32(0xC0140021);
// Initialize announces this size to the class driver and GetStreamInfo demands it, so both must
// use the same value.
constexpr ULONG kStreamInfoSize = sizeof(HW_STREAM_HEADER) + kStreamCount * sizeof(HW_STREAM_INFORMATION);
constexpr ULONG kFramingProperty = 3;
constexpr char kFriendlyName[] = "Pellwick, WDM TsCapture";
constexpr ULONG kNodes = 64;

// Copied byte for byte to the requester, so the layout is fixed: six ULONGs of 4 bytes give the 24
// asserted below.
struct AllocatorFraming {
  ULONG RequirementsFlags, PoolType, Frames, FrameSize, FileAlignment, Reserved;
};
static_assert(sizeof(AllocatorFraming) == 24);
// The 64 bytes of KSDATARANGE and three ULONGs make 76; padding to 80 aligns the LONGLONG, which
// ends at 88. Intersect hands out exactly these bytes.
struct BdaTransportRange {
  KSDATARANGE DataRange;
  ULONG physicalPacket, physicalFrame, physicalFrameAlignment;
  LONGLONG avgTimePerFrame;
};
static_assert(sizeof(BdaTransportRange) == 88);

const BdaTransportRange kInputRange = {
    {sizeof(BdaTransportRange), 0, 0, 0, KSDATAFORMAT_TYPE_STREAM, KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT,
     KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT},
    188, kOutputFrame, 0, 0};
const KSDATARANGE kOutputRange = {sizeof(KSDATARANGE), 0, kOutputFrame, 0, KSDATAFORMAT_TYPE_STREAM,
                                  KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT, KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE* const kInputFormats[] = {&kInputRange.DataRange};
const KSDATARANGE* const kOutputFormats[] = {&kOutputRange};
// For a stream class driver this field is a flag that the property can be read, not an address to
// call. The request itself arrives at StreamProperty.
const PFNKSHANDLER kSupported = reinterpret_cast<PFNKSHANDLER>(1);
const KSPROPERTY_ITEM kConnectionItems[] = {{kFramingProperty, kSupported, sizeof(KSPROPERTY),
                                             sizeof(AllocatorFraming), nullptr, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kStreamSets[] = {{&KSPROPSETID_Connection, 1, kConnectionItems, 0, nullptr}};
const GUID kCategories[] = {KSCATEGORY_BDA_RECEIVER_COMPONENT};
const KSTOPOLOGY kTopology = {1, kCategories, 0, nullptr, 0, nullptr, nullptr, 0};

struct Device;

// One open stream, built in the stream extension. Stream 0 carries no data; stream 1 hands
// its read requests to the channel.
struct Stream {
  Device* device = nullptr;
  PHW_STREAM_OBJECT object = nullptr;
  ULONG number = 0;
  KSSTATE state = KSSTATE_STOP;
  HANDLE masterClock = nullptr;
  // Negative means that no channel is open, as after a power down; the manager's valid id is 0.
  LONG channel = -1;
  // Requests in the channel: each carries its buffer record.
  struct Node {
    // The record is embedded in the node, so OnChannelEvent can get from a record's address back
    // to the node and its request.
    ListNode node;
    StreamBufferRecord record;
    // Null while the node is free. CancelPacket finds a request's node by this pointer.
    PHW_STREAM_REQUEST_BLOCK srb = nullptr;
  };
  Node nodes[kNodes];
  // Both lists exist for stream 1 alone, which is why CloseStream tests busy first. A node in use
  // sits on busy, and removing it from there gives the right to complete its request.
  CLockedList* free = nullptr;
  CLockedList* busy = nullptr;
};

// What the device lends its tuner and BDA drivers: the FX2 bridge's I2C bus, which runs
// whole transfers (written bytes are collected up to the stop; reads are block reads), and
// its eight GPIO lines. One owner at a time for each.
class Fx2AccessServer : public AccessServer {
 public:
  static constexpr ULONG kHeld = 512;
  static constexpr ULONG kLongestRead = CFx2I2cBridge::kLongReadMax;
  void Bind(CFx2I2cBridge* bridge) { bridge_ = bridge; }
  NTSTATUS I2cOpen(PDEVICE_OBJECT requester, ULONG acquire, I2CControl* c) override;
  NTSTATUS I2cAccess(PDEVICE_OBJECT requester, I2CControl* c) override;
  NTSTATUS GpioOpen(PDEVICE_OBJECT requester, ULONG acquire, GPIOControl* c) override {
    return c ? open_gpio_grant(gpioOwner_, requester, acquire, c) : STATUS_INVALID_PARAMETER;
  }
  NTSTATUS GpioAccess(PDEVICE_OBJECT requester, GPIOControl* c) override;
  // Withdraws both grants and drops the collected bytes, so cookies handed out earlier no longer
  // pass the check.
  void Clear() {
    i2cOwner_.clear();
    gpioOwner_.clear();
    count_ = 0;
  }

 private:
  CFx2I2cBridge* bridge_ = nullptr;
  BusOwner i2cOwner_, gpioOwner_;
  std::mutex m_;  // one transaction buffer
  uint8_t data_[kHeld] = {};
  ULONG count_ = 0;
  uint8_t lastResult_ = 0;
};

// A bus already in use is reported in c->Status with a zero cookie while the call itself succeeds,
// so the requester must look at both.
NTSTATUS Fx2AccessServer::I2cOpen(PDEVICE_OBJECT requester, ULONG acquire, I2CControl* c) {
  if (!c) return STATUS_INVALID_PARAMETER;
  if (!acquire) return release_grant(i2cOwner_, &c->dwCookie, &c->Status);
  const uint32_t cookie = i2cOwner_.acquire(requester);
  c->dwCookie = cookie;
  c->Status = cookie ? I2C_STATUS_NOERROR : I2C_STATUS_INUSE;
  if (cookie) {
    // A new owner starts with an empty transfer; bytes left by the previous one would otherwise
    // lead its first write.
    std::lock_guard g(m_);
    count_ = 0;
  }
  return STATUS_SUCCESS;
}

// Written bytes are only stored until one carries the stop flag. Writing 0xA0, 0x10 and 0x55 with
// stop on the last one becomes a single bridge write to 0xA0 with the two bytes 0x10 and 0x55.
NTSTATUS Fx2AccessServer::I2cAccess(PDEVICE_OBJECT, I2CControl* c) {
  if (!c) return STATUS_INVALID_PARAMETER;
  if (!i2cOwner_.check(c->dwCookie)) {
    c->Status = I2C_STATUS_ERROR;
    return STATUS_INVALID_HANDLE;
  }
  std::lock_guard g(m_);
  c->Status = I2C_STATUS_NOERROR;
  // A transfer that fails says so in the record's status (and in the result command 4
  // reads), so that the requester can try again.
  auto outcome = [&](bool ok) {
    lastResult_ = ok ? 0 : 2;
    if (!ok) c->Status = I2C_STATUS_ERROR;
    // The held bytes go on failure too, so a retry must send the whole transfer again from its
    // first byte.
    count_ = 0;
  };
  switch (c->Command) {
    case I2C_COMMAND_WRITE:
      // A transfer longer than kHeld bytes is dropped as a whole and not sent in part.
      if (count_ >= kHeld) {
        c->Status = I2C_STATUS_ERROR;
        count_ = 0;
        break;
      }
      data_[count_++] = c->Data;
      if (!(c->Flags & I2C_FLAGS_STOP)) break;
      // The first byte is the address, so at least one data byte must follow; an address alone
      // counts as a failure.
      outcome(count_ >= 2 && bridge_ && bridge_->Write(data_[0], data_ + 1, count_ - 1));
      break;
    case I2C_COMMAND_READ: {
      if ((c->Flags & (I2C_FLAGS_BLOCK | I2C_FLAGS_STOP)) != (I2C_FLAGS_BLOCK | I2C_FLAGS_STOP)) {
        c->Status = I2C_STATUS_ERROR;  // single bytes are not served; the held bytes stay
        break;
      }
      auto* block = reinterpret_cast<I2CBlockControl*>(c);
      // In a block read ClockRate carries the number of bytes wanted. The address, and the
      // sub-address if there is one, must have been written before without a stop.
      const ULONG n = c->ClockRate;
      if (n == 0 || n > kLongestRead || count_ == 0 || !block->buffer) {
        c->Status = I2C_STATUS_ERROR;
        count_ = 0;
        break;
      }
      // One held byte means a plain read from that address; with more, the second byte is passed
      // as the sub-address.
      outcome(bridge_ && (count_ == 1 ? bridge_->Read(data_[0], block->buffer, n)
                                      : bridge_->ReadSub(data_[0], data_[1], block->buffer, n)));
      break;
    }
    case I2C_COMMAND_STATUS: c->Data = lastResult_; break;
    case I2C_COMMAND_NONE:
    case I2C_COMMAND_RESET: count_ = 0; break;
    default: break;
  }
  return STATUS_SUCCESS;
}

NTSTATUS Fx2AccessServer::GpioAccess(PDEVICE_OBJECT, GPIOControl* c) {
  if (!c) return STATUS_INVALID_PARAMETER;
  if (!gpioOwner_.check(c->dwCookie)) {
    c->Status = GPIO_STATUS_ERROR;
    return STATUS_INVALID_HANDLE;
  }
  c->Status = GPIO_STATUS_NOERROR;
  c->nPins = 8;
  switch (c->Command) {
    case GPIO_COMMAND_QUERY: c->nBufferSize = 1; return STATUS_SUCCESS;
    case GPIO_COMMAND_OPEN_PINS:
    case GPIO_COMMAND_CLOSE_PINS:
    case GPIO_COMMAND_READ_BUFFER: return STATUS_SUCCESS;
    case GPIO_COMMAND_WRITE_BUFFER:
      if (!c->Pins || !c->Buffer) return STATUS_INVALID_PARAMETER;
      // A missing bridge or a refused write shows up in c->Status, while the call still returns
      // success.
      if (!bridge_ || !bridge_->SetGpio(uint8_t(c->Buffer[0]), uint8_t(c->Pins[0]))) c->Status = GPIO_STATUS_ERROR;
      return STATUS_SUCCESS;
    default: return STATUS_INVALID_PARAMETER;
  }
}

// Lives in the class driver's device extension and is built by ReceiveDevicePacket on the first
// request. UnInitHardware empties it but does not destroy it.
struct Device {
  DeviceRequestQueue requests;  // first: the class hands the extension over zeroed
  Fx2AccessServer server;
  int boardSlot = -1;
  // Gates the requests: until Initialize sets it, HandleDevice refuses everything but the
  // initialisation, and the stream handlers refuse as well.
  bool active = false;
  CUsbCore* core = nullptr;
  PDEVICE_OBJECT realPdo = nullptr, pdo = nullptr;
  // True while the hardware start is still owed. EnsureHardware clears it once InitDevice
  // succeeds.
  bool startPending = false;
  ULONG instance = 0, slot = 0;
  KSPIN_MEDIUM mediums[kStreamCount] = {};
  Stream* streams[kStreamCount] = {};
  LONG openStreams = 0;
  ULONG dab = 0;
  ULONG disableStreamsOnRemoval = 0;
  ULONG initHwOnDrvInit = 1;
};

// Counts devices whose initialisation went through; when the last one goes, the instance table is
// reset.
std::atomic<LONG> g_devices{0};

// ---- instance table ----

struct InstanceEntry {
  // Null marks an entry whose device has gone. Its number and key stay, so that the same device
  // finds them again.
  Device* device;
  ULONG number;
  ULONG key;
  uint32_t hash;
};
std::mutex g_tableLock;
InstanceEntry g_table[kInstanceEntries];
ULONG g_tableCount = 0;

// Identifies a device that has no usable number of its own by its driver key name and the low 16
// bits of its address. The result 0 means that no identity could be formed, and
// AssignInstanceNumber never matches on it.
uint32_t device_hash(PDEVICE_OBJECT pdo) {
  if (!pdo) return 0;
  ULONG address = 0, got = 0;
  IoGetDeviceProperty(pdo, DevicePropertyAddress, sizeof address, &address, &got);
  // Four spare bytes leave room for the address behind a name of the full 512 bytes. A name of 100
  // bytes gives a checksum over 104.
  uint8_t name[512 + 4] = {};
  ULONG nameLength = 0;
  if (!NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, 512, name, &nameLength)) || nameLength == 0)
    return 0;
  nameLength = std::min<ULONG>(nameLength, 512);
  const uint32_t low = address & 0xFFFF;
  std::memcpy(name + nameLength, &low, 4);
  return tsutil::Crc32(name, nameLength + 4);  // the MPEG-2 CRC-32
}

// ---- helpers ----

void complete_stream(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  srb->Status = status;
  // The request belongs to the class driver again after this call and must not be touched.
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

CChannelManager* manager(Device* d) { return d->core ? d->core->ChannelManager() : nullptr; }
// Null when the core, the manager or an open channel is missing, so callers must test the result.
CMpegOutChannel* channel_of(Stream* s) {
  CChannelManager* m = manager(s->device);
  return m && s->channel >= 0 ? m->Channel(ULONG(s->channel)) : nullptr;
}

// Called by the channel for each record it starts or finishes. The node returns to free before the
// request is completed, so a read sent in answer to the completion finds a node.
void OnChannelEvent(void* context, ULONG event, StreamBufferRecord* record) {
  auto* s = static_cast<Stream*>(context);
  auto* node = reinterpret_cast<Stream::Node*>(reinterpret_cast<uint8_t*>(record) - offsetof(Stream::Node, record));
  if (event == kEventSubmitted) {
    // ReadData set the counter to 0, which stops the class driver's timing; it begins here, when
    // the transfer is about to start, and leaves out the time spent queued.
    if (node->srb) node->srb->TimeoutCounter = node->srb->TimeoutOriginal;
    return;
  }
  if (event != kEventFinished) return;
  // If the node is no longer on busy, another path has taken over the request and it must not be
  // completed twice.
  if (!s->busy->Remove(&node->node)) return;
  PHW_STREAM_REQUEST_BLOCK srb = node->srb;
  node->srb = nullptr;
  s->free->AddTail(&node->node);
  if (!srb) return;
  srb->ActualBytesTransferred = record->length;
  complete_stream(srb, record->status);
}

bool open_channel(Stream* s) {
  CChannelManager* m = manager(s->device);
  ULONG id = 0;
  if (!m || !NT_SUCCESS(m->OpenChannel(kTsChannelType, &id, OnChannelEvent, s))) return false;
  s->channel = LONG(id);
  return true;
}

// Close returns the outstanding buffers through OnChannelEvent, so the stream's lists must still
// exist at this point.
void close_channel(Stream* s) {
  if (CMpegOutChannel* c = channel_of(s)) c->Close();
  s->channel = -1;
}

void ReadData(Stream* s, PHW_STREAM_REQUEST_BLOCK srb) {
  CMpegOutChannel* c = channel_of(s);
  if (s->state == KSSTATE_STOP || !c) {
    srb->ActualBytesTransferred = 0;
    complete_stream(srb, STATUS_CANCELLED);
    return;
  }
  KSSTREAM_HEADER* h = srb->CommandData.DataBufferArray;
  if (!h || !h->Data || h->FrameExtent == 0) {
    complete_stream(srb, STATUS_INVALID_PARAMETER);
    return;
  }
  ListNode* n = s->free->RemoveHead();
  if (!n) {
    complete_stream(srb, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  auto* node = static_cast<Stream::Node*>(n->payload);
  node->record = {h, 0, STATUS_PENDING};
  node->srb = srb;
  srb->TimeoutCounter = 0;
  srb->TimeoutOriginal = std::min<ULONG>(srb->TimeoutOriginal, 5);
  srb->Status = STATUS_PENDING;
  // The node must be on busy before QueueBuffer, because the channel may finish the buffer before
  // that call returns and OnChannelEvent looks for it there.
  s->busy->AddTail(n);
  const NTSTATUS st = c->QueueBuffer(&node->record);
  if (st == STATUS_PENDING) return;
  // Reached when the channel did not take the record; the request is completed here if the node is
  // still ours.
  if (s->busy->Remove(n)) {
    node->srb = nullptr;
    s->free->AddTail(n);
    complete_stream(srb, st);
  }
}

NTSTATUS SetState(Stream* s, KSSTATE to) {
  // Without a channel the state still follows the request, and a repeated state does nothing.
  if (to == s->state) return STATUS_SUCCESS;
  CMpegOutChannel* c = channel_of(s);
  NTSTATUS st = STATUS_SUCCESS;
  switch (to) {
    case KSSTATE_STOP: st = c ? c->Stop() : STATUS_SUCCESS; break;
    case KSSTATE_ACQUIRE: st = c ? c->Acquire() : STATUS_SUCCESS; break;
    case KSSTATE_PAUSE: st = c ? c->Pause() : STATUS_SUCCESS; break;
    case KSSTATE_RUN:
      // Straight from stop the capture starts on the way, as a pause would start it.
      if (c && (s->state == KSSTATE_STOP || s->state == KSSTATE_ACQUIRE)) st = c->Pause();
      if (c && NT_SUCCESS(st)) st = c->Start();
      break;
    default: return STATUS_NOT_IMPLEMENTED;
  }
  // A failed change keeps the old state, so the same request can be tried again and is not taken
  // for a repeat.
  if (NT_SUCCESS(st)) s->state = to;
  return st;
}

void StreamProperty(Stream* s, PHW_STREAM_REQUEST_BLOCK srb) {
  STREAM_PROPERTY_DESCRIPTOR* pd = srb->CommandData.PropertyInfo;
  if (s->number == 0) {
    srb->Status = STATUS_SUCCESS;
    return;
  }
  if (!pd || !pd->Property || pd->Property->Set != KSPROPSETID_Connection || pd->Property->Id != kFramingProperty) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  // The caller's buffer must hold the full 24 bytes; nothing is written in part.
  if (pd->PropertyOutputSize < sizeof(AllocatorFraming) || !pd->PropertyInfo) {
    srb->Status = STATUS_BUFFER_TOO_SMALL;
    return;
  }
  const AllocatorFraming f{0x80000003, 1, kFramingFrames, kFramingSize, 0, 0};
  std::memcpy(pd->PropertyInfo, &f, sizeof f);
  srb->ActualBytesTransferred = sizeof f;
  srb->Status = STATUS_SUCCESS;
}

void ReceiveData(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* d = static_cast<Device*>(srb->HwDeviceExtension);
  auto* s = static_cast<Stream*>(srb->StreamObject->HwStreamExtension);
  if (!d->active || srb->StreamObject->StreamNumber >= kStreamCount) {
    complete_stream(srb, STATUS_INVALID_PARAMETER);
    return;
  }
  if (srb->Command == SRB_READ_DATA && s->number == 1) {
    ReadData(s, srb);
    return;
  }
  // Reads on stream 0 and writes on either stream finish at once with no bytes moved.
  if (srb->Command == SRB_READ_DATA || srb->Command == SRB_WRITE_DATA) {
    if (srb->CommandData.DataBufferArray) srb->CommandData.DataBufferArray->DataUsed = 0;
    srb->ActualBytesTransferred = 0;
    complete_stream(srb, STATUS_SUCCESS);
    return;
  }
  complete_stream(srb, STATUS_NOT_IMPLEMENTED);
}

void ReceiveControl(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* d = static_cast<Device*>(srb->HwDeviceExtension);
  auto* s = static_cast<Stream*>(srb->StreamObject->HwStreamExtension);
  if (!d->active || srb->StreamObject->StreamNumber >= kStreamCount) {
    complete_stream(srb, STATUS_INVALID_PARAMETER);
    return;
  }
  srb->Status = STATUS_SUCCESS;
  switch (srb->Command) {
    case SRB_GET_STREAM_STATE:
      srb->CommandData.StreamState = s->state;
      srb->ActualBytesTransferred = sizeof(KSSTATE);
      // Tells the kernel streaming layer that a paused live source has no data to preroll. The
      // state itself is still returned.
      if (s->number == 1 && s->state == KSSTATE_PAUSE) srb->Status = STATUS_NO_DATA_DETECTED;
      break;
    case SRB_SET_STREAM_STATE:
      if (s->number == 1) srb->Status = SetState(s, srb->CommandData.StreamState);
      else s->state = srb->CommandData.StreamState;
      break;
    case SRB_GET_STREAM_PROPERTY: StreamProperty(s, srb); break;
    case SRB_SET_STREAM_PROPERTY: srb->Status = STATUS_NOT_IMPLEMENTED; break;
    case SRB_OPEN_MASTER_CLOCK:
    case SRB_CLOSE_MASTER_CLOCK:
    case SRB_INDICATE_MASTER_CLOCK: s->masterClock = srb->CommandData.MasterClockHandle; break;
    case SRB_PROPOSE_DATA_FORMAT:
    case SRB_SET_STREAM_RATE:
    case SRB_SET_DATA_FORMAT:
    case SRB_PROPOSE_STREAM_RATE:
    case SRB_BEGIN_FLUSH:
    case SRB_END_FLUSH: break;
    default: srb->Status = STATUS_NOT_IMPLEMENTED;
  }
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// ---- device requests ----

void GetStreamInfo(Device* d, PHW_STREAM_REQUEST_BLOCK srb) {
  if (srb->NumberOfBytesToTransfer < kStreamInfoSize || !srb->CommandData.StreamBuffer) {
    srb->Status = STATUS_BUFFER_TOO_SMALL;
    return;
  }
  auto* desc = srb->CommandData.StreamBuffer;
  // Fields not set below stay zero, such as the property set count of stream 0.
  std::memset(desc, 0, kStreamInfoSize);
  HW_STREAM_HEADER& h = desc->StreamHeader;
  h.NumberOfStreams = kStreamCount;
  h.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
  h.Topology = &kTopology;  // no device property sets: none is served
  for (ULONG i = 0; i < kStreamCount; ++i) {
    HW_STREAM_INFORMATION& s = desc->StreamInfo[i];
    s.NumberOfPossibleInstances = 1;
    s.DataFlow = i == 0 ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    s.DataAccessible = TRUE;
    s.NumberOfFormatArrayEntries = 1;
    s.StreamFormatsArray = i == 0 ? kInputFormats : kOutputFormats;
    if (i == 1) {
      s.NumStreamPropArrayEntries = 1;
      s.StreamPropertiesArray = kStreamSets;
    }
    s.Category = &PINNAME_BDA_TRANSPORT;
    s.Name = &PINNAME_BDA_TRANSPORT;
    s.MediumsCount = 1;
    // The class driver gets a pointer into the device, so the mediums array must stay in place as
    // long as the device does. Initialize puts the instance number into the first one.
    s.Mediums = &d->mediums[i];
  }
  srb->ActualBytesTransferred = kStreamInfoSize;
}

// Makes up for a start that Initialize skipped or could not finish. After a failure startPending
// stays set, so the next request that needs the hardware tries again.
bool EnsureHardware(Device* d) {
  if (!d->startPending) return true;
  const NTSTATUS st = d->core->InitDevice(nullptr, d, nullptr);
  if (!NT_SUCCESS(st)) {
    d->core->UninitDevice();
    return false;
  }
  d->startPending = false;
  if (d->dab) {
    const ULONG size = 8192;
    manager(d)->ChannelControl(ChannelControlSet, 0, 2, &size);
  }
  return true;
}

void OpenStream(Device* d, PHW_STREAM_REQUEST_BLOCK srb) {
  PHW_STREAM_OBJECT so = srb->StreamObject;
  // Each stream can be open once: an occupied place in streams refuses a second open.
  if (!so || so->StreamNumber >= kStreamCount || d->streams[so->StreamNumber] || !so->HwStreamExtension) {
    srb->Status = STATUS_INVALID_PARAMETER;
    return;
  }
  // The memory belongs to the class driver and is only constructed in here. That is why the stream
  // is ended by an explicit destructor call and not by delete.
  auto* s = new (so->HwStreamExtension) Stream();
  s->device = d;
  s->object = so;
  s->number = so->StreamNumber;
  so->Dma = FALSE;
  // Asks the class driver for buffer addresses the processor can use, which the channel needs
  // because it moves packets together in place.
  so->Pio = TRUE;
  if (s->number == 1) {
    s->free = new (std::nothrow) CLockedList();
    s->busy = new (std::nothrow) CLockedList();
    if (!s->free || !s->busy || !open_channel(s)) {
      // Also reached when a list could not be allocated; without an open channel this call does
      // nothing but set the id to -1.
      close_channel(s);
      delete s->free;
      delete s->busy;
      s->~Stream();
      srb->Status = STATUS_INSUFFICIENT_RESOURCES;
      return;
    }
    for (auto& n : s->nodes) {
      n.node.payload = &n;
      s->free->AddTail(&n.node);
    }
  }
  so->ReceiveDataPacket = ReceiveData;
  so->ReceiveControlPacket = ReceiveControl;
  // Entered last, so that CancelPacket and the power code do not meet a half-built stream.
  d->streams[s->number] = s;
  ++d->openStreams;
}

void CloseStream(Device* d, Stream* s) {
  if (!s) return;
  close_channel(s);  // every buffer in the channel comes back first
  if (s->busy) {
    // Picks up requests that did not come back through the channel, so none stays open when the
    // nodes disappear.
    while (ListNode* n = s->busy->RemoveHead()) {
      auto* node = static_cast<Stream::Node*>(n->payload);
      if (node->srb) {
        node->srb->ActualBytesTransferred = 0;
        complete_stream(node->srb, STATUS_CANCELLED);
      }
    }
  }
  delete s->free;
  delete s->busy;
  d->streams[s->number] = nullptr;
  s->~Stream();
  if (d->openStreams > 0) --d->openStreams;
}

void Intersect(PHW_STREAM_REQUEST_BLOCK srb) {
  STREAM_DATA_INTERSECT_INFO* ii = srb->CommandData.IntersectInfo;
  const ULONG n = ii->StreamNumber;
  if (n >= kStreamCount) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  const KSDATARANGE* own = n == 0 ? &kInputRange.DataRange : &kOutputRange;
  const KSDATARANGE* r = ii->DataRange;
  const ULONG size = n == 0 ? ULONG(sizeof(BdaTransportRange)) : ULONG(sizeof(KSDATARANGE));
  // The four compared fields must equal the driver's own range; wildcard GUIDs do not match.
  if (!r || r->FormatSize != own->FormatSize || r->MajorFormat != own->MajorFormat || r->SubFormat != own->SubFormat ||
      r->Specifier != own->Specifier) {
    srb->Status = STATUS_NO_MATCH;
    return;
  }
  // A buffer of exactly 4 bytes is a question for the size: it receives 88 for stream 0 or 64 for
  // stream 1, with STATUS_BUFFER_OVERFLOW as the expected answer.
  if (ii->SizeOfDataFormatBuffer == 4 && ii->DataFormatBuffer) {
    *static_cast<ULONG*>(ii->DataFormatBuffer) = size;
    srb->ActualBytesTransferred = 4;
    srb->Status = STATUS_BUFFER_OVERFLOW;
    return;
  }
  if (ii->SizeOfDataFormatBuffer < size || !ii->DataFormatBuffer) {
    srb->Status = STATUS_BUFFER_TOO_SMALL;
    return;
  }
  std::memcpy(ii->DataFormatBuffer, n == 0 ? static_cast<const void*>(&kInputRange) : own, size);
  srb->ActualBytesTransferred = size;
}

void AccessCommand(Device* d, PHW_STREAM_REQUEST_BLOCK srb) {
  // The default answer for whatever is not recognised below; each early return relies on it.
  srb->Status = STATUS_NOT_IMPLEMENTED;
  PIRP irp = srb->Irp;
  if (!irp) return;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  if (sl->MajorFunction == IRP_MJ_POWER) {
    // Power changes are refused while a stream is open, so a running capture is not cut off by a
    // sleep request.
    if (sl->MinorFunction == IRP_MN_QUERY_POWER)
      srb->Status = d->openStreams ? STATUS_ACPI_POWER_REQUEST_FAILED : STATUS_SUCCESS;
    return;
  }
  if (sl->MajorFunction != IRP_MJ_PNP || sl->MinorFunction != IRP_MN_QUERY_INTERFACE) return;
  if (grant_bus_interface(sl, d->boardSlot >= 0 ? &BoardSlotTable::entries(d->boardSlot) : nullptr)) {
    srb->Status = d->boardSlot >= 0 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
    return;
  }
  if (!grant_interface(sl, GUID_OskaTunerAccess, sizeof(OskaAccessCommand), sizeof(OskaAccessCommand))) return;
  // The interface structure works in both directions: the caller fills in the command, and the
  // answer is written into the same memory.
  auto* c = reinterpret_cast<OskaAccessCommand*>(sl->Parameters.QueryInterface.Interface);
  if (!c) return;
  CChannelManager* m = manager(d);
  // The result of the control call is dropped, so these commands answer success even when there is
  // no channel.
  auto control = [&](ULONG code, ULONG value) {
    if (m) m->ChannelControl(ChannelControlSet, 0, code, &value);
  };
  srb->Status = STATUS_SUCCESS;
  switch (c->Command) {
    case 0x11100001: c->Value1 = d->instance - kIdentityOffset; break;
    case 0x11100002:
    case 0x11100004: control(0, 0); break;
    case 0x11100003: control(1, 0); break;
    case 0x11100006: c->Value2 = d->instance; break;
    // A nonzero Value3 selects transfers of 8192 bytes, zero selects 0x10000, which is 65536.
    case 0x11100009: control(2, c->Value3 ? 8192 : 0x10000); break;
    case 0x1110000A: control(3, 0); break;
    case 0x1110000B: control(4, 0); break;
    default: srb->Status = STATUS_NOT_IMPLEMENTED;
  }
}

// The order matters: other drivers lose their access before the core with its bridge goes, and the
// streams are closed while the core still leads to their channel. Each step copes with parts that
// were not set up, so Initialize can call this halfway through.
void UnInitHardware(Device* d) {
  if (d->boardSlot >= 0) board_slots().free(d->instance);
  d->boardSlot = -1;
  d->server.Clear();
  d->server.Bind(nullptr);
  for (Stream*& s : d->streams) CloseStream(d, s);
  if (d->core) {
    d->core->UninitDevice();
    delete d->core;
    d->core = nullptr;
  }
  d->active = false;
  std::lock_guard g(g_tableLock);
  // Only the device pointer is cleared. The entry keeps its number for the same device plugged in
  // again.
  if (d->slot < kInstanceEntries && g_table[d->slot].device == d) g_table[d->slot].device = nullptr;
}

void Initialize(Device* d, PHW_STREAM_REQUEST_BLOCK srb) {
  PORT_CONFIGURATION_INFORMATION* c = srb->CommandData.ConfigInfo;
  d->realPdo = c->RealPhysicalDeviceObject;
  d->pdo = c->PhysicalDeviceObject;
  d->core = new (std::nothrow) CUsbCore(d->pdo);
  if (!d->core || !d->core->Init()) {
    delete d->core;
    d->core = nullptr;
    srb->Status = STATUS_IO_DEVICE_ERROR;
    return;
  }
  // This value is one past the last entry and means that no table entry is held yet, so a failure
  // before the numbering frees none.
  d->slot = kInstanceEntries;
  d->mediums[0] = {PellwickTransportMedium, 0, 0};
  d->mediums[1] = {KSMEDIUMSETID_Standard, 0, 0};
  ReadDriverDataValue(d->pdo, "EnableDab", &d->dab, 4);
  d->disableStreamsOnRemoval = ReadServiceDword("DisableStreamsOnSupriseRem", 0);
  d->initHwOnDrvInit = ReadServiceDword("InitHwOnDrvInit", 1);
  d->active = true;
  d->startPending = true;
  if (d->initHwOnDrvInit) {
    const NTSTATUS st = d->core->InitDevice(nullptr, d, nullptr);
    // STATUS_MORE_PROCESSING_REQUIRED is no failure: startPending stays set and EnsureHardware
    // finishes the start later.
    if (!NT_SUCCESS(st) && st != STATUS_MORE_PROCESSING_REQUIRED) {
      UnInitHardware(d);  // also frees the instance entry
      srb->Status = st;
      return;
    }
    if (NT_SUCCESS(st)) {
      d->startPending = false;
      if (d->dab) {
        const ULONG size = 8192;
        manager(d)->ChannelControl(ChannelControlSet, 0, 2, &size);
      }
    }
  }
  // The number is given once the start did not fail: a cold stick that comes back as
  // another device never holds an entry.
  ULONG product = 0, release = 0;
  d->core->GetDeviceIds(2, &product);
  d->core->GetDeviceIds(3, &release);
  ULONG number = 0;
  // The key holds one id in the upper and one in the lower 16 bits: 0x1234 and 0x0005 give
  // 0x12340005.
  if (!AssignInstanceNumber(d->realPdo, product << 16 | release, &number, &d->slot, d)) {
    UnInitHardware(d);
    srb->Status = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  d->instance = kInstanceBase + number;
  d->server.Bind(d->core->I2cBridge());
  // The bridge is bound and old grants are dropped before the board slot makes the server
  // reachable for other drivers.
  d->server.Clear();
  d->boardSlot = board_slots().assign(d->instance, &d->server);
  WriteDriverDataDword(d->pdo, "OskaUINumber", d->instance);
  // Sets this device's transport input apart from that of a second stick, whose medium carries
  // another number.
  d->mediums[0].Id = d->instance;
  c->StreamDescriptorSize = kStreamInfoSize;
  g_devices.fetch_add(1);
}

void PowerState(Device* d, PHW_STREAM_REQUEST_BLOCK srb) {
  if (!EnsureHardware(d)) return;
  if (srb->CommandData.DeviceState == PowerDeviceD0) {
    srb->Status = d->core->Reinit();
    // Reopens the channel that the power down closed under a stream that is still open.
    if (Stream* s = d->streams[1]; s && s->channel < 0) open_channel(s);
  } else {
    // The channel returns its buffers before the device loses power.
    if (Stream* s = d->streams[1]) close_channel(s);
    d->core->PowerDown();
  }
}

NTSTATUS HandleDevice(Device* d, PHW_STREAM_REQUEST_BLOCK srb) {
  srb->Status = STATUS_SUCCESS;
  if (!d->active && srb->Command != SRB_INITIALIZE_DEVICE) {
    srb->Status = STATUS_INVALID_DEVICE_STATE;  // nothing is served before the start
  } else {
    switch (srb->Command) {
      case SRB_INITIALIZE_DEVICE: Initialize(d, srb); break;
      case SRB_GET_STREAM_INFO: GetStreamInfo(d, srb); break;
      case SRB_OPEN_STREAM:
        if (!EnsureHardware(d)) srb->Status = STATUS_UNSUCCESSFUL;
        else OpenStream(d, srb);
        break;
      case SRB_CLOSE_STREAM: {
        PHW_STREAM_OBJECT so = srb->StreamObject;
        if (!so || so->StreamNumber >= kStreamCount) srb->Status = STATUS_INVALID_PARAMETER;
        else CloseStream(d, d->streams[so->StreamNumber]);
        break;
      }
      case SRB_GET_DEVICE_PROPERTY:
      case SRB_SET_DEVICE_PROPERTY: srb->Status = STATUS_NOT_IMPLEMENTED; break;
      case SRB_CHANGE_POWER_STATE: PowerState(d, srb); break;
      case SRB_UNINITIALIZE_DEVICE: {
        UnInitHardware(d);
        LONG n = g_devices.load();
        // Lowers the count without going below zero. Afterwards n holds the value before the
        // decrement, so 1 means that this was the last device; with n at 0 the loop does not run
        // and nothing is reset.
        while (n > 0 && !g_devices.compare_exchange_weak(n, n - 1)) {
        }
        if (n == 1) ResetInstanceTable();
        break;
      }
      case SRB_UNKNOWN_DEVICE_COMMAND: AccessCommand(d, srb); break;
      case SRB_PAGING_OUT_DRIVER: break;
      case SRB_GET_DATA_INTERSECTION:
        if (!EnsureHardware(d)) srb->Status = STATUS_UNSUCCESSFUL;
        else Intersect(srb);
        break;
      case SRB_INITIALIZATION_COMPLETE: {
        // One entry for each stream, TRUE for an output: stream 0 takes data in, stream 1 gives it
        // out.
        static const BOOL kDirections[kStreamCount] = {FALSE, TRUE};
        StreamClassRegisterFilterWithNoKSPins(d->realPdo, KSCATEGORY_BDA_RECEIVER_COMPONENT, kStreamCount,
                                              kDirections, d->mediums, nullptr);
        // The name the suite's user mode looks the stick's capture filter up by.
        x86common::WriteInterfaceFriendlyName(d->realPdo, KSCATEGORY_BDA_RECEIVER_COMPONENT, kFriendlyName);
        break;
      }
      case SRB_SURPRISE_REMOVAL:
        if (d->disableStreamsOnRemoval)
          if (Stream* s = d->streams[1]) close_channel(s);
        break;
      default: srb->Status = STATUS_NOT_IMPLEMENTED;
    }
  }
  // Read before the notification, because the request is handed back there.
  const NTSTATUS st = srb->Status;
  StreamClassDeviceNotification(DeviceRequestComplete, d, srb);
  return st;
}

void ReceiveDevicePacket(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* d = static_cast<Device*>(srb->HwDeviceExtension);
  // The class driver supplies zeroed memory, so the first request finds the queue not ready and
  // constructs the device in place.
  if (!d->requests.ready()) new (d) Device();
  d->requests.Serve(srb, kPoolTag, [d](PHW_STREAM_REQUEST_BLOCK r) { return HandleDevice(d, r); });
}

// A request still waiting in the channel is cancelled there and completed through OnChannelEvent;
// one in flight is left to its own end. Only when the channel does not know the record is it
// completed here, again by whoever removes the node from busy.
void CancelPacket(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* d = static_cast<Device*>(srb->HwDeviceExtension);
  Stream* s = d->streams[1];
  if (!s || !s->busy) return;
  for (auto& node : s->nodes) {
    if (node.srb != srb) continue;
    CMpegOutChannel* c = channel_of(s);
    // The channel finishes a buffer it knows (cancelled, or when its transfer ends).
    if (c && c->CancelBuffer(&node.record) != STATUS_NOT_FOUND) return;
    if (s->busy->Remove(&node.node)) {
      node.srb = nullptr;
      s->free->AddTail(&node.node);
      complete_stream(srb, STATUS_CANCELLED);
    }
    return;
  }
}

// Reloading the counter lets the request go on waiting when its time has run out.
void TimeoutPacket(PHW_STREAM_REQUEST_BLOCK srb) { srb->TimeoutCounter = srb->TimeoutOriginal; }

}  // namespace

void ResetInstanceTable() {
  std::lock_guard g(g_tableLock);
  g_tableCount = 0;
  for (auto& e : g_table) e = {nullptr, 0xFFFFFFFF, 0, 0};
}

// Gives a device a number that survives replugging. With the key 0x12340005 and no other entry
// ending in 0005, the number is 5. A second such stick takes a new entry, say index 1, and gets 1
// because the low half is now shared; the first keeps 5 while it stays. Devices whose low half is
// 0xFFFF are told apart by device_hash and get their entry's index.
bool AssignInstanceNumber(PDEVICE_OBJECT pdo, ULONG key, ULONG* number, ULONG* slot, void* owner) {
  const bool byKey = (key & 0xFFFF) != 0xFFFF;
  const uint32_t hash = byKey ? 0 : device_hash(pdo);
  std::lock_guard g(g_tableLock);
  ULONG found = kInstanceEntries;
  // An entry held by a device that is still there belongs to that device (two sticks may
  // share a key); a device plugged in again finds its own entry free.
  for (ULONG i = 0; i < g_tableCount && found == kInstanceEntries; ++i)
    if (!g_table[i].device && (byKey ? g_table[i].key == key && g_table[i].hash == 0 : g_table[i].hash == hash && hash != 0))
      found = i;
  if (found == kInstanceEntries) {
    // A seventeenth device is refused: taking over another device's entry would make two
    // devices answer to one number.
    if (g_tableCount >= kInstanceEntries) return false;
    // Entries are added but not removed one by one; the count returns to 0 only in
    // ResetInstanceTable.
    found = g_tableCount++;
    g_table[found] = {nullptr, found, key, hash};
  }
  g_table[found].device = static_cast<Device*>(owner);
  // Compares just the low 16 bits, because these alone would become the number; two keys that
  // differ in the upper half would still collide.
  bool shared = false;
  for (ULONG i = 0; i < g_tableCount; ++i)
    if (i != found && (g_table[i].key & 0xFFFF) == (key & 0xFFFF)) shared = true;
  *number = byKey && !shared ? (key & 0xFFFF) : g_table[found].number;
  *slot = found;
  return true;
}

NTSTATUS TsUsbEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  HW_INITIALIZATION_DATA init{};
  init.HwInitializationDataSize = sizeof init;
  init.HwReceivePacket = ReceiveDevicePacket;
  init.HwCancelPacket = CancelPacket;
  init.HwRequestTimeoutHandler = TimeoutPacket;
  init.DeviceExtensionSize = sizeof(Device);
  init.PerStreamExtensionSize = sizeof(Stream);
  // The class driver then no longer serialises its calls, so the request queue, the lists and the
  // locks have to keep them apart.
  init.TurnOffSynchronization = TRUE;
  return StreamClassRegisterAdapter(driver, registryPath, &init);
}

}  // namespace tsusb
