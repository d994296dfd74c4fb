// Checks against work nobody here wrote: register facts in the public kernel drivers of the
// three chips (read from Debian's kernel source at test time, compared, never copied) and the
// Australian DVB-T transmission parameters of Debian's scan tables.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../../../chiplib/tests/rig.h"
#include "frontend/combinations.h"
#include "frontend/xc5000.h"
#include "hw/broadcast.h"
#include "hw/cx23885.h"
#include "hw/dibcom.h"

namespace fs = std::filesystem;
using namespace frontend;

namespace {

// Used both to build the tar command and in the failure messages, so a missing archive is named in
// the test output.
const char* kTarball = "/usr/src/linux-source-6.1.tar.xz";
// Serves twice: as the prefix of the member names inside the archive and as the path below the
// temporary directory once they are unpacked.
const char* kDir = "linux-source-6.1/drivers/media/";

// The three driver files, extracted once for the whole program.
const std::map<std::string, std::string>& Sources() {
  // The lambda runs on the first call and its map lives until the program ends, so references into
  // it stay valid for the callers. If extraction fails the map stays empty, and the tests notice
  // through the emptiness check on what Source returns.
  static const std::map<std::string, std::string> files = [] {
    std::map<std::string, std::string> out;
    // The process id keeps two test programs running at once from sharing, and then deleting, one
    // directory.
    const fs::path tmp = fs::temp_directory_path() / ("dibref-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    const char* names[] = {"dvb-frontends/s5h1432.c",         "dvb-frontends/dib7000p.c",
                           "usb/dvb-usb/dib0700_devices.c",   "tuners/xc5000.c",
                           "dvb-frontends/dibx000_common.c", "dvb-frontends/dibx000_common.h",
                           "dvb-frontends/dib0070.c"};
    std::string cmd = "tar -xJf " + std::string(kTarball) + " -C " + tmp.string();
    for (const char* n : names) cmd += std::string(" ") + kDir + n;
    // tar exits non-zero when a requested member is not in the archive, so one missing name leaves
    // the whole map empty, not just its own entry.
    if (std::system(cmd.c_str()) == 0) {
      for (const char* n : names) {
        std::ifstream f(tmp / kDir / n);
        std::stringstream ss;
        ss << f.rdbuf();
        out[n] = ss.str();
      }
    }
    // The contents are already held in strings, so the tree can go; this also clears up after a
    // failed extraction.
    fs::remove_all(tmp);
    return out;
  }();
  return files;
}

// Returns a reference, hence the static empty string for an unknown name: callers keep the result
// as a reference, and a local would dangle.
const std::string& Source(const std::string& name) {
  static const std::string none;
  auto it = Sources().find(name);
  return it == Sources().end() ? none : it->second;
}

// A constant expression of the initialisers: numbers joined by '|' and '<<'.
long Eval(std::string e) {
  long result = 0;
  std::stringstream terms(e);
  std::string term;
  while (std::getline(terms, term, '|')) {
    term.erase(std::remove_if(term.begin(), term.end(), [](char c) { return c == '(' || c == ')' || c == ' '; }),
               term.end());
    // Without a shift, sh is npos and substr(0, npos) takes the whole term.
    const size_t sh = term.find("<<");
    long v = std::stol(term.substr(0, sh), nullptr, 0);
    if (sh != std::string::npos) v <<= std::stol(term.substr(sh + 2), nullptr, 0);
    result |= v;
  }
  return result;
}

// Evaluates an integer C expression of the drivers (| & << >> + - * / !, parentheses, casts to
// u8/u16/u32 skipped) with the names it uses bound in `vars`; unknown names fail the test.
class CExpr {
 public:
  // The text is copied but the map is held by reference, so it must outlive the object.
  CExpr(const std::string& text, const std::map<std::string, int64_t>& vars) : t_(text), vars_(vars) {}
  // Parses from the start to the end of the text and fails the test on leftovers, so an operator
  // the grammar lacks cannot pass unnoticed. Call it once per object, as p_ is not rewound.
  int64_t Value() {
    const int64_t v = Or();
    Space();
    EXPECT_EQ(p_, t_.size()) << "unparsed: " << t_.substr(p_);
    return v;
  }

 private:
  void Space() {
    while (p_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[p_]))) ++p_;
  }
  // Consumes the operator only on a match; otherwise just white space is skipped, so the caller
  // can try another one at the same place. Skipping white space also lets expressions captured
  // across several source lines parse.
  bool Eat(const char* op) {
    Space();
    const size_t n = std::strlen(op);
    if (t_.compare(p_, n, op) != 0) return false;
    p_ += n;
    return true;
  }
  // Lowest rung of the precedence ladder: Or calls And, then Shift, Add, Mul, Unary and Primary,
  // each binding tighter than the one before, as in C. "1 << 2 + 1" is therefore 1 << 3 = 8.
  int64_t Or() {
    int64_t v = And();
    while (Eat("|")) v |= And();
    return v;
  }
  int64_t And() {
    int64_t v = Shift();
    while (Eat("&")) v &= Shift();
    return v;
  }
  int64_t Shift() {
    int64_t v = Add();
    for (;;) {
      if (Eat("<<")) v <<= Add();
      else if (Eat(">>")) v >>= Add();
      else return v;
    }
  }
  // The loop makes the operators left-associative: 8 - 2 - 1 is (8 - 2) - 1 = 5. Recursing on the
  // right operand would give 7. Shift and Mul loop for the same reason.
  int64_t Add() {
    int64_t v = Mul();
    for (;;) {
      if (Eat("+")) v += Mul();
      else if (Eat("-")) v -= Mul();
      else return v;
    }
  }
  int64_t Mul() {
    int64_t v = Unary();
    for (;;) {
      if (Eat("*")) v *= Unary();
      else if (Eat("/")) v /= Unary();
      else return v;
    }
  }
  // Binds tighter than the binary operators, so "!x << 13" shifts the 0 or 1 that !x yields.
  int64_t Unary() {
    if (Eat("!")) return !Unary();
    return Primary();
  }
  int64_t Primary() {
    Space();
    // Casts are tried before the plain parenthesis, which would otherwise open a group and look up
    // "u8" as a variable. The operand is not narrowed: "(u8) 0x1FF" stays 511.
    for (const char* cast : {"(u8)", "(u16)", "(u32)"})
      if (Eat(cast)) return Unary();
    if (Eat("(")) {
      const int64_t v = Or();
      EXPECT_TRUE(Eat(")")) << t_;
      return v;
    }
    size_t end = p_;
    // A name takes in "->" as part of itself, so "bw->pll_ratio" is one key of the map and Add
    // does not see its '-' as a minus sign.
    while (end < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[end])) || t_[end] == '_' ||
                               t_.compare(end, 2, "->") == 0))
      end += t_.compare(end, 2, "->") == 0 ? 2 : 1;
    const std::string word = t_.substr(p_, end - p_);
    p_ = end;
    if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) return std::stoll(word, nullptr, 0);
    auto it = vars_.find(word);
    EXPECT_NE(it, vars_.end()) << "unknown name " << word << " in " << t_;
    // The 0 lets parsing go on after the failed expectation instead of dereferencing the end
    // iterator.
    return it == vars_.end() ? 0 : it->second;
  }
  std::string t_;
  const std::map<std::string, int64_t>& vars_;
  size_t p_ = 0;
};

// The DiB7070P's two chips on a rig with an adapter over the board bus; `Attach` makes the front end.
struct DibRig : Rig {
  // The board comes from the base class and is therefore built before this member binds to its
  // bus.
  hw::Dib7000p demod{board.bus, 0x12};
  hw::Dib0070 tuner;
  chiplib::CTunerI2c i2c;
  dibcom::Adapter* ad = nullptr;
  dibcom::FrontEnd* fe = nullptr;
  explicit DibRig(uint8_t revision = 3) : tuner(revision) {
    board.bus.attach8(0x12, demod);
    board.bus.attach8(0xC0, tuner, &demod);
    demod.wire_tuner(tuner);
    i2c.Attach(&board.master, &board.gpio);
    ad = dibcom::Adapter::Create(&i2c);
  }
  // True when the attach call returns 0. The fe it fills in is what the tests use and what the
  // destructor releases.
  bool Attach(const dibcom::BoardRecord& board_record = dibcom::kBoard) {
    return dibcom::AttachDib7070(ad, 1, 0x12, &fe, board_record) == 0;
  }
  // The front end was attached through the adapter, so it goes first. The chip models and the bus
  // access are members, destroyed after this body, so they still exist while both are released.
  ~DibRig() {
    if (fe) dibcom::ReleaseFrontEnd(fe);
    if (ad) ad->Release();
  }
};

// The first capture of `re` in `src` (empty, failing the test, when there is none).
std::string Find(const std::string& src, const std::string& re) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(src, m, std::regex(re))) << re;
  return m.size() > 1 ? m[1].str() : std::string();
}

}  // namespace

// For each IF the public driver's case block is cut out of its source, its register writes are
// collected, and the registers our demodulator class sets on the chip model are compared with
// them. The ASSERT macros need the void return type.
void S5h1432IfWordsMatchThePublicDriver() {
  const std::string& src = Source("dvb-frontends/s5h1432.c");
  ASSERT_FALSE(src.empty()) << "kernel source missing: " << kTarball;
  struct Case {
    const char* label;
    uint32_t hz;
  };
  for (const Case& c : {Case{"TAIWAN_HI_IF_FREQ_44_MHZ", 44000000}, Case{"EUROPE_HI_IF_FREQ_36_MHZ", 36000000},
                        Case{"IF_FREQ_6_MHZ", 6000000}}) {
    SCOPED_TRACE(c.label);
    const size_t at = src.find(std::string("case ") + c.label + ":");
    ASSERT_NE(at, std::string::npos);
    // Ends at the first break after the label, so writes belonging to the next case are not
    // collected.
    const std::string body = src.substr(at, src.find("break;", at) - at);
    std::map<int, int> want;
    std::regex w(R"(writereg\([^,]+,[^,]+,\s*(0x[0-9a-fA-F]+),\s*(0x[0-9a-fA-F]+)\))");
    for (std::sregex_iterator i(body.begin(), body.end(), w), e; i != e; ++i)
      want[std::stoi((*i)[1], nullptr, 16)] = std::stoi((*i)[2], nullptr, 16);
    // Three different registers are required, so a pattern that stops matching fails here instead
    // of comparing nothing.
    ASSERT_EQ(want.size(), 3u);
    // A new board and chip for each case, so values left by the previous frequency cannot satisfy
    // the comparison.
    Rig r;
    hw::S5h1432 chip;
    r.board.bus.attach8(0x8C, chip);
    chiplib::CTunerI2c i2c;
    i2c.Attach(&r.board.master, &r.board.gpio);
    CS5h1432Demod d(0xC2);
    d.SetI2c(&i2c);
    // Has to equal the address the chip model was attached at above, and be set before the
    // frequency is programmed.
    d.SetDemodAddress(0x8C);
    d.SetIfFrequency(c.hz);
    for (const auto& [reg, v] : want) EXPECT_EQ(chip.reg(uint8_t(reg)), v) << std::hex << reg;
  }
}

// The first half checks the chip model itself: registers 768 and 769 must hold the values the
// public driver compares them with. The second half parses the public 12 MHz initialiser and
// compares it field by field with our row.
void Dib7000pIdentityAndTwelveMegahertzRow() {
  const std::string& demod = Source("dvb-frontends/dib7000p.c");
  ASSERT_FALSE(demod.empty()) << "kernel source missing: " << kTarball;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(demod, m, std::regex(R"(read_word\(st, 768\)\) != (0x[0-9a-fA-F]+))")));
  hw::Trace trace;
  hw::I2cBus bus(trace);
  const hw::Dib7000p model(bus, 0x12);
  EXPECT_EQ(model.reg(768), std::stoi(m[1], nullptr, 16));
  ASSERT_TRUE(std::regex_search(demod, m, std::regex(R"(read_word\(st, 769\)\) != (0x[0-9a-fA-F]+))")));
  EXPECT_EQ(model.reg(769), std::stoi(m[1], nullptr, 16));

  const std::string& boards = Source("usb/dvb-usb/dib0700_devices.c");
  const size_t at = boards.find("dib7070_bw_config_12_mhz = {");
  ASSERT_NE(at, std::string::npos);
  const std::string body = boards.substr(at, boards.find("};", at) - at);
  std::map<std::string, long> f;
  std::regex field(R"(\.(\w+)\s*=\s*([^,\n]+),)");
  // A field absent from the initialiser reads back as 0 through operator[], which is also what C
  // gives a member left out of a designated initialiser.
  for (std::sregex_iterator i(body.begin(), body.end(), field), e; i != e; ++i) f[(*i)[1]] = Eval((*i)[2]);
  const dibcom::BandwidthConfig& b = dibcom::BandwidthFor(12000);
  EXPECT_EQ(long(b.internal_khz), f["internal"]);
  EXPECT_EQ(long(b.sampling_khz), f["sampling"]);
  // The order is that of the array p in our row: p[0] is the pre-divider and p[9] the modulo. The
  // formula test below binds its names by the same positions.
  const char* pll[10] = {"pll_prediv", "pll_ratio",  "pll_range",      "pll_reset", "pll_bypass",
                         "enable_refdiv", "bypclk_div", "IO_CLK_en_core", "ADClkSrc",  "modulo"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(long(b.p[i]), f[pll[i]]) << pll[i];
  EXPECT_EQ(long(b.converter), f["sad_cfg"]);
  EXPECT_EQ(long(b.if_word), f["ifreq"]);
  EXPECT_EQ(long(b.timing), f["timf"]);
  EXPECT_EQ(long(b.crystal_hz), f["xtal_hz"]);
}

// The public driver's PLL, clock, IF and timing formulas evaluated on each of our three crystal
// rows, against what our attach and bandwidth programming put in the chip.
void Dib7000pPllAndTimingFormulas() {
  const std::string& src = Source("dvb-frontends/dib7000p.c");
  ASSERT_FALSE(src.empty());
  // Two assignments to clk_cfg0 are told apart by how their expressions begin; the chip is
  // compared with the later one.
  const std::string first900 = Find(src, R"(clk_cfg0 = (\(1 << 15\)[^;]+);)");
  const std::string final900 = Find(src, R"(clk_cfg0 = (\(bw->pll_bypass[^;]+);)");
  const std::string r903 = Find(src, R"(write_word\(state, 903, ([^;]+)\);)");
  const std::string r18 = Find(src, R"(write_word\(state, 18, ([^;]+)\);)");
  const std::string r19 = Find(src, R"(write_word\(state, 19, ([^;]+)\);)");
  const std::string r21 = Find(src, R"(write_word\(state, 21, ([^;]+)\);)");
  const std::string r22 = Find(src, R"(write_word\(state, 22, ([^;]+)\);)");
  const std::string timf = Find(src, R"(timf = (timf \* [^;]+);)");
  for (uint32_t crystal : {12000u, 13000u, 27000u}) {
    SCOPED_TRACE(crystal);
    const dibcom::BandwidthConfig& b = dibcom::BandwidthFor(crystal);
    std::map<std::string, int64_t> v = {
        {"bw->pll_prediv", b.p[0]},     {"bw->pll_ratio", b.p[1]},     {"bw->pll_range", b.p[2]},
        {"bw->pll_reset", b.p[3]},      {"bw->pll_bypass", b.p[4]},    {"bw->enable_refdiv", b.p[5]},
        {"bw->bypclk_div", b.p[6]},     {"bw->IO_CLK_en_core", b.p[7]}, {"bw->ADClkSrc", b.p[8]},
        {"bw->modulo", b.p[9]},         {"bw->internal", b.internal_khz}, {"bw->ifreq", b.if_word}};
    // Bound under its own name so that the later expression can refer to the earlier value.
    v["clk_cfg0"] = CExpr(first900, v).Value();
    // A new rig for each crystal, because the attach is what programs the PLL registers compared
    // below.
    DibRig r;
    dibcom::BoardRecord board;
    board.crystal_khz = crystal;
    ASSERT_TRUE(r.Attach(board));
    const hw::Dib7000p& demod = r.demod;
    EXPECT_EQ(demod.reg(900), CExpr(final900, v).Value());
    EXPECT_EQ(demod.reg(903), CExpr(r903, v).Value());
    EXPECT_EQ(demod.reg(18), CExpr(r18, v).Value());
    EXPECT_EQ(demod.reg(19), CExpr(r19, v).Value());
    EXPECT_EQ(demod.reg(21), CExpr(r21, v).Value());
    EXPECT_EQ(demod.reg(22), CExpr(r22, v).Value());
    for (uint8_t code : {0, 1, 2}) {
      dibcom::Dib7000p* d = r.fe->demod;
      d->ops.SetBandwidth(d, code);
      // In the captured expression timf stands for the value before scaling, so it is bound to the
      // row's base timing, and bw to the channel width in kHz.
      std::map<std::string, int64_t> t = {{"timf", b.timing}, {"bw", dibcom::BandwidthKhz(code)}};
      // The timing is 32 bits wide over two registers, high half first: 0x0123 and 0x4567 make
      // 0x01234567. The cast keeps the shift unsigned.
      EXPECT_EQ(uint32_t(demod.reg(23)) << 16 | demod.reg(24), CExpr(timf, t).Value()) << int(code);
    }
  }
}

// The on-chip master's control words and the tuner gate of the public common layer, and the
// DiB7070 board's tuner reset and sleep lines, against the words our layer writes.
void OnChipMasterGateAndTunerLines() {
  const std::string& common = Source("dvb-frontends/dibx000_common.c");
  const std::string& defs = Source("dvb-frontends/dibx000_common.h");
  ASSERT_FALSE(common.empty());
  ASSERT_FALSE(defs.empty());
  std::map<std::string, int64_t> revs;
  for (const char* name : {"DIB3000MC", "DIB7000", "DIB7000P"})
    revs[name] = std::stoll(Find(defs, std::string("#define ") + name + R"(\s+(\d+))"));
  // Gate: the value for on and off, doubled above a revision.
  const size_t g = common.find("static int dibx000_i2c_gate_ctrl");
  ASSERT_NE(g, std::string::npos);
  const std::string gate = common.substr(g, common.find("return 0;", g) - g);
  const std::string on = Find(gate, R"(if \(onoff\)\s*val = ([^;]+);)");
  const std::string off = Find(gate, R"(else\s*val = ([^;]+);)");
  const std::string above = Find(gate, R"(device_rev > (\w+)\))");
  const int64_t shift = std::stoll(Find(gate, R"(val <<= (\d+);)"));
  const int64_t rev = revs["DIB7000P"];
  // Checked because operator[] would quietly insert 0 for an unknown revision name and so change
  // the comparison in doubled.
  ASSERT_TRUE(revs.count(above));
  auto doubled = [&](int64_t v) { return rev > revs[above] ? v << shift : v; };
  // The public code works with 7-bit addresses, ours with 8-bit ones: 0xC0 >> 1 = 0x60.
  std::map<std::string, int64_t> tuner = {{"addr", 0xC0 >> 1}};
  // Master: the control word of one chunk (start and, when the message ends, stop).
  auto control = [&](const char* fn, int64_t len) {
    const size_t at = common.find(fn);
    EXPECT_NE(at, std::string::npos) << fn;
    const std::string body = common.substr(at, common.find("return", at) - at);
    std::map<std::string, int64_t> v = {{"msg->addr", 0xC0 >> 1}, {"len", len}};
    int64_t da = CExpr(Find(body, R"(da = ([^;]+);)"), v).Value();
    da |= CExpr(Find(body, R"(da \|= ([^;]+); /\* start)"), v).Value();
    return da | CExpr(Find(body, R"(da \|= ([^;]+); /\* stop)"), v).Value();
  };
  const int64_t write3 = control("static int dibx000_master_i2c_write", 3);
  const int64_t read2 = control("static int dibx000_master_i2c_read", 2);

  DibRig r;
  ASSERT_TRUE(r.Attach());
  const hw::Dib7000p& demod = r.demod;
  dibcom::FrontEnd* fe = r.fe;
  // Copied right after the attach, before the transfers below add further writes to the same
  // register.
  const std::vector<uint16_t> gates = demod.values_of(1025);
  ASSERT_GE(gates.size(), 2u);
  EXPECT_EQ(gates[0], doubled(CExpr(off, tuner).Value()));  // closed once at attach
  EXPECT_EQ(gates[1], doubled(CExpr(on, tuner).Value()));   // opened for the tuner at 0xC0
  uint8_t w[3] = {0x17, 0x00, 0x4F};
  dibcom::I2cMsg m;
  m.addr = 0xC0;
  m.wbuf = w;
  m.wlen = 3;
  ASSERT_EQ(fe->demod->master.Interface(0)->Xfer(m), 0);
  // The newest write is the control word of the transfer just made; its length of 3 matches the
  // len used for write3, as the 2-byte read below matches read2.
  EXPECT_EQ(demod.values_of(1025).back(), write3);
  uint8_t rb[2] = {};
  dibcom::I2cMsg rd;
  rd.addr = 0xC0;
  rd.rbuf = rb;
  rd.rlen = 2;
  ASSERT_EQ(fe->demod->master.Interface(0)->Xfer(rd), 0);
  EXPECT_EQ(demod.values_of(1025).back(), read2);

  // The board's tuner lines: which demodulator GPIO, and whether the flag drives it inverted.
  const std::string& boards = Source("usb/dvb-usb/dib0700_devices.c");
  for (const char* fn : {"dib7070_tuner_reset", "dib7070_tuner_sleep"}) {
    SCOPED_TRACE(fn);
    const size_t at = boards.find(std::string("static int ") + fn);
    ASSERT_NE(at, std::string::npos);
    const std::string body = boards.substr(at, boards.find('}', at) - at);
    std::smatch g2;
    // The optional '!' is captured separately, since it tells whether the line follows the flag or
    // its opposite.
    ASSERT_TRUE(std::regex_search(body, g2, std::regex(R"(set_gpio\(fe, (\d+), 0, (!?)onoff\))")));
    const int line = std::stoi(g2[1]);
    const bool inverted = g2[2] == "!";
    auto op = std::string(fn) == "dib7070_tuner_reset" ? fe->tuner_cfg.reset : fe->tuner_cfg.sleep;
    ASSERT_NE(op, nullptr);
    // Both levels are driven, so a line stuck at one value fails for one of the flags.
    for (int flag : {1, 0}) {
      op(fe, flag);
      EXPECT_EQ(demod.reg(1029) >> line & 1, 0) << "an output";
      // The shift binds tighter than '&', so this picks the single bit of the line. An inverted
      // line is expected at 0 for flag 1 and at 1 for flag 0.
      EXPECT_EQ(demod.reg(1030) >> line & 1, inverted ? !flag : flag) << flag;
    }
  }
}

// The DiB0070's revision as the public driver finds it (the register whose bit says a revision
// register exists, that register and its shift, the revision assumed without it, the one it
// refuses), run against our tuner model, and what our driver makes of the same chip.
void Dib0070Revision() {
  const std::string& src = Source("dvb-frontends/dib0070.c");
  ASSERT_FALSE(src.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      src, m,
      std::regex(R"(if \(\(dib0070_read_reg\(state, (0x[0-9a-fA-F]+)\) >> (\d+)\) & 0x1\)\s*state->revision = )"
                 R"(\(dib0070_read_reg\(state, (0x[0-9a-fA-F]+)\) >> (\d+)\) & 0xff;)")));
  const int flag_reg = std::stoi(m[1], nullptr, 16), flag_bit = std::stoi(m[2]);
  const int rev_reg = std::stoi(m[3], nullptr, 16), rev_shift = std::stoi(m[4]);
  const std::string fallback = Find(src, R"(state->revision = (DIB0070\w+);)");
  const std::string refused = Find(src, R"(if \(state->revision == (DIB0070\w+)\) \{\s*dprintk\("Error)");
  auto value_of = [&](const std::string& name) {
    return std::stoi(Find(src, "#define " + name + R"(\s+(0x[0-9a-fA-F]+))"), nullptr, 16);
  };
  for (uint8_t rev : {3, 1, 2, 0}) {
    SCOPED_TRACE(int(rev));
    DibRig r(rev);
    hw::Dib0070& chip = r.tuner;
    // Talks to the tuner model directly, without bus or demodulator: register number, repeated
    // start, then two bytes, high first, so 0x12 and 0x34 give 0x1234. The reads are separate
    // statements because the operands of '|' have no fixed order of evaluation.
    auto read = [&](int reg) {
      chip.start(false);
      chip.write(uint8_t(reg));
      chip.start(true);
      const int hi = chip.read();
      const int lo = chip.read();
      chip.stop();
      return hi << 8 | lo;
    };
    const int public_rev = (read(flag_reg) >> flag_bit & 1) ? (read(rev_reg) >> rev_shift & 0xFF) : value_of(fallback);
    ASSERT_TRUE(r.Attach());
    // Init must fail exactly when the public driver would refuse the revision; the revision is
    // expected to be recorded in either case.
    EXPECT_EQ(r.fe->tuner->ops.Init(r.fe->tuner) != 0, public_rev == value_of(refused));
    EXPECT_EQ(r.fe->tuner->revision, public_rev);
  }
}

// One test, so that the kernel source is unpacked once.
TEST(DibReference, RegisterFactsOfThePublicDrivers) {
  {
    SCOPED_TRACE("DiB7000P PLL, clock, IF and timing formulas");
    Dib7000pPllAndTimingFormulas();
  }
  {
    SCOPED_TRACE("on-chip master, gate and the tuner's lines");
    OnChipMasterGateAndTunerLines();
  }
  {
    SCOPED_TRACE("DiB0070 revision");
    Dib0070Revision();
  }
  {
    SCOPED_TRACE("S5H1432 IF words");
    S5h1432IfWordsMatchThePublicDriver();
  }
  {
    SCOPED_TRACE("DiB7000P identity and the 12 MHz row");
    Dib7000pIdentityAndTwelveMegahertzRow();
  }
}

// Counts, for each frequency, how often the Australian tables give each value of each parameter,
// then holds the DVB-T carriers of the default scenario to the most frequent values.
TEST(DibReference, AustralianCarriersCarryTheScanTablesParameters) {
  const fs::path tables = "/usr/share/dvb/dvb-t";
  ASSERT_TRUE(fs::exists(tables)) << "scan tables missing";
  // Parameters per frequency over every au-* table.
  std::map<uint64_t, std::map<std::string, std::map<std::string, int>>> seen;
  for (const auto& e : fs::directory_iterator(tables)) {
    if (e.path().filename().string().rfind("au-", 0) != 0) continue;
    std::ifstream in(e.path());
    std::string line;
    std::map<std::string, std::string> cur;
    // Files the finished section under its frequency and starts a new one; a section without a
    // frequency is dropped. It runs at each '[' header and once more after the loop, as no header
    // follows the last section.
    auto flush = [&] {
      if (cur.count("FREQUENCY"))
        for (const auto& [k, v] : cur) seen[std::stoull(cur["FREQUENCY"])][k][v]++;
      cur.clear();
    };
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '[') flush();
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      // Also strips the '\r' of files with DOS line ends. A blank string comes out empty, because
      // npos + 1 wraps to 0.
      auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t"));
        s.erase(s.find_last_not_of(" \t\r") + 1);
        return s;
      };
      cur[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    flush();
  }
  // The highest count wins and AUTO does not take part. On a tie the value sorting first stays,
  // because the comparison is strict: with 1/16 twice, 1/8 twice and AUTO five times the result is
  // 1/16. The fallback is returned when nothing else was counted.
  auto most = [](const std::map<std::string, int>& m, const char* fallback) {
    std::string best = fallback;
    int n = 0;
    for (const auto& [v, c] : m)
      if (c > n && v != "AUTO") best = v, n = c;
    return best;
  };
  std::ifstream f(hw::default_scenario_path());
  std::stringstream ss;
  ss << f.rdbuf();
  // These arrays are indexed by the carrier's numeric codes, so their order matters: mode 0 is 2K,
  // 1 is 8K and 2 is 4K.
  const char* modes[] = {"2K", "8K", "4K"};
  const char* guards[] = {"1/32", "1/16", "1/8", "1/4"};
  const char* qams[] = {"QPSK", "QAM/16", "QAM/64"};
  const char* rates[] = {"1/2", "2/3", "3/4", "5/6", "7/8"};
  int dvbt = 0;
  for (const auto& e : hw::parse_scenario(ss.str(), "default")) {
    const hw::Carrier& c = e.carrier;
    if (c.standard != hw::Standard::Dvbt) continue;
    ++dvbt;
    SCOPED_TRACE(c.freq_hz);
    auto it = seen.find(c.freq_hz);
    const bool listed = it != seen.end();
    // A carrier the tables do not list gets no counts, so it is held to the fallbacks: 8K, 1/16,
    // QAM/64 and 3/4.
    std::map<std::string, std::map<std::string, int>> none;
    const auto& p = listed ? it->second : none;
    auto get = [&](const char* k) {
      auto i = p.find(k);
      return i == p.end() ? std::map<std::string, int>{} : i->second;
    };
    EXPECT_EQ(modes[c.dvbt.mode], most(get("TRANSMISSION_MODE"), "8K"));
    EXPECT_EQ(guards[c.dvbt.guard], most(get("GUARD_INTERVAL"), "1/16"));
    EXPECT_EQ(qams[c.dvbt.constellation], most(get("MODULATION"), "QAM/64"));
    EXPECT_EQ(rates[c.dvbt.hp_rate], most(get("CODE_RATE_HP"), "3/4"));
  }
  // Fails if the scenario yields no DVB-T carriers, when the loop above would have checked
  // nothing.
  EXPECT_EQ(dvbt, 3);
}

// The XC5000's DVB-T placement in the public driver: for each channel width its video standard
// and the offset taken off the channel's centre. Our driver writes the same word (474 MHz at
// 8 MHz: 30,160), its standard rows carry the same video modes, and the board model sees the
// channel's centre again through that mode.
TEST(Xc5000Reference, DigitalStandardsAndOffsetsOfThePublicDriver) {
  const std::string& src = Source("tuners/xc5000.c");
  ASSERT_FALSE(src.empty()) << "linux-source-6.1 not installed";
  // Captures the width in MHz, the digit of the standard's name and the offset in Hz; the loop
  // requires the two digits to agree.
  const std::regex row(R"(case (\d)000000:\s*priv->video_standard = DTV(\d);\s*priv->freq_offset = (\d+);)");
  std::map<std::string, uint32_t> video;  // the public table's video modes by name
  // The custom delimiter is needed because the pattern itself contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  const std::regex entry(R"re(\{"(DTV\d)",\s*0x[0-9A-Fa-f]+,\s*(0x[0-9A-Fa-f]+)\})re");
  for (std::sregex_iterator it(src.begin(), src.end(), entry), end; it != end; ++it)
    video[(*it)[1]] = uint32_t(std::stoul((*it)[2], nullptr, 16));
  int rows = 0;
  for (std::sregex_iterator it(src.begin(), src.end(), row), end; it != end; ++it, ++rows) {
    const uint32_t mhz = uint32_t(std::stoul((*it)[1])), offset = uint32_t(std::stoul((*it)[3]));
    SCOPED_TRACE(std::to_string(mhz) + " MHz");
    EXPECT_EQ((*it)[2], std::to_string(mhz));
    Rig r;
    hw::XceiveTuner chip{5000, 0, 2};  // running from the start
    r.board.bus.attach8(0xC2, chip);
    chiplib::CTunerI2c access;
    access.Attach(&r.board.master, &r.board.gpio);
    Xc5000Tuner t(0xC2, 0);
    t.attach_i2c(&access);
    // The width goes in before the frequency, because the word checked below depends on the offset
    // for that width.
    t.set_bandwidth(mhz);
    ASSERT_EQ(t.set_rf_frequency(474000000, true), chiplib::kXcOk);
    // The word counts steps of 15,625 Hz. An offset of 2,750,000 leaves 471,250,000, and that
    // divided by 15,625 is 30,160.
    EXPECT_EQ(chip.reg(3), int((474000000 - offset) / 15625));
    const uint32_t index = XcvLookupDtvStandard(mhz);
    EXPECT_EQ(chiplib::kXc5000Standards[index].video_mode, video["DTV" + std::to_string(mhz)]);
    EXPECT_EQ(hw::Xc5000Reception::channel_width(chiplib::kXc5000Standards[index].video_mode), mhz * 1000000);
  }
  // The three widths must all have been found; without this a pattern matching nothing would pass.
  EXPECT_EQ(rows, 3);
}
