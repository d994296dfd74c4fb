// Run by the registry test in its own process: finds the registered test filter through the
// device enumerator, creates it by class identifier, and lets intelligent connect put it
// between a transport-stream source and a sink that takes only the stride type.
#include <cstdio>

#include "com/oleauto.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"
#include "dshowtest/test_filter.h"

// Looks for the converter in the filter category and binds it, then builds a graph whose source
// and sink cannot agree on a type without it, runs the graph to the end and compares the bytes.
// The verdict leaves through the exit code, 0 only if every check held, and through one printed
// line that the registry test compares literally. A failed setup call prints its HRESULT and exits
// with 1.
int main() {
  ComPtr<ICreateDevEnum> devenum;
  HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, devenum);
  if (FAILED(hr)) return std::printf("devenum 0x%08X\n", unsigned(hr)), 1;
  ComPtr<IEnumMoniker> e;
  devenum->CreateClassEnumerator(CLSID_LegacyAmFilterCategory, e.put(), 0);
  bool listed = false;
  // The enumerator may be null when the category has no entries, so it is tested on every pass.
  // Each moniker's reference passes to mk through attach, which releases it at the end of the
  // pass.
  for (IMoniker* m = nullptr; e && e->Next(1, &m, nullptr) == S_OK;) {
    ComPtr<IMoniker> mk = ComPtr<IMoniker>::attach(m);
    ComPtr<IPropertyBag> bag;
    mk->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void());
    com::Variant name;
    if (bag && SUCCEEDED(bag->Read(u"FriendlyName", name.get(), nullptr)) &&
        com::bstr_to_utf8(name->bstrVal) == "Vantra Test Stride Converter") {
      ComPtr<IBaseFilter> f;
      listed = mk->BindToObject(nullptr, nullptr, IID_IBaseFilter, f.put_void()) == S_OK && f;
    }
  }

  ComPtr<IGraphBuilder> g;
  hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, g);
  if (FAILED(hr)) return std::printf("graph 0x%08X\n", unsigned(hr)), 1;
  dshow::test::PushSource* src = nullptr;
  dshow::test::CaptureSink* sink = nullptr;
  auto fsrc = dshow::test::PushSource::Create(&src);
  auto fsink = dshow::test::CaptureSink::Create(&sink);
  std::vector<uint8_t> data(188 * 64);
  // Each 188-byte packet starts with the sync byte 0x47; the rest follow a counter, so lost or
  // reordered data would show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = i % 188 == 0 ? 0x47 : uint8_t(i);
  src->SetData(data);
  CMediaType stride(&MEDIATYPE_Stream);
  stride.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE);
  // The source offers plain transport stream while the sink takes only the stride subtype, which
  // forces Connect to look for a filter in between.
  sink->Accept(stride);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(fsink.get(), u"sink");
  ComPtr<IPin> out, in;
  fsrc->FindPin(u"Out", out.put());
  fsink->FindPin(u"In", in.put());
  hr = g->Connect(out.get(), in.get());
  if (FAILED(hr)) return std::printf("connect 0x%08X listed %d\n", unsigned(hr), listed), 1;
  ComPtr<IBaseFilter> inserted;
  bool found = g->FindFilterByName(u"Vantra Test Stride Converter", inserted.put()) == S_OK;
  auto mc = g.as<IMediaControl>();
  auto ev = g.as<IMediaEventEx>();
  mc->Run();
  LONG code = 0;
  ev->WaitForCompletion(LONG(dshow::kInfinite), &code);
  mc->Stop();
  bool same = sink->Bytes() == data;
  std::printf("listed %d inserted %d code %ld same %d\n", listed, found, long(code), same);
  return listed && found && code == EC_COMPLETE && same ? 0 : 1;
}
