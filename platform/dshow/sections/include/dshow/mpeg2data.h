// "MPEG-2 Sections and Tables": a sink for the demultiplexer's section pin that hands single
// sections of a requested PID and table to callers as they arrive. Found by its friendly name
// in the BDA transport-information category or created by class identifier.
#pragma once

#include "dshow/interfaces.h"

inline constexpr CLSID CLSID_Mpeg2Data = guid("C666E115-BB62-4027-A113-82D643FE2D99");
inline constexpr WCHAR kSectionsAndTablesName[] = u"MPEG-2 Sections and Tables";

using PID = WORD;
using TID = BYTE;

struct MPEG2_FILTER;  // section filters are not offered: callers pass NULL
struct MPEG_CONTEXT;
using PMPEG2_FILTER = MPEG2_FILTER*;
using PMPEG_CONTEXT = MPEG_CONTEXT*;

enum MPEG_REQUEST_TYPE {
  MPEG_RQST_UNKNOWN = 0,
  MPEG_RQST_GET_SECTION,
  MPEG_RQST_GET_SECTION_ASYNC,
  MPEG_RQST_GET_TABLE,
  MPEG_RQST_GET_TABLE_ASYNC,
  MPEG_RQST_GET_SECTIONS_STREAM,
};

struct MPEG_STREAM_BUFFER {
  HRESULT hr;                // result of the fill: S_OK, or an error when the section did not fit
  DWORD dwDataBufferSize;    // room at pDataBuffer
  DWORD dwSizeOfDataRead;    // bytes of the section copied
  BYTE* pDataBuffer;
};
using PMPEG_STREAM_BUFFER = MPEG_STREAM_BUFFER*;

struct ISectionList;
struct IMpeg2Stream;

struct IMpeg2Data : IUnknown {
  virtual HRESULT GetSection(PID pid, TID tid, PMPEG2_FILTER pFilter, DWORD dwTimeout, ISectionList** ppSectionList) = 0;
  virtual HRESULT GetTable(PID pid, TID tid, PMPEG2_FILTER pFilter, DWORD dwTimeout, ISectionList** ppSectionList) = 0;
  // A stream of the sections of `pid` with table id `tid`; each SupplyDataBuffer call takes
  // the next one that arrives after it, and hDataReadyEvent is set when a buffer is filled.
  // Maps `pid` on the upstream demultiplexer pin when it is not mapped there.
  virtual HRESULT GetStreamOfSections(PID pid, TID tid, PMPEG2_FILTER pFilter, HANDLE hDataReadyEvent,
                                      IMpeg2Stream** ppMpegStream) = 0;
};
VANTRA_DEFINE_IID(IMpeg2Data, "9B396D40-F380-4E3C-A514-1A82BF6EBFE6");

struct IMpeg2Stream : IUnknown {
  virtual HRESULT Initialize(MPEG_REQUEST_TYPE requestType, IUnknown* pMpeg2Data, PMPEG_CONTEXT pContext, PID pid,
                             TID tid, PMPEG2_FILTER pFilter, HANDLE hDataReadyEvent) = 0;
  // Queues a buffer for the next matching section (one section per buffer). Releasing the
  // stream cancels what is still queued.
  virtual HRESULT SupplyDataBuffer(PMPEG_STREAM_BUFFER pStreamBuffer) = 0;
};
VANTRA_DEFINE_IID(IMpeg2Stream, "400CC286-32A0-4CE4-9041-39571125A635");

namespace dshow {

HRESULT CreateMpeg2Data(IUnknown* outer, REFIID riid, void** ppv);
// Adds the filter to the transport-information category of the device enumerator (a program
// calls it once from main or later, before enumerating; safe to call again). Creation by
// class identifier needs no call.
void RegisterMpeg2Data();

}  // namespace dshow
