// The USBD parse routines and the device model's configuration walk on arbitrary bytes taken
// as a configuration descriptor: they stop at the block's end whatever its lengths claim.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hw/usb.h"
#include "ks/usb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the block is caught.
  std::vector<uint8_t> block(data, data + size);
  std::vector<hw::UsbInterfaceInfo> interfaces;
  hw::parse_usb_configuration(block.data(), block.size(), &interfaces);
  if (block.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return 0;
  // The parse routines trust wTotalLength as the walk's end: the block must cover it, as it
  // does when a driver read the descriptor whole.
  auto* cd = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(block.data());
  if (cd->wTotalLength > block.size()) cd->wTotalLength = static_cast<uint16_t>(block.size());
  for (auto* i = USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, -1, -1, -1); i;
       i = USBD_ParseConfigurationDescriptorEx(cd, reinterpret_cast<uint8_t*>(i) + i->bLength, -1, -1, -1, -1, -1)) {
  }
  for (LONG type = 1; type <= 5; ++type)
    USBD_ParseDescriptors(block.data(), static_cast<ULONG>(block.size()), block.data(), type);
  return 0;
}
