// The board service property set decoded on the CX2388x model: GPIO commands and their
// bounds, register access within the window, privileged writes with the volume left open,
// I2C transfers with the 64-byte data area, the TV sound items, the version, and state that
// belongs to one handle.
#include "vcap88/board_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "rig.h"

namespace {

using namespace vcap88;
using namespace vcap88::service;

// Exercises ServeBoardService against a modelled chip, using requests laid out by byte offset just
// as a caller's buffer would be. The fixture joins the rig's register space, its I2C engine, the
// audio object and the demodSerial word into one board, while the per-caller state lives in a
// separate handle. Tests send requests through call(), then check the returned buffer, the handle
// or the registers, which reg() reads without going through the service. Selections and results
// stay in a handle from one request to the next, so the order of calls within a test matters.
struct Service : ::testing::Test {
  vcap88_test::Rig rig;
  uint32_t demodSerial = 1;
  VCAP_Audio audio{&rig.space, 5, nullptr, 0};
  // Takes the addresses of rig, audio and demodSerial, so it is declared after them: members are
  // built in declaration order and destroyed in reverse.
  ServiceBoard board{&rig.space, hw::Cx2388x::kBarSize, &rig.engine, &audio, 5, &demodSerial};
  ServiceHandle handle;

  // The request buffer after the service has run on it, with the status. Bytes the service leaves
  // alone still hold what the caller put there. word() does no bounds check, so at + 4 must not
  // exceed the buffer's size.
  struct Answer {
    NTSTATUS status;
    std::vector<uint8_t> out;
    uint32_t word(ULONG at) const {
      uint32_t v = 0;
      std::memcpy(&v, out.data() + at, 4);
      return v;
    }
  };
  // One request: `fields` are 32-bit words by offset, `bytes` single bytes.
  Answer call(ULONG id, bool set, std::map<ULONG, uint32_t> fields, std::map<ULONG, uint8_t> bytes = {},
              bool privileged = true, ServiceHandle* h = nullptr, ULONG outLength = 0) {
    // An explicit length wins, then the item's own size. An id for which item_size gives 0 gets 40
    // bytes, room for the command word at offset 24 and a few fields after it.
    const ULONG size = outLength ? outLength : item_size(id) ? item_size(id) : 40;
    Answer a{0, std::vector<uint8_t>(size)};
    // Copied without a bounds check, so a field's offset plus 4 must fit the chosen size. Single
    // bytes follow and win where they overlap a word.
    for (auto [at, v] : fields) std::memcpy(a.out.data() + at, &v, 4);
    for (auto [at, v] : bytes) a.out[at] = v;
    ServiceRequest r{id, set, a.out.data(), size, privileged};
    ULONG written = 0;
    a.status = ServeBoardService(board, h ? *h : handle, r, &written);
    EXPECT_LE(written, a.out.size());
    return a;
  }
  uint32_t reg(uint32_t off) { return rig.space.read32(off); }
};

TEST_F(Service, BadRequestsAreRefusedAndChangeNothing) {
  struct Case {
    const char* what;
    ULONG id;
    bool set;
    std::map<ULONG, uint32_t> fields;
    bool privileged;
    NTSTATUS status;
  } cases[] = {
      {"an unknown item", 3, false, {}, true, STATUS_INVALID_PARAMETER},
      {"a block read of 65 bytes", kI2c, true, {{24, 0x11000007}, {116, 65}}, true, STATUS_INVALID_PARAMETER},
      {"a block write of 65 bytes", kI2c, true, {{24, 0x1100000A}, {116, 65}}, true, STATUS_INVALID_PARAMETER},
      {"an unknown I2C command", kI2c, true, {{24, 0x11000005}}, true, STATUS_INVALID_PARAMETER},
      {"I2C for an unprivileged caller", kI2c, true, {{24, 0x11000001}}, false, STATUS_ACCESS_DENIED},
      {"an unknown GPIO command", kGpio, true, {{24, 0x20}}, true, STATUS_INVALID_PARAMETER},
      {"a GPIO write for an unprivileged caller", kGpio, true, {{24, 8}, {48, 0x123}}, false, STATUS_ACCESS_DENIED},
      {"a field write past the window", kGpio, true, {{24, 12}, {60, 0}, {64, 3}}, true, STATUS_INVALID_PARAMETER},
      {"a field read past the window", kGpio, true, {{24, 0x1000000C}, {60, 0}, {64, 3}}, true,
       STATUS_INVALID_PARAMETER},
      {"setting the signal", kSignal, true, {}, true, STATUS_INVALID_PARAMETER},
      {"a register read with none selected", kRegister, false, {{24, 0x30000003}}, true, STATUS_INVALID_PARAMETER},
      {"an unknown serial-mode command", kSerialMode, true, {{24, 0x12000002}, {28, 7}}, true,
       STATUS_INVALID_PARAMETER},
      {"setting the version", kVersion, true, {}, true, STATUS_INVALID_PARAMETER},
      {"decoder diagnostics", kDecoder, true, {{24, 0x13000001}}, true, STATUS_NOT_SUPPORTED},
  };
  // The field commands address the register command 11 left: one past the window.
  const uint32_t gpio1 = reg(0x350014), gpio2 = reg(0x350018);
  rig.space.write32(0x350010, 0xFFFFFF);
  for (const auto& c : cases) {
    // The cases share one handle. None of them selects a register, which the case that reads with
    // none selected depends on.
    EXPECT_EQ(call(c.id, c.set, c.fields, {}, c.privileged).status, c.status) << c.what;
  }
  EXPECT_EQ(reg(0x350010), 0xFFFFFFu);
  // The refused command 8 would have put 0x123 in 0x350014.
  EXPECT_EQ(reg(0x350014), gpio1);
  EXPECT_EQ(reg(0x350018), gpio2);
  // The refused serial-mode set carried 7; the fixture starts this word at 1.
  EXPECT_EQ(demodSerial, 1u);
  EXPECT_EQ(handle.readCount, 0u) << "a refused block read is not stored";
  // A request shorter than its item.
  std::vector<uint8_t> small(20);
  ULONG written = 0;
  // Twenty bytes end before the command word at offset 24, so the length has to be judged before
  // the command is read.
  EXPECT_EQ(ServeBoardService(board, handle, {kGpio, true, small.data(), 20, true}, &written),
            STATUS_INVALID_BUFFER_SIZE);
  // A length of 96 reaches the last GPIO field these tests use, the byte at offset 95, so here it
  // is the null pointer that is refused.
  EXPECT_EQ(ServeBoardService(board, handle, {kGpio, true, nullptr, 96, true}, &written), STATUS_INVALID_BUFFER_SIZE);
}

// Rows run in order on one handle and one chip, and later ones build on earlier ones. Pin 19 is
// bit 3 of port 2's third field (16 + 3); the write mask 0x0F stored later keeps that bit set, so
// reading the pin gives 1. The rows with a value too wide or bounds reversed expect the 5 or 0xA0
// that the preceding good row left.
TEST_F(Service, GpioCommandsAndTheirReadBacks) {
  struct Case {
    const char* what;
    std::map<ULONG, uint32_t> fields;
    std::map<ULONG, uint8_t> bytes;
    // For the rows that set something, 0 means done and 1 means turned down. A reading row expects
    // the value, or 0xFFFFFFFF for a bit and 255 for a port that is out of range.
    uint32_t result;
    uint32_t reg, mask, value;  // what the register holds afterwards (mask 0: nothing to check)
  } cases[] = {
      {"pin 19 of port 2", {{24, 6}, {92, 2}, {44, 3}, {36, 1}}, {}, 0, 0x350018, 0x80000, 0x80000},
      {"bit 8 is no pin of the third field", {{24, 6}, {92, 0}, {44, 8}, {36, 1}}, {}, 1, 0x350010, 0x1000000, 0},
      {"port 3", {{24, 13}, {92, 3}}, {{52, 0xFF}}, 1, 0, 0, 0},
      {"bit 23 of the output register", {{24, 7}, {44, 23}, {36, 1}}, {}, 0, 0x350014, 0x800000, 0x800000},
      {"the output register, 24 bits", {{24, 8}, {48, 0xFFFFCDEF}}, {}, 0, 0x350014, 0xFFFFFFFF, 0xFFCDEF},
      {"the third field of port 1", {{24, 5}, {92, 1}}, {{48, 0x5A}}, 0, 0x350014, 0xFF0000, 0x5A0000},
      {"enables of port 2", {{24, 10}, {92, 2}}, {{52, 0xC3}}, 0, 0x350018, 0xFF00, 0xC300},
      // The chip changes data bits only where the third field (its write mask) is set.
      {"the write mask of port 2", {{24, 5}, {92, 2}}, {{48, 0x0F}}, 0, 0x350018, 0xFF0000, 0x0F0000},
      {"bits 0 to 3 of port 2", {{24, 14}, {92, 2}, {60, 0}, {64, 3}, {52, 5}}, {}, 0, 0x350018, 0xF, 5},
      {"a value wider than its bits", {{24, 14}, {92, 2}, {60, 0}, {64, 1}, {52, 5}}, {}, 1, 0x350018, 0xF, 5},
      {"the misc register", {{24, 4}}, {{88, 1}, {89, 1}, {91, 1}, {93, 1}, {95, 1}}, 0, 0x35C044, 0xFF, 0xB5},
      {"mode bits 2 and 3", {{24, 2}, {80, 1}, {84, 0}}, {}, 0, 0x350028, 0xC, 4},
      {"the address register for the field commands", {{24, 11}, {76, 0xFF320500}}, {}, 0, 0x350010, 0xFFFFFFFF,
       0x320500},
      {"a field of that register", {{24, 12}, {60, 4}, {64, 7}, {48, 0xA}}, {}, 0, 0x320500, 0xF0, 0xA0},
      {"a field value too wide", {{24, 12}, {60, 4}, {64, 7}, {48, 0x1A}}, {}, 1, 0x320500, 0xF0, 0xA0},
      {"reversed field bounds", {{24, 12}, {60, 7}, {64, 4}, {48, 1}}, {}, 1, 0x320500, 0xF0, 0xA0},
      {"reading that field", {{24, 0x1000000C}, {60, 4}, {64, 7}}, {}, 0xA, 0, 0, 0},
      {"reading pin 19", {{24, 0x10000006}, {92, 2}, {44, 3}}, {}, 1, 0, 0, 0},
      {"reading bit 24 of the output register", {{24, 0x10000007}, {44, 24}}, {}, 0xFFFFFFFF, 0, 0, 0},
      {"reading bits of port 5", {{24, 0x1000000E}, {92, 5}, {60, 0}, {64, 3}}, {}, 255, 0, 0, 0},
      {"the no-op", {{24, 1}}, {}, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // A command turned down for its field values still completes with success; the refusal shows
    // only in the result word.
    ASSERT_EQ(call(kGpio, true, c.fields, c.bytes).status, STATUS_SUCCESS) << c.what;
    // Carries no command of its own: it fetches the result the handle kept from the set just
    // before.
    const Answer a = call(kGpio, false, {});
    EXPECT_EQ(a.word(28), c.result) << c.what;
    if (c.mask) {
      EXPECT_EQ(reg(c.reg) & c.mask, c.value) << c.what;
    }
  }
  call(kGpio, true, {{24, 0x10000008}});
  EXPECT_EQ(call(kGpio, false, {}).word(28), reg(0x350014) & 0xFFFFFF);
  // What commands 2 and 4 set reads back in their own fields.
  Answer a = (call(kGpio, true, {{24, 0x10000004}}), call(kGpio, false, {}));
  // The ones at offsets 88, 89, 91, 93 and 95 are the five bytes the misc register row set.
  EXPECT_EQ(std::vector<uint8_t>(a.out.begin() + 88, a.out.begin() + 96), (std::vector<uint8_t>{1, 1, 0, 1, 0, 1, 0, 1}));
  // The comma runs the reading command first, then the get that returns what it found. Mode bits
  // held 4 under mask 0xC, so bit 2 comes back as 1 at offset 80 and bit 3 as 0 at offset 84.
  a = (call(kGpio, true, {{24, 0x10000002}}), call(kGpio, false, {}));
  EXPECT_EQ(a.word(80), 1u);
  EXPECT_EQ(a.word(84), 0u);
}

TEST_F(Service, RegistersWithinTheWindowAndWritesForPrivilegedCallers) {
  struct Case {
    const char* what;
    // In these rows commands 3 and 6 read a word and 16 bits; 4, 5 and 7 write a byte, a word and
    // 16 bits.
    uint32_t address, command;
    bool set, privileged;
    uint32_t value;
    NTSTATUS status;
  } cases[] = {
      {"a word read", 0x310104, 0x30000003, false, false, 0, STATUS_SUCCESS},
      {"a word write, unprivileged", 0x310104, 0x30000005, true, false, 0x1234, STATUS_ACCESS_DENIED},
      {"a word write", 0x310104, 0x30000005, true, true, 0x1234, STATUS_SUCCESS},
      {"a byte write", 0x310105, 0x30000004, true, true, 0x56, STATUS_SUCCESS},
      {"a 16-bit write", 0x310106, 0x30000007, true, true, 0x789A, STATUS_SUCCESS},
      {"the volume, unprivileged", kVolumeRegister, 0x30000005, true, false, 12, STATUS_SUCCESS},
      {"a read past the window", hw::Cx2388x::kBarSize, 0x30000002, false, true, 0, STATUS_INVALID_PARAMETER},
      {"a word without room for it", hw::Cx2388x::kBarSize - 2, 0x30000003, false, true, 0, STATUS_INVALID_PARAMETER},
      {"a misaligned word", 0x310101, 0x30000003, false, true, 0, STATUS_INVALID_PARAMETER},
      {"a misaligned 16-bit word", 0x310107, 0x30000006, false, true, 0, STATUS_INVALID_PARAMETER},
      {"an address past 4 GiB of offset arithmetic", 0xFFFFFFFE, 0x30000006, false, true, 0, STATUS_INVALID_PARAMETER},
      {"a read command as a set", 0x310104, 0x30000003, true, true, 0, STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // Selecting succeeds for any row's address, even one outside the window and for an
    // unprivileged caller. Range, alignment and privilege are judged at the access that follows.
    // For 0xFFFFFFFE, an even address, adding the two bytes of the access in 32 bits would wrap to
    // 0, so a check of the end alone would let it through.
    ASSERT_EQ(call(kRegister, true, {{24, 0x30000001}, {28, c.address}}, {}, c.privileged).status, STATUS_SUCCESS);
    EXPECT_EQ(call(kRegister, c.set, {{24, c.command}, {32, c.value}}, {}, c.privileged).status, c.status) << c.what;
  }
  // Built up by three writes: 0x1234 gives 0x00001234, the byte 0x56 at 0x310105 makes it
  // 0x00005634, and 0x789A at 0x310106 fills the upper half.
  EXPECT_EQ(reg(0x310104), 0x789A5634u);
  // Written by a caller without privilege, unlike 0x310104, where the same command was denied.
  EXPECT_EQ(reg(kVolumeRegister), 12u);
  // The loop's last row left 0x310104 selected, so the upper half has to be selected anew.
  call(kRegister, true, {{24, 0x30000001}, {28, 0x310106}});
  Answer a = call(kRegister, false, {{24, 0x30000006}});
  EXPECT_EQ(a.word(32), 0x789Au);
}

TEST_F(Service, SelectionsAndResultBlocksBelongToTheirHandle) {
  ServiceHandle other;
  ASSERT_EQ(call(kRegister, true, {{24, 0x30000001}, {28, 0x310104}}).status, STATUS_SUCCESS);
  ASSERT_EQ(call(kGpio, true, {{24, 8}, {48, 0x42}}).status, STATUS_SUCCESS);
  ASSERT_EQ(call(kGpio, true, {{24, 1}}, {}, true, &other).status, STATUS_SUCCESS);
  // The other handle never selected an address, and the first handle's selection does not serve
  // it.
  EXPECT_EQ(call(kRegister, false, {{24, 0x30000003}}, {}, true, &other).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(call(kRegister, false, {{24, 0x30000003}}).status, STATUS_SUCCESS);
  // The no-op on the other handle came later and left 1 there, yet this handle still holds the 0
  // of its own command 8.
  EXPECT_EQ(call(kGpio, false, {}).word(28), 0u);
  EXPECT_EQ(call(kGpio, false, {}, {}, true, &other).word(28), 1u);
}

TEST_F(Service, I2cTransfersThroughTheEngine) {
  ASSERT_EQ(call(kI2c, true, {{24, 0x11000002}, {32, 100000}}).status, STATUS_SUCCESS);
  // The device address 0x88 stands apart at offset 48. The count of 3 covers the data area from
  // offset 52: the register index 0x10 and two values, which land in registers 0x10 and 0x11.
  Answer a = call(kI2c, true, {{24, 0x1100000A}, {116, 3}}, {{48, 0x88}, {52, 0x10}, {53, 0xAA}, {54, 0xBB}});
  ASSERT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(handle.i2c[28], 0u);
  EXPECT_EQ(rig.chip88.regs[0x10], 0xAA);
  EXPECT_EQ(rig.chip88.regs[0x11], 0xBB);
  // The set performs the transfer, with the register index at offset 49, and the handle keeps the
  // bytes; the get that follows hands them out from offset 52.
  ASSERT_EQ(call(kI2c, true, {{24, 0x11000007}, {116, 2}}, {{48, 0x88}, {49, 0x10}}).status, STATUS_SUCCESS);
  a = call(kI2c, false, {{24, 0x11000007}});
  ASSERT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(a.word(28), 0u);
  EXPECT_EQ(a.out[52], 0xAA);
  EXPECT_EQ(a.out[53], 0xBB);
  // Nobody at 0x90: the failure is the result, its code the engine's.
  ASSERT_EQ(call(kI2c, true, {{24, 0x11000008}}, {{48, 0x90}, {50, 1}}).status, STATUS_SUCCESS);
  EXPECT_EQ(call(kI2c, false, {{24, 0}}).word(28), 1u);
  // Asks for the code behind the failure, so it has to follow the failed transfer. Offset 28 held
  // 1 for that failure and now holds the engine's code.
  ASSERT_EQ(call(kI2c, true, {{24, 0x11000017}}).status, STATUS_SUCCESS);
  EXPECT_EQ(handle.i2c[28], kI2cNoAck);
}

TEST_F(Service, SoundItemsSerialModeAndVersion) {
  ASSERT_EQ(call(kCountry, true, {{28, 44}, {36, 9}, {40, 0x12}, {44, 6}, {52, 2}}).status, STATUS_SUCCESS);
  Answer a = call(kCountry, false, {});
  ASSERT_EQ(a.status, STATUS_SUCCESS);
  // Words from offset 28 upwards. Apart from the country these are not an echo of the request: 9,
  // 0x12, 6 and 2 went in at offsets 36, 40, 44 and 52, and 2, 2, 4 and 3 come back.
  const uint32_t report[] = {44, 0, 2, 2, 4, 2, 3, 2};
  for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(a.word(28 + 4 * i), report[i]) << i;
  ASSERT_EQ(call(kPassThrough, true, {}).status, STATUS_SUCCESS);
  a = call(kPassThrough, false, {});
  EXPECT_EQ(a.word(24), 1u);
  // The country set earlier in this test is reported here too, so the country request must come
  // first.
  EXPECT_EQ(a.word(28), 44u);
  ASSERT_EQ(call(kSampleRate, true, {{24, 1}}).status, STATUS_SUCCESS);
  EXPECT_EQ(call(kSampleRate, false, {}).word(24), 1u);
  // Command 0x12000001 stores the mode and 0x12000002 reads it; the latter sent as a set is
  // refused.
  ASSERT_EQ(call(kSerialMode, true, {{24, 0x12000001}, {28, 0}}).status, STATUS_SUCCESS);
  EXPECT_EQ(call(kSerialMode, false, {{24, 0x12000002}}).word(28), 0u);
  // The board holds a pointer to this word, which started at 1, so the 0 shows that the set
  // reached it.
  EXPECT_EQ(demodSerial, 0u);

  // A short buffer for the version gets the overflow status, not the invalid size that a short
  // GPIO request gets.
  EXPECT_EQ(call(kVersion, false, {}, {}, true, nullptr, 64).status, STATUS_BUFFER_OVERFLOW);
  a = call(kVersion, false, {});
  ASSERT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(a.word(24), 5u);
  EXPECT_STREQ(reinterpret_cast<const char*>(a.out.data() + 28), "5.3.50.01");
  EXPECT_EQ(a.out[95], 0);

  // Powered down: no sound manager.
  board.audio = nullptr;
  // Only the board's pointer is cleared; the audio object itself lives on in the fixture. The
  // three sound items must check the pointer before using it and answer with a status.
  for (ULONG id : {kCountry, kPassThrough, kSampleRate}) EXPECT_EQ(call(id, false, {}).status, STATUS_INVALID_DEVICE_STATE);
}

}  // namespace
