// The audio filter under the stick's USB Audio function, on a composite stick model whose
// video function runs the stick's analog capture driver and whose audio function runs the
// stand-in class driver with the filter below it: the stick's audio pin delivers the model's
// sound byte for byte through the filter while the class driver is shut out, and two sticks
// each their own; find-device and the byte controls with their records; surprise removal while
// streaming; the audio pipe's traffic as tshark reads it from a usbmon capture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drvtesting/pin_capture.h"
#include "hw/analog.h"
#include "hw/broadcast.h"
#include "hw/usbstick.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "ks/user.h"
#include "registry/reg_key.h"
#include "usbaudio/audio_class.h"
#include "usbaudio/filter.h"
#include "usbstick/bda_driver.h"
#include "usbstick/capture_pins.h"
#include "vantra/testing.h"

using namespace uad;
using vantra::registry::RegKey;

namespace {

inline constexpr GUID KSCATEGORY_CAPTURE = guid("65E8773D-8F56-11D0-A3B9-00A0C9223196");

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A sink that counts what the filter tells it.
struct CountingSink : IUadSink {
  std::atomic<int> data{0}, detach{0};
  NTSTATUS Notify(PURB urb, ULONG event, ULONG) override {
    if (event == UAD_SINK_DATA && urb) ++data;
    if (event == UAD_SINK_DETACH && !urb) ++detach;
    return STATUS_SUCCESS;
  }
};

struct ControlAnswer {
  NTSTATUS status;
  ULONG_PTR information;
};

struct UadFilter : ::testing::Test {
  vantra::testing::TempHome home;
  hw::RfScenario rf;
  hw::AnalogSource source;
  // Two languages, one a side: the second's tone repeats only every ten packets (a stereo
  // programme's tones every two), so a packet lost or taken twice shows.
  hw::AnalogProgramme programme = *hw::parse_programme("ntsc-m dual");
  std::unique_ptr<ks::DriverInstance> stick, audioClass, filter;
  std::unique_ptr<hw::UsbTvStick> model;
  ks::PhysicalDevice video, audio;
  bool audioRemoved = false;

  // A second stick on hub port 3 with its own programme.
  hw::AnalogSource source2;
  std::unique_ptr<hw::UsbTvStick> model2;
  ks::PhysicalDevice video2, audio2;

  void SetUp() override {
    stick = std::make_unique<ks::DriverInstance>("RavoUATV64", usbstick::AnalogDriverEntry);
    filter = std::make_unique<ks::DriverInstance>("RavoUADFilter", UadFilterDriverEntry);
    audioClass = std::make_unique<ks::DriverInstance>("usbaudio", UsbAudioClassDriverEntry);
    plug(source, programme, 2, &model, &video, &audio);
  }
  // A stick whose jacks carry `p`, its audio function with the class driver over the filter,
  // its video function with the stick's analog capture driver.
  void plug(hw::AnalogSource& src, const hw::AnalogProgramme& p, ULONG hub, std::unique_ptr<hw::UsbTvStick>* m,
            ks::PhysicalDevice* v, ks::PhysicalDevice* a) {
    src.set_jack(0, p);
    src.set_jack(1, p);
    *m = std::make_unique<hw::UsbTvStick>(rf, hw::UsbTvStick::Options{});
    (*m)->set_analog(&src);
    ks::describe_usb_functions(**m, hub, {{0, v}, {2, a}});
    ASSERT_TRUE(ks::install_device(*a, "usbaudio", {}));
    ASSERT_TRUE(ks::install_lower_filter(*a, "RavoUADFilter"));
    ASSERT_EQ(filter->add(*a), STATUS_SUCCESS);
    ASSERT_EQ(audioClass->add(*a), STATUS_SUCCESS);
    ASSERT_EQ(audioClass->start(*a), STATUS_SUCCESS);
    ASSERT_TRUE(ks::install_device(*v, "RavoUATV64", {}));
    ASSERT_EQ(stick->add(*v), STATUS_SUCCESS);
    HANDLE key = nullptr;
    ASSERT_TRUE(NT_SUCCESS(IoOpenDeviceRegistryKey(v->pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key)));
    const ULONG one = 1;
    ZwSetValueKey(key, "DemoType", 0, REG_DWORD, &one, 4);
    ZwSetValueKey(key, "IsSupportAnlg", 0, REG_DWORD, &one, 4);
    ZwClose(key);
    ASSERT_EQ(stick->start(*v), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (model2) {
      model2->shut();
      if (video2.pdo) {
        EXPECT_EQ(stick->remove(video2), STATUS_SUCCESS);
      }
      if (audio2.pdo) {
        EXPECT_EQ(audioClass->remove(audio2), STATUS_SUCCESS);
      }
    }
    model->shut();
    if (video.pdo) {
      EXPECT_EQ(stick->remove(video), STATUS_SUCCESS);
    }
    if (audio.pdo) {
      EXPECT_EQ(audioClass->remove(audio), STATUS_SUCCESS);
    }
    stick.reset();
    audioClass.reset();
    filter.reset();
  }
  const UsbAudioClassCounters& counters() { return *usb_audio_class_counters(audio.fdo); }

  // A control request to the filter's control device (internal: find-device).
  ControlAnswer control(bool internal, ULONG code, void* in, ULONG inLength, void* out, ULONG outLength) {
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(kUadFilterLink, 0x1F01FF, &file, &device)))
      return {STATUS_OBJECT_NAME_NOT_FOUND, 0};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, inLength, out, outLength, internal, &done, &iosb);
    NTSTATUS st = IoCallDriver(device, irp);
    if (st == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(irp);
    ObDereferenceObject(file);
    return {iosb.Status, iosb.Information};
  }
  // Find-device with `path`; the stream found (null when none).
  NTSTATUS find(const std::u16string& path, IUadSink* sink, CUadStream** out, ULONG inLength = 24,
                ULONG outLength = 8, ULONG length = 0) {
    UadBinding b;
    b.length = length ? length : ULONG((path.size() + 1) * 2);
    b.instance = path.c_str();
    b.sink = sink;
    CUadStream* found = nullptr;
    const ControlAnswer a = control(true, IOCTL_UADFILTER_FIND_DEVICE, &b, inLength, &found, outLength);
    // Only an answer of 8 bytes carries a stream.
    if (out) *out = NT_SUCCESS(a.status) && a.information == sizeof found ? found : nullptr;
    return a.status;
  }
  // The stick's stream found, opened and started for `sink`, and its first two transfers in.
  void start_streaming(CountingSink& sink, CUadStream** s) {
    ASSERT_EQ(find(wide(video.enumPath()), &sink, s), STATUS_SUCCESS);
    ASSERT_EQ((*s)->Control(0, UAD_STREAM_OPEN), STATUS_SUCCESS);
    ASSERT_EQ((*s)->Control(0, UAD_STREAM_START), STATUS_SUCCESS);
    for (int i = 0; i < 500 && sink.data < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A byte control's record for `name`.
  static std::vector<uint8_t> byte_record(uint16_t reg, uint8_t value, const std::u16string& name, ULONG length = 0) {
    std::vector<uint8_t> r(8 + (name.size() + 1) * 2, 0);
    UadByteRecord head;
    head.reg = reg;
    head.value = value;
    head.unused = 0xEE;
    head.length = length ? length : ULONG((name.size() + 1) * 2);
    std::memcpy(r.data(), &head, 8);
    std::memcpy(r.data() + 8, name.data(), name.size() * 2);
    return r;
  }
  // A vendor read the class driver sends down its stack, as a function driver's request.
  NTSTATUS class_request() {
    uint8_t byte = 0;
    URB urb{};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0xC0, 0, 0, 0x601, &byte, nullptr, 1,
                          nullptr);
    PIRP irp = IoAllocateIrp(audio.fdo->StackSize, FALSE);
    auto* sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    sl->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    sl->Parameters.Others.Argument1 = &urb;
    const NTSTATUS st = ks::call_and_wait(audio.fdo, irp);
    IoFreeIrp(irp);
    return st;
  }
  // The capture filter of the stick whose video function is `v`.
  static bool open_capture(const ks::PhysicalDevice& v, drvtesting::FilterHandles* capture) {
    for (const auto& f : ks::active_interfaces(KSCATEGORY_CAPTURE))
      if (f.pdo == v.pdo) capture->filter = ks::user::OpenDevice(f.symbolicLink);
    return capture->filter != nullptr;
  }
  // Runs the audio pin with `count` sound buffers queued.
  static bool run_with_buffers(HANDLE pin, int count, std::deque<std::unique_ptr<drvtesting::QueuedBuffer>>* q) {
    if (ks::user::SetPinState(pin, KSSTATE_PAUSE) != STATUS_SUCCESS) return false;
    for (int i = 0; i < count; ++i) {
      q->push_back(std::make_unique<drvtesting::QueuedBuffer>(usbstick::kAudioBuffer));
      if (!q->back()->req.Submit(pin, true, &q->back()->head)) return false;
    }
    return ks::user::SetPinState(pin, KSSTATE_RUN) == STATUS_SUCCESS;
  }
  // The stick's audio pin with the 48 kHz 16-bit stereo format.
  HANDLE audio_pin(drvtesting::FilterHandles& capture) {
    const KSPIN_DESCRIPTOR_EX pin = usbstick::AudioCapturePinDescriptor();
    std::vector<uint8_t> wildcard(sizeof(KSDATARANGE), 0), format(82);
    const ULONG rangeSize = sizeof(KSDATARANGE);
    std::memcpy(wildcard.data(), &rangeSize, 4);
    ULONG size = 0;
    auto* range = const_cast<KSDATARANGE*>(pin.PinDescriptor.DataRanges[0]);
    if (pin.IntersectHandler(nullptr, nullptr, nullptr, reinterpret_cast<KSDATARANGE*>(wildcard.data()), range, 82,
                             format.data(), &size) != STATUS_SUCCESS)
      return nullptr;
    return capture.pin(usbstick::kCaptureAudioPin, format);
  }
};

TEST_F(UadFilter, InstallMakesTheAudioFunctionItsOwnDeviceWithTheFilterBelowItsDriver) {
  // The two functions of the stick differ in their interface number's two places only.
  const std::string v = video.enumPath(), a = audio.enumPath();
  ASSERT_EQ(v.size(), a.size());
  int differ = 0;
  for (size_t i = 0; i < v.size(); ++i) differ += v[i] != a[i];
  EXPECT_EQ(differ, 2) << v << " / " << a;
  EXPECT_NE(a.find("&MI_02\\"), std::string::npos) << a;
  RegKey inst(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\" + a, false);
  EXPECT_EQ(inst.ReadMultiString("LowerFilters"), std::vector<std::string>{"RavoUADFilter"});
  RegKey e(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\RavoUADFilter\\Enum", false);
  EXPECT_EQ(e.ReadDword("NextInstance", 0), 1u);
  EXPECT_EQ(e.ReadString("0", ""), a);
  // Installing again counts the device once; the stack is filter below class driver.
  EXPECT_TRUE(ks::install_lower_filter(audio, "RavoUADFilter"));
  EXPECT_EQ(e.ReadDword("NextInstance", 0), 1u);
  EXPECT_EQ(inst.ReadMultiString("LowerFilters"), std::vector<std::string>{"RavoUADFilter"});
  ASSERT_NE(audio.fdo->lower, nullptr);
  EXPECT_EQ(audio.fdo->lower->DriverObject, filter->driver());
  EXPECT_EQ(audio.fdo->lower->lower, audio.pdo);
  // With the stream closed the class driver streams from setting 1.
  for (int i = 0; i < 200 && counters().completed < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(counters().completed, 3u);
  EXPECT_EQ(model->alternate_setting(2), 1);
  EXPECT_EQ(class_request(), STATUS_SUCCESS);
}

TEST_F(UadFilter, TheSticksAudioPinDeliversTheModelsSoundWhileTheClassDriverIsShutOut) {
  drvtesting::FilterHandles capture;
  ASSERT_TRUE(capture.open(KSCATEGORY_CAPTURE));
  HANDLE pin = audio_pin(capture);
  ASSERT_NE(pin, nullptr);
  bool ok = false;
  std::vector<drvtesting::CapturedFrame> got;
  {
    std::deque<std::unique_ptr<drvtesting::QueuedBuffer>> q;
    ASSERT_TRUE(run_with_buffers(pin, 4, &q));
    // The filter holds the streaming interface: the class driver's requests fail.
    EXPECT_EQ(class_request(), STATUS_UNSUCCESSFUL);
    for (auto& b : q) {
      ASSERT_EQ(b->req.Wait(60000), STATUS_SUCCESS);
      got.push_back({b->data, b->head});
    }
    EXPECT_EQ(model->alternate_setting(2), 1);
    EXPECT_GE(counters().refused, 1u) << "the class driver's next read was refused";
    // Its client running it again gets its setting 1 refused as well.
    for (int i = 0; i < 200 && counters().inFlight > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(usb_audio_class_restart(audio.fdo), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(model->alternate_setting(2), 1);
    ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    ok = true;
  }
  ASSERT_TRUE(ok);
  // Each 5,760-byte buffer is 30 ms of the programme's stereo sound, following the one before.
  std::optional<uint64_t> first;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].head.DataUsed, usbstick::kAudioBuffer);
    const auto* pcm = reinterpret_cast<const int16_t*>(got[i].data.data());
    const std::optional<uint64_t> at =
        hw::AnalogSource::find_pcm(programme, hw::AnalogSource::Listen::Stereo, pcm, usbstick::kAudioBuffer / 4);
    ASSERT_TRUE(at.has_value()) << "buffer " << i << " is no stretch of the programme's sound";
    if (i == 0) first = at;
    std::vector<int16_t> expected(usbstick::kAudioBuffer / 2);
    hw::AnalogSource::pcm(programme, hw::AnalogSource::Listen::Stereo, *first + i * (usbstick::kAudioBuffer / 4),
                          expected.data(), usbstick::kAudioBuffer / 4);
    EXPECT_EQ(std::memcmp(expected.data(), pcm, usbstick::kAudioBuffer), 0) << "buffer " << i << " follows on";
  }
  capture.close(pin);
  // Closed: setting 0 again and the function driver's requests pass.
  EXPECT_EQ(model->alternate_setting(2), 0);
  EXPECT_EQ(class_request(), STATUS_SUCCESS);
  EXPECT_FALSE(usbstick::StickDevice(KsGetDeviceForDeviceObject(video.fdo))->audioLink.Linked());
  // Run again by its client, the function driver streams from setting 1 as before the hold.
  const uint64_t before = counters().completed;
  EXPECT_EQ(usb_audio_class_restart(audio.fdo), STATUS_SUCCESS);
  for (int i = 0; i < 200 && counters().completed < before + 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(counters().completed, before + 3);
  EXPECT_EQ(model->alternate_setting(2), 1);
  // The open, start, stop, close round again on the same stream.
  HANDLE again = audio_pin(capture);
  ASSERT_NE(again, nullptr);
  const auto more = drvtesting::capture_frames(again, usbstick::kAudioBuffer, 2, &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_TRUE(hw::AnalogSource::find_pcm(programme, hw::AnalogSource::Listen::Stereo,
                                         reinterpret_cast<const int16_t*>(more[1].data.data()),
                                         usbstick::kAudioBuffer / 4)
                  .has_value());
  capture.close(again);
  EXPECT_EQ(model->alternate_setting(2), 0);
}

TEST_F(UadFilter, FindDeviceWantsExactlyTwoDifferencesAndAWellFormedRecord) {
  // Paths against the audio function's registered one: the video function's differs in two
  // places (the interface number's).
  const std::string v = video.enumPath(), registered = audio.enumPath();
  auto with = [&](std::vector<size_t> places) {
    std::u16string p = wide(registered);
    for (size_t at : places) p[at] = p[at] == u'7' ? u'8' : u'7';
    return p;
  };
  const size_t early = 5, later = 9, last = registered.size() - 1;
  std::u16string padded = wide(v);
  padded.push_back(u'\0');
  padded += u"ab";  // a length that reaches past the path's terminator
  CountingSink a, b;
  struct Case {
    const char* what;
    std::u16string path;
    ULONG inLength, outLength, length;
    NTSTATUS status;
    bool found;
  } cases[] = {
      {"the video function's path", wide(v), 24, 8, 0, STATUS_SUCCESS, true},
      {"no difference", wide(registered), 24, 8, 0, STATUS_INVALID_PARAMETER, false},
      {"one difference", with({last}), 24, 8, 0, STATUS_INVALID_PARAMETER, false},
      {"three differences", with({early, later, last}), 24, 8, 0, STATUS_INVALID_PARAMETER, false},
      {"a record that is not 24 bytes", wide(v), 20, 8, 0, STATUS_SUCCESS, false},
      {"a length past the path's terminator", padded, 24, 8, 0, STATUS_INVALID_PARAMETER, false},
      {"an odd length", wide(v), 24, 8, 7, STATUS_INVALID_PARAMETER, false},
      {"a length past the longest path", wide(v), 24, 8, 1000, STATUS_INVALID_PARAMETER, false},
      {"an answer that is not 8 bytes binds but fails", wide(v), 24, 4, 0, STATUS_INVALID_PARAMETER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CUadStream* s = nullptr;
    EXPECT_EQ(find(c.path, &a, &s, c.inLength, c.outLength, c.length), c.status);
    EXPECT_EQ(s != nullptr, c.found);
  }
  // The binding of the short answer took (a second find replaces the sink): a stream with a
  // sink of its own sees it detach when the audio function stops.
  CUadStream* s = nullptr;
  ASSERT_EQ(find(wide(v), &b, &s), STATUS_SUCCESS);
  ASSERT_EQ(s->Control(0, UAD_STREAM_OPEN), STATUS_SUCCESS);
  EXPECT_EQ(s->Control(0, UAD_STREAM_STOP), STATUS_SUCCESS) << "a stop with nothing outstanding returns at once";
  EXPECT_EQ(audioClass->stop(audio), STATUS_SUCCESS);
  EXPECT_EQ(a.detach, 0);
  EXPECT_EQ(b.detach, 1);
  EXPECT_EQ(model->alternate_setting(2), 0) << "the detach closed the stream";
  EXPECT_EQ(audioClass->start(audio), STATUS_SUCCESS);
  // Started again: found again, streams again.
  ASSERT_EQ(find(wide(v), &b, &s), STATUS_SUCCESS);
  EXPECT_EQ(s->Control(0, UAD_STREAM_OPEN), STATUS_SUCCESS);
  EXPECT_EQ(s->Control(0, UAD_STREAM_START), STATUS_SUCCESS);
  for (int i = 0; i < 500 && b.data < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(b.data, 2);
  EXPECT_EQ(s->Control(0, UAD_STREAM_STOP), STATUS_SUCCESS);
  EXPECT_EQ(s->Control(0, UAD_STREAM_CLOSE), STATUS_SUCCESS);
  EXPECT_EQ(s->Control(0, 9), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(b.detach, 1);
}

TEST_F(UadFilter, ByteControlsReachTheSticksRegistersForTheLowerCaseName) {
  std::string lower = audio.enumPath();
  for (char& c : lower) c = char(std::tolower(uint8_t(c)));
  const std::u16string name = wide(lower);
  std::string vl = video.enumPath();
  for (char& c : vl) c = char(std::tolower(uint8_t(c)));
  const std::u16string video_lower = wide(vl);
  // A write of register 0x0A0, then a read: the byte at offset 2, the rest as given.
  auto w = byte_record(0x0A0, 0x5A, name);
  EXPECT_EQ(control(false, IOCTL_UADFILTER_WRITE_BYTE, w.data(), ULONG(w.size()), nullptr, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(model->reg(0x0A0), 0x5A);
  auto r = byte_record(0x0A0, 0x00, name);
  const auto before = r;
  const ControlAnswer a = control(false, IOCTL_UADFILTER_READ_BYTE, r.data(), ULONG(r.size()), r.data(), ULONG(r.size()));
  EXPECT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(a.information, 3u);
  EXPECT_EQ(r[2], 0x5A);
  r[2] = before[2];
  EXPECT_EQ(r, before);
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    ULONG inLength;  // 0: the record's
    NTSTATUS status;
  } cases[] = {
      {"the name as the registry spells it", byte_record(0x0A0, 1, wide(audio.enumPath())), 0, STATUS_INVALID_PARAMETER},
      {"the video function's name", byte_record(0x0A0, 1, video_lower), 0, STATUS_INVALID_PARAMETER},
      {"a name length past the input", byte_record(0x0A0, 1, name, ULONG(name.size() * 2 + 10)), 0,
       STATUS_INVALID_PARAMETER},
      {"a name length past the longest path", byte_record(0x0A0, 1, name, 4000), 0, STATUS_INVALID_PARAMETER},
      {"a name without its terminator", byte_record(0x0A0, 1, name, ULONG(name.size() * 2)), 0,
       STATUS_INVALID_PARAMETER},
      {"a head cut short", byte_record(0x0A0, 1, name), 6, STATUS_BUFFER_TOO_SMALL},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ULONG n = c.inLength ? c.inLength : ULONG(c.record.size());
    EXPECT_EQ(control(false, IOCTL_UADFILTER_WRITE_BYTE, c.record.data(), n, nullptr, 0).status, c.status);
  }
  EXPECT_EQ(model->reg(0x0A0), 0x5A) << "no refused write took";
  // Another code, and a read without room for its answer.
  EXPECT_EQ(control(false, 0x222008, w.data(), ULONG(w.size()), nullptr, 0).status, STATUS_INVALID_PARAMETER);
  std::vector<uint8_t> small(2);
  EXPECT_EQ(control(false, IOCTL_UADFILTER_READ_BYTE, r.data(), ULONG(r.size()), small.data(), 2).status,
            STATUS_BUFFER_TOO_SMALL);
  // The lower-case look-up left the stored name alone: find-device still matches.
  EXPECT_EQ(find(wide(video.enumPath()), nullptr, nullptr), STATUS_SUCCESS);
  // User-mode opens: administrators only (the host's administrator switch).
  for (bool admin : {false, true}) {
    SCOPED_TRACE(admin ? "administrator" : "user");
    ks::set_admin_switch(admin);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(kUadFilterLink, 0x1F01FF, &file, &device), STATUS_SUCCESS);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    irp->RequestorMode = UserMode;
    FILE_OBJECT userFile;
    userFile.DeviceObject = device;
    auto* sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_CREATE;
    sl->FileObject = &userFile;
    EXPECT_EQ(ks::call_and_wait(device, irp), admin ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
    IoFreeIrp(irp);
    ObDereferenceObject(file);
  }
  ks::set_admin_switch(false);
}

TEST_F(UadFilter, SurpriseRemovalWhileTheSticksPinRunsUnlinksItAndTheControlDeviceGoes) {
  drvtesting::FilterHandles capture;
  ASSERT_TRUE(capture.open(KSCATEGORY_CAPTURE));
  HANDLE pin = audio_pin(capture);
  ASSERT_NE(pin, nullptr);
  std::deque<std::unique_ptr<drvtesting::QueuedBuffer>> q;
  ASSERT_TRUE(run_with_buffers(pin, 3, &q));
  ASSERT_EQ(q.front()->req.Wait(60000), STATUS_SUCCESS);
  auto* d = usbstick::StickDevice(KsGetDeviceForDeviceObject(video.fdo));
  ASSERT_TRUE(d->audioLink.Linked());
  EXPECT_EQ(audioClass->surprise_remove(audio), STATUS_SUCCESS);
  EXPECT_FALSE(d->audioLink.Linked()) << "the link was told";
  EXPECT_EQ(find(wide(video.enumPath()), nullptr, nullptr), STATUS_INVALID_PARAMETER) << "a removed stream is not found";
  // The stick's pin stops and closes without the filter.
  EXPECT_EQ(ks::user::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  capture.close(pin);
  EXPECT_EQ(audioClass->remove(audio), STATUS_SUCCESS);
  // The last filter device gone: so is the control device.
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  EXPECT_EQ(IoGetDeviceObjectPointer(kUadFilterLink, 0x1F01FF, &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(UadFilter, SurpriseRemovalWhileStreamingDetachesTheSinkOnceAndRetiresTheTransfers) {
  CountingSink sink;
  CUadStream* s = nullptr;
  start_streaming(sink, &s);
  if (HasFatalFailure()) return;
  ASSERT_GE(sink.data, 2);
  EXPECT_EQ(audioClass->surprise_remove(audio), STATUS_SUCCESS);
  EXPECT_EQ(sink.detach, 1);
  const int data = sink.data;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink.data, data) << "every transfer was retired before the detach returned";
  EXPECT_EQ(audioClass->remove(audio), STATUS_SUCCESS);
  EXPECT_EQ(sink.detach, 1) << "the removal after the surprise sends no second detach";
}

TEST_F(UadFilter, TwoSticksEachDeliverTheirOwnSound) {
  hw::AnalogProgramme other = programme;
  other.left_hz = programme.left_hz * 3 / 2;
  other.right_hz = programme.right_hz * 5 / 4;
  plug(source2, other, 3, &model2, &video2, &audio2);
  if (HasFatalFailure()) return;
  struct Run {
    const ks::PhysicalDevice* video;
    const hw::AnalogProgramme* sound;
    const hw::AnalogProgramme* not_sound;
  } runs[] = {{&video2, &other, &programme}, {&video, &programme, &other}};
  drvtesting::FilterHandles captures[2];
  HANDLE pins[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(open_capture(*runs[i].video, &captures[i]));
    pins[i] = audio_pin(captures[i]);
    ASSERT_NE(pins[i], nullptr);
  }
  // Both pins run at once; each buffer is a stretch of its own stick's sound only.
  std::vector<drvtesting::CapturedFrame> got[2];
  bool ok[2] = {false, false};
  std::thread second([&] { got[1] = drvtesting::capture_frames(pins[1], usbstick::kAudioBuffer, 3, &ok[1]); });
  got[0] = drvtesting::capture_frames(pins[0], usbstick::kAudioBuffer, 3, &ok[0]);
  second.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ok[i]);
    ASSERT_EQ(got[i].size(), 3u);
    for (const auto& f : got[i]) {
      const auto* pcm = reinterpret_cast<const int16_t*>(f.data.data());
      EXPECT_TRUE(hw::AnalogSource::find_pcm(*runs[i].sound, hw::AnalogSource::Listen::Stereo, pcm,
                                             usbstick::kAudioBuffer / 4)
                      .has_value());
      EXPECT_FALSE(hw::AnalogSource::find_pcm(*runs[i].not_sound, hw::AnalogSource::Listen::Stereo, pcm,
                                              usbstick::kAudioBuffer / 4)
                       .has_value());
    }
    captures[i].close(pins[i]);
  }
}

// The audio function's traffic while the filter streams, written as a usbmon capture and read
// back by tshark: the filter's selection of setting 1 of interface 2, isochronous reads of 30
// packets from endpoint 0x83, each packet 192 bytes of sound.
TEST_F(UadFilter, TsharkReadsTheFiltersIsochronousReadsOfTheAudioPipe) {
  const std::string file = (home.path() / "audio.pcap").string(), text = (home.path() / "audio.txt").string();
  ASSERT_TRUE(model->capture_usbmon(file, 8192));
  CountingSink sink;
  CUadStream* s = nullptr;
  start_streaming(sink, &s);
  if (HasFatalFailure()) return;
  ASSERT_EQ(s->Control(0, UAD_STREAM_STOP), STATUS_SUCCESS);
  ASSERT_EQ(s->Control(0, UAD_STREAM_CLOSE), STATUS_SUCCESS);
  model->stop_capture();
  ASSERT_EQ(std::system(("tshark -r '" + file + "' -V > '" + text + "' 2>&1").c_str()), 0);
  std::ifstream in(text);
  const std::string out{std::istreambuf_iterator<char>(in), {}};
  for (const char* want :
       {"bRequest: SET INTERFACE (11)\n    bAlternateSetting: 1\n    wInterface: 2",
        "bRequest: SET INTERFACE (11)\n    bAlternateSetting: 0\n    wInterface: 2", "URB transfer type: URB_ISOCHRONOUS (0x00)",
        "Endpoint: 0x83, Direction: IN", "Number of ISO descriptors: 30", "USB isodesc 29 [Success] (192 bytes)"})
    EXPECT_NE(out.find(want), std::string::npos) << want;
}

}  // namespace
