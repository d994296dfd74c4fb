// The services of a capture as libdvbv5 (the library behind dvbv5-scan) reads them: its PAT,
// PMT and SDT parsers on a dummy front-end context, run over every section of the capture,
// written in dvbv5-scan's channel-file form. Our channel tables are written the same way.
#pragma once

#include <libdvbv5/descriptors.h>
#include <libdvbv5/desc_service.h>
#include <libdvbv5/dvb-fe.h>
#include <libdvbv5/pat.h>
#include <libdvbv5/pmt.h>
#include <libdvbv5/sdt.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "psi/blocks.h"
#include "vantra/testing.h"

namespace tsplayer_test {

struct ChannelLine {
  uint32_t video = 0, audio = 0;
  std::string name;
};
using ChannelLines = std::map<uint32_t, ChannelLine>;  // by service id

// Video and audio stream types as the channel file counts them.
inline bool IsVideoType(uint32_t t) {
  return t == 0x01 || t == 0x02 || t == 0x10 || t == 0x1B || t == 0x24 || t == 0x42;
}
inline bool IsAudioType(uint32_t t) { return t == 0x03 || t == 0x04 || t == 0x0F || t == 0x11 || t == 0x81; }

// dvbv5-scan's channel-file form of the lines, in service order; without `pids` the names and
// service ids only.
inline std::string ChannelFile(const ChannelLines& lines, bool pids = true) {
  std::string out;
  for (const auto& [id, l] : lines) {
    out += "[" + l.name + "]\n\tSERVICE_ID = " + std::to_string(id) + "\n";
    if (pids && l.video) out += "\tVIDEO_PID = " + std::to_string(l.video) + "\n";
    if (pids && l.audio) out += "\tAUDIO_PID = " + std::to_string(l.audio) + "\n";
  }
  return out;
}

// Our channel table in the same form.
inline ChannelLines LinesOf(const vantra::psi::VirtualChannelBlock& b) {
  ChannelLines lines;
  for (uint32_t i = 0; i < std::min<uint32_t>(b.count, 100); ++i) {
    const auto& e = b.entries[i];
    ChannelLine l;
    l.name.assign(e.name, strnlen(e.name, sizeof e.name));
    for (uint32_t k = 0; k < std::min<uint32_t>(e.num_elements, 16); ++k) {
      if (!l.video && IsVideoType(e.stream_type[k])) l.video = e.elementary_pid[k];
      if (!l.audio && IsAudioType(e.stream_type[k])) l.audio = e.elementary_pid[k];
    }
    lines[e.program_number] = l;
  }
  return lines;
}

// Every distinct section of the PIDs `wanted` accepts, whole, from a transport stream.
inline std::set<std::vector<uint8_t>> Sections(const std::vector<uint8_t>& ts,
                                               const std::function<bool(uint16_t)>& wanted) {
  std::set<std::vector<uint8_t>> out;
  std::map<uint16_t, std::vector<uint8_t>> open;
  auto drain = [&](std::vector<uint8_t>& b) {
    while (b.size() >= 3 && b[0] != 0xFF) {
      const size_t total = 3 + (size_t(b[1] & 0x0F) << 8 | b[2]);
      if (b.size() < total) return;
      out.insert(std::vector<uint8_t>(b.begin(), b.begin() + long(total)));
      b.erase(b.begin(), b.begin() + long(total));
    }
    if (!b.empty() && b[0] == 0xFF) b.clear();
  };
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    const uint8_t* p = &ts[i];
    if (p[0] != 0x47) continue;
    const uint16_t pid = uint16_t((p[1] & 0x1F) << 8 | p[2]);
    if (!wanted(pid) || !(p[3] & 0x10)) continue;
    size_t off = 4;
    if (p[3] & 0x20) off += 1 + p[4];
    if (off >= 188) continue;
    std::vector<uint8_t>& b = open[pid];
    if (p[1] & 0x40) {
      const size_t pointer = p[off];
      if (off + 1 + pointer > 188) continue;
      if (!b.empty()) {
        b.insert(b.end(), p + off + 1, p + off + 1 + pointer);
        drain(b);
      }
      b.assign(p + off + 1 + pointer, p + 188);
      drain(b);
    } else if (!b.empty()) {
      b.insert(b.end(), p + off, p + 188);
      drain(b);
    }
  }
  return out;
}

// The services libdvbv5 reads from the capture: those its SDT names that a PAT lists.
inline ChannelLines Dvbv5Channels(const std::string& file) {
  const std::vector<uint8_t> ts = vantra::testing::read_file(file);
  dvb_v5_fe_parms* parms = dvb_fe_dummy();
  std::map<uint16_t, uint16_t> pmtOf;  // service id to PMT PID, over every PAT version
  for (const auto& s : Sections(ts, [](uint16_t pid) { return pid == 0; })) {
    dvb_table_pat* pat = nullptr;
    if (s[0] != 0x00 || dvb_table_pat_init(parms, s.data(), ssize_t(s.size()), &pat) < 0 || !pat) continue;
    dvb_pat_program_foreach(program, pat) if (program->service_id) pmtOf[program->service_id] = program->pid;
    dvb_table_pat_free(pat);
  }
  std::set<uint16_t> pmtPids;
  for (auto [id, pid] : pmtOf) pmtPids.insert(pid);
  ChannelLines streams, lines;
  std::map<uint16_t, std::string> names;
  for (const auto& s : Sections(ts, [&](uint16_t pid) { return pid == 0x11 || pmtPids.count(pid); })) {
    if (s[0] == 0x02) {
      dvb_table_pmt* pmt = nullptr;
      if (dvb_table_pmt_init(parms, s.data(), ssize_t(s.size()), &pmt) < 0 || !pmt) continue;
      ChannelLine& l = streams[pmt->header.id];
      dvb_pmt_stream_foreach(stream, pmt) {
        if (!l.video && IsVideoType(stream->type)) l.video = stream->elementary_pid;
        if (!l.audio && IsAudioType(stream->type)) l.audio = stream->elementary_pid;
      }
      dvb_table_pmt_free(pmt);
    } else if (s[0] == 0x42) {
      dvb_table_sdt* sdt = nullptr;
      if (dvb_table_sdt_init(parms, s.data(), ssize_t(s.size()), &sdt) < 0 || !sdt) continue;
      dvb_sdt_service_foreach(service, sdt) {
        std::string name;
        dvb_desc_foreach(desc, service) {
          if (desc->type == service_descriptor) {
            auto* d = reinterpret_cast<dvb_desc_service*>(desc);
            if (d->name) name = d->name;
          }
        }
        names[service->service_id] = name;
      }
      dvb_table_sdt_free(sdt);
    }
  }
  for (const auto& [id, name] : names) {
    if (!pmtOf.count(id)) continue;
    ChannelLine l = streams[id];
    l.name = name;
    lines[id] = l;
  }
  dvb_fe_close(parms);
  return lines;
}

// The original network id and transport stream id of the capture's actual-stream SDT as
// libdvbv5 reads them; {-1, -1} without one.
inline std::pair<int32_t, int32_t> Dvbv5StreamIds(const std::string& file) {
  const std::vector<uint8_t> ts = vantra::testing::read_file(file);
  dvb_v5_fe_parms* parms = dvb_fe_dummy();
  std::pair<int32_t, int32_t> ids{-1, -1};
  for (const auto& s : Sections(ts, [](uint16_t pid) { return pid == 0x11; })) {
    dvb_table_sdt* sdt = nullptr;
    if (s[0] != 0x42 || dvb_table_sdt_init(parms, s.data(), ssize_t(s.size()), &sdt) < 0 || !sdt) continue;
    ids = {int32_t(sdt->network_id), int32_t(sdt->header.id)};
    dvb_table_sdt_free(sdt);
  }
  dvb_fe_close(parms);
  return ids;
}

}  // namespace tsplayer_test
