// The transport-stream output channel: it moves the stream from the FX2's data pipe into the
// capture stream's buffers. Up to 64 buffers wait, a few transfers are in flight, a thread of
// its own submits and returns them, the firmware's capture is started and stopped around the
// states and channel changes, and buffers are flagged where the stream does not continue.
// `CChannelManager` is the USB core's component that owns the channel.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "ks/avstream.h"
#include "tsusb/aligner.h"
#include "tsusb/framework.h"
#include "tsusb/fx2_firmware.h"
#include "tsusb/usb_core.h"

namespace tsusb {

// One stream buffer as the stream hands it over.
struct StreamBufferRecord {
  KSSTREAM_HEADER* header = nullptr;
  ULONG length = 0;  // delivered
  NTSTATUS status = STATUS_SUCCESS;
};

// Events to the stream.
constexpr ULONG kEventSubmitted = 0x100000;
constexpr ULONG kEventFinished = 0x10000;
using ChannelNotify = void (*)(void* context, ULONG event, StreamBufferRecord* record);

constexpr ULONG kTsChannelType = 0x1203;
// {858B1A13-AF0A-48CC-926F-CBB5D79E2E01}
inline constexpr GUID ChannelControlSet = {0x858b1a13, 0xaf0a, 0x48cc, {0x92, 0x6f, 0xcb, 0xb5, 0xd7, 0x9e, 0x2e, 0x01}};

class CMpegOutChannel : public CKernelObject {
 public:
  static constexpr ULONG kSlots = 64;
  static constexpr ULONG kDataPipe = 2;
  static constexpr ULONG kDefaultTransfer = 0x10000;
  static constexpr ULONG kAlignAbove = 0xC000;
  enum State : ULONG { kStop = 0, kAcquire = 1, kPause = 2, kRun = 3 };

  CMpegOutChannel(CKernelObject* owner, CUsbInterface& usb, CFx2Firmware& firmware, CFx2I2cBridge* bridge);
  ~CMpegOutChannel() override;

  NTSTATUS Open(ULONG type, ChannelNotify callback, void* context);
  void Close();
  NTSTATUS Acquire();
  NTSTATUS Pause();
  NTSTATUS Start();
  NTSTATUS Stop();
  void Flush();
  // STATUS_PENDING once queued; STATUS_NO_MEMORY when 64 wait already.
  NTSTATUS QueueBuffer(StreamBufferRecord* record);
  NTSTATUS CancelBuffer(StreamBufferRecord* record);
  void BeginChannelChange();
  void EndChannelChange();
  void EnableStreaming(bool on) { streaming_ = on ? 1 : 0; }
  void SetTransferSize(ULONG size);

  bool IsOpen() const { return open_ != 0; }
  ULONG GetState() const { return state_; }
  ULONG TransferSize() const { return transferSize_; }
  ULONG MaxPending() const { return maxPending_; }
  ULONG PendingCount() { return pending_.Count(); }
  bool RestoreGpio() const { return restoreGpio_ != 0; }

 private:
  struct Slot {
    CMpegOutChannel* channel = nullptr;
    StreamBufferRecord* record = nullptr;
    UsbTransferContext context;
    ListNode node;
    std::atomic<LONG> inFlight{0};
    NTSTATUS status = STATUS_SUCCESS;
    ULONG length = 0;
  };
  class Thread : public CWorkQueueThread {
   public:
    Thread(CMpegOutChannel& c) : CWorkQueueThread(&c, 31, 1, &c.kick_), c_(c) {}

   protected:
    void OnThirdObject() override {
      c_.SubmitBuffers();
      c_.CompleteBuffers();
    }

   private:
    CMpegOutChannel& c_;
  };

  // Sends waiting buffers while fewer than the most transfers are in flight; one caller at a
  // time does it (the channel's thread and completions), a caller that finds another at work
  // leaves it one more look.
  void SubmitBuffers();
  void SubmitWaiting();
  void CompleteBuffers();
  static void OnTransferComplete(UsbTransferContext* context, NTSTATUS status, ULONG length);
  void Kick();
  void Finish(Slot& s);
  void CancelWaiting(CLockedList& list);
  void WaitPendingDrained(ULONG ms);
  NTSTATUS CaptureStart();
  NTSTATUS CaptureStop();

  CUsbInterface& usb_;
  CFx2Firmware& fw_;
  CFx2I2cBridge* bridge_;
  ChannelNotify callback_ = nullptr;
  void* context_ = nullptr;
  std::atomic<LONG> open_{0};
  std::atomic<ULONG> state_{kStop};
  std::array<Slot, kSlots> slots_;
  CLockedList free_, waiting_, pending_, done_;
  ULONG maxPending_ = 2;
  // A completion sends the next waiting buffers itself when the service turns MpegCapBooster
  // on: the bus then has the next read at once, not after a hand-over to the channel's thread
  // and back. Off by default; the channel's thread then sends them.
  ULONG booster_ = 0;
  std::atomic<LONG> submitCalls_{0};
  ULONG fullSpeedDa_ = 0;
  KSEMAPHORE kick_;
  std::unique_ptr<Thread> thread_;
  ULONG transferSize_ = kDefaultTransfer;
  ULONG restoreGpio_ = 0;
  ULONG testMode_ = 0;
  ULONG stopStart_ = 0;
  std::atomic<LONG> running_{0};
  std::atomic<LONG> stopSeen_{0};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<LONG> changing_{0};
  std::atomic<LONG> discontinuity_{0};
  std::atomic<LONG> streaming_{1};
  CTsPacketAligner aligner_;
};

class CChannelManager : public CKernelObject, public IUsbComponent {
 public:
  CChannelManager(CKernelObject* owner, CUsbInterface& usb, CFx2Firmware& firmware, CFx2I2cBridge* bridge);
  ~CChannelManager() override;
  NTSTATUS InitDevice(UsbNotify callback, void* context, const void* configuration) override;
  void UninitDevice() override;
  ULONG GetTypeId() const override { return kTypeChannelManager; }

  NTSTATUS ChannelControl(const GUID& set, ULONG id, ULONG code, const ULONG* value);
  NTSTATUS OpenChannel(ULONG type, ULONG* id, ChannelNotify callback, void* context);
  // The open channel with this id; null for any other id.
  CMpegOutChannel* Channel(ULONG id);

 private:
  CUsbInterface& usb_;
  CFx2Firmware& fw_;
  CFx2I2cBridge* bridge_;
  std::unique_ptr<CMpegOutChannel> channel_;
};

}  // namespace tsusb
