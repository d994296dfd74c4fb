#include "players/register_access.h"

#include "com/unknown.h"
#include "dshow/controls.h"

namespace players {

HRESULT RegisterAccess(IBaseFilter* filter, uint32_t command, uint32_t* record) {
  if (!filter || !record) return E_FAIL;
  bool read;
  uint32_t mapped = command;
  switch (command) {
    case 0x30000002:
    case 0x30000003:
    case 0x30000006: read = true; break;
    case 0x30000004:
    case 0x30000007: read = false; mapped = 0x30000004; break;
    case 0x30000005: read = false; break;
    default: return E_FAIL;
  }
  ComPtr<IKsPropertySet> props = ComPtr<IBaseFilter>(filter).as<IKsPropertySet>();
  if (!props) {
    if (read) record[1] = 0;
    return E_FAIL;
  }
  // Each call sends the 40-byte record (property header, then the request) and the driver
  // answers into a record of the same size: the request's words sit at the same offsets in
  // both. Select the register, then read or write it.
  const uint32_t address = record[0];
  auto call = [&](bool get, uint32_t cmd, uint32_t value, uint32_t* answer) {
    RegisterRecord sent{};
    sent.header = RegisterHeader{KSPROPSETID_VelmoAudioAtten, kRegisterAccessItem, get ? kPropertyGet : kPropertySet};
    sent.request = RegisterRequest{cmd, address, value, 0};
    if (!get)
      return props->Set(KSPROPSETID_VelmoAudioAtten, kRegisterAccessItem, &sent.request, sizeof sent.request, &sent,
                        sizeof sent);
    RegisterRecord reply{};
    DWORD returned = 0;
    const HRESULT hr = props->Get(KSPROPSETID_VelmoAudioAtten, kRegisterAccessItem, &sent.request,
                                  sizeof sent.request, &reply, sizeof reply, &returned);
    *answer = SUCCEEDED(hr) ? reply.request.value : 0;
    return hr;
  };
  HRESULT hr = call(false, 0x30000001, 0, nullptr);
  if (FAILED(hr)) {
    if (read) record[1] = 0;
    return hr;
  }
  if (read) return call(true, mapped, 0, &record[1]);
  return call(false, mapped, record[1], nullptr);
}

}  // namespace players
