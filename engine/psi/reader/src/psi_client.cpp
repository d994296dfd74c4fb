#include "psi/psi_client.h"

#include "psiparser/tablesift2.h"
#include "psi/psi_tables.h"
#include "graph/trace.h"
#include "win/debug.h"

namespace vantra::psi {

namespace {
// One call on the filter's IPsiParser2; false when the filter does not answer it.
template <class Fn>
bool WithParser(IUnknown* filter, Fn fn) {
  if (!filter) return false;
  ComPtr<IPsiParser2> parser;
  if (FAILED(filter->QueryInterface(iid_of<IPsiParser2>, parser.put_void())) || !parser) return false;
  fn(parser.get());
  return true;
}
}  // namespace

CPsiParser::CPsiParser(IUnknown* filter, uint32_t country, uint32_t playerKind, uint32_t dvb) {
  Attach(filter, country);
  SetSystemInfo(country, playerKind, dvb);
}

CPsiParser::~CPsiParser() {
  if (filter_) filter_->Release();
}

int CPsiParser::SetSystemInfo(uint32_t country, uint32_t playerKind, uint32_t dvb) {
  dvb_ = dvb;
  bool ok = WithParser(filter_, [&](IPsiParser2* p) {
    p->SetInfo(kInfoCountry, &country);
    p->SetInfo(kInfoPlayerKind, &playerKind);
    uint32_t flag = dvb;
    p->SetInfo(kInfoDvb, &flag);
  });
  if (!ok) graph::DebugPrint("   no mpFilter found\n");
  return ok ? 1 : 0;
}

int CPsiParser::Attach(void* source, uint32_t country) {
  if (auto* unk = static_cast<IUnknown*>(source)) {
    unk->AddRef();
    if (filter_) filter_->Release();
    filter_ = unk;
  }
  ClearCaches();
  if (!filter_) return 0;
  if (country != 82) {
    int32_t minutes = LocalUtcOffsetMinutes();
    SetInfo(kInfoTimeZone, &minutes);
  }
  ClearParserInfo();
  return 1;
}

int CPsiParser::ClearParserInfo() {
  if (!filter_) {
    ClearCaches();
    return 1;
  }
  uint32_t zero = 0;
  bool ok = WithParser(filter_, [&](IPsiParser2* p) { p->SetInfo(kInfoClear, &zero); });
  if (!ok) graph::DebugPrint("CPsiParser::ClearParserInfo(QueryInterface failed)\n");
  return ok ? 1 : 0;
}

int CPsiParser::SetDvb(uint32_t flag) {
  dvb_ = flag;
  if (!filter_) {
    graph::DebugPrint(" mpFilter = NULL\n");
    return 0;
  }
  uint32_t v = flag != 0;
  return SetInfo(kInfoDvb, &v);
}

int CPsiParser::GetInfo(uint32_t code, void* p) {
  return WithParser(filter_, [&](IPsiParser2* parser) { parser->GetInfo(code, p); }) ? 1 : 0;
}

int CPsiParser::SetInfo(uint32_t code, void* p) {
  return WithParser(filter_, [&](IPsiParser2* parser) { parser->SetInfo(code, p); }) ? 1 : 0;
}

}  // namespace vantra::psi
