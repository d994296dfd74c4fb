// CPsiParser: the reader the TS player uses when its graph holds the PSI parser filter. The
// filter parses the sections on the graph's streaming thread; this object forwards the
// information codes to the filter's IPsiParser2 and caches what the player reads often.
#pragma once

#include "com/unknown.h"
#include "psi/psi_parser_base.h"

namespace vantra::psi {

class CPsiParser final : public CPsiParserCache {
 public:
  // Attaches to `filter` (any interface of it; may be null) and sends the system information.
  CPsiParser(IUnknown* filter, uint32_t country, uint32_t playerKind, uint32_t dvb);
  ~CPsiParser() override;

  int SetSystemInfo(uint32_t country, uint32_t playerKind, uint32_t dvb);

  int Attach(void* source, uint32_t country) override;
  int ClearParserInfo() override;
  int SetDvb(uint32_t flag) override;
  int GetInfo(uint32_t code, void* p) override;
  int SetInfo(uint32_t code, void* p) override;

 protected:
  bool Connected() const override { return filter_ != nullptr; }

 private:
  IUnknown* filter_ = nullptr;
};

}  // namespace vantra::psi
