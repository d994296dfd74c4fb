// The audio filter's control device on arbitrary requests: the byte controls' records (any
// code, input and output sizes, register, name length and name bytes) and find-device records
// (any record size and answer size, name lengths and names, the name pointing into the
// record's own bytes), against a stick's audio function with the filter started once in
// process. Nothing may be read or written outside the buffers (the sanitizers watch),
// whatever the lengths say.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hw/broadcast.h"
#include "hw/usbstick.h"
#include "ks/hal.h"
#include "ks/io.h"
#include "ks/pnp.h"
#include "usbaudio/audio_class.h"
#include "usbaudio/filter.h"

namespace {

struct World {
  static inline std::string home;
  static inline World* running = nullptr;
  hw::RfScenario rf;
  std::unique_ptr<ks::DriverInstance> filter, audioClass;
  std::unique_ptr<hw::UsbTvStick> model;
  ks::PhysicalDevice video, audio;
  PDEVICE_OBJECT control = nullptr;
  PFILE_OBJECT file = nullptr;

  World() {
    char tmpl[] = "/tmp/vantra-uadfuzz-XXXXXX";
    home = mkdtemp(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(home, ec);
    });
    setenv("VANTRA_HOME", home.c_str(), 1);
    filter = std::make_unique<ks::DriverInstance>("RavoUADFilter", uad::UadFilterDriverEntry);
    audioClass = std::make_unique<ks::DriverInstance>("usbaudio", uad::UsbAudioClassDriverEntry);
    model = std::make_unique<hw::UsbTvStick>(rf, hw::UsbTvStick::Options{});
    ks::describe_usb_functions(*model, 2, {{0, &video}, {2, &audio}});
    if (!ks::install_device(video, "RavoUATV64", {}) || !ks::install_device(audio, "usbaudio", {}) ||
        !ks::install_lower_filter(audio, "RavoUADFilter") || filter->add(audio) != STATUS_SUCCESS ||
        audioClass->add(audio) != STATUS_SUCCESS || audioClass->start(audio) != STATUS_SUCCESS)
      return;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(uad::kUadFilterLink, 0x1F01FF, &file, &control))) return;
    running = this;
    std::atexit([] {
      World* w = running;
      ObDereferenceObject(w->file);
      w->model->shut();
      w->audioClass->remove(w->audio);
    });
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void send(PDEVICE_OBJECT control, bool internal, ULONG code, void* in, ULONG inLength, void* out, ULONG outLength) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, control, in, inLength, out, outLength, internal, &done, &iosb);
  if (!irp) return;
  if (IoCallDriver(control, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  IoFreeIrp(irp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  if (!w.control || size < 4) return 0;
  const uint8_t how = data[0];
  const ULONG outLength = data[1] % 16;
  data += 2;
  size -= 2;
  if (how & 1) {
    // Find-device: the record's bytes as given; a name pointer into the record's copy and a
    // stated length that is at most the bytes behind it, since a kernel caller's pointer is
    // trusted for the length it states (no sink: a match only binds).
    std::vector<uint8_t> in(data, data + size);
    std::vector<char16_t> name((in.size() + 1) / 2 + 1, 0);
    std::memcpy(name.data(), in.data(), in.size());
    if (in.size() >= 24) {
      uad::UadBinding b;
      std::memcpy(&b, in.data(), 24);
      b.instance = name.data();
      b.length = std::min<ULONG>(b.length, ULONG(name.size() * 2));
      b.sink = nullptr;
      std::memcpy(in.data(), &b, 24);
    }
    std::vector<uint8_t> out(outLength);
    send(w.control, true, uad::IOCTL_UADFILTER_FIND_DEVICE, in.data(), ULONG(in.size()), out.data(), outLength);
    return 0;
  }
  // The byte controls (and codes the device does not serve): the record and the answer in one
  // buffer of the larger size, as the system's buffered I/O gives it.
  const ULONG codes[] = {uad::IOCTL_UADFILTER_READ_BYTE, uad::IOCTL_UADFILTER_WRITE_BYTE, 0x222008, 0};
  std::vector<uint8_t> buffer(std::max<size_t>(size, outLength));
  std::memcpy(buffer.data(), data, size);
  send(w.control, false, codes[(how >> 1) & 3], buffer.data(), ULONG(size), buffer.data(), outLength);
  return 0;
}
