/*
 * Handles the host's numbered commands and queries, routing each to the parser, the converter or
 * this object's own flags. SetInfo and GetInfo both run wholly under lock_, so a query does not
 * see a half-applied command. Values travel as untyped pointers and are copied at the size the
 * code expects, so the caller's buffer must be at least that large. A code that SetInfo or GetInfo
 * does not know is answered with S_OK.
 */
#include "tdmb/dmb_system.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "tdmb/trace.h"
#include "win/debug.h"

namespace tdmb {

void CDmbSystem::Trace(bool always, const char* fmt, ...) {
  if (!always && !verbose_) return;
  va_list ap;
  va_start(ap, fmt);
  ParserTraceV(fmt, ap);
  va_end(ap);
}

HRESULT CDmbSystem::SetInfo(uint32_t code, const void* value) {
  std::lock_guard lock(lock_);
  switch (code) {
    case IDMB_SET_EVENT_HANDLE:
      if (!value) return E_POINTER;
      std::memcpy(&eventHandle_, value, sizeof eventHandle_);
      Trace(false, "IDMBSystem Interface : Set Event Handle\n");
      Trace(false, "Event Handle : %08x\n", static_cast<unsigned>(eventHandle_));
      return S_OK;
    case IDMB_SWITCH_AUDIO: {
      if (!value) return E_POINTER;
      uint32_t index = 0;
      std::memcpy(&index, value, sizeof index);
      Trace(false, "IDMBSystem Interface : Switch audio stream\n");
      Trace(false, "Stream Type : %d\n", static_cast<int>(index));
      // The index is checked against the audio streams known now, so a choice made before a
      // description has arrived is refused.
      return parser_.SelectAudio(index) ? S_OK : E_INVALIDARG;
    }
    case IDMB_ENABLE_CONVERT: {
      if (!value) return E_POINTER;
      // The caller's 1,024-byte name, always terminated here.
      std::memcpy(fileName_, value, sizeof fileName_);
      fileName_[sizeof fileName_ - 1] = 0;
      std::string name(fileName_);
      // The last dot serves just the trace line: "a.b.ts" gives 3, a name without a dot gives 0.
      size_t dot = name.rfind('.');
      convertEnabled_ = true;
      converter_.EnableConvert(name);
      Trace(false, "IDMBSystem Interface : Enable converting\n");
      Trace(false, "file name : %s, name offset = %d\n", fileName_,
            dot == std::string::npos ? 0 : static_cast<int>(dot));
      return S_OK;
    }
    case IDMB_DISABLE_CONVERT:
      convertEnabled_ = false;
      converter_.DisableConvert();
      Trace(false, "IDMBSystem Interface : Disable converting\n");
      return S_OK;
    case IDMB_SET_CONVERT_SIZE: {
      if (!value) return E_POINTER;
      uint32_t mb = 0;
      std::memcpy(&mb, value, sizeof mb);
      // A refused size also returns S_OK and leaves convertMb_ alone, so GetInfo goes on reporting
      // the last accepted value.
      if (!converter_.SetConvertSize(mb)) {
        Trace(false, "IDMBSystem Interface : Set convert size : Error : Out of range(%sKB)\n",
              std::to_string(mb).c_str());
        return S_OK;
      }
      convertMb_ = mb;
      Trace(false, "IDMBSystem Interface : Set convert size(%lldKB)\n",
            static_cast<long long>(converter_.SizeLimit() / 1024));
      return S_OK;
    }
    case IDMB_TOGGLE_VERBOSITY:
      verbose_ = !verbose_;
      converter_.SetVerbose(verbose_);
      // Forced through, since after switching off verbose_ is already false and the message would
      // be dropped.
      Trace(true,
            verbose_ ? "IDMBSystem Interface : Enable verbosity\n" : "IDMBSystem Interface : Disable verbosity\n");
      return S_OK;
    case IDMB_SET_PCR_LISTENER: {
      if (!value) return E_POINTER;
      CDmbParser::PcrListener listener;
      std::memcpy(&listener, value, sizeof listener);
      parser_.SetPcrListener(listener);
      return S_OK;
    }
    case IDMB_SET_RECORDING: {
      if (!value) return E_POINTER;
      uint32_t on = 0;
      std::memcpy(&on, value, sizeof on);
      recording_ = on != 0;
      return S_OK;
    }
    case IDMB_SET_PAUSE_EVENT:
      pause_ = true;
      Trace(false, "IDMBSystem Interface : IDMB_SET_PAUSE_EVENT( %s )\n", "TRUE");
      return S_OK;
    case IDMB_RELEASE_PAUSE_EVENT:
      pause_ = false;
      Trace(false, "IDMBSystem Interface : IDMB_RELEASE_PAUSE_EVENT( %s )\n", "FALSE");
      return S_OK;
    case IDMB_RESET_COUNTERS:
      // Clears the discontinuity count and then falls into the next case for the two continuity
      // error counts.
      discontinuities_ = 0;
      [[fallthrough]];
    case IDMB_RESET_CC_COUNTERS:
      parser_.videoCcErrors = parser_.audioCcErrors = 0;
      return S_OK;
    default:
      return S_OK;
  }
}

HRESULT CDmbSystem::GetInfo(uint32_t code, void* result) {
  std::lock_guard lock(lock_);
  DmbStreamInfo info = parser_.StreamInfoCopy();
  // Without a valid description the caller's buffer stays untouched although S_OK is returned, and
  // this holds for the counters too; presetting the buffer is how a caller can tell.
  if (!result || !info.valid) return S_OK;
  if (code == IDMB_GET_STREAM_INFO) {
    info.convertEnabled = convertEnabled_ ? 1 : 0;
    info.convertSizeMb = convertMb_;
    std::memcpy(info.fileName, fileName_, sizeof info.fileName);
    std::memcpy(result, &info, sizeof info);
  } else if (code == IDMB_GET_COUNTERS) {
    uint32_t c[3] = {discontinuities_, parser_.videoCcErrors, parser_.audioCcErrors};
    std::memcpy(result, c, sizeof c);
  }
  return S_OK;
}

}  // namespace tdmb
