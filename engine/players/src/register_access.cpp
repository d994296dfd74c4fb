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
  // Select the register, then read or write it.
  RegisterRequest select{0x30000001, record[0], 0, 0};
  HRESULT hr = props->Set(KSPROPSETID_VelmoAudioAtten, kRegisterAccessItem, &select, sizeof select, &select, sizeof select);
  if (FAILED(hr)) {
    if (read) record[1] = 0;
    return hr;
  }
  RegisterRequest request{mapped, record[0], read ? 0 : record[1], 0};
  if (read) {
    RegisterRequest reply{};
    DWORD returned = 0;
    hr = props->Get(KSPROPSETID_VelmoAudioAtten, kRegisterAccessItem, &request, sizeof request, &reply, sizeof reply,
                    &returned);
    record[1] = SUCCEEDED(hr) ? reply.value : 0;
    return hr;
  }
  return props->Set(KSPROPSETID_VelmoAudioAtten, kRegisterAccessItem, &request, sizeof request, &request, sizeof request);
}

}  // namespace players
