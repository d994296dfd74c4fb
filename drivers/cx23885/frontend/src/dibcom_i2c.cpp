/*
 * Carries I2C messages for the DiBcom chips, either straight over the board's bus or through the
 * master inside the demodulator. Interfaces 0 to 2 run a message through the demodulator's
 * registers, while 3 to 5 send it through the parent adapter with a gate opened for its address.
 * The adapter remembers which gate is open, so messages in a row to one address do not open it
 * again. Transfers return 0 for success and non-zero for failure.
 */
#include <cstring>
#include <mutex>

#include "frontend/dibcom.h"

namespace frontend::dibcom {

// ---- board adapter -----------------------------------------------------------------------------

namespace {
// The adapter template is built once per driver load; two tuners of a dual board may create
// their adapters at the same time, so the first build is guarded.
struct AdapterTemplate {
  char name[64] = {};
};
const AdapterTemplate& Template() {
  static std::once_flag once;
  static AdapterTemplate t;
  std::call_once(once, [] { std::strncpy(t.name, "DiBcom I2C over SPP", sizeof t.name - 1); });
  return t;
}
}  // namespace

// Returns null if the pool has no memory. The object comes from the pool under kPoolTag, so it
// must be freed through Release, which uses the same tag.
Adapter* Adapter::Create(chiplib::CTunerI2c* board) {
  const AdapterTemplate& t = Template();
  Adapter* a = ks::pool_new<Adapter>(kPoolTag, Adapter{});
  if (!a) return nullptr;
  std::memcpy(a->name_, t.name, sizeof a->name_);
  a->board_ = board;
  return a;
}

void Adapter::Release() { ks::pool_delete(this, kPoolTag); }

int Adapter::Transfer(const I2cMsg& m) {
  if (!board_) return 1;
  int ok;
  if (m.rbuf && m.rlen)
    ok = board_->WriteRead(m.addr, m.wlen, m.wbuf, m.rlen, m.rbuf);
  else
    ok = board_->Write(m.addr, m.wbuf, m.wlen);
  return ok ? 0 : 1;
}

int Adapter::Xfer(const I2cMsg& m) {
  // A message that needs no gate closes the open one first; a routed message to another interface
  // or address closes the old gate before opening its own.
  if (!m.routed || !m.iface) {
    if (open_) open_->Select(0, 0);
    open_ = nullptr;
  } else if (open_ != m.iface || open_addr_ != m.addr) {
    if (open_) open_->Select(0, 0);
    m.iface->Select(m.addr, 1);
    open_ = m.iface;
    open_addr_ = m.addr;
  }
  return Transfer(m);
}

// ---- on-chip master ----------------------------------------------------------------------------

void OnChipMaster::Setup(Dib7000p* owner, Adapter* parent, uint16_t base, uint8_t type) {
  owner_ = owner;
  parent_ = parent;
  base_ = base;
  type_ = type;
  // 0xFF matches no interface number, so the first SelectInterface call does not take the cached
  // value for a match.
  current_ = 0xFF;
  for (uint8_t i = 0; i < 6; ++i) {
    ifaces_[i].m = this;
    ifaces_[i].n = i;
  }
  gate_.m = this;
  gate_.Select(0, 0);  // closed once at attach
}

int OnChipMaster::WriteReg(uint16_t reg, uint16_t v) { return owner_->Write(reg, v); }
int OnChipMaster::ReadReg(uint16_t reg, uint16_t* v) { return owner_->Read(reg, v); }

int OnChipMaster::WaitDone() {
  for (int i = 0; i < 100; ++i) {
    // Starting from zero makes a failed read count as not finished. Bit 8 marks the end and bit 7,
    // when set, success.
    uint16_t s = 0;
    ReadReg(uint16_t(base_ + 2), &s);
    if (s & 0x100) return (s & 0x80) ? 0 : 1;
  }
  return 1;
}

int OnChipMaster::Write(const I2cMsg& m, bool stop) {
  if (m.wlen > 8) return 4;
  uint16_t s;
  ReadReg(uint16_t(base_ + 2), &s);
  for (uint8_t i = 0; i < m.wlen; i += 2) {
    // Bytes go out in pairs, high byte first; an odd last byte is padded with zero, so 12 34 56
    // becomes 0x1234 and 0x5600.
    uint16_t w = uint16_t(m.wbuf[i] << 8);
    if (i + 1 < m.wlen) w = uint16_t(w | m.wbuf[i + 1]);
    WriteReg(base_, w);
  }
  // Address 0xC0 with stop gives 0x60E0, and two bytes of data make it 0x60E8. For types above 2
  // the same message gives 0xC1E8. A length of 8 is coded as 0.
  uint32_t c = ((uint32_t(m.addr) << 2) | 6u | (stop ? 1u : 0u)) << 5;
  if (type_ > 2) c = (c | 0x10) << 1;
  WriteReg(uint16_t(base_ + 1), uint16_t(c | ((m.wlen & 7u) << 2)));
  return WaitDone();
}

int OnChipMaster::Read(const I2cMsg& m) {
  if (m.rlen > 8) return 4;
  uint16_t s;
  ReadReg(uint16_t(base_ + 2), &s);
  // The write part goes out without stop, so that the read can follow it in one transaction.
  if (m.wlen) {
    if (int r = Write(m, false)) return r;
  }
  uint32_t c = (uint32_t(m.addr) << 7) | 0xE0;
  if (type_ > 2) c = (c | 0x10) << 1;
  WriteReg(uint16_t(base_ + 1), uint16_t(c | ((m.rlen & 7u) << 2) | 2u));
  if (WaitDone()) return 1;
  for (uint8_t i = 0; i < m.rlen; i += 2) {
    uint16_t w = 0;
    ReadReg(base_, &w);
    m.rbuf[i] = uint8_t(w >> 8);
    if (i + 1 < m.rlen) m.rbuf[i + 1] = uint8_t(w);
  }
  return 0;
}

int OnChipMaster::SelectInterface(uint8_t n) {
  if (type_ > 1 && current_ != n) {
    WriteReg(uint16_t(base_ + 4), n);
    current_ = n;
  }
  return 0;
}

int OnChipMaster::Iface::Xfer(const I2cMsg& msg) {
  if (n < 3) {
    m->SelectInterface(n);
    if (msg.rbuf && msg.rlen) return m->Read(msg);
    return m->Write(msg, true);
  }
  // Interfaces 3 to 5 share the selections 0 to 2: number 4 selects 1. The message is copied
  // because the caller's is const.
  m->SelectInterface(uint8_t(n - 3));
  I2cMsg routed = msg;
  routed.routed = 1;
  routed.iface = &m->gate_;
  return m->parent_->Xfer(routed);
}

int OnChipMaster::GateIf::Select(uint8_t a, int on) {
  // Address 0xC0 opens with 0x6000 and closing writes 0x80, both doubled for types above 2. The
  // message goes to Transfer, because Xfer itself calls Select.
  uint32_t v = on ? (uint32_t((a >> 1) & 0x7F) << 8) : 0x80u;
  if (m->type_ > 2) v <<= 1;
  addr = a;
  const uint16_t reg = uint16_t(m->base_ + 1);
  uint8_t b[4] = {uint8_t((reg >> 8) & 0x0F), uint8_t(reg), uint8_t(v >> 8), uint8_t(v)};
  I2cMsg msg;
  msg.addr = m->owner_->addr;
  msg.wbuf = b;
  msg.wlen = 4;
  return m->parent_->Transfer(msg);
}

}  // namespace frontend::dibcom
