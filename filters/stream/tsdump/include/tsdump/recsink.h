// The filter shape both recorders share: a sink with one input pin "Input" that takes any
// media type and does not block, whose samples go to the recorder under its receive lock;
// the file name through IFileSinkFilter; seeking passed upstream; the graph's completion at
// end of stream.
#pragma once

#include <new>
#include <string>
#include <vector>

#include "dshow/filter.h"

class CRecorderSink : public CBaseFilter, public IFileSinkFilter {
 public:
  CRecorderSink(const char* name, IUnknown* outer, REFCLSID clsid, HRESULT* phr);
  ~CRecorderSink() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;

  // IFileSinkFilter. A name longer than 260 characters or one that cannot be converted is a
  // failure (HRESULT of the Win32 code), never a success code.
  HRESULT SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
  HRESULT GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

  // One sample's bytes, under the receive lock.
  virtual HRESULT OnReceive(const uint8_t* data, size_t len) = 0;
  // The recording path (UTF-8), under the receive lock.
  virtual void OnFileName(const std::string& path) = 0;

  CCritSec* ReceiveLock() { return &m_receiveLock; }
  // Sends a graph event (0x8010, EC_ERRORABORT...) when in a graph.
  void SendEvent(long code, LONG_PTR p1, LONG_PTR p2) { NotifyEvent(code, p1, p2); }

 protected:
  // The recorders' file-list answer: one task-memory block {32-bit count, pointer to the
  // names}, then count names of 260 bytes; nothing is stored when there are no files.
  static HRESULT AllocFileList(const std::vector<std::string>& names, void* result);

  CCritSec m_filterLock;
  CCritSec m_receiveLock;
  std::u16string m_fileName;
  bool m_hasFileName = false;

 private:
  class InputPin;
  InputPin* m_pin = nullptr;
  IUnknown* m_position = nullptr;  // pass-through seeking, made on first request
};

// Class-factory maker for a recorder filter type.
template <class Filter>
CUnknown* CreateRecorderFilter(IUnknown* outer, HRESULT* phr) {
  HRESULT hr = S_OK;
  auto* f = new (std::nothrow) Filter(outer, &hr);
  if (!f) hr = E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete f;
    f = nullptr;
  }
  if (phr) *phr = hr;
  return f;
}
