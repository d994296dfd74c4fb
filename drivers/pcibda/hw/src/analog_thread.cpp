// The analog parser's buffers and its thread: channel 0's deferred work counts the bytes the
// chip delivered; the thread reads them from the ring through the parser, dropping all but
// the newest block when the ring overflowed.
#include <cstring>
#include <new>

#include "pcibda/analog_parser.h"
#include "pcibda/hw_device.h"
#include "pcibda/services.h"

namespace pcibda {

namespace {

// Owns the parser's memory and the thread that drives it. AllocateAnalogBuffers comes first, then
// StartParserThread; the thread sleeps until parserData or parserStop is set and calls
// RunAnalogParser, which feeds the parser until too few bytes are left. parserUnread is shared
// with the side that counts bytes in, so it is read and changed under locks[1]. StopParserThread
// has to finish before the buffers are freed.
constexpr ULONG kFrameBuffers = 5;
constexpr ULONG kOverflowDrops = 20;
constexpr KPRIORITY kParserPriority = 16;

ULONG unread_of(HwDevice* dev) {
  RegisterLock* lock = dev->locks[1];
  if (lock) lock->Acquire();
  const ULONG n = dev->parserUnread;
  if (lock) lock->Release();
  return n;
}

// Subtracts from the current count, since bytes may have been added during the run: 5,000 unread,
// 3,000 used and 1,000 arrived leaves 3,000. `set` overwrites the count and forgets such arrivals.
void take_unread(HwDevice* dev, ULONG used, ULONG* set = nullptr) {
  RegisterLock* lock = dev->locks[1];
  if (lock) lock->Acquire();
  if (set)
    dev->parserUnread = *set;
  else
    dev->parserUnread -= used < dev->parserUnread ? used : dev->parserUnread;
  if (lock) lock->Release();
}

AnalogParserSettings settings_of(const HwDevice* dev) {
  AnalogParserSettings s;
  s.halfWidth = dev->halfWidth;
  s.chipModel = dev->ChipModel;
  s.sVideo = dev->videoInput == kInputSVideo;
  s.vbiRunning = dev->kindRunning[kPinVbi];
  s.captionsRunning = dev->kindRunning[kPinCaptions];
  s.audioBlock = dev->audioBlock;
  return s;
}

void parser_thread(void* context) {
  auto* dev = static_cast<HwDevice*>(context);
  KeSetPriorityThread(KeGetCurrentThread(), kParserPriority);
  void* objects[2] = {&dev->parserData, &dev->parserStop};
  while (!dev->parserStopping) {
    dev->parserWaiting = true;
    KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    dev->parserWaiting = false;
    // The flag decides, not the wait's result, so a stop is honoured even when data woke the
    // thread.
    if (dev->parserStopping) break;
    RunAnalogParser(dev);
  }
}

}  // namespace

NTSTATUS AllocateAnalogBuffers(HwDevice* dev, ULONG sampleRate) {
  if (!dev) return STATUS_INVALID_PARAMETER;
  // The old buffers go first, so the parser thread must not be running here.
  FreeAnalogBuffers(dev);
  const ULONG line = dev->halfWidth ? kAnalogHalfLine : kAnalogLine;
  dev->frameSize = line * 2 * kAnalogFieldLines;
  // Ten milliseconds of four-byte sample frames: 32,000 * 4 / 100 = 1,280. Rates other than 32,000
  // and 44,100 get the 1,920 of 48,000; a full-width device has no audio block.
  dev->audioBlock = !dev->halfWidth ? 0 : sampleRate == 32000 ? 1280 : sampleRate == 44100 ? 1764 : 1920;
  void* p = PoolAllocate(sizeof(AnalogParser), 0);
  dev->parser = p ? new (p) AnalogParser : nullptr;
  dev->frameBuffers = static_cast<uint8_t*>(PoolAllocate(kFrameBuffers * dev->frameSize, 0));
  dev->vbiBuffer = static_cast<uint8_t*>(PoolAllocate(kVbiBufferBytes, 0));
  // Room for the largest block: the audio pin may choose its rate after the parser started.
  if (dev->audioBlock) dev->audioBuffer = static_cast<uint8_t*>(PoolAllocate(kMaxAudioBlock, 0));
  if (!dev->parser || !dev->frameBuffers || !dev->vbiBuffer || (dev->audioBlock && !dev->audioBuffer)) {
    FreeAnalogBuffers(dev);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

void FreeAnalogBuffers(HwDevice* dev) {
  if (!dev) return;
  if (dev->parser) {
    dev->parser->~AnalogParser();
    PoolFree(dev->parser);
  }
  PoolFree(dev->frameBuffers);
  PoolFree(dev->vbiBuffer);
  PoolFree(dev->audioBuffer);
  dev->parser = nullptr;
  dev->frameBuffers = dev->vbiBuffer = dev->audioBuffer = nullptr;
  dev->frameSize = dev->audioBlock = 0;
}

void InitAnalogBuffers(HwDevice* dev) {
  if (!dev || !dev->parser) return;
  dev->parserRead = 0;
  ULONG zero = 0;
  take_unread(dev, 0, &zero);
  dev->vbiDrops = dev->vbiDropsSeen = dev->vbiPicture = 0;
  for (int v = 0; v < 2; ++v) {
    dev->pictures[v] = 0;
    dev->clocks[v] = FrameClock{};
  }
  // Cleared before settings_of below, so the parser starts with VBI and captions off. The audio
  // pin's flag is left as it is.
  for (int kind : {kPinVideo, kPinPreview, kPinVbi, kPinCaptions}) dev->kindRunning[kind] = false;
  dev->analogStatus = 8;
  // 4:2:2 black: Cb 0x80, Y 0x01, Cr 0x80, Y 0x01 in stream order.
  const uint8_t black[4] = {0x80, 0x01, 0x80, 0x01};
  // Copies whole groups of four, so the total has to be a multiple of 4 or the last copy would run
  // past the block.
  for (ULONG i = 0; i < kFrameBuffers * dev->frameSize; i += 4) std::memcpy(dev->frameBuffers + i, black, 4);
  dev->parser->Init(settings_of(dev), dev->frameBuffers, dev->vbiBuffer, dev->audioBuffer, dev->analogOut);
}

void RunAnalogParser(HwDevice* dev) {
  if (!dev || !dev->parser) return;
  Channel& c = dev->ch[0];
  if (!c.ring || !c.ringLength || !c.blockLength) return;
  dev->parser->SetSettings(settings_of(dev));
  for (;;) {
    ULONG unread = unread_of(dev);
    if (!unread || !dev->parserEnabled) return;
    if (unread >= c.ringLength) {
      // Overrun: only the newest block is read.
      const ULONG at = c.position.load();
      // The newest block ends at the write position, and 0 stands for the ring's end: with a ring
      // of 8,000 and blocks of 2,000, position 2,000 reads from 0 and position 0 from 6,000.
      dev->parserRead = (at == 0 ? c.ringLength : at) - c.blockLength;
      unread = c.blockLength;
      take_unread(dev, 0, &unread);
      // The bytes on either side of the jump do not belong together, so the parser hunts for a
      // field again. The added drops make the next VBI frame discontinuous.
      dev->parser->Reset();
      dev->vbiDrops += kOverflowDrops;
    }
    ULONG used;
    {
      // Whoever else holds parserDelivery keeps Run, and with it the pin callbacks, from starting.
      std::lock_guard delivering(dev->parserDelivery);
      used = dev->parser->Run(c.ring, c.ringLength, &dev->parserRead, unread);
    }
    take_unread(dev, used);
    if (used == 0) return;  // a line copy or skip waits for more
  }
}

NTSTATUS StartParserThread(HwDevice* dev, AnalogOutputs* out) {
  if (!dev || !dev->parser || dev->parserThread) return STATUS_INVALID_DEVICE_STATE;
  dev->analogOut = out;
  // Done before the thread exists, so its first run cannot meet old outputs or state.
  dev->parser->Init(settings_of(dev), dev->frameBuffers, dev->vbiBuffer, dev->audioBuffer, out);
  dev->parserStopping = false;
  KeClearEvent(&dev->parserStop);
  NTSTATUS st = PsCreateSystemThread(&dev->parserHandle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, parser_thread,
                                     dev);
  if (!NT_SUCCESS(st)) return st;
  void* object = nullptr;
  st = ObReferenceObjectByHandle(dev->parserHandle, THREAD_ALL_ACCESS, ObjectType::Thread, KernelMode, &object,
                                 nullptr);
  if (!NT_SUCCESS(st)) {
    // Without its object the thread cannot be joined: it is stopped and its handle waited on.
    dev->parserStopping = true;
    KeSetEvent(&dev->parserStop, 0, FALSE);
    KeWaitForSingleObject(dev->parserHandle, Executive, KernelMode, FALSE, nullptr);
    ZwClose(dev->parserHandle);
    dev->parserHandle = nullptr;
    return st;
  }
  dev->parserThread = static_cast<PKTHREAD>(object);
  return STATUS_SUCCESS;
}

void StopParserThread(HwDevice* dev) {
  if (!dev || !dev->parserThread) return;
  // The flag goes first, so the thread finds it set when the event wakes it. The wait lasts until
  // the thread has ended; a call from a parser callback would wait for itself forever.
  dev->parserStopping = true;
  KeSetEvent(&dev->parserStop, 0, FALSE);
  KeWaitForSingleObject(dev->parserThread, Executive, KernelMode, FALSE, nullptr);
  KeClearEvent(&dev->parserStop);
  ObDereferenceObject(dev->parserThread);
  ZwClose(dev->parserHandle);
  dev->parserThread = nullptr;
  dev->parserHandle = nullptr;
  dev->analogOut = nullptr;
}

}  // namespace pcibda
