// The transport-stream player's recording: the TS recorder on the tee's second output and the
// PS recorder behind the converter on its third are switched on the running graph; the
// programme's PIDs go to both, per-programme files to the TS recorder.
#include <algorithm>
#include <cstring>

#include "graph/dshow_helper.h"
#include "players/ts_player.h"
#include "psdump/oskapsdump.h"
#include "psi/psi_client.h"
#include "ts2ps/velmots2ps.h"
#include "ts_player_ids.h"
#include "tsdump/oskadump.h"

namespace players {

// Switches the recording of the current kind. A recorder that is missing or refuses the file
// is reported and recording stays off, so the state never claims a file nobody writes.
int32_t CTsPlayer::EnableFileRecord(bool on) {
  std::lock_guard g(lock_);
  if (int32_t(on) == recording_) return 1;
  if (recordKind_ == 3) {
    // DVR-MS through the stream buffer's recorder; without a sink nothing is recorded.
    EnableDvrmsRecord(on);
    recording_ = on ? 1 : 0;
    return 1;
  }
  auto failed = [&](const char* text) {
    error_ = errEtc;
    Report(text);
    return 0;
  };
  if (nativeMpeg_ == 0 || tvFormat_ == 21) {
    auto dump = tsDump_ ? tsDump_.as<IDump>() : ComPtr<IDump>();
    if (on) {
      if (!dump || !recordBlock_.name[0]) return failed("Recording failed: no recorder or no file");
      DWORD sync = tvFormat_ == 21 ? 3 : 1;
      dump->SetInfo(IDUMP_SET_SYNC_ALIGN, &sync);
      if (playerKind_ != 9) {
        DWORD sub = (subIndex_ && !preview_) ? 1 : DWORD(subChannel_);
        dump->SetInfo(IDUMP_SET_PID_FILTER, &sub);
      }
      if (!graph::CDShowHelper::SetSinkFileName(tsDump_.get(), recordBlock_.name))
        return failed("Recording failed: the recorder refused the file");
      DWORD split = recordBlock_.splitMb;
      dump->SetInfo(IDUMP_SET_SPLIT_MB, &split);
      SetProgramSaveInfo();
    }
    if (dump) {
      DWORD list = 1, state = on ? 1 : 0;
      dump->SetInfo(IDUMP_SET_LIST, &list);
      if (FAILED(dump->SetInfo(IDUMP_SET_RECORD, &state)) && on) return failed("Recording failed: the recorder did not open the file");
      if (!on) {
        dump->GetInfo(IDUMP_GET_FIRST_PCR, &absStart_);
        dump->GetInfo(IDUMP_GET_LAST_PCR, &absEnd_);
      }
    }
  } else {
    // Programme stream: the converter feeds the PS recorder.
    auto ps = psDump_ ? psDump_.as<IPsDump>() : ComPtr<IPsDump>();
    auto conv = ts2ps_ ? ts2ps_.as<ITs2Ps>() : ComPtr<ITs2Ps>();
    if (on) {
      if (!ps || !conv || !recordBlock_.name[0]) return failed("Recording failed: no recorder or no file");
      // The file is named while the graph stands still.
      const bool ran = GraphState() != kGraphStopped;
      StopGraph();
      const bool named = graph::CDShowHelper::SetSinkFileName(psDump_.get(), recordBlock_.name);
      DWORD split = recordBlock_.splitMb;
      ps->SetInfo(IPSDUMP_SPLIT_MB, &split);
      SetProgramSaveInfo();
      if (ran) RunGraph();
      if (!named) return failed("Recording failed: the recorder refused the file");
    }
    if (ps) {
      DWORD list = 1, state = on ? 1 : 0;
      ps->SetInfo(IPSDUMP_LIST, &list);
      if (FAILED(ps->SetInfo(IPSDUMP_RECORD, &state)) && on) return failed("Recording failed: the recorder did not open the file");
    }
    if (conv) {
      DWORD run = on ? 1 : 0;
      conv->SetInfo(ITS2PS_RUN, &run);
    }
  }
  recording_ = on ? 1 : 0;
  return 1;
}

// The PIDs the recorders keep: PAT, PMT, PCR, video, audio, teletext, subtitle, the system
// tables of the TV format, then every further audio language of the programme.
void CTsPlayer::SetProgramSaveInfo() {
  if (!psi_) return;
  IDUMP_PROGRAM_PID rec{};
  for (uint16_t pid : {uint16_t(0), pids_.pmt, pids_.pcr, pids_.video, pids_.audio, pids_.teletext, pids_.subtitle})
    rec.Pids2Save[rec.count++] = pid;
  if (tvFormat_ == 17) {
    rec.Pids2Save[rec.count++] = 0x10;
    rec.Pids2Save[rec.count++] = 0x11;
  } else {
    rec.Pids2Save[rec.count++] = 0x1FFB;
  }
  vantra::psi::AvBlock av{};
  if (psi_->GetAvBlock(&av) == 1)
    for (uint16_t i = 0; i < std::min<uint16_t>(av.audio.count, 16) && rec.count < 64; ++i) {
      const uint16_t pid = av.audio.pid[i];
      if (pid && pid < 0x1FFF && pid != pids_.audio) rec.Pids2Save[rec.count++] = pid;
    }
  if (tsDump_)
    if (auto dump = tsDump_.as<IDump>()) {
      dump->SetInfo(IDUMP_SET_PROGRAM_PIDS, &rec);
      DWORD pcr = pids_.pcr;
      dump->SetInfo(IDUMP_SET_PCR_PID, &pcr);
    }
  if (ts2ps_)
    if (auto conv = ts2ps_.as<ITs2Ps>()) {
      uint32_t three[3] = {pids_.pcr, pids_.video, pids_.audio};
      conv->SetInfo(ITS2PS_PIDS, three);
    }
}

int32_t CTsPlayer::SetRecordInfo(uint32_t id, void* value) {
  std::lock_guard g(lock_);
  uint32_t v = 0;
  std::memcpy(&v, value, sizeof v);
  auto dump = tsDump_ ? tsDump_.as<IDump>() : ComPtr<IDump>();
  switch (id) {
    case 0xA0000803:
      EnableFileRecord(false);
      if (dvhs_) dvhs_->SendTransportCommand(0, 0);
      break;
    case 0xA0000805: subChannel_ = int32_t(v); break;
    case 0xA0000807: nativeMpeg_ = int32_t(v); break;
    case 0xA0000808:
      if (v && v != 65535 && dump) {
        IDUMP_PROGRAM_RECORD rec{};
        rec.programNumber = v;
        std::memcpy(rec.fileName, programFile_, std::min(sizeof rec.fileName - 1, strnlen(programFile_, sizeof programFile_)));
        if (FAILED(dump->SetInfo(IDUMP_SET_ADD_PROGRAM, &rec))) {
          error_ = errEtc;
          Report("Programme recording failed");
        }
      }
      break;
    case 0xA0000809:
      if (dump) dump->SetInfo(IDUMP_SET_REMOVE_PROGRAM, &v);
      break;
    case 0xA000080A: {
      // A name of at most 259 characters; a shorter caller string is read only to its end.
      const char* name = static_cast<const char*>(value);
      std::memset(programFile_, 0, sizeof programFile_);
      std::memcpy(programFile_, name, strnlen(name, sizeof programFile_ - 1));
      break;
    }
    default: break;
  }
  return error_;
}

// Bytes the TS recorder wrote, in the unit asked; milliseconds multiply before they divide so
// that a short recording does not read as 0.
uint64_t CTsPlayer::RecordedSize(int32_t unit) {
  std::lock_guard g(lock_);
  if (!tsDump_ || pumpByteRate_ <= 0) return 0;
  auto dump = tsDump_.as<IDump>();
  uint64_t bytes = 0;
  if (!dump || FAILED(dump->GetInfo(IDUMP_GET_TOTAL_BYTES, &bytes))) return 0;
  switch (unit) {
    case 0: return bytes * 1000 / uint64_t(pumpByteRate_);
    case 1: return bytes / uint64_t(pumpByteRate_);
    case 2: return bytes;
    case 3: return bytes / 1024;
    default: return 0;
  }
}

}  // namespace players
