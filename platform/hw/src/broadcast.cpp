/*
 * Turns a scenario text into radio carriers and plays their captures as endless, timed transport
 * streams. The parser checks each [carrier] block into an entry; the loader then reads the capture
 * or ensemble an entry names and adds the carriers once all are read. Capture cleans a recording
 * and derives a 27 MHz timeline and a loop length from it. TsGenerator repeats that loop, patching
 * counters, timestamps and dates so that one pass joins the next, and TsStreamer runs a generator
 * on its own thread and delivers to a port. Bad input surfaces as ScenarioError.
 */
#include "hw/broadcast.h"

#include "hw/analog.h"
#include "hw/eti.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "hw/machine.h"
#include "hw/si.h"
#include "ts_fields.h"
#include "win/clock.h"

namespace hw {

using namespace ts;

namespace {

constexpr int kPidSdt = 0x11, kPidEit = 0x12, kPidTdt = 0x14;

std::string trim(const std::string& s) {
  // The carriage return counts as blank, so a file with CRLF line ends reads the same as one with
  // LF.
  size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the step through unsigned
  // char.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "177.5 MHz" -> 177500000 (unit default `unit`); nothing on a bad number or unit.
std::optional<uint64_t> parse_quantity(const std::string& v, const std::map<std::string, double>& units,
                                       const std::string& unit) {
  std::istringstream in(v);
  double x;
  if (!(in >> x) || x < 0 || !std::isfinite(x)) return std::nullopt;
  std::string u;
  in >> u;
  std::string rest;
  // A third word fails the value: "8 MHz" passes, "8 MHz wide" does not.
  if (in >> rest) return std::nullopt;
  auto it = units.find(lower(u.empty() ? unit : u));
  if (it == units.end()) return std::nullopt;
  double r = x * it->second;
  // The bound also keeps the rounded value well inside 64 bits.
  if (r > 1e15) return std::nullopt;
  return uint64_t(std::llround(r));
}

std::optional<uint64_t> parse_int(const std::string& v, uint64_t max) {
  // Nineteen digits fit in 64 bits, so std::stoull cannot throw below. Signs, blanks and points
  // fail the digit test.
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  uint64_t x = std::stoull(v);
  if (x > max) return std::nullopt;
  return x;
}

}  // namespace

// ---- folders -----------------------------------------------------------------------------------

std::filesystem::path broadcast_folder() {
  // An empty variable counts as unset.
  if (const char* e = std::getenv("VANTRA_BROADCAST"); e && *e) return e;
  return VANTRA_BROADCAST_DEFAULT;
}

// A scenario next to the running program wins over the built-in path. The latter is returned
// without a look at whether it exists, so a missing file shows up only when it is opened.
std::filesystem::path default_scenario_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = exe.parent_path() / "scenarios" / "default.scenario";
    if (std::filesystem::exists(beside, ec)) return beside;
  }
  return std::filesystem::path(VANTRA_HW_SCENARIOS) / "default.scenario";
}

// Looks in the broadcast folder, then beside the program, then in the built-in folder. If none has
// the file, the first path is returned, so the error raised on loading names the broadcast folder.
std::filesystem::path ensemble_path(const std::string& name) {
  std::error_code ec;
  const auto captured = broadcast_folder() / name;
  if (std::filesystem::exists(captured, ec)) return captured;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = exe.parent_path() / "broadcast" / name;
    if (std::filesystem::exists(beside, ec)) return beside;
  }
  auto built = std::filesystem::path(VANTRA_HW_SHIPPED_BROADCAST) / name;
  if (std::filesystem::exists(built, ec)) return built;
  return captured;
}

// ---- scenario ------------------------------------------------------------------------------------

std::vector<ScenarioEntry> parse_scenario(const std::string& text, const std::string& name) {
  static const std::map<std::string, double> hz{{"hz", 1}, {"khz", 1e3}, {"mhz", 1e6}, {"ghz", 1e9}};
  // Decibels are kept in hundredths: "25.5 dB" becomes 2550, and the default of 3000 below is 30
  // dB.
  static const std::map<std::string, double> db{{"db", 100}};
  static const std::set<std::string> keys{"frequency", "kind", "bandwidth", "symbol-rate", "fec", "polarisation",
                                          "lnb-band", "diseqc-port", "snr", "strength", "capture-range", "capture",
                                          "rate", "pcr-start", "redate", "graft", "graft-service", "graft-rate",
                                          "transmission-mode", "guard-interval", "constellation", "code-rate",
                                          "tv-standard", "sound", "captions", "ensemble"};
  std::vector<ScenarioEntry> out;
  std::map<std::string, std::pair<std::string, int>> cur;  // key -> value, line
  int block_line = 0;
  // Does not return. The code after a failed check relies on this, for it dereferences pointers
  // and optionals without testing them again.
  auto fail = [&](int line, const std::string& what) -> void {
    throw ScenarioError(name + ":" + std::to_string(line) + ": " + what);
  };
  // Closes the block gathered in cur. It runs at the next [carrier] line and at the end of the
  // text, and does nothing while no block is open, so a text without blocks gives an empty list. A
  // missing key is reported at the block's first line, a bad value at its own.
  auto finish = [&] {
    if (!block_line) return;
    ScenarioEntry e;
    e.line = block_line;
    Carrier& c = e.carrier;
    c.strength_pct = 100;
    c.snr_cdb = 3000;
    auto get = [&](const std::string& k) -> const std::pair<std::string, int>* {
      auto it = cur.find(k);
      return it == cur.end() ? nullptr : &it->second;
    };
    auto need = [&](const std::string& k) {
      auto* v = get(k);
      if (!v) fail(block_line, "carrier without " + k);
      return v;
    };
    auto* f = need("frequency");
    auto fq = parse_quantity(f->first, hz, "hz");
    if (!fq || *fq == 0) fail(f->second, "bad frequency '" + f->first + "'");
    c.freq_hz = *fq;
    auto* k = need("kind");
    static const std::map<std::string, Standard> kinds{{"8vsb", Standard::Vsb8}, {"qam64", Standard::Qam64},
                                                       {"qam256", Standard::Qam256}, {"dvb-t", Standard::Dvbt},
                                                       {"dvb-s", Standard::Dvbs}, {"analog", Standard::Analog},
                                                       {"t-dmb", Standard::Tdmb}};
    auto kit = kinds.find(lower(k->first));
    if (kit == kinds.end())
      fail(k->second, "unknown kind '" + k->first + "' (8vsb, qam64, qam256, dvb-t, dvb-s, analog, t-dmb)");
    c.standard = kit->second;
    // An analog programme: its line standard, sound and captions (the frequency is the vision
    // carrier's).
    for (const char* s : {"tv-standard", "sound", "captions"})
      if (auto* v = get(s); v && c.standard != Standard::Analog) fail(v->second, std::string(s) + " is for analog carriers");
    if (c.standard == Standard::Analog) {
      AnalogProgramme p;
      auto* ts = need("tv-standard");
      const auto st = parse_tv_standard(lower(ts->first));
      if (!st) fail(ts->second, "tv-standard is ntsc-m, ntsc-j, pal-bg, pal-dk, pal-i, pal-m, pal-n, secam-l or secam-dk");
      p.standard = *st;
      if (auto* v = get("sound")) {
        static const std::map<std::string, SoundMode> sounds{{"mono", SoundMode::Mono}, {"stereo", SoundMode::Stereo},
                                                             {"dual", SoundMode::Dual}, {"stereo-sap", SoundMode::StereoSap}};
        auto it = sounds.find(lower(v->first));
        if (it == sounds.end()) fail(v->second, "sound is mono, stereo, dual or stereo-sap");
        p.sound = it->second;
      }
      if (auto* v = get("captions")) {
        if (v->first.size() > 256) fail(v->second, "captions of at most 256 characters");
        // Bytes above 0x7E fail whether char is signed or not: they compare as negative or as too
        // large.
        for (char ch : v->first)
          if (ch < 0x20 || ch > 0x7E) fail(v->second, "captions are printable ASCII");
        p.captions = v->first;
      }
      c.analog = std::make_shared<const AnalogProgramme>(std::move(p));
      if (auto* v = get("capture")) fail(v->second, "an analog carrier carries no capture");
    }
    // An ensemble carrier plays its ETI-NI frames; it carries no transport-stream capture.
    if (c.standard == Standard::Tdmb) {
      auto* v = need("ensemble");
      // The name is joined to several folders in ensemble_path, so it has to be a bare file name.
      if (v->first.find('/') != std::string::npos || v->first == "..")
        fail(v->second, "ensemble names a file in the broadcast folder, without a path");
      e.feed.ensemble = v->first;
      if (auto* cv = get("capture")) fail(cv->second, "a t-dmb carrier carries an ensemble, no capture");
    } else if (auto* v = get("ensemble")) {
      fail(v->second, "ensemble is for t-dmb carriers");
    }
    bool dvbt = c.standard == Standard::Dvbt, dvbs = c.standard == Standard::Dvbs;
    if (auto* b = get("bandwidth")) {
      if (!dvbt) fail(b->second, "bandwidth is for dvb-t carriers");
      // A bare number is in MHz here, so "8" and "8 MHz" both give 8000000, whereas a frequency
      // without a unit is in Hz.
      auto bw = parse_quantity(b->first, hz, "mhz");
      if (!bw || (*bw != 6000000 && *bw != 7000000 && *bw != 8000000)) fail(b->second, "bandwidth must be 6, 7 or 8 MHz");
      c.bandwidth_hz = uint32_t(*bw);
    } else if (dvbt) {
      fail(block_line, "dvb-t carrier without bandwidth");
    }
    // DVB-T transmission parameters (EN 300 744), each a choice from a fixed list.
    auto choice = [&](const char* key, std::initializer_list<const char*> names, int* out) {
      auto* v = get(key);
      if (!v) return;
      if (!dvbt) fail(v->second, std::string(key) + " is for dvb-t carriers");
      int i = 0;
      std::string all;
      for (const char* n : names) {
        if (lower(v->first) == n) {
          *out = i;
          return;
        }
        all += (i++ ? ", " : "") + std::string(n);
      }
      fail(v->second, std::string(key) + " is one of " + all);
    };
    // The place in the list is the value stored, so the order must stay: 2k gives 0, 8k gives 1
    // and 4k gives 2. An absent key leaves the field as the carrier was created.
    choice("transmission-mode", {"2k", "8k", "4k"}, &c.dvbt.mode);
    choice("guard-interval", {"1/32", "1/16", "1/8", "1/4"}, &c.dvbt.guard);
    choice("constellation", {"qpsk", "16-qam", "64-qam"}, &c.dvbt.constellation);
    choice("code-rate", {"1/2", "2/3", "3/4", "5/6", "7/8"}, &c.dvbt.hp_rate);
    for (const char* s : {"symbol-rate", "fec", "polarisation", "lnb-band", "diseqc-port"})
      if (auto* v = get(s); v && !dvbs) fail(v->second, std::string(s) + " is for dvb-s carriers");
    if (dvbs) {
      auto* sr = need("symbol-rate");
      auto v = parse_int(sr->first, 100000);
      if (!v || *v < 1000) fail(sr->second, "symbol-rate in ksymbol/s, 1000 to 100000");
      // Given in thousands: 27500 becomes 27500000. The upper limit of 100000 keeps the product
      // inside 32 bits.
      c.symbol_rate = uint32_t(*v * 1000);
      auto* p = need("polarisation");
      std::string pv = lower(p->first);
      if (pv != "vertical" && pv != "horizontal") fail(p->second, "polarisation is vertical or horizontal");
      c.polarisation = pv == "vertical" ? 'V' : 'H';
      if (auto* fe = get("fec")) {
        static const std::set<std::string> fecs{"1/2", "2/3", "3/4", "5/6", "7/8", "auto"};
        if (!fecs.count(lower(fe->first))) fail(fe->second, "fec is 1/2, 2/3, 3/4, 5/6, 7/8 or auto");
        c.fec = lower(fe->first);
      }
      if (auto* lb = get("lnb-band")) {
        std::string lv = lower(lb->first);
        if (lv != "low" && lv != "high") fail(lb->second, "lnb-band is low or high");
        c.lnb_band = lv == "high";
      }
      if (auto* dp = get("diseqc-port")) {
        auto v2 = parse_int(dp->first, 4);
        if (!v2) fail(dp->second, "diseqc-port is 0 to 4");
        c.diseqc_port = int(*v2);
      }
    }
    if (auto* v = get("snr")) {
      auto s = parse_quantity(v->first, db, "db");
      if (!s || *s > 10000) fail(v->second, "snr in dB, 0 to 100");
      c.snr_cdb = int(*s);
    }
    if (auto* v = get("strength")) {
      auto s = parse_int(v->first, 100);
      if (!s) fail(v->second, "strength is a percentage, 0 to 100");
      c.strength_pct = int(*s);
    }
    if (auto* v = get("capture-range")) {
      auto s = parse_quantity(v->first, hz, "hz");
      if (!s || *s == 0 || *s > 20000000) fail(v->second, "bad capture-range '" + v->first + "'");
      c.capture_range_hz = *s;
    }
    FeedPlan& fs = e.feed;
    if (auto* v = get("capture")) {
      if (v->first.find('/') != std::string::npos || v->first == "..")
        fail(v->second, "capture names a file in the broadcast folder, without a path");
      fs.capture = v->first;
    }
    if (auto* v = get("rate")) {
      auto s = parse_int(v->first, 1000000000);
      if (!s || *s < 1000) fail(v->second, "rate in bit/s, 1000 to 1000000000");
      fs.rate_bps = *s;
    }
    if (auto* v = get("pcr-start")) {
      auto s = parse_int(v->first, uint64_t(kPtsModulus - 1));
      if (!s) fail(v->second, "pcr-start in 90 kHz ticks, below 2^33");
      fs.pcr_start = *s;
    }
    if (auto* v = get("redate")) {
      std::string r = lower(v->first);
      if (r != "yes" && r != "no") fail(v->second, "redate is yes or no");
      fs.redate = r == "yes";
    }
    if (auto* v = get("graft")) {
      if (v->first.find('/') != std::string::npos) fail(v->second, "graft names a file in the broadcast folder");
      fs.graft = v->first;
      // Only the sections of one service are taken from the grafted capture, so its id is
      // compulsory.
      auto* sv = need("graft-service");
      auto s = parse_int(sv->first, 0xFFFF);
      if (!s) fail(sv->second, "graft-service is a service id, 0 to 65535");
      fs.graft_service = uint16_t(*s);
    } else if (auto* sv = get("graft-service")) {
      fail(sv->second, "graft-service without graft");
    }
    if (auto* v = get("graft-rate")) {
      auto s = parse_int(v->first, 1000000000);
      if (!s || *s < 1000) fail(v->second, "graft-rate in bit/s, 1000 to 1000000000");
      fs.graft_rate_bps = *s;
    }
    // These keys change how a capture is played and have nothing to act on without one. The check
    // has to follow the parsing of "capture" above.
    if (fs.capture.empty())
      for (const char* s : {"rate", "pcr-start", "redate", "graft"})
        if (auto* v = get(s)) fail(v->second, std::string(s) + " without capture");
    out.push_back(std::move(e));
    // Left filled, the next block's keys would be refused as given twice.
    cur.clear();
  };

  std::istringstream in(text);
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    ++line;
    if (raw.size() > 4096) fail(line, "line too long");
    // Everything from the first # on is a comment, in values too, so captions cannot contain that
    // character.
    std::string s = trim(raw.substr(0, raw.find('#')));
    if (s.empty()) continue;
    if (s[0] == '[') {
      if (lower(s) != "[carrier]") fail(line, "unknown block '" + s + "' (only [carrier])");
      finish();
      // Lines count from 1, so a block_line other than zero also means that a block is open.
      block_line = line;
      continue;
    }
    auto eq = s.find('=');
    if (eq == std::string::npos) fail(line, "expected key = value");
    // The first equals sign splits the line and later ones stay in the value. The key is lowered
    // here; the value keeps its case, which file names and captions need.
    std::string key = lower(trim(s.substr(0, eq))), value = trim(s.substr(eq + 1));
    if (!block_line) fail(line, "'" + key + "' before the first [carrier]");
    if (!keys.count(key)) fail(line, "unknown key '" + key + "'");
    if (value.empty()) fail(line, "'" + key + "' without a value");
    if (cur.count(key)) fail(line, "'" + key + "' given twice");
    cur[key] = {value, line};
  }
  // No header follows the last block, so it is closed here.
  finish();
  return out;
}

// ---- captures ------------------------------------------------------------------------------------

std::shared_ptr<const Capture> Capture::from_bytes(std::vector<uint8_t> bytes, uint64_t rate_bps,
                                                   const std::string& name) {
  auto c = std::make_shared<Capture>();
  c->name_ = name;
  // Keep whole packets only: bytes between lost and found sync are dropped. A sync byte
  // counts when the next packet's sync follows it (or the file ends there).
  std::vector<uint8_t> clean;
  clean.reserve(bytes.size());
  size_t p = 0;
  while (p + 188 <= bytes.size()) {
    // A 0x47 inside a payload seldom has another 188 bytes on, so the second sync weeds it out.
    // When no whole packet follows, the byte is taken on its own, which also keeps the read of
    // bytes[p + 188] in range.
    if (bytes[p] == 0x47 && (p + 188 == bytes.size() || p + 376 > bytes.size() || bytes[p + 188] == 0x47)) {
      clean.insert(clean.end(), bytes.begin() + std::ptrdiff_t(p), bytes.begin() + std::ptrdiff_t(p + 188));
      p += 188;
    } else {
      ++p;
    }
  }
  c->bytes_ = std::move(clean);
  size_t n = c->bytes_.size() / 188;
  if (n == 0) throw ScenarioError("capture '" + name + "' holds no transport packets");
  c->offsets_.resize(n);
  for (size_t i = 0; i < n; ++i) c->offsets_[i] = 188 * i;
  // Pacing follows the first PID that carries a PCR; PCRs that jump (damage, a splice) are
  // left out of the timeline.
  int64_t last = -1, unwrapped = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* pk = c->packet(i);
    auto v = pcr_of(pk);
    if (!v) continue;
    if (c->pcr_pid_ < 0) c->pcr_pid_ = pid_of(pk);
    if (pid_of(pk) != c->pcr_pid_) continue;
    if (last < 0) {
      unwrapped = *v;
      c->first_pcr_ = *v;
    } else {
      // The modulus carries the difference over the counter's wrap. A step backwards turns into a
      // huge positive one, so the same test catches it. After a jump, counting resumes from the
      // new value and the jump itself adds no time.
      int64_t d = mod(*v - last, kPcrModulus);
      if (d == 0 || d > 10 * k27MHz) {
        last = *v;
        continue;
      }
      unwrapped += d;
    }
    last = *v;
    if (c->pcrs_.empty() || c->pcrs_.back().first != i) c->pcrs_.emplace_back(i, unwrapped);
  }
  // One point gives no slope, so the timeline falls back on a constant rate. At 1504000 bit/s a
  // packet of 1504 bits lasts one millisecond, or 27000 ticks.
  if (c->pcrs_.size() < 2) {
    c->pcrs_.clear();
    c->pcr_pid_ = -1;
    if (rate_bps == 0) throw ScenarioError("capture '" + name + "' has no PCR: its entry needs a rate");
    c->ticks_per_packet_ = double(188 * 8) * double(k27MHz) / double(rate_bps);
  }
  // The loop: the time of the packet after the last, in whole 90 kHz ticks so that PTS and
  // PCR move on by the same amount; long enough that every PID's decode times (DTS, else
  // PTS) go on rising after the seam by at least the PID's last step.
  int64_t l = c->time27(n);
  struct Span {
    int64_t prev = 0, run = 0, step = 0;
  };
  std::map<int, Span> spans;
  for (size_t i = 0; i < n; ++i) {
    auto t = decode_time(c->packet(i));
    if (!t) continue;
    auto [it, fresh] = spans.try_emplace(pid_of(c->packet(i)));
    Span& sp = it->second;
    if (!fresh) {
      int64_t d = mod(*t - sp.prev, kPtsModulus);
      // Folded to a signed value: where only a PTS is present, reordered pictures can step back,
      // and 3000 ticks back must count as -3000 and not as nearly 2^33.
      if (d > kPtsModulus / 2) d -= kPtsModulus;
      sp.run += d;
      // Only forward steps are kept, as the step stands for the distance to the next pass's first
      // stamp.
      if (d > 0) sp.step = d;
    }
    sp.prev = *t;
  }
  // From 90 kHz to 27 MHz. A PID that runs for 900000 ticks with a last step of 3000 asks for
  // 270900000, a loop of 10.03 seconds, even if the PCRs span only 10.
  for (auto& [pid, sp] : spans) l = std::max(l, (sp.run + sp.step) * 300);
  // Rounded to the nearest multiple of 300, so 1000 becomes 900. The floor of 300 keeps the loop
  // from being empty, and passes then do advance in time.
  c->loop27_ = std::max<int64_t>(300, (l + 150) / 300 * 300);
  // The multiplex goes on through the seam: where the loop outlasts the capture's own time
  // (a PID's decode times run past its last packet, so the next pass's stamps must wait), null
  // packets at the capture's closing packet rate carry the stream up to the next pass instead
  // of a silence that a receiver would take for a lost signal.
  c->end27_ = c->time27(n);
  int64_t step = n >= 2 ? c->end27_ - c->time27(n - 1) : c->end27_;
  // The last two packets may share a time; the average spacing then stands in.
  if (step <= 0) step = c->end27_ / int64_t(n);
  const int64_t gap = c->loop27_ - c->end27_;
  if (step > 0 && gap >= step) {  // no packet ever waits two packets' time
    c->fill_step27_ = step;
    c->seam_fill_ = size_t(gap / step);
  }
  return c;
}

// Indices from packets() on stand for the seam's null packets, the first of them due at end27_.
// With a step of 300 and a gap of 1000 there are three, at 0, 300 and 600 after the end, and the
// next pass starts at 1000.
int64_t Capture::carrier_time27(size_t i) const {
  const size_t n = packets();
  return i < n ? time27(i) : end27_ + int64_t(i - n) * fill_step27_;
}

std::shared_ptr<const Capture> Capture::load(const std::filesystem::path& p, uint64_t rate_bps) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw ScenarioError("capture '" + p.filename().string() + "' not found in " + p.parent_path().string());
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return from_bytes(std::move(bytes), rate_bps, p.filename().string());
}

// Time of packet i counted from packet 0, not from the first PCR. With PCR points (10, 0) and (30,
// 60000) a packet lasts 3000 ticks, packet 0 lies at -30000 and packet 10 therefore gives 30000.
// An index past the last PCR, packets() included, goes on along the last segment.
int64_t Capture::time27(size_t i) const {
  if (pcrs_.empty()) return std::llround(double(i) * ticks_per_packet_);
  auto at = [&](size_t k) {
    // Segment around k (or the nearest one outside the PCRs), linear in packet index.
    size_t s = 0;
    // Finds the first PCR behind k; the segment starts at the one before it.
    auto it = std::upper_bound(pcrs_.begin(), pcrs_.end(), k, [](size_t v, const auto& e) { return v < e.first; });
    if (it == pcrs_.begin())
      s = 0;
    else if (it == pcrs_.end())
      s = pcrs_.size() - 2;
    else
      s = size_t(it - pcrs_.begin()) - 1;
    // Needs at least two points, or the subtraction would wrap. from_bytes sees to that by
    // clearing a shorter list, which takes the constant-rate path above.
    s = std::min(s, pcrs_.size() - 2);
    const auto& a = pcrs_[s];
    const auto& b = pcrs_[s + 1];
    double per = double(b.second - a.second) / double(b.first - a.first);
    return double(a.second) + (double(k) - double(a.first)) * per;
  };
  return std::llround(at(i) - at(0));
}

// ---- feeds ---------------------------------------------------------------------------------------

std::shared_ptr<const Ensemble> load_ensemble(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    throw ScenarioError("ensemble '" + file.filename().string() + "' not found in " + file.parent_path().string());
  const auto size = std::filesystem::file_size(file, ec);
  // A loop of frames held in memory: up to an hour of 24 ms frames.
  constexpr uint64_t kMaxFrames = 150000;
  if (ec || size == 0 || size % kEtiFrameBytes != 0 || size / kEtiFrameBytes > kMaxFrames)
    throw ScenarioError("ensemble '" + file.string() + "' is not a whole number of 6144-byte ETI frames (at most " +
                        std::to_string(kMaxFrames) + ")");
  std::ifstream in(file, std::ios::binary);
  auto e = std::make_shared<Ensemble>();
  e->frames.resize(size / kEtiFrameBytes);
  // Each frame is parsed once here and the result dropped; only the bytes are kept. A damaged
  // frame thus stops the loading and does not turn up in the middle of play.
  for (size_t i = 0; i < e->frames.size(); ++i) {
    EtiBytes& f = e->frames[i];
    f.resize(kEtiFrameBytes);
    if (!in.read(reinterpret_cast<char*>(f.data()), std::streamsize(f.size())))
      throw ScenarioError("ensemble '" + file.string() + "' cannot be read");
    EtiFrame frame;
    if (ReadEtiFrame(f.data(), f.size(), frame) != EtiError::None)
      throw ScenarioError("ensemble '" + file.string() + "': frame " + std::to_string(i) + " fails its checks");
  }
  return e;
}

std::shared_ptr<Feed> load_feed(const FeedPlan& plan, int64_t run_start_unix) {
  auto f = std::make_shared<Feed>();
  f->plan = plan;
  f->run_start_unix = run_start_unix;
  auto folder = broadcast_folder();
  f->capture = Capture::load(folder / plan.capture, plan.rate_bps);
  if (!plan.graft.empty()) {
    f->graft = Capture::load(folder / plan.graft, plan.graft_rate_bps);
    // Grafted packets go out on the EIT PID with a continuity counter of their own. A capture
    // already using that PID would interleave a second counter with it, so the pair is refused.
    for (size_t i = 0; i < f->capture->packets(); ++i)
      if (pid_of(f->capture->packet(i)) == kPidEit)
        throw ScenarioError("capture '" + plan.capture + "' carries its own EIT: no graft onto it");
  }
  return f;
}

// ---- generator -----------------------------------------------------------------------------------

namespace {

// What re-dating needs to know of a capture: its "now" and where its time sections sit.
struct DatingPlan {
  std::vector<SectionSite> tables;  // TDT/TOT and EIT sections
  std::optional<int64_t> now;
};

// Estimates the UTC time at which the capture was made. The first TDT with a readable time gives
// it. Without one, the latest start among the present events does, since an event listed as
// present has already begun. When a service is named, only its own events count and the TDT is
// ignored.
DatingPlan plan_dating(const Capture& c, const uint8_t* buf, std::optional<uint16_t> service) {
  DatingPlan d;
  d.tables = find_sections(buf, c.packets(), {kPidEit, kPidTdt});
  std::optional<int64_t> latest;
  for (const auto& s : d.tables) {
    auto sec = gather(buf, s);
    if (s.pid == kPidTdt && !d.now && sec[0] == si::kTdt) d.now = si::section_utc(sec);
    if (s.pid == kPidEit)
      if (auto ev = si::present_event(sec); ev && (!service || ev->service_id == *service))
        if (!latest || ev->start > *latest) latest = ev->start;
  }
  if (service) d.now = latest;  // a graft dates by its service's present events only
  if (!d.now) d.now = latest;
  return d;
}

}  // namespace

// The offset to the run's start and the sections it moves: TDT and TOT follow the clock
// across passes (rewritten every pass); EIT keeps the one offset, so the first pass's rewrite
// holds for all of them (a pass patches only counters and timestamp fields).
struct TsGenerator::Dating {
  // Seconds from the capture's own time to the start of the run; added to the dates in its tables.
  int64_t offset = 0;
  std::vector<SectionSite> clock, events;
};

// Scans the capture once and lists the places a pass has to change, so that later passes walk
// these lists and do not parse packets again. cur_ must be filled before build_pass, which writes
// re-dated sections into it.
TsGenerator::TsGenerator(std::shared_ptr<const Feed> feed) : feed_(std::move(feed)) {
  const Capture& c = *feed_->capture;
  // Counter advance per pass and PID: from the first payload packet's counter to one past
  // the last one's, so the next pass continues where this one ended.
  std::map<int, std::pair<int, int>> cc;  // first, last
  for (size_t i = 0; i < c.packets(); ++i) {
    const uint8_t* p = c.packet(i);
    int pid = pid_of(p);
    // The counter moves only with packets that carry payload, and null packets have no meaningful
    // one.
    if (pid == kPidNull || !((p[3] >> 4) & 1)) continue;
    int v = p[3] & 15;
    auto it = cc.find(pid);
    if (it == cc.end())
      cc[pid] = {v, v};
    else
      it->second.second = v;
  }
  std::map<int, int> step;
  // With a first counter of 3 and a last of 9 the step is 7, so the next pass starts at 10. A step
  // of 0 means that the loop already joins up, and the PID gets no entries below.
  for (auto& [pid, fl] : cc) step[pid] = (fl.second + 1 - fl.first) & 15;
  // Where each pass changes the capture: counters of the PIDs that advance, timestamp fields.
  for (size_t i = 0; i < c.packets(); ++i) {
    const uint8_t* p = c.packet(i);
    const uint32_t base = uint32_t(188 * i);
    if (auto it = step.find(pid_of(p)); it != step.end() && it->second)
      counters_.push_back(Counter{base + 3, uint8_t(it->second), p[3]});
    timestamp_fields(p, [&](int at, bool pcr) {
      Stamp f{base + uint32_t(at), pcr, {}};
      std::memcpy(f.original, p + at, pcr ? 6 : 5);
      // Appended in packet order; patch_to depends on it, as it stops at the first entry past its
      // limit.
      stamps_.push_back(f);
    });
  }
  if (feed_->plan.redate) {
    DatingPlan plan = plan_dating(c, c.bytes_.data(), std::nullopt);
    // A capture without any usable time keeps its own dates, even if re-dating was asked for.
    if (plan.now) {
      auto d = std::make_shared<Dating>();
      d->offset = feed_->run_start_unix - *plan.now;
      for (auto& t : plan.tables) (t.pid == kPidTdt ? d->clock : d->events).push_back(std::move(t));
      dating_ = std::move(d);
    }
  }
  // A private copy, because the feed's capture is shared and const.
  cur_ = c.bytes_;
  if (feed_->graft) build_graft();
  build_pass();
}

// Takes the present/following sections of one service out of the graft and makes them look like
// the carrier's own. Their ids and dates are rewritten and they are cut into ready packets, each
// with its due time inside the graft's loop. Sending them is left to next and next_run.
void TsGenerator::build_graft() {
  const Capture& g = *feed_->graft;
  const Capture& c = *feed_->capture;
  const uint8_t* gb = g.bytes_.data();
  uint16_t service = feed_->plan.graft_service;
  // The carrier's ids: the first programme of its PAT, its transport stream and network.
  std::optional<uint16_t> target, tsid, onid;
  for (const auto& s : find_sections(c.bytes_.data(), c.packets(), {0, kPidSdt})) {
    auto sec = gather(c.bytes_.data(), s);
    if (s.pid == 0 && sec[0] == 0 && sec.size() >= 12 && !target) {
      tsid = uint16_t(sec[3] << 8 | sec[4]);
      // Programme entries of four bytes start at byte 8 and the last four bytes are the CRC.
      // Programme 0 points at the network table and is no service, so it is passed over.
      for (size_t i = 8; i + 4 <= sec.size() - 4; i += 4) {
        uint16_t prog = uint16_t(sec[i] << 8 | sec[i + 1]);
        if (prog != 0) {
          target = prog;
          break;
        }
      }
    }
    if (s.pid == kPidSdt && sec[0] == 0x42 && sec.size() >= 11 && !onid) onid = uint16_t(sec[8] << 8 | sec[9]);
  }
  DatingPlan plan = plan_dating(g, gb, service);
  int64_t shift = feed_->plan.redate && plan.now ? feed_->run_start_unix - *plan.now : 0;
  si::Rewrite rw;
  rw.shift_seconds = shift;
  // Sections that described another multiplex are relabelled as well, for on this carrier the
  // service belongs to the actual one.
  rw.table_id = si::kEitPfActual;
  // Without a programme in the PAT the service keeps the id it had in the graft.
  rw.service_id = target ? *target : service;
  rw.transport_stream_id = tsid;
  rw.original_network_id = onid;
  for (const auto& s : plan.tables) {
    if (s.pid != kPidEit) continue;
    auto sec = gather(gb, s);
    if (sec.size() < 5 || (sec[0] != si::kEitPfActual && sec[0] != si::kEitPfOther)) continue;
    if (uint16_t(sec[3] << 8 | sec[4]) != service) continue;
    if (!si::rewrite_section(sec, rw)) continue;
    // Packetised on the EIT PID: pointer field 0, the section, stuffing.
    int64_t t = g.time27(s.first_packet);
    size_t at = 0;
    bool first = true;
    while (at < sec.size()) {
      std::vector<uint8_t> p(188, 0xFF);
      p[0] = 0x47;
      p[1] = uint8_t((first ? 0x40 : 0) | (kPidEit >> 8));
      p[2] = uint8_t(kPidEit & 0xFF);
      // Payload only, counter 0; the counter is filled in when the packet is sent.
      p[3] = 0x10;
      size_t o = 4;
      // The pointer field costs the first packet one byte, so it holds 183 and the later ones 184:
      // a section of 200 bytes takes two packets, with 183 and 17.
      if (first) p[o++] = 0;
      size_t n = std::min(sec.size() - at, 188 - o);
      std::memcpy(&p[o], &sec[at], n);
      at += n;
      first = false;
      graft_.emplace_back(t, std::move(p));
    }
  }
}

void TsGenerator::build_pass() {
  // The pass is patched in place from the capture's own bytes: only the counters and
  // timestamp fields differ between passes (and the re-dated sections below). Counters and
  // stamps are written as their packets are handed out (`patch_to`): patched here, the whole
  // pass would go through the caches once more only to be read again later.
  const Capture& c = *feed_->capture;
  const uint8_t* orig = c.bytes_.data();
  uint8_t* cur = cur_.data();
  int64_t start_shift = 0;
  // Works on the 90 kHz base and leaves the PCR extension as it is. A first PCR of 27000150 has
  // base 90000, so a pcr-start of 900000 shifts by 810000 * 300. As a multiple of 300, the shift
  // moves PTS and PCR equally.
  if (feed_->plan.pcr_start && c.first_pcr())
    start_shift = (int64_t(*feed_->plan.pcr_start) - *c.first_pcr() / 300) * 300;
  pass_shift_ = start_shift + int64_t(pass_) * c.loop27();
  // Both lists start over with the pass, since each entry is patched again from its original
  // value.
  next_stamp_ = 0;
  next_counter_ = 0;
  if (dating_) {
    const auto redate = [&](const SectionSite& s, int64_t seconds) {
      // Read from the capture and not from cur_, or the shifts of successive passes would add up.
      auto sec = gather(orig, s);
      si::Rewrite rw;
      rw.shift_seconds = seconds;
      if (si::rewrite_section(sec, rw)) scatter(cur, s, sec);
    };
    // Whole seconds, rounded to the nearest: two loops of 10.3 seconds move the clock by 21.
    // Worked out from the total, so the rounding error does not build up.
    const int64_t loop_s = (int64_t(pass_) * c.loop27() + k27MHz / 2) / k27MHz;
    for (const auto& s : dating_->clock) redate(s, dating_->offset + loop_s);
    if (pass_ == 0)
      for (const auto& s : dating_->events) redate(s, dating_->offset);
  }
  index_ = 0;
}

// Brings the packets before the given count up to date for this pass. It resumes where the last
// call stopped, so the counts have to rise within a pass, and a packet must be covered before it
// is handed out.
void TsGenerator::patch_to(size_t packets) {
  // The loops run on locals: stores through `cur` may alias any member, so the compiler
  // would otherwise reload the tables and store the indices back on every field.
  const uint32_t end = uint32_t(188 * std::min(packets, feed_->capture->packets()));
  uint8_t* const cur = cur_.data();
  const int64_t shift = pass_shift_, s90 = shift / 300;
  const Stamp* const stamps = stamps_.data();
  const size_t nstamps = stamps_.size();
  size_t si = next_stamp_;
  for (; si < nstamps && stamps[si].at < end; ++si) {
    const Stamp& f = stamps[si];
    // Patched in a copy of the capture's bytes, then stored once.
    uint8_t field[6];
    std::memcpy(field, f.original, 6);
    if (shift != 0) {
      if (f.pcr)
        put_pcr(field, mod(get_pcr_field(field) + shift, kPcrModulus));
      else
        put_ts(field, mod(get_ts(field) + s90, kPtsModulus));
    }
    std::memcpy(cur + f.at, field, f.pcr ? 6 : 5);
  }
  next_stamp_ = si;
  // Counters have four bits, so the pass number matters only modulo 16, and the product below
  // stays small. For 0x13 with step 7 in pass 2, 3 + 14 wraps to 1 and the byte becomes 0x11.
  const unsigned turns = unsigned(pass_ % 16);
  const Counter* const counters = counters_.data();
  const size_t ncounters = counters_.size();
  size_t ci = next_counter_;
  for (; ci < ncounters && counters[ci].at < end; ++ci) {
    const Counter& k = counters[ci];
    // The stores go to lines that are mostly out of the caches: asked for a few packets ahead.
    if (ci + 8 < ncounters) __builtin_prefetch(cur + counters[ci + 8].at, 1);
    cur[k.at] = uint8_t((k.original & 0xF0) | ((k.original + turns * k.step) & 15));
  }
  next_counter_ = ci;
}

namespace {

// Null packets back to back, the longest run of seam filling handed out at once.
constexpr size_t kNullRun = 256;
const uint8_t* null_packets() {
  static const std::vector<uint8_t> run = [] {
    std::vector<uint8_t> v(188 * kNullRun, 0xFF);
    for (size_t i = 0; i < kNullRun; ++i) {
      v[188 * i] = 0x47;
      // The byte after this one keeps its 0xFF fill, which completes PID 0x1FFF.
      v[188 * i + 1] = 0x1F;
      v[188 * i + 3] = 0x10;
    }
    return v;
  }();
  return run.data();
}

}  // namespace

// Copies out whichever is due first, the carrier's packet or the next grafted one; on a tie the
// carrier goes first. Due times count from the start of the first pass.
void TsGenerator::next(uint8_t out[188], int64_t* due27) {
  const Capture& c = *feed_->capture;
  int64_t carrier_due = int64_t(pass_) * c.loop27() + c.carrier_time27(index_);
  if (!graft_.empty()) {
    // The graft loops on its own length and pass count, independent of the carrier's.
    int64_t gl = feed_->graft->loop27();
    int64_t graft_due = int64_t(graft_pass_) * gl + graft_[graft_index_].first;
    if (graft_due < carrier_due) {
      std::memcpy(out, graft_[graft_index_].second.data(), 188);
      out[3] = uint8_t(0x10 | (graft_cc_++ & 15));
      *due27 = graft_due;
      if (++graft_index_ == graft_.size()) {
        graft_index_ = 0;
        ++graft_pass_;
      }
      return;
    }
  }
  if (index_ < c.packets()) patch_to(index_ + 1);
  std::memcpy(out, index_ < c.packets() ? cur_.data() + 188 * index_ : null_packets(), 188);
  *due27 = carrier_due;
  // The packet has been copied, so the next pass can be written over cur_ right away.
  if (++index_ == c.packets() + c.seam_fill()) {
    ++pass_;
    build_pass();
  }
}

// Like next, but hands out a pointer to packets lying back to back, with the due time of the
// first. The pointer holds until the next call, which may patch the buffer. It may leave index_ at
// the end of the pass, where next does not expect it, so a generator is driven through one of the
// two only.
size_t TsGenerator::next_run(const uint8_t** out, size_t max, int64_t* due27) {
  const Capture& c = *feed_->capture;
  const size_t np = c.packets();
  // Put off until this call because the caller was still reading the last run out of cur_.
  if (index_ == np + c.seam_fill()) {  // the pass ended with the last run
    ++pass_;
    build_pass();
  }
  int64_t carrier_due = int64_t(pass_) * c.loop27() + c.carrier_time27(index_);
  // A run stays in the capture's packets or in the seam's filling.
  size_t n = index_ < np ? std::min(max, np - index_) : std::min({max, np + c.seam_fill() - index_, kNullRun});
  if (!graft_.empty()) {
    int64_t gl = feed_->graft->loop27();
    int64_t graft_due = int64_t(graft_pass_) * gl + graft_[graft_index_].first;
    if (graft_due < carrier_due) {
      out[0] = graft_[graft_index_].second.data();
      // Written into the stored packet itself, as that is what the caller reads; next changes its
      // copy instead.
      graft_[graft_index_].second[3] = uint8_t(0x10 | (graft_cc_++ & 15));
      *due27 = graft_due;
      if (++graft_index_ == graft_.size()) {
        graft_index_ = 0;
        ++graft_pass_;
      }
      return 1;
    }
    // The run stops before the next grafted packet is due.
    size_t k = 1;
    while (k < n && int64_t(pass_) * c.loop27() + c.carrier_time27(index_ + k) <= graft_due) ++k;
    // k starts at 1 because the first packet is known to be due no later than the graft's. The
    // rest join while the same holds, so the order matches that of next.
    n = k;
  }
  if (index_ < np) patch_to(index_ + n);
  *out = index_ < np ? cur_.data() + 188 * index_ : null_packets();
  *due27 = carrier_due;
  index_ += n;
  return n;
}

// ---- streamer ------------------------------------------------------------------------------------

void TsStreamer::play(std::shared_ptr<const Feed> feed, TsPort& port, std::function<bool()> on_air, bool paced) {
  // Has to come before the lock: stop takes m_ itself and joins the old thread.
  stop();
  std::lock_guard<std::mutex> g(m_);
  stopping_ = false;
  // The broadcast starts now, on the caller's clock reading, not whenever the thread runs.
  const int64_t start = win::clock().now();
  // The thread holds its own share of the feed but only a reference to the port, which must live
  // until stop has returned.
  thread_ = std::thread([this, feed, &port, on_air, paced, start] { run(feed, &port, on_air, paced, start); });
}

void TsStreamer::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(m_);
    stopping_ = true;
    cv_.notify_all();
    idle_cv_.notify_all();
    // Moved out under the lock and joined outside it. The thread takes m_ to notice stopping_, so
    // a join under the lock would hang. A second stop finds nothing to join.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void TsStreamer::settle() {
  std::unique_lock<std::mutex> l(m_);
  // Satisfied once the thread waits for a packet that lies in the future, which means that those
  // due by now have been dealt with. A negative waiting_due_ means that it is not waiting.
  idle_cv_.wait(l, [&] { return !thread_.joinable() || stopping_ || (waiting_due_ >= 0 && waiting_due_ > win::clock().now()); });
}

bool TsStreamer::playing() const {
  std::lock_guard<std::mutex> g(m_);
  return thread_.joinable() && !stopping_;
}

void TsStreamer::run(std::shared_ptr<const Feed> feed, TsPort* port, std::function<bool()> on_air, bool paced,
                     int64_t start) {
  TsGenerator gen(feed);
  win::Clock& clock = win::clock();
  uint8_t pkt[188];
  int64_t due27 = 0;
  if (!paced) {
    // As fast as the port takes it: runs of packets straight from the pass, one delivery each.
    const uint8_t* run = nullptr;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(m_);
        if (stopping_) return;
      }
      if (on_air && !on_air()) {
        // The broadcast goes on; nobody receives it. Wait a little instead of spinning.
        std::unique_lock<std::mutex> l(m_);
        // Ten milliseconds in units of 100 ns. Waiting on cv_ lets stop cut the pause short.
        if (!stopping_) clock.wait_until(cv_, l, clock.now() + 10 * 10000);
        if (stopping_) return;
        // Drawn and dropped, so the stream has moved on when reception comes back.
        gen.next_run(&run, 256, &due27);
        continue;
      }
      const size_t k = gen.next_run(&run, 256, &due27);
      port->deliver(run, k);
      packets_.fetch_add(k, std::memory_order_relaxed);
    }
  }
  for (;;) {
    // The due time below is computed from the start for each packet and not from the last wait, so
    // delays do not add up. 27000000 ticks become 10000000 units, one second.
    gen.next(pkt, &due27);
    // 27 MHz -> 100 ns.
    int64_t due = start + due27 * 10 / 27;
    {
      std::unique_lock<std::mutex> l(m_);
      // Published so that settle can see how far the stream has come.
      waiting_due_ = due;
      idle_cv_.notify_all();
      while (!stopping_ && clock.now() < due) clock.wait_until(cv_, l, due);
      // Cleared before the delivery, so that settle does not return while this packet is still on
      // its way.
      waiting_due_ = -1;
      if (stopping_) return;
    }
    if (on_air && !on_air()) continue;  // the broadcast goes on; nobody receives it
    port->deliver(pkt);
    packets_.fetch_add(1, std::memory_order_relaxed);
  }
}

// ---- scenario loading -----------------------------------------------------------------------------

int64_t clock_unix_now() { return (win::clock().system_time() - win::kFiletimeUnixEpoch) / 10000000; }

// Loads all files before the first carrier is added, so a missing or damaged file throws with rf
// as it was.
void load_scenario_text(RfScenario& rf, const std::string& text, const std::string& name, int64_t run_start_unix) {
  auto entries = parse_scenario(text, name);
  for (auto& e : entries) {
    if (!e.feed.capture.empty() || !e.feed.ensemble.empty()) {
      try {
        if (!e.feed.ensemble.empty())
          e.carrier.ensemble = load_ensemble(ensemble_path(e.feed.ensemble));
        else
          e.carrier.feed = load_feed(e.feed, run_start_unix);
      } catch (const ScenarioError& err) {
        // The loaders know the file but not the scenario, so the name and the line of the carrier
        // block are put in front here.
        throw ScenarioError(name + ":" + std::to_string(e.line) + ": " + err.what());
      }
    }
  }
  for (auto& e : entries) rf.add(e.carrier);
}

// The file's path doubles as the name in error messages, which then read path, line and reason.
void load_scenario(RfScenario& rf, const std::filesystem::path& file, int64_t run_start_unix) {
  std::ifstream in(file);
  if (!in) throw ScenarioError("scenario '" + file.string() + "' cannot be read");
  std::stringstream ss;
  ss << in.rdbuf();
  load_scenario_text(rf, ss.str(), file.string(), run_start_unix);
}

}  // namespace hw
