// The video engine: keeps eight isochronous reads in flight on the stick's video pipe, parses
// their packets into fields and lines, assembles interleaved UYVY frames (field 2 on the odd
// lines, then field 1 on the even lines) with each field's VBI lines in a pool of frame records,
// and hands finished frames to a worker thread that delivers them to the video and VBI pins.
// Frames are written straight into the video pin's buffers whenever it has one.
#pragma once

#include <atomic>
#include <memory>

#include "ks/kernel.h"
#include "ks/usb.h"
#include "usbstick/records.h"
#include "usbstick/usb_device.h"

namespace usbstick {

// One frame being assembled or waiting for the worker.
struct CFrameRecord {
  ULONG ksBuffer = 0;     // 1: written straight into a pin's buffer
  void* held = nullptr;   // that buffer's stream pointer
  uint8_t* frameBuffer = nullptr;  // engine-owned, frame bytes long
  uint8_t* writeBase = nullptr;    // the pin's buffer or the frame buffer
  uint8_t* vbi[2] = {};            // field 1, field 2: VBI bytes per field each
  ULONG vbiLineCount = 0;
  ULONG fieldLines[2] = {};        // picture lines of field 1 and field 2
  ULONG lineBytes = 0;             // bytes in the current line
  ULONG phase = 0;                 // 0 VBI lines, 1 picture lines
  uint8_t* write = nullptr;
  ULONG bytesPerLine = 0;
  CVideoState* state = nullptr;
  CFrameRecord* next = nullptr;
  CFrameRecord* prev = nullptr;
};

// What the engine needs of the pins (the video and VBI pins' delivery routines).
class CVideoPins {
 public:
  virtual ~CVideoPins() = default;
  // The video pin's next buffer to assemble a frame in straight (at least the frame's lines x
  // bytes per line), or null; `held` names it for delivery or release.
  virtual uint8_t* NextVideoBuffer(void** held) {
    *held = nullptr;
    return nullptr;
  }
  // The VBI pin's next buffer (25,600 bytes), or null.
  virtual uint8_t* NextVbiBuffer(void** held) {
    *held = nullptr;
    return nullptr;
  }
  // A finished frame, in its held buffer (ksBuffer 1) or its frame buffer: true when a buffer
  // of the pin took it.
  virtual bool DeliverVideo(CFrameRecord* frame) = 0;
  // One field's VBI lines are in the state's output area (its held buffer or the fallback).
  virtual void DeliverVbi(CVideoState* state) = 0;
  // A held buffer given back unfilled.
  virtual void ReleaseHeld(void*) {}
};

// What the engine needs of the bridge.
class CVideoHost {
 public:
  virtual ~CVideoHost() = default;
  virtual NTSTATUS RestartCapture() = 0;
};

class CVideoEngine {
 public:
  static constexpr ULONG kTransfers = 8, kPackets = 128, kPacketBytes = 3072, kTransferBytes = kPackets * kPacketBytes;
  // The lowest first byte of a VBI line a good frame shows (a chroma sample).
  static constexpr uint8_t kVbiFloor = 96;

  CVideoEngine(CUsbDevice* usb, CVideoHost* host);
  ~CVideoEngine();
  CVideoEngine(const CVideoEngine&) = delete;
  CVideoEngine& operator=(const CVideoEngine&) = delete;

  void BindVideoState(CVideoState* state) { state_ = state; }
  void SetPins(CVideoPins* pins) { pins_ = pins; }

  NTSTATUS Allocate();
  void Free();
  NTSTATUS Start();
  void Stop();

  void SetFrameSkip(bool on) { frameSkip_ = on ? 1 : 0; }
  bool GetFrameSkip() const { return frameSkip_ != 0; }
  uint8_t GetCaptureParameter() const { return captureParameter_; }
  // The presentation time of the next frame (100-ns units); frames the pins took.
  LONGLONG PresentationTime() const { return pts_; }
  uint64_t FramesDelivered() const { return delivered_; }

  // One completed transfer's packets (the isochronous completion's parse; also reached by
  // tests and the fuzz target with a started engine's state).
  void ParsePackets(const uint8_t* buffer, ULONG bufferLength, const USBD_ISO_PACKET_DESCRIPTOR* packets,
                    ULONG count);
  // Prepares the frame records as a start does, without transfers or worker (for parsing
  // alone); the finished frames then wait in the list until `TakeFinished`.
  NTSTATUS ResetForParsing();
  CFrameRecord* TakeFinished();
  void ReturnFrame(CFrameRecord* frame);
  // What the worker does with each finished frame: frames whose VBI lines do not start as a
  // line does are rejected (the capture restarts), the others' VBI fields go to the VBI pin
  // (field 2 first) and the picture to the video pin; every frame goes back to the free list.
  void DeliverFinishedFrames();

 private:
  struct List {
    CFrameRecord* head = nullptr;
    CFrameRecord* tail = nullptr;
    ULONG count = 0;
    void PushBack(CFrameRecord* f);
    CFrameRecord* PopFront();
  };
  static void OnTransfer(CUsbTransfer* t);
  static void WorkerEntry(void* self);
  void Worker();
  void Reset();
  bool TakeCurrent();
  void StartField(ULONG field);
  void WritePayload(const uint8_t* data, ULONG n);
  void CompleteFrame();
  void DeliverFinished(CFrameRecord* frame);
  ULONG FinishedCount();
  void ConvertVbi(const uint8_t* field);
  void AdvanceVbiOutput();
  void ReleaseFrames();
  void StopWorker();

  CUsbDevice* usb_;
  CVideoHost* host_;
  CVideoPins* pins_ = nullptr;
  CVideoState* state_ = nullptr;
  std::unique_ptr<CUsbTransferSet> set_;
  KSPIN_LOCK freeLock_, finishedLock_;
  List free_, finished_;
  CFrameRecord* current_ = nullptr;
  ULONG field_ = 0;
  ULONG shortFrames_ = 0, tolerance_ = 0;
  std::atomic<ULONG> frameSkip_{0};
  ULONG skipToggle_ = 0;
  uint8_t captureParameter_ = 8;
  // Buffers of the last allocation.
  std::unique_ptr<CFrameRecord[]> frames_;
  ULONG frameCount_ = 0;
  std::unique_ptr<uint8_t[]> frameBlock_, vbiBlock_, fallback_;
  ULONG allocatedFrameBytes_ = 0, allocatedVbiBytes_ = 0;
  // The worker.
  HANDLE workerHandle_ = nullptr;
  void* worker_ = nullptr;
  std::atomic<ULONG> workerStop_{0}, workerWaiting_{0};
  KEVENT dataEvent_, stopEvent_;
  std::atomic<LONGLONG> pts_{0};
  std::atomic<uint64_t> delivered_{0};
};

}  // namespace usbstick
