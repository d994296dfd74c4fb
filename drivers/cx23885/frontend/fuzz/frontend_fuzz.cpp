// The DiBcom layer, the S5H1432 and the XC5000 family against chips that answer anything (the
// XC5000's product id and lock words included): every register read
// returns fuzz-chosen bytes and every transfer is acknowledged or refused as the input says.
// Nothing may read or write out of bounds, and every wait and poll must end.
#include <cstddef>
#include <cstdint>

#include "../../fuzz/fuzz_bus.h"
#include "frontend/combinations.h"
#include "frontend/xc5000.h"
#include "ks/ks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ks::SteppingClock clock;
  win::ScopedClock use{clock};
  FuzzBus bus(data, size);
  NoGpio gpio;
  chiplib::CTunerI2c i2c;
  i2c.Attach(&bus, &gpio);
  {
    frontend::CDib7070DvbtTuner t(0x12);
    t.SetI2c(&i2c);
    t.Initialize();
    t.SetTvMode(1);
    t.SetBandwidth(size & 1 ? 7 : 8);
    t.CommitTune(177500000);
    uint32_t q = 0;
    t.IsLocked(&q);
    if (auto* fe = t.front_end()) {
      frontend::dibcom::Monitor m;
      fe->demod->ops.GetMonitor(fe->demod, &m);
      frontend::dibcom::Status s;
      fe->demod->ops.GetStatus(fe->demod, &s);
      fe->demod->ops.ControlTimf(fe->demod, 2, 0);
    }
  }
  frontend::CS5h1432Demod s(0xC2);
  s.SetI2c(&i2c);
  s.SetDemodAddress(0x8C);
  s.Initialize();
  s.SetTvMode(1);
  uint32_t q = 0;
  for (int i = 0; i < 5; ++i) s.IsLocked(&q);
  // An XC5000 combination chosen by the input through every mode, tune and query.
  static constexpr uint32_t kTypes[] = {31, 35, 36, 37};
  const uint32_t type = kTypes[size ? (data[size - 1] >> 1) % 4 : 0];
  chiplib::CVelmoTunerDemod* x = frontend::CreateXc5000Combination(type, 0xC2);
  if (!x) return 0;
  x->SetI2c(&i2c);
  x->SetDemodAddress(type == 35 ? 0x8C : 0);
  x->Initialize();
  for (uint32_t mode : {1u, 0u, 1u}) {
    x->SetTvMode(mode);
    x->SetModulation(size % 6);
    x->SetBandwidth(6 + uint32_t(size % 4));
    x->SetAtvStandard(1u << (size % 8), size & 2 ? 2048 : 512);
    x->CommitTune(mode ? 474000000 : 175250000);
    x->IsLocked(&q);
    uint32_t v = 0;
    for (uint32_t kind : {12u, 13u, 15u}) x->GetInfo(kind, &v, 4);
  }
  x->SetInfo(13, &q, 4);
  x->CommitTune(999999);
  ks::pool_delete(x, chiplib::kPoolTag);
  return 0;
}
