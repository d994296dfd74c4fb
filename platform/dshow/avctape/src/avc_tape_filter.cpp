/*
 * Joins one tape deck to a filter with an output and an input pin, and lists such filters as video
 * input devices. The output pin's thread takes blocks of packets from the deck, holds each until
 * its stream time is due, and delivers it; the input pin passes received samples straight to the
 * deck. Transport and time-code calls go to the same deck as command frames. The deck's change
 * counter is what wakes the sending thread, so each wait there takes the counter first and tests
 * its conditions afterwards.
 */
#include "dshow/avc_tape_filter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "dshow/extdevice.h"
#include "dshow/filter.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "dshow/source.h"
#include "win/clock.h"
#include "win/files.h"

namespace avctape {
namespace {

using namespace hw::avc;

constexpr DWORD kStride[3] = {4, 188, 192};  // the transport packet inside each source packet
constexpr LONG kBuffers = 8;
constexpr LONG kBufferBytes = LONG(hw::AvcTapeDeck::kPacket * hw::AvcTapeDeck::kBlock);
constexpr uint32_t kIdleWaitMs = 200;  // the deck is looked at again this often while idle

void StrideType(CMediaType* mt) {
  *mt = CMediaType(&MEDIATYPE_Stream);
  mt->SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE);
  mt->SetFormatType(&FORMAT_None);
  mt->SetFormat(reinterpret_cast<const BYTE*>(kStride), sizeof kStride);
  // The size varies because a block can hold fewer packets than the buffer has room for.
  mt->SetVariableSize();
}

// The length and pointer are tested before the format is compared. A longer format passes as long
// as it begins with the three stride values.
bool IsTapeType(const CMediaType* mt) {
  return mt && mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE &&
         mt->cbFormat >= sizeof kStride && mt->pbFormat && std::memcmp(mt->pbFormat, kStride, sizeof kStride) == 0;
}

class CAvcTape;

// What the deck plays, sent downstream in blocks of source packets.
class TapeOutput final : public CSourceStream {
 public:
  TapeOutput(CAvcTape* f, std::shared_ptr<hw::AvcTapeDeck> deck, HRESULT* phr);
  HRESULT GetMediaType(CMediaType* mt) override {
    StrideType(mt);
    return S_OK;
  }
  HRESULT CheckMediaType(const CMediaType* mt) override { return IsTapeType(mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override {
    // Downstream's wishes are raised to these minimums and never lowered.
    p->cBuffers = std::max(p->cBuffers, kBuffers);
    p->cbBuffer = std::max(p->cbBuffer, kBufferBytes);
    if (p->cbAlign <= 0) p->cbAlign = 1;
    ALLOCATOR_PROPERTIES got{};
    HRESULT hr = a->SetProperties(p, &got);
    if (FAILED(hr)) return hr;
    // An allocator may grant less than was asked, so success depends on a buffer that holds a
    // whole block.
    return got.cbBuffer >= kBufferBytes ? S_OK : E_FAIL;
  }
  HRESULT FillBuffer(IMediaSample*) override { return S_FALSE; }  // the loop below sends
  HRESULT Active() override {
    // Cleared before the base class starts the thread, which would otherwise leave its loop at
    // once after an earlier stop.
    stopping_ = false;
    return CSourceStream::Active();
  }
  HRESULT Inactive() override {
    // The order matters: the flag is set, then the deck's waiters are woken, and only then does
    // the base class wait for the thread to end. Without the first two steps the thread could sit
    // out its wait before it saw the stop.
    stopping_ = true;
    deck_->Wake();
    return CSourceStream::Inactive();
  }

 protected:
  // Waits for the deck to play, then sends its blocks; at the end of the tape the stream ends
  // (once, until the deck plays again).
  HRESULT DoBufferProcessingLoop() override {
    DWORD com;
    do {
      // Each pass sends one block at most and releases its sample exactly once, whichever way it
      // ends; Deliver does not take over the reference.
      while (!CheckRequest(&com)) {
        // Read before the stop flag: a stop's wake-up then always ends the waits below.
        const uint64_t seen = deck_->Changes();
        if (stopping_) break;
        const hw::AvcTapeDeck::State before = deck_->Transport();
        IMediaSample* sample = nullptr;
        if (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) break;  // decommitted: stopping
        BYTE* p = nullptr;
        sample->GetPointer(&p);
        // Rounded down to whole packets, so a packet is never split between two samples.
        const size_t room = size_t(sample->GetSize()) / hw::AvcTapeDeck::kPacket;
        const size_t n = p ? deck_->Transmit(p, std::min(room, hw::AvcTapeDeck::kBlock)) : 0;
        if (n == 0) {
          sample->Release();
          const hw::AvcTapeDeck::State now = deck_->Transport();
          // The two readings enclose the transmit, so only a deck that went from play to wind
          // during this pass ends the stream; one that was already idle does not. ended_ blocks a
          // second end until packets flow again.
          if (before.opcode == kOpPlay && now.opcode == kOpWind && !ended_) {
            ended_ = true;
            DeliverEndOfStream();
          }
          // If the counter has moved meanwhile, the loop looks at the deck again at once.
          if (deck_->Changes() == seen) deck_->WaitForChange(seen, kIdleWaitMs);
          continue;
        }
        ended_ = false;
        Pace(p, n);
        // Pace also returns early on a stop, and the block is then given back unsent.
        if (stopping_) {
          sample->Release();
          break;
        }
        sample->SetActualDataLength(long(n * hw::AvcTapeDeck::kPacket));
        sample->SetSyncPoint(TRUE);
        const HRESULT hr = Deliver(sample);
        sample->Release();
        // Refused (downstream stopping or flushing): the block is lost, as on the bus; the
        // loop goes on once something changes.
        if (hr != S_OK && !stopping_) deck_->WaitForChange(seen, kIdleWaitMs);
      }
      // After a break no request may have arrived yet, since the flag is set before the base class
      // sends its stop; this call waits for it. A stop gets no reply here: it stays pending for
      // the base class's thread procedure, which answers it.
      com = GetRequest();
      if (com == CMD_RUN || com == CMD_PAUSE) Reply(S_OK);
      else if (com != CMD_STOP) Reply(DWORD(E_UNEXPECTED));
    } while (com != CMD_STOP);
    return S_FALSE;
  }

 private:
  // The deck plays at tape speed: each block goes out when the stream time of the PCRs sent
  // so far has passed on the platform clock since the play started (slow play at half that
  // speed). Steps between PCRs of more than 2 s (fast play, reverse, edits) are not waited
  // for; a new transport mode, or lagging more than a second behind, starts the timeline again.
  void Pace(const uint8_t* p, size_t n) {
    const hw::AvcTapeDeck::State state = deck_->Transport();
    win::Clock& clock = win::clock();
    // A negative start_ means there is no timeline yet, or that the last one was given up for
    // lagging. The block that starts a timeline counts only the steps between its own PCRs.
    if (!(state == paceState_) || start_ < 0) {
      paceState_ = state;
      start_ = clock.now();
      ticks_ = 0;
      lastPcr_ = -1;
    }
    for (size_t k = 0; k < n; ++k) {
      const int64_t pcr = hw::AvcTapeDeck::PacketPcr(p + k * hw::AvcTapeDeck::kPacket);
      // Packets without a PCR come back negative and add no time.
      if (pcr < 0) continue;
      if (lastPcr_ >= 0) {
        // From 2^33 - 100 to 200 the masked difference is 300 ticks. A step back by 1 becomes 2^33
        // - 1, far over the limit of 180,000 below, so it adds nothing.
        const int64_t d = (pcr - lastPcr_) & ((int64_t(1) << 33) - 1);  // across the 33-bit wrap
        if (d > 0 && d <= 2 * 90000) ticks_ += d;
      }
      lastPcr_ = pcr;
    }
    const bool slow = (state.operand >= kPlaySlowestForward && state.operand < kPlayX1Forward) ||
                      (state.operand >= kPlaySlowestReverse && state.operand < kPlayX1Reverse);
    // Reckoned from the start each time, so rounding does not add up over the blocks. 9,000 ticks
    // give 9,000 * 1000 / 9 = 1,000,000 units, or 100 ms, and 200 ms in slow play.
    const int64_t due = start_ + ticks_ * (slow ? 2 : 1) * 1000 / 9;  // 90 kHz ticks in 100 ns
    // Ten million units of 100 ns are one second. This block goes out at once and the next one
    // starts a new timeline.
    if (clock.now() > due + 10'000'000) {
      start_ = -1;  // far behind (downstream held the stream): no burst to catch up
      return;
    }
    for (;;) {
      // Taken before the stop flag, the clock and the transport are looked at, so a change that
      // falls between those tests and the wait still ends the wait.
      const uint64_t seen = deck_->Changes();
      if (stopping_) break;
      const int64_t now = clock.now();
      if (now >= due) break;
      // A new transport mode makes the due time meaningless; the block goes out now, and the next
      // call starts over with the new state.
      if (!(deck_->Transport() == state)) break;
      // Rounded up to whole milliseconds, never past the due time's millisecond: a clock that
      // reaches the due time exactly wakes the wait.
      deck_->WaitForChange(seen, uint32_t(std::min<int64_t>((due - now + 9'999) / 10'000, kIdleWaitMs)));
    }
  }

  std::shared_ptr<hw::AvcTapeDeck> deck_;
  // The only member here that is written by one thread and read by another; the timeline and
  // ended_ belong to the sending thread and need no lock.
  std::atomic<bool> stopping_{false};
  bool ended_ = false;
  hw::AvcTapeDeck::State paceState_;
  int64_t start_ = -1, ticks_ = 0, lastPcr_ = -1;
};

// What the deck records: whole source packets of the stride type.
class TapeInput final : public CBaseInputPin {
 public:
  TapeInput(CBaseFilter* f, CCritSec* lock, std::shared_ptr<hw::AvcTapeDeck> deck, HRESULT* phr)
      : CBaseInputPin("AV/C tape input", f, lock, phr, u"MPEG2TS In"), deck_(std::move(deck)) {}
  HRESULT CheckMediaType(const CMediaType* mt) override { return IsTapeType(mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i != 0) return VFW_S_NO_MORE_ITEMS;
    StrideType(mt);
    return S_OK;
  }
  HRESULT Receive(IMediaSample* s) override {
    HRESULT hr = CBaseInputPin::Receive(s);
    // The base class's result goes back upstream unchanged, S_FALSE during a flush included, and
    // the deck sees nothing of such a sample.
    if (hr != S_OK) return hr;
    BYTE* p = nullptr;
    const long n = s->GetActualDataLength();
    // An empty sample is accepted without reaching the deck.
    if (SUCCEEDED(s->GetPointer(&p)) && p && n > 0) deck_->Receive(p, size_t(n));
    return S_OK;
  }

 private:
  std::shared_ptr<hw::AvcTapeDeck> deck_;
};

class CAvcTape final : public CSource, public IAMExtDevice, public IAMExtTransport, public IAMTimecodeReader {
 public:
  // The deck is copied, not moved, because both pins take their own share of it in the body.
  explicit CAvcTape(std::shared_ptr<hw::AvcTapeDeck> deck) : CSource(kDeckName, nullptr, CLSID_AvcTapeFilter), deck_(deck) {
    HRESULT hr = S_OK;
    output_ = new TapeOutput(this, deck, &hr);
    input_ = new TapeInput(this, pStateLock(), deck, &hr);
  }
  // The input pin is not in CSource's stream list, so the filter has to delete it itself.
  ~CAvcTape() override { delete input_; }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAMExtDevice) return GetInterface(static_cast<IAMExtDevice*>(this), ppv);
    if (riid == IID_IAMExtTransport) return GetInterface(static_cast<IAMExtTransport*>(this), ppv);
    if (riid == IID_IAMTimecodeReader) return GetInterface(static_cast<IAMTimecodeReader*>(this), ppv);
    return CSource::NonDelegatingQueryInterface(riid, ppv);
  }
  // Counts the input pin as well, which CSource, knowing only its streams, would leave out.
  int GetPinCount() override { return 2; }
  CBasePin* GetPin(int n) override { return n == 0 ? static_cast<CBasePin*>(output_) : n == 1 ? input_ : nullptr; }
  // The base filter's search goes through GetPin, so it reaches the input pin too.
  HRESULT FindPin(LPCWSTR id, IPin** pin) override { return CBaseFilter::FindPin(id, pin); }

  HRESULT get_DevicePower(LONG* state) override {
    if (!state) return E_POINTER;
    *state = 1;
    return S_OK;
  }
  HRESULT put_Mode(LONG mode) override {
    uint8_t frame[4];
    // The recording state picks the frame for a freeze. A mode without a command is E_INVALIDARG,
    // while a command the deck does not accept is E_FAIL.
    if (!CommandForMode(mode, deck_->Transport().opcode == kOpRecord, frame)) return E_INVALIDARG;
    uint8_t response[8];
    if (deck_->Command(frame, sizeof frame, response, sizeof response) != sizeof frame) return E_FAIL;
    return response[0] == kAccepted ? S_OK : E_FAIL;
  }
  HRESULT get_Mode(LONG* mode) override {
    if (!mode) return E_POINTER;
    // Asks the deck itself and keeps no copy of the mode, so changes made elsewhere show too.
    // Bytes 2 and 3 of a stable reply are the opcode and operand of the state.
    const uint8_t frame[4] = {kStatus, kTapeSubunitByte, kOpTransportState, kTransportStateQuery};
    uint8_t r[8];
    if (deck_->Command(frame, sizeof frame, r, sizeof r) != sizeof frame || r[0] != kStable) return E_FAIL;
    *mode = ModeOfState({r[2], r[3]});
    return S_OK;
  }
  HRESULT GetTimecode(DWORD* timecode) override {
    if (!timecode) return E_POINTER;
    // The reply has the same length and carries the time code where the query has 0xFF. Its bytes
    // are packed with the first one highest: 01 02 03 04 reads as 0x01020304.
    const uint8_t frame[8] = {kStatus, kTapeSubunitByte, kOpTimeCode, kTimeCodeStatus, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t r[8];
    if (deck_->Command(frame, sizeof frame, r, sizeof r) != sizeof frame || r[0] != kStable) return E_FAIL;
    *timecode = DWORD(r[4]) << 24 | DWORD(r[5]) << 16 | DWORD(r[6]) << 8 | r[7];
    return S_OK;
  }

 private:
  std::shared_ptr<hw::AvcTapeDeck> deck_;
  TapeOutput* output_;  // owned by CSource's stream list
  TapeInput* input_;
};

// Defined down here because the conversion from CAvcTape to the base class's CSource needs the
// complete class.
TapeOutput::TapeOutput(CAvcTape* f, std::shared_ptr<hw::AvcTapeDeck> deck, HRESULT* phr)
    : CSourceStream("AV/C tape output", phr, f, u"MPEG2TS Out"), deck_(std::move(deck)) {}

struct Plugged {
  std::mutex m;
  std::map<int, int> providers;  // our token -> provider token
  // Starts at 1, so that 0 is left for PlugDeck to return when it gets no deck.
  int next = 1;
};
Plugged& plugged() {
  // Built on first use, so a deck can be plugged even while other statics are still being set up.
  static Plugged p;
  return p;
}

}  // namespace

// The frame is written only after a mode was found, so a false return leaves the caller's bytes
// untouched.
bool CommandForMode(long mode, bool recording, uint8_t frame[4]) {
  uint8_t op, operand;
  switch (mode) {
    case ED_MODE_PLAY: op = kOpPlay, operand = kPlayForward; break;
    case ED_MODE_STOP: op = kOpWind, operand = kWindStop; break;
    case ED_MODE_FREEZE:
      op = recording ? kOpRecord : kOpPlay;
      operand = recording ? kRecordPause : kPlayForwardPause;
      break;
    case ED_MODE_FF: op = kOpWind, operand = kWindFastForward; break;
    case ED_MODE_REW: op = kOpWind, operand = kWindRewind; break;
    case ED_MODE_RECORD: op = kOpRecord, operand = kRecord; break;
    case ED_MODE_RECORD_FREEZE: op = kOpRecord, operand = kRecordPause; break;
    case ED_MODE_STEP_FWD: op = kOpPlay, operand = kPlayNextFrame; break;
    case ED_MODE_STEP_REV: op = kOpPlay, operand = kPlayPreviousFrame; break;
    case ED_MODE_PLAY_FASTEST_FWD: op = kOpPlay, operand = kPlayFastestForward; break;
    case ED_MODE_PLAY_SLOWEST_FWD: op = kOpPlay, operand = kPlaySlowestForward; break;
    case ED_MODE_PLAY_FASTEST_REV: op = kOpPlay, operand = kPlayFastestReverse; break;
    case ED_MODE_PLAY_SLOWEST_REV: op = kOpPlay, operand = kPlaySlowestReverse; break;
    case ED_MODE_REV_PLAY: op = kOpPlay, operand = kPlayReverse; break;
    default: return false;
  }
  frame[0] = kControl;
  frame[1] = kTapeSubunitByte;
  frame[2] = op;
  frame[3] = operand;
  return true;
}

long ModeOfState(const hw::AvcTapeDeck::State& s) {
  // A record operand other than kRecord reads as the record pause.
  if (s.opcode == kOpRecord) return s.operand == kRecord ? ED_MODE_RECORD : ED_MODE_RECORD_FREEZE;
  if (s.opcode != kOpPlay) return ED_MODE_STOP;
  switch (s.operand) {
    case kPlayForward: case kPlayX1Forward: return ED_MODE_PLAY;
    case kPlayForwardPause: case kPlayReversePause: return ED_MODE_FREEZE;
    case kPlayFastestForward: return ED_MODE_PLAY_FASTEST_FWD;
    case kPlaySlowestForward: return ED_MODE_PLAY_SLOWEST_FWD;
    case kPlayFastestReverse: return ED_MODE_PLAY_FASTEST_REV;
    case kPlaySlowestReverse: return ED_MODE_PLAY_SLOWEST_REV;
    case kPlayReverse: case kPlayX1Reverse: return ED_MODE_REV_PLAY;
    // Speeds without a mode of their own read as plain play in their direction. This relies on
    // forward operands having lower values than kPlayPreviousFrame.
    default: return s.operand < kPlayPreviousFrame ? ED_MODE_PLAY : ED_MODE_REV_PLAY;
  }
}

HRESULT CreateAvcTapeFilter(std::shared_ptr<hw::AvcTapeDeck> deck, IBaseFilter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!deck) return E_INVALIDARG;
  auto* f = new CAvcTape(std::move(deck));
  // A new object starts with no references; this one belongs to the caller.
  f->NonDelegatingAddRef();
  *out = static_cast<IBaseFilter*>(f);
  return S_OK;
}

int PlugDeck(std::shared_ptr<hw::AvcTapeDeck> deck) {
  if (!deck) return 0;
  Plugged& p = plugged();
  std::lock_guard g(p.m);
  const int token = p.next++;
  const std::string path = "avc-tape#" + std::to_string(token);
  // The provider captures the deck by value and so keeps it alive while it is registered. The path
  // carries the token, such as "avc-tape#1", which tells several plugged decks apart although they
  // share one name.
  p.providers[token] = dshow::AddDeviceProvider([deck, path](REFCLSID category) {
    std::vector<dshow::DeviceEntry> list;
    if (category != CLSID_VideoInputDeviceCategory) return list;
    list.push_back({kDeckName, path, CLSID_AvcTapeFilter, [deck](IBaseFilter** f) { return CreateAvcTapeFilter(deck, f); }});
    return list;
  });
  return token;
}

void UnplugDeck(int token) {
  Plugged& p = plugged();
  std::lock_guard g(p.m);
  auto it = p.providers.find(token);
  // An unknown token, the 0 for no deck, or one already unplugged does nothing.
  if (it == p.providers.end()) return;
  dshow::RemoveDeviceProvider(it->second);
  p.providers.erase(it);
}

std::filesystem::path HomeTapeImage() { return win::vantra_home() / "dvhs" / "tape.dvhs"; }

void OfferHomeDeck() {
  static std::once_flag once;
  std::call_once(once, [] {
    dshow::AddDeviceProvider([](REFCLSID category) {
      std::vector<dshow::DeviceEntry> list;
      std::error_code ec;
      const auto image = HomeTapeImage();
      // Tested at each listing, so an image that appears or goes away later is noticed without
      // another offer. With the error code, a path that cannot be examined counts as no image and
      // does not throw.
      if (category != CLSID_VideoInputDeviceCategory || !std::filesystem::is_regular_file(image, ec)) return list;
      list.push_back({kDeckName, "avc-tape#home", CLSID_AvcTapeFilter, [image](IBaseFilter** f) {
                        // One deck per tape image, kept while the process runs.
                        static std::mutex m;
                        static std::map<std::string, std::shared_ptr<hw::AvcTapeDeck>> decks;
                        std::shared_ptr<hw::AvcTapeDeck> deck;
                        {
                          // The lock covers lookup and creation together, so two filters made at
                          // the same moment share one deck. The filter itself is made after the
                          // lock is released.
                          std::lock_guard g(m);
                          auto& d = decks[image.string()];
                          if (!d) d = std::make_shared<hw::AvcTapeDeck>(image.string());
                          deck = d;
                        }
                        return CreateAvcTapeFilter(deck, f);
                      }});
      return list;
    });
  });
}

}  // namespace avctape
