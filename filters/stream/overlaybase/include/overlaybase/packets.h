// Transport packets of one PID cut out of arbitrary reads, and the private-stream-1 PES
// packets they carry: what the teletext and subtitle decoder filters feed their decoders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantra::overlay {

// Splits reads into 188-byte packets of the first PID seen. A packet cut by the end of a read
// is held (in one of two slots) and completed from the next read, however short that read is;
// a whole packet ending the read comes with it.
class CTsPacketSplitter {
 public:
  static constexpr size_t kPacketSize = 188;
  static constexpr size_t kMaxPackets = 65536 / kPacketSize + 10;

  // The packets of this read; the list stays valid until Clear() or the next Split(). A read
  // that ends off a packet boundary without a sync byte yields nothing (sync is searched again
  // at the next read).
  const std::vector<const uint8_t*>& Split(const uint8_t* buf, size_t len);
  void Clear() { packets_.clear(); }
  void Reset();
  std::optional<uint16_t> HeldPid() const { return held_; }

 private:
  void Add(const uint8_t* p);
  std::array<std::array<uint8_t, 204>, 2> slots_{};
  int slot_ = 0;
  int carry_ = -2;  // < 0: search sync; else bytes of the next packet held in slots_[slot_]
  std::vector<const uint8_t*> packets_;
  std::optional<uint16_t> held_;
};

// Assembles PES packets of stream id 0xBD from the payloads of one PID.
class CPesAssembler {
 public:
  static constexpr size_t kMaxPes = 65536;

  struct Pes {
    const uint8_t* data;  // the bytes after the PES header (valid until the next Push)
    size_t length;
    bool has_pts;
    uint64_t pts;  // 33 bits
  };

  // Feeds one 188-byte packet; returns the PES it completes, if any: at its length when its
  // length field is set, else when the next PES starts.
  std::optional<Pes> Push(const uint8_t* packet);
  void Reset();
  std::optional<uint16_t> HeldPid() const { return held_; }
  size_t Buffered() const { return fill_; }

 private:
  bool Append(const uint8_t* p, size_t n);
  std::optional<Pes> Emit();
  std::optional<Pes> EmitIfComplete();
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(kMaxPes);
  std::vector<uint8_t> out_ = std::vector<uint8_t>(kMaxPes);
  size_t fill_ = 0;
  std::optional<uint16_t> held_;
};

}  // namespace vantra::overlay
