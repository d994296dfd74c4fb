// The transport-stream player's teletext and subtitle properties: each one goes through the
// teletext or subtitle client to the decoder filter, and the demultiplexer's teletext and
// subtitle pins follow the programme's PIDs.
#include <cstring>

#include "graph/dshow_helper.h"
#include "graph/trace.h"
#include "players/ts_player.h"
#include "psi/psi_parser_base.h"
#include "subtitlefilter/subtitle_decoder.h"
#include "win/window.h"

namespace players {
namespace {

int32_t Word(const void* value, size_t i = 0) {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(value) + i * 4, 4);
  return v;
}

// The page number of an update's two halves, read digit by digit from the top of each: the
// decimal page for a magazine in h and a BCD page byte in l (h 1, l 0x88: 188).
int32_t UpdatePageNumber(uint32_t h, uint32_t l) {
  const auto d = [](uint32_t v, int i) { return int32_t((v >> (12 - 4 * i)) & 0xF); };
  const int32_t h3 = d(h, 0), h2 = d(h, 1), h1 = d(h, 2), h0 = d(h, 3);
  const int32_t l3 = d(l, 0), l2 = d(l, 1), l1 = d(l, 2), l0 = d(l, 3);
  return ((((h3 * 10 + h2) * 10 + h1 + l3) * 10 + l2 + h0) * 10 + l1) * 10 + l0;
}

}  // namespace

int32_t CTsPlayer::ChangeTeletextPid(uint32_t pair) {
  std::lock_guard g(lock_);
  if (!demux_ || !graph_) return 0;
  graph::CDShowHelper h(graph_.get());
  const uint16_t ttx = uint16_t(pair & 0xFFFF), sub = uint16_t(pair >> 16);
  graph::DebugPrint("   ttx_pid=0x%x,sub_pid=0x%x\n", ttx, sub);
  int32_t result = 1;
  if (ttx != mappedTeletext_) {
    h.UnmapDemuxerPid(demux_.get(), "Txt Out");
    if (ttx && ttx < 8192) {
      graph::DebugPrint("      change teletext_outpin pids(old_=0x%x, new=0x%x)\n", mappedTeletext_, ttx);
      result = h.MapDemuxerOnePid(demux_.get(), "Txt Out", ttx, 0);
    }
    if (teletexter_) teletexter_->FlushAll();
    mappedTeletext_ = ttx;
  }
  if (sub != mappedSubtitle_ || (sub && pids_.pcr != mappedSubtitlePcr_)) {
    h.UnmapDemuxerPid(demux_.get(), "Sub Out");
    if (sub && sub < 8192) {
      // The subtitle decoder times its pages from the programme clock: it gets the PCR too.
      if (subtitle_)
        if (auto d = subtitle_.as<ISubtitleDecoder>()) d->SetPcrPid(pids_.pcr);
      const WORD both[2] = {sub, pids_.pcr};
      result = h.MapDemuxerPid(demux_.get(), "Sub Out", pids_.pcr && pids_.pcr < 8192 ? 2 : 1, both, 0);
      mappedSubtitlePcr_ = pids_.pcr;
    } else {
      mappedSubtitlePcr_ = 0;
    }
    mappedSubtitle_ = sub;
  }
  return result;
}

int32_t CTsPlayer::GetTeletextInfo(uint32_t id, void* value) {
  std::lock_guard g(lock_);
  if (id != 0xA0002006 && id != 0xA000200A) return 0;
  if (!teletexter_ || !subtitler_) return errIntefaceCreationFailed;
  auto* v = static_cast<int32_t*>(value);
  if (id == 0xA0002006) *v = subtitleOnVideo_;
  else teletexter_->GetInitialPage(v);
  return 0;
}

int32_t CTsPlayer::SetTeletextInfo(uint32_t id, void* value) {
  std::lock_guard g(lock_);
  if (!teletexter_ || !subtitler_) return error_;
  const int32_t v = Word(value);
  const uint32_t hi = uint32_t(v) >> 16, lo = uint32_t(v) & 0xFFFF;
  const uint32_t textPids = (uint32_t(pids_.subtitle) << 16) | pids_.teletext;
  CTeletexter& t = *teletexter_;
  CSubtitler& s = *subtitler_;
  switch (id) {
    case 0xA0002000: t.SetWindow(*static_cast<HWND const*>(value)); break;
    case 0xA0002001: {
      int32_t subtitlePage = -1;
      if (psi_) psi_->GetTeletextSubtitlePage(&subtitlePage);
      if (UpdatePageNumber(hi, lo) != subtitlePage) {
        subtitleOnVideo_ = 0;
        t.SetColor(teletextBack_[0], uint32_t(teletextBack_[1]));
        t.Update(hi, lo);
      } else {
        // A subtitle page goes over the picture.
        subtitleOnVideo_ = 1;
        HWND video = videoWindow_;
        if (!video && previewWindow_) video = FindWindowEx(previewWindow_, nullptr, "VideoRenderer", "ActiveMovie Window");
        if (!video) video = FindWindow("VideoRenderer", "ActiveMovie Window");
        t.Update(video, hi, lo);
      }
      break;
    }
    case 0xA0002002: t.ActivateAtPosition(int32_t(hi), int32_t(lo)); break;
    case 0xA0002003:
      teletextBack_[0] = Word(value, 0);
      teletextBack_[1] = Word(value, 1);
      t.SetColor(teletextBack_[0], uint32_t(teletextBack_[1]));
      break;
    case 0xA0002004:
      ChangeTeletextPid(textPids);
      t.Show(v);
      teletextShown_ = v;
      break;
    case 0xA0002005:
    case 0xA0002006: t.SelectPage(v, id == 0xA0002006); break;
    case 0xA0002007: t.SetBoldFont(v); break;
    case 0xA0002008: t.FlushAll(); break;
    case 0xA0002009: t.SetAlphaBlending(uint32_t(v)); break;
    case 0xA000200B: t.SetTimeout(v); break;
    case 0xA0002020: s.SetWindow(*static_cast<HWND const*>(value)); break;
    case 0xA0002021: s.Update(hi, lo); break;
    case 0xA0002022: s.SetBackColor(uint32_t(v)); break;
    case 0xA0002023:
      if (v) {
        ChangeTeletextPid(textPids);
        // The programme's subtitle entry names its composition and ancillary pages.
        uint32_t type = 0, composition = 1, ancillary = 50, language = 0;
        if (psi_) psi_->GetSubtitleInfo(&type, &composition, &ancillary, &language);
        s.SelectPage(int32_t(composition * 100 + ancillary));
      }
      s.Show(v);
      subtitleShown_ = v;
      break;
    case 0xA0002024: s.SelectPage(v); break;
    case 0xA0002025: s.SetSyncTime(v); break;
    default: break;
  }
  return error_;
}

}  // namespace players
