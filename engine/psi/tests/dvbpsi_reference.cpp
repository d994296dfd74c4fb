/*
 * Runs a transport stream through libdvbpsi and copies what the library reports into a plain
 * Reference for tests to compare against. DecodeWithLibdvbpsi routes packets by PID to the PAT
 * handle, a demux handle or a PMT handle; OnPat creates the PMT handles as programs turn up, and
 * OnNewTable attaches a table decoder when a demux handle meets a new table. The callbacks share
 * one Ctx through their data pointer, so it has to outlive the handles. A PMT packet that comes
 * before the PAT naming its PID finds no handle and is dropped.
 */
#include "dvbpsi_reference.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/sdt.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/tot.h>
#include <dvbpsi/atsc_vct.h>
#include <dvbpsi/atsc_eit.h>
#include <dvbpsi/atsc_ett.h>
#include <dvbpsi/atsc_mgt.h>
#include <dvbpsi/atsc_stt.h>
#include <dvbpsi/dr_0a.h>
#include <dvbpsi/dr_48.h>
#include <dvbpsi/dr_4d.h>
#include <dvbpsi/dr_a1.h>
}

namespace vantra::psi::testing {

namespace {

// OnPat fills pmt_handles while packets are being pushed; DecodeWithLibdvbpsi detaches and deletes
// them at the end.
struct Ctx {
  Reference ref;
  std::map<uint16_t, dvbpsi_t*> pmt_handles;  // by PMT PID
};

// A null callback with DVBPSI_MSG_NONE keeps libdvbpsi's diagnostics out of the test output.
dvbpsi_t* NewHandle() { return dvbpsi_new(nullptr, DVBPSI_MSG_NONE); }

void OnPmt(void* data, dvbpsi_pmt_t* pmt) {
  auto* c = static_cast<Ctx*>(data);
  RefPmt r{pmt->i_program_number, pmt->i_pcr_pid, {}};
  for (auto* es = pmt->p_first_es; es; es = es->p_next) {
    RefEs e{es->i_type, es->i_pid, {}};
    for (auto* d = es->p_first_descriptor; d; d = d->p_next)
      if (d->i_tag == 0x0A) {
        // A failed decode or an empty code list leaves the language empty. The break runs either
        // way, so a later 0x0A descriptor is not tried.
        if (auto* l = dvbpsi_DecodeISO639Dr(d); l && l->i_code_count > 0)
          e.language.assign(reinterpret_cast<const char*>(l->code[0].iso_639_code), 3);
        break;
      }
    r.streams.push_back(e);
  }
  c->ref.pmts[r.program] = r;
  // The callback owns the table it is handed. Deleting it also frees the decoded descriptors, so
  // whatever ref keeps must be copied by now; the other callbacks follow the same rule.
  dvbpsi_pmt_delete(pmt);
}

void OnPat(void* data, dvbpsi_pat_t* pat) {
  auto* c = static_cast<Ctx*>(data);
  c->ref.pat.clear();
  c->ref.pat_tsid = pat->i_ts_id;
  for (auto* p = pat->p_first_program; p; p = p->p_next) {
    c->ref.pat.push_back({p->i_number, p->i_pid});
    // Program 0 names the network PID and has no PMT. A PID already in the map keeps its handle,
    // so a later PAT does not overwrite, and so leak, a live decoder.
    if (p->i_number != 0 && !c->pmt_handles.count(p->i_pid)) {
      dvbpsi_t* h = NewHandle();
      dvbpsi_pmt_attach(h, p->i_number, OnPmt, c);
      c->pmt_handles[p->i_pid] = h;
    }
  }
  dvbpsi_pat_delete(pat);
}

void OnSdt(void* data, dvbpsi_sdt_t* sdt) {
  auto* c = static_cast<Ctx*>(data);
  auto& list = c->ref.sdt[sdt->i_extension];
  // A later SDT for the same transport stream replaces the earlier services instead of adding to
  // them.
  list.clear();
  c->ref.sdt_onid[sdt->i_extension] = sdt->i_network_id;
  for (auto* s = sdt->p_first_service; s; s = s->p_next) {
    RefService r{s->i_service_id};
    for (auto* d = s->p_first_descriptor; d; d = d->p_next)
      if (d->i_tag == 0x48) {
        if (auto* sd = dvbpsi_DecodeServiceDr(d)) {
          r.type = sd->i_service_type;
          r.name.assign(reinterpret_cast<const char*>(sd->i_service_name), sd->i_service_name_length);
        }
        break;
      }
    list.push_back(r);
  }
  dvbpsi_sdt_delete(sdt);
}

void OnEit(void* data, dvbpsi_eit_t* eit) {
  auto* c = static_cast<Ctx*>(data);
  for (auto* e = eit->p_first_event; e; e = e->p_next) {
    RefEvent r{eit->i_table_id, eit->i_extension, e->i_event_id, e->i_start_time, e->i_duration, {}, {}};
    for (auto* d = e->p_first_descriptor; d; d = d->p_next)
      if (d->i_tag == 0x4D) {
        if (auto* se = dvbpsi_DecodeShortEventDr(d)) {
          // The name and text are counted, not null-terminated, so the lengths must come from the
          // descriptor.
          r.name.assign(reinterpret_cast<const char*>(se->i_event_name), se->i_event_name_length);
          r.text.assign(reinterpret_cast<const char*>(se->i_text), se->i_text_length);
        }
        break;
      }
    // An event seen in both a present/following and a schedule table keeps one record, the one
    // decoded last, including its table_id.
    c->ref.events[{r.service_id, r.event_id}] = r;
  }
  dvbpsi_eit_delete(eit);
}

// Serves both 0x70 and 0x73 tables; the latest time wins. have_utc tells a received time of zero
// from no time at all.
void OnTot(void* data, dvbpsi_tot_t* tot) {
  auto* c = static_cast<Ctx*>(data);
  c->ref.last_utc = tot->i_utc_time;
  c->ref.have_utc = true;
  dvbpsi_tot_delete(tot);
}

void OnVct(void* data, dvbpsi_atsc_vct_t* vct) {
  auto* c = static_cast<Ctx*>(data);
  c->ref.vct_tsid = vct->i_extension;
  for (auto* ch = vct->p_first_channel; ch; ch = ch->p_next) {
    // The short name is a fixed field of seven 16-bit units, hence 14 bytes with any zero padding
    // kept.
    RefVctChannel r{{ch->i_short_name, ch->i_short_name + 14}, ch->i_major_number, ch->i_minor_number,
                    ch->i_channel_tsid, ch->i_program_number, ch->i_source_id, ch->i_modulation,
                    ch->i_service_type, ch->b_access_controlled};
    for (auto* d = ch->p_first_descriptor; d; d = d->p_next)
      if (d->i_tag == 0xA1)
        if (auto* sl = dvbpsi_DecodeServiceLocationDr(d)) {
          // Without a service location descriptor pcr_pid stays 0 and elements stays empty.
          r.pcr_pid = sl->i_pcr_pid;
          for (int i = 0; i < sl->i_number_elements; ++i)
            r.elements.push_back({sl->elements[i].i_stream_type, sl->elements[i].i_elementary_pid});
        }
    c->ref.vct.push_back(r);
  }
  dvbpsi_atsc_DeleteVCT(vct);
}

void OnAtscEit(void* data, dvbpsi_atsc_eit_t* eit) {
  auto* c = static_cast<Ctx*>(data);
  // Events are appended on each call, and titles stay in their broadcast form, still compressed if
  // they were sent so.
  for (auto* e = eit->p_first_event; e; e = e->p_next)
    c->ref.atsc_events.push_back({eit->i_source_id, e->i_event_id, e->i_start_time, e->i_length_seconds,
                                  e->i_etm_location, {e->i_title, e->i_title + e->i_title_length}});
  dvbpsi_atsc_DeleteEIT(eit);
}

void OnMgt(void* data, dvbpsi_atsc_mgt_t* mgt) {
  auto* c = static_cast<Ctx*>(data);
  for (auto* t = mgt->p_first_table; t; t = t->p_next)
    c->ref.mgt.push_back({t->i_table_type, t->i_table_type_pid, t->i_table_type_version, t->i_number_bytes});
  dvbpsi_atsc_DeleteMGT(mgt);
}

void OnStt(void* data, dvbpsi_atsc_stt_t* stt) {
  auto* c = static_cast<Ctx*>(data);
  c->ref.stt_time = stt->i_system_time;
  c->ref.stt_gps_utc = stt->i_gps_utc_offset;
  c->ref.stt_ds = stt->i_daylight_savings;
  c->ref.have_stt = true;
  dvbpsi_atsc_DeleteSTT(stt);
}

void OnEtt(void* data, dvbpsi_atsc_ett_t* ett) {
  auto* c = static_cast<Ctx*>(data);
  c->ref.etts.push_back({ett->i_etm_id, {ett->p_etm_data, ett->p_etm_data + ett->i_etm_length}});
  dvbpsi_atsc_DeleteETT(ett);
}

// Called by the demux for a table id and extension it has no decoder for yet. Ids not listed here
// get no decoder, so their sections leave no trace in the Reference.
void OnNewTable(dvbpsi_t* h, uint8_t table_id, uint16_t ext, void* data) {
  if (table_id == 0x42) dvbpsi_sdt_attach(h, table_id, ext, OnSdt, data);
  else if (table_id == 0x4E || table_id == 0x4F || (table_id >= 0x50 && table_id <= 0x6F))
    dvbpsi_eit_attach(h, table_id, ext, OnEit, data);
  else if (table_id == 0x70 || table_id == 0x73) dvbpsi_tot_attach(h, table_id, ext, OnTot, data);
  else if (table_id == 0xC8 || table_id == 0xC9) dvbpsi_atsc_AttachVCT(h, table_id, ext, OnVct, data);
  else if (table_id == 0xCB) dvbpsi_atsc_AttachEIT(h, table_id, ext, OnAtscEit, data);
  else if (table_id == 0xC7) dvbpsi_atsc_AttachMGT(h, table_id, ext, OnMgt, data);
  else if (table_id == 0xCD) dvbpsi_atsc_AttachSTT(h, table_id, ext, OnStt, data);
  else if (table_id == 0xCC) dvbpsi_atsc_AttachETT(h, table_id, ext, OnEtt, data);
}

}  // namespace

Reference DecodeWithLibdvbpsi(const std::vector<uint8_t>& ts) {
  auto ctx = std::make_unique<Ctx>();
  dvbpsi_t* pat = NewHandle();
  dvbpsi_pat_attach(pat, OnPat, ctx.get());
  std::map<uint16_t, dvbpsi_t*> demux;
  // The DVB PIDs for SDT, EIT and TDT/TOT, then the ATSC base PID. 0x1D00 is fixed here, not
  // learned from the MGT, so test streams must put their event tables there.
  for (uint16_t pid : {0x11, 0x12, 0x14, 0x1FFB, 0x1D00}) {
    dvbpsi_t* h = NewHandle();
    dvbpsi_AttachDemux(h, OnNewTable, ctx.get());
    demux[pid] = h;
  }
  // A tail shorter than a packet is ignored: 400 bytes give packets at 0 and 188 and leave 24
  // unread.
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    auto* p = const_cast<uint8_t*>(&ts[at]);
    if (p[0] != 0x47) continue;
    // The PID is 13 bits; the mask drops the three flag bits above it. Bytes 0x5F 0xFB give
    // 0x1FFB.
    uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    if (pid == 0) dvbpsi_packet_push(pat, p);
    else if (auto it = demux.find(pid); it != demux.end()) dvbpsi_packet_push(it->second, p);
    else if (auto pm = ctx->pmt_handles.find(pid); pm != ctx->pmt_handles.end()) dvbpsi_packet_push(pm->second, p);
  }
  // libdvbpsi wants the decoder detached before its handle is deleted.
  dvbpsi_pat_detach(pat);
  dvbpsi_delete(pat);
  for (auto& [pid, h] : ctx->pmt_handles) {
    dvbpsi_pmt_detach(h);
    dvbpsi_delete(h);
  }
  for (auto& [pid, h] : demux) {
    dvbpsi_DetachDemux(h);
    dvbpsi_delete(h);
  }
  return ctx->ref;
}

}  // namespace vantra::psi::testing
