// The device host loading drivers from their modules: the process links no driver, only the
// kernel layer and the board models, as the device host program does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "drvpackage/package.h"
#include "drivinst/registry_devices.h"
#include "hw/fx2.h"
#include "ir_control.h"
#include "ks/files.h"
#include "ks/host.h"
#include "registry/reg_key.h"
#include "usbaudio/uad.h"
#include "vantra/testing.h"

namespace ks::host {
void register_builtin();
}

namespace {

namespace fs = std::filesystem;
const std::string kBin = VANTRA_BINARY_DIR "/bin";

// The driver installer's device manager over a running host, as the host's control socket
// serves it: "devices" lists the host's devices, any other request makes the host look again
// (each answer kept as "<n> started, <n> removed, <n> waiting<error>").
std::unique_ptr<drivinst::RegistryDevices> InstallerOver(ks::host::Host& host, const vantra::testing::TempHome& home,
                                                         std::vector<std::string>* answers) {
  return std::make_unique<drivinst::RegistryDevices>(
      fs::path(home.path()) / "DriverStore", drivinst::CallCoInstallerModule,
      [&host, answers](const std::string& request) -> std::optional<std::string> {
        if (request == "devices") {
          std::string list = "ok";
          for (const auto& d : host.devices()) list += "\n" + d;
          return list;
        }
        const auto r = host.refresh();
        answers->push_back(std::to_string(r.started) + " started, " + std::to_string(r.removed) + " removed, " +
                           std::to_string(r.waiting) + " waiting" + r.error);
        return std::optional<std::string>(r.error.empty() ? "ok" : "error: " + r.error);
      });
}

TEST(DevHostModules, BoardsStartWithTheirDriverModulesAndStopClean) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  auto boards = ks::host::read_descriptions(kBin + "/boards/default.board");
  auto test = ks::host::read_descriptions(kBin + "/boards/testboard.board");
  ASSERT_EQ(boards.size(), 1u);
  ASSERT_EQ(test.size(), 1u);
  test[0].device = 6;  // beside the default board
  boards.push_back(test[0]);
  ks::host::Host host;
  host.start(boards, {false, 1767225600, kBin});
  std::multiset<std::string> names;
  for (const auto& l : host.list()) names.insert(l.board + ": " + l.friendlyName);
  EXPECT_EQ(names, (std::multiset<std::string>{
                       "VantraHDTV DVB-T (CX2388x): VantraHDTV, BDA Tuner1",
                       "VantraHDTV DVB-T (CX2388x): VantraHDTV, Transport Stream Capture1",
                       "VantraHDTV DVB-T (CX2388x): VantraHDTV, NTSC/ATSC WDM TvTuner",
                       "VantraHDTV DVB-T (CX2388x): VantraHDTV, WDM Video Capture1",
                       "VantraHDTV DVB-T (CX2388x): VantraHDTV, WDM Crossbar1",
                       "VantraHDTV DVB-T (CX2388x): VantraHDTV, TvAudio1",
                       "Vantra test board: VantraHDTV, BDA Tuner1",
                       "Vantra test board: VantraHDTV, Transport Stream Capture1",
                   }));
  EXPECT_TRUE(host.stop());
  // A second start in the same process loads the (still mapped) module again from scratch.
  ks::host::Host again;
  again.start(ks::host::read_descriptions(kBin + "/boards/default.board"), {false, 1767225600, kBin});
  EXPECT_EQ(again.list().size(), 6u);
  EXPECT_TRUE(again.stop(/*surprise=*/true));
}

// The CX23885 boards from their module: the single-tuner board's filters without numbers, the
// dual-tuner board's numbered per tuner, and one audio capture, video capture, TV audio and
// crossbar filter on each board.
TEST(DevHostModules, Cx23885BoardsStartFromTheirModule) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  auto boards = ks::host::read_descriptions(kBin + "/boards/cx885-dvbt.board");
  auto dual = ks::host::read_descriptions(kBin + "/boards/cx885-dvbt-dual.board");
  ASSERT_EQ(boards.size(), 1u);
  ASSERT_EQ(dual.size(), 1u);
  dual[0].device = 6;
  boards.push_back(dual[0]);
  ks::host::Host host;
  host.start(boards, {false, 1767225600, kBin});
  std::multiset<std::string> names;
  for (const auto& l : host.list()) names.insert(l.board + ": " + l.friendlyName);
  EXPECT_EQ(names, (std::multiset<std::string>{
                       "VantraHDTV DVB-T (CX23885): VantraHDTV, BDA Tuner",
                       "VantraHDTV DVB-T (CX23885): VantraHDTV, Transport Stream Capture",
                       "VantraHDTV DVB-T (CX23885): VantraHDTV, WDM Crossbar",
                       "VantraHDTV DVB-T (CX23885): VantraHDTV, NTSC/ATSC WDM TvTuner",
                       "VantraHDTV DVB-T (CX23885): VantraHDTV, WDM Video Capture",
                       "VantraHDTV DVB-T (CX23885): VantraHDTV, WDM Audio Capture",
                       "VantraHDTV DVB-T (CX23885): VantraHDTV, WDM TvAudio",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, WDM Video Capture",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, WDM Audio Capture",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, WDM TvAudio",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, NTSC/ATSC WDM TvTuner1",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, NTSC/ATSC WDM TvTuner2",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, BDA Tuner1",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, BDA Tuner2",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, Transport Stream Capture1",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, Transport Stream Capture2",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, WDM Crossbar",
                   }));
  EXPECT_TRUE(host.stop());
}

// A USB stick on a hub port beside a PCI board: its BDA driver from its module (which starts
// only with the demodulator flag its description puts into the device key).
TEST(DevHostModules, UsbStickStartsBesideAPciBoard) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  auto boards = ks::host::read_descriptions(kBin + "/boards/testboard.board");
  auto stick = ks::host::read_descriptions(kBin + "/boards/usbstick.board");
  ASSERT_EQ(stick.size(), 1u);
  EXPECT_EQ(stick[0].port, 2);
  boards.push_back(stick[0]);
  ks::host::Host host;
  host.start(boards, {false, 1767225600, kBin});
  std::multiset<std::string> names;
  for (const auto& l : host.list())
    if (l.board == stick[0].name) names.insert(l.friendlyName + " " + l.device.substr(0, 4));
  EXPECT_EQ(names, (std::multiset<std::string>{"Pellwick, BDA Tuner USB\\", "Pellwick, WDM TsCapture USB\\"}));
  EXPECT_TRUE(host.stop());
}

// A sink that counts the sound transfers the audio filter hands it and its detach.
struct CountingSink : uad::IUadSink {
  std::atomic<int> data{0}, detach{0};
  NTSTATUS Notify(PURB urb, ULONG event, ULONG) override {
    if (event == uad::UAD_SINK_DATA && urb) ++data;
    if (event == uad::UAD_SINK_DETACH && !urb) ++detach;
    return STATUS_SUCCESS;
  }
};

// The audio stream of the stick whose video function is `video`, found through the filter's
// control device as the stick's driver finds it, bound to `sink`, opened and started, with two
// sound transfers handed to the sink; null when any of that failed.
uad::CUadStream* StreamingStick(const std::string& video, CountingSink* sink) {
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT control = nullptr;
  if (IoGetDeviceObjectPointer(uad::kUadFilterLink, 0x1F01FF, &file, &control) != STATUS_SUCCESS) return nullptr;
  const std::u16string path(video.begin(), video.end());
  uad::UadBinding binding;
  binding.length = ULONG((path.size() + 1) * 2);
  binding.instance = path.c_str();
  binding.sink = sink;
  uad::CUadStream* stream = nullptr;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(uad::IOCTL_UADFILTER_FIND_DEVICE, control, &binding, sizeof binding, &stream,
                                           sizeof stream, TRUE, &done, &iosb);
  if (IoCallDriver(control, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  IoFreeIrp(irp);
  ObDereferenceObject(file);
  if (iosb.Status != STATUS_SUCCESS || !stream || stream->Control(0, uad::UAD_STREAM_OPEN) != STATUS_SUCCESS ||
      stream->Control(0, uad::UAD_STREAM_START) != STATUS_SUCCESS)
    return nullptr;
  for (int i = 0; i < 500 && sink->data < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return sink->data >= 2 ? stream : nullptr;
}

// The stick's two functions are devices of their own: the video function with the stick's
// driver, the audio function with the audio class driver over the filter its package names.
// The stick's driver finds its audio stream through the filter's control device by its own
// instance path and takes the isochronous sound over; the host stops clean.
TEST(DevHostModules, TheStickAudioFunctionStartsWithTheFilterBelowItsClassDriver) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  ks::host::Host host;
  host.start(ks::host::read_descriptions(kBin + "/boards/usbstick.board"), {false, 1767225600, kBin});
  const auto devices = host.devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].rfind("USB\\VID_7A69&PID_0C01&MI_00\\6&", 0), 0u) << devices[0];
  EXPECT_EQ(devices[1].rfind("USB\\VID_7A69&PID_0C01&MI_02\\6&", 0), 0u) << devices[1];
  const std::string enumKey = "System\\CurrentControlSet\\Enum\\";
  vantra::registry::RegKey audio(HKEY_LOCAL_MACHINE, enumKey + devices[1], false, KEY_READ);
  EXPECT_EQ(audio.ReadString("Service", ""), "usbaudio");
  EXPECT_EQ(audio.ReadMultiString("LowerFilters"), std::vector<std::string>{"RavoUADFilter"});
  EXPECT_EQ(vantra::registry::RegKey(HKEY_LOCAL_MACHINE, enumKey + devices[0], false, KEY_READ).ReadString("Service", ""),
            "RavoUDTV64");
  vantra::registry::RegKey e(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\RavoUADFilter\\Enum", false,
                             KEY_READ);
  EXPECT_EQ(e.ReadDword("NextInstance", 0), 1u);
  EXPECT_EQ(e.ReadString("0", ""), devices[1]);

  CountingSink sink;
  uad::CUadStream* stream = StreamingStick(devices[0], &sink);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->Control(0, uad::UAD_STREAM_STOP), STATUS_SUCCESS);
  EXPECT_EQ(stream->Control(0, uad::UAD_STREAM_CLOSE), STATUS_SUCCESS);
  EXPECT_TRUE(host.stop());
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT control = nullptr;
  EXPECT_EQ(IoGetDeviceObjectPointer(uad::kUadFilterLink, 0x1F01FF, &file, &control), STATUS_OBJECT_NAME_NOT_FOUND);
}

// A stick pulled out of the host while the filter streams to the stick driver's sink: the sink
// is told once that the stream let go, every transfer has retired when the unplug returns, and
// the removal that follows the surprise removal tells it nothing more.
TEST(DevHostModules, AStickPulledOutWhileTheFilterStreamsDetachesItsSinkOnce) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  ks::host::Host host;
  const auto boards = ks::host::read_descriptions(kBin + "/boards/usbstick.board");
  host.start(boards, {false, 1767225600, kBin});
  const auto devices = host.devices();
  ASSERT_EQ(devices.size(), 2u);
  CountingSink sink;
  ASSERT_NE(StreamingStick(devices[0], &sink), nullptr);
  ASSERT_TRUE(host.unplug(boards.at(0).port));
  EXPECT_TRUE(host.devices().empty());
  EXPECT_EQ(sink.detach, 1);
  const int data = sink.data;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink.data, data) << "a transfer completed after the unplug returned";
  EXPECT_TRUE(host.stop());
  EXPECT_EQ(sink.detach, 1);
}

// The lower filters an Enum instance lists were written by whoever installed the device: a
// name that is no single service key, or a service that names no module of the driver folder,
// refuses the start with an error naming the filter, and the device stays down.
TEST(DevHostModules, ALowerFilterThatNamesNoModuleRefusesTheStart) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  ks::host::Host host;
  ks::host::Host::Options options{false, 1767225600, kBin};
  options.installedDrivers = true;
  host.start(ks::host::read_descriptions(kBin + "/boards/usbstick.board"), options);
  std::string audio;
  for (const auto& d : host.devices())
    if (d.find("&MI_02\\") != std::string::npos) audio = "System\\CurrentControlSet\\Enum\\" + d;
  ASSERT_FALSE(audio.empty());
  using vantra::registry::RegKey;
  ASSERT_TRUE(RegKey(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\usbaudio", true).WriteString("ImagePath", "usbaudio.so"));
  const struct {
    const char* filter;
    const char* image;  // the filter service's ImagePath (null: none written)
  } cases[] = {{"..\\Evil", nullptr}, {"Gone", "/tmp/Gone.so"}, {"Gone", "Gone"}, {"NoSuchFilter", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    RegKey inst(HKEY_LOCAL_MACHINE, audio, false);
    ASSERT_TRUE(inst.WriteString("Service", "usbaudio"));
    ASSERT_TRUE(inst.WriteMultiString("LowerFilters", {c.filter}));
    RegKey svc(HKEY_LOCAL_MACHINE, std::string("System\\CurrentControlSet\\Services\\") + "Gone", true);
    if (c.image) {
      ASSERT_TRUE(svc.WriteString("ImagePath", c.image));
    }
    const auto r = host.refresh();
    EXPECT_EQ(r.started, 0);
    EXPECT_NE(r.error.find(c.filter), std::string::npos) << r.error;
    EXPECT_EQ(r.waiting, 2);
    // A refused start is not tried again until the device is found anew: unbound, a fresh host.
    ASSERT_TRUE(inst.WriteString("Service", ""));
    EXPECT_TRUE(host.stop());
    host.start(ks::host::read_descriptions(kBin + "/boards/usbstick.board"), options);
  }
  EXPECT_TRUE(host.stop());
}

// The installed suite's way: the boards' devices are present and wait until the driver
// installer binds their packages (the build's install files), then start with the modules the
// packages name; removing the packages takes the devices down again, and they wait anew.
TEST(DevHostModules, DevicesWaitForTheirPackagesAndStartWhenDrivinstBindsThem) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  auto boards = ks::host::read_descriptions(kBin + "/boards/default.board");
  auto stick = ks::host::read_descriptions(kBin + "/boards/usbstick.board");
  boards.push_back(stick.at(0));
  ks::host::Host host;
  ks::host::Host::Options options{false, 1767225600, kBin};
  options.installedDrivers = true;  // the descriptions' driver halves are not used
  host.start(boards, options);
  EXPECT_TRUE(host.list().empty());
  ASSERT_EQ(host.waiting().size(), 3u);  // the card, the stick's video and audio functions
  EXPECT_EQ(host.waiting()[0], "VantraHDTV DVB-T (CX2388x): PCI\\VEN_14F1&DEV_8800&SUBSYS_88115654&REV_05\\0");
  // A binding written by others that names a module outside the driver folder (or not a
  // module) is none: the device keeps waiting.
  const std::string instance = "System\\CurrentControlSet\\Enum\\PCI\\VEN_14F1&DEV_8800&SUBSYS_88115654&REV_05\\0";
  ASSERT_TRUE(vantra::registry::RegKey(HKEY_LOCAL_MACHINE, instance, false).WriteString("Service", "other"));
  for (const char* image : {"../../bin/osk88avs.so", "/work/osk88avs.so", "osk88avs", ".so"}) {
    ASSERT_TRUE(vantra::registry::RegKey(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\other", true)
                    .WriteString("ImagePath", image));
    const auto r = host.refresh();
    EXPECT_EQ(r.started + r.removed, 0) << image;
    EXPECT_EQ(r.waiting, 3) << image;
    EXPECT_EQ(r.error, "") << image;
  }

  std::vector<std::string> answers;
  auto installer = InstallerOver(host, home, &answers);
  drivinst::RegistryDevices& devices = *installer;
  devices.SetModuleFolder(kBin);  // the stick's co-installer
  bool reboot = false;
  std::string error;
  ASSERT_TRUE(devices.UpdateDriver("PCI\\VEN_14F1&DEV_8800&SUBSYS_88115654", kBin + "/drivers/X64/osk88avs.inf", &reboot,
                                   &error))
      << error;
  ASSERT_TRUE(devices.UpdateDriver("USB\\VID_7A69&PID_0C01&MI_00", kBin + "/drivers/X64/RavoUDTV64.inf", &reboot, &error))
      << error;
  // The stick's audio function is a device of its own, waiting for its package.
  EXPECT_EQ(answers, (std::vector<std::string>{"1 started, 0 removed, 2 waiting", "1 started, 0 removed, 1 waiting"}));
  std::multiset<std::string> names;
  for (const auto& l : host.list()) names.insert(l.friendlyName);
  EXPECT_EQ(names.count("VantraHDTV, BDA Tuner1"), 1u);
  EXPECT_EQ(names.count("Pellwick, BDA Tuner"), 1u) << "the stick starts only with its package's hardware values";
  EXPECT_EQ(names.size(), 8u);
  // The package's pin category names, for the capture filter's pins.
  vantra::registry::RegKey audio(HKEY_LOCAL_MACHINE,
                                 "System\\CurrentControlSet\\Control\\MediaCategories\\{9DA02733-7910-40F2-95DD-0441676C9A9B}",
                                 false, KEY_READ);
  EXPECT_EQ(audio.ReadString("Name", ""), "Audio Out");

  // The audio function's package puts the filter below the class driver: the filter's service
  // counts the device in its Enum key.
  answers.clear();
  ASSERT_TRUE(devices.UpdateDriver("USB\\VID_7A69&PID_0C01&MI_02", kBin + "/drivers/X64/RavoUADFilter.inf", &reboot, &error))
      << error;
  EXPECT_EQ(answers, std::vector<std::string>{"1 started, 0 removed, 0 waiting"});
  std::string audioPath;
  for (const auto& d : host.devices())
    if (d.find("&MI_02\\") != std::string::npos) audioPath = d;
  const std::string filterKey = "System\\CurrentControlSet\\Services\\RavoUADFilter";
  {
    vantra::registry::RegKey inst(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\" + audioPath, false, KEY_READ);
    EXPECT_EQ(inst.ReadString("Service", ""), "usbaudio");
    EXPECT_EQ(inst.ReadMultiString("LowerFilters"), std::vector<std::string>{"RavoUADFilter"});
    vantra::registry::RegKey e(HKEY_LOCAL_MACHINE, filterKey + "\\Enum", false, KEY_READ);
    EXPECT_EQ(e.ReadDword("Count", 0), 1u);
    EXPECT_EQ(e.ReadDword("NextInstance", 0), 1u);
    EXPECT_EQ(e.ReadString("0", ""), audioPath);
    EXPECT_EQ(vantra::registry::RegKey(HKEY_LOCAL_MACHINE, filterKey, false, KEY_READ).ReadString("ImagePath", ""),
              "RavoUADFilter.so");
  }
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT control = nullptr;
  ASSERT_EQ(IoGetDeviceObjectPointer(uad::kUadFilterLink, 0x1F01FF, &file, &control), STATUS_SUCCESS);
  ObDereferenceObject(file);
  answers.clear();
  EXPECT_TRUE(devices.RemoveDevices("USB\\VID_7A69&PID_0C01&MI_02"));
  EXPECT_EQ(answers, std::vector<std::string>{"0 started, 1 removed, 1 waiting"});
  EXPECT_FALSE(vantra::registry::RegKey(HKEY_LOCAL_MACHINE).KeyExists(filterKey)) << "the filter's service goes with its device";
  EXPECT_EQ(IoGetDeviceObjectPointer(uad::kUadFilterLink, 0x1F01FF, &file, &control), STATUS_OBJECT_NAME_NOT_FOUND)
      << "the filter unloads with its last device";

  answers.clear();
  EXPECT_TRUE(devices.RemoveDevices("USB\\VID_7A69&PID_0C01&MI_00"));
  EXPECT_EQ(answers, std::vector<std::string>{"0 started, 1 removed, 2 waiting"});
  ASSERT_EQ(host.waiting().size(), 2u);
  EXPECT_EQ(host.waiting()[0].rfind("Pellwick USB stick (BDA): USB\\VID_7A69&PID_0C01&MI_00\\6&", 0), 0u) << host.waiting()[0];
  EXPECT_EQ(host.waiting()[1].rfind("Pellwick USB stick (BDA): interface 2: USB\\VID_7A69&PID_0C01&MI_02\\6&", 0), 0u)
      << host.waiting()[1];
  EXPECT_EQ(host.list().size(), 6u);
  EXPECT_TRUE(host.stop());
}

// The shipped descriptions keep the hardware only: a host started without the installer gives
// each device the driver half of the package serving its id (its module, service, seeds, pin
// category names and service values), and the boards start as they did when the descriptions
// carried it.
TEST(DevHostModules, ShippedDescriptionsTakeTheirDriverHalfFromThePackageServingTheirId) {
  ks::host::register_builtin();
  struct Case {
    const char* file;
    const char* service;  // what each device of the file runs as
    size_t filters;       // filters listed for the file's boards
    std::map<std::string, DWORD> driverData;  // package seeds (and board values beside them)
    std::map<std::string, DWORD> serviceValues;
    bool pinNames;  // the package's names of the capture filter's pins
    size_t functions = 1;  // devices of each board (a composite USB device's functions)
  };
  const Case cases[] = {
      {"default.board", "osk88avs", 6, {{"TunerType", 267}, {"dwIsTSStream", 1}}, {}, true},
      {"cx88-dvbt.board", "osk88avs", 6, {{"BdaTunerType", 267}}, {}, true},
      {"cx88-atsc.board", "osk88avs", 6, {{"TunerType", 268}}, {}, true},
      {"cx88-dvbs.board", "osk88avs", 6, {{"BdaTunerType", 272}}, {}, true},
      {"cx88-dvbt-bda.board", "osk88avs", 6, {{"TunerType", 267}}, {}, true},
      {"cx88-dvbt-two.board", "osk88avs", 12, {{"TunerType", 267}}, {}, true},
      {"cx88-hybrid.board", "osk88avs", 6, {{"TunerType", 275}}, {}, true},
      {"cx88-ntsc.board", "osk88avs", 6, {{"VideoStandard", 1}}, {}, true},
      {"cx885-atsc.board", "osk885avs", 7, {{"TunerType", 287}, {"TunerIrEnabled", 2}, {"dwIsTSStream", 1}}, {}, false},
      {"cx885-dvbt.board", "osk885avs", 7, {{"TunerType", 288}, {"TunerIrEnabled", 2}}, {}, false},
      {"cx885-dvbt-dual.board", "osk885avs", 10, {{"HasDualTuner", 1}, {"TunerIrEnabled", 2}}, {}, false},
      {"cx885-xc5000.board", "osk885avs", 7, {{"TunerI2CAddress", 200}, {"dwIsTSStream", 1}}, {}, false},
      // The encoder board: the capture filter, the crossbar, the two audio filters and the TV
      // tuner (its MPEG encoder filter is of the encoder category, which the listing leaves out).
      {"cx885-encoder.board", "osk885avs", 5, {{"TunerType", 292}, {"TunerIrEnabled", 2}, {"dwIsTSStream", 1}}, {}, false},
      {"cx885-comb.board", "osk885avs", 4, {{"Use3DComb", 1}, {"TunerIrEnabled", 2}}, {}, false},
      {"kq4426-atsc.board", "OskaHm64", 6, {{"TunerType", 3}}, {{"DriverMode", 2}, {"TunerType", 2}, {"CardType", 0}}, false},
      // Two packages serve the stick's id; the installer's list names the BDA build first.
      // Its audio function is a device of its own, with the audio class driver.
      {"usbstick.board", "RavoUDTV64", 2, {{"TunerType", 1}}, {}, false, 2},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    covered.insert(c.file);
    vantra::testing::TempHome home;
    const auto boards = ks::host::read_descriptions(kBin + "/boards/" + c.file);
    for (const auto& b : boards) {
      EXPECT_EQ(b.driver + b.service, "");
      EXPECT_TRUE(b.serviceValues.empty() && b.hardwareValues.empty() && b.mediaCategories.empty());
    }
    ks::host::Host host;
    host.start(boards, {false, 1767225600, kBin});
    EXPECT_TRUE(host.waiting().empty());
    EXPECT_EQ(host.list().size(), c.filters);
    const auto devices = host.devices();
    EXPECT_EQ(devices.size(), boards.size() * c.functions);
    for (const auto& d : devices) {
      const std::string instance = "System\\CurrentControlSet\\Enum\\" + d;
      vantra::registry::RegKey inst(HKEY_LOCAL_MACHINE, instance, false, KEY_READ);
      if (d.find("&MI_02\\") != std::string::npos) {
        EXPECT_EQ(inst.ReadString("Service", ""), "usbaudio") << d;
        continue;
      }
      EXPECT_EQ(inst.ReadString("Service", ""), c.service) << d;
      vantra::registry::RegKey data(HKEY_LOCAL_MACHINE,
                                    "System\\CurrentControlSet\\Control\\Class\\" + inst.ReadString("Driver", "") + "\\DriverData",
                                    false, KEY_READ);
      for (const auto& [name, value] : c.driverData) EXPECT_EQ(data.ReadDword(name), value) << d << " " << name;
    }
    vantra::registry::RegKey svc(HKEY_LOCAL_MACHINE, std::string("System\\CurrentControlSet\\Services\\") + c.service, false,
                                 KEY_READ);
    for (const auto& [name, value] : c.serviceValues) EXPECT_EQ(svc.ReadDword(name), value) << name;
    vantra::registry::RegKey audio(
        HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\MediaCategories\\{9DA02733-7910-40F2-95DD-0441676C9A9B}", false,
        KEY_READ);
    EXPECT_EQ(audio.ReadString("Name", ""), c.pinNames ? "Audio Out" : "");
    EXPECT_TRUE(host.stop());
  }
  // Every shipped description is one of the cases, but the test board's (its driver ships no
  // package).
  for (const auto& e : fs::directory_iterator(kBin + "/boards")) {
    const std::string name = e.path().filename().string();
    if (name == "testboard.board") continue;
    if (name == "pellwick.board") continue;  // a stick with children: the test below
    if (name == "pellwick-remote.board") continue;  // its edition with a remote: its own test below
    if (name == "tdmb.board") continue;  // a two-function card with a child: its own test beside its drivers
    if (name == "bt878-dvbt.board") continue;  // a two-function card with children: its own test beside its model
    EXPECT_TRUE(covered.count(name)) << name;
  }
}

// The FX2 stick from its description: pellwick (its package serving the cold id) loads the
// firmware, the stick leaves the bus and comes back warm; the host removes the cold device,
// finds the warm one and starts pellwick on it from the same package, then presents the
// children that package names, which start with their own packages' settings and reach the
// stick through the interfaces it lends.
TEST(DevHostModules, TheFx2StickComesBackWarmAndItsChildrenStartFromTheirPackages) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  const auto boards = ks::host::read_descriptions(kBin + "/boards/pellwick.board");
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].driver, "");
  ks::host::Host host;
  host.start(boards, {false, 1767225600, kBin});
  EXPECT_TRUE(host.waiting().empty());
  EXPECT_EQ(host.devices(), (std::vector<std::string>{"USB\\VID_1B3F&PID_DB01\\0", "PELLWICK\\PELLTUNE\\0",
                                                      "PELLWICK\\PELLBDA\\0"}));
  std::multiset<std::string> names;
  for (const auto& l : host.list()) names.insert(l.device + " " + l.friendlyName);
  EXPECT_EQ(names, (std::multiset<std::string>{"USB\\VID_1B3F&PID_DB01\\0 Pellwick, WDM TsCapture",
                                                "PELLWICK\\PELLTUNE\\0 Pellwick, WDM TvTuner",
                                                "PELLWICK\\PELLBDA\\0 Pellwick, BDA Tuner"}));
  const auto instance = [](const std::string& path) {
    return vantra::registry::RegKey(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\" + path, false, KEY_READ);
  };
  const auto driverData = [&](const std::string& path) {
    return vantra::registry::RegKey(
        HKEY_LOCAL_MACHINE,
        "System\\CurrentControlSet\\Control\\Class\\" + instance(path).ReadString("Driver", "") + "\\DriverData", false,
        KEY_READ);
  };
  // The cold device was found and bound as well; it is no device of the host any more.
  EXPECT_EQ(instance("USB\\VID_1B3F&PID_DB00\\0").ReadString("Service", ""), "pellwick");
  struct Case {
    const char* device;
    const char* service;
    std::map<std::string, DWORD> values;  // DriverData: the package's seeds and what the driver wrote
  } cases[] = {
      {"USB\\VID_1B3F&PID_DB01\\0", "pellwick", {{"OskaUINumber", 0x21234}}},
      // The tuner's settings for the stick's MT2060 come with its package; the number it got
      // from pellwick over the lent interface is the stick's.
      {"PELLWICK\\PELLTUNE\\0", "pelltune", {{"TunerBrand", 22}, {"TunerI2CAddress", 0xC0}, {"OskaUINumber", 0x21234}}},
      {"PELLWICK\\PELLBDA\\0", "pellbda", {{"TunerModel", 38}, {"OskaUINumber", 0x21234}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instance(c.device).ReadString("Service", ""), c.service) << c.device;
    const auto data = driverData(c.device);
    for (const auto& [name, value] : c.values) EXPECT_EQ(data.ReadDword(name), value) << c.device << " " << name;
  }
  EXPECT_TRUE(host.stop());
}

// Installed, the stick waits cold until the installer binds its package; started, it comes
// back warm and waits again until the package is bound to the warm id too; then its children
// start with the packages its package names.
TEST(DevHostModules, AnInstalledStickStartsColdThenWarmAsDrivinstBindsEach) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  ks::host::Host host;
  ks::host::Host::Options options{false, 1767225600, kBin};
  options.installedDrivers = true;
  host.start(ks::host::read_descriptions(kBin + "/boards/pellwick.board"), options);
  EXPECT_EQ(host.waiting(), std::vector<std::string>{"Pellwick USB stick (TS): USB\\VID_1B3F&PID_DB00\\0"});
  std::vector<std::string> answers;
  auto installer = InstallerOver(host, home, &answers);
  drivinst::RegistryDevices& devices = *installer;
  bool reboot = false;
  std::string error;
  const std::string inf = kBin + "/drivers/X64/pellwick.inf";
  ASSERT_TRUE(devices.UpdateDriver("USB\\VID_1B3F&PID_DB00", inf, &reboot, &error)) << error;
  EXPECT_EQ(host.waiting(), std::vector<std::string>{"Pellwick USB stick (TS): USB\\VID_1B3F&PID_DB01\\0"});
  EXPECT_TRUE(host.list().empty());
  ASSERT_TRUE(devices.UpdateDriver("USB\\VID_1B3F&PID_DB01", inf, &reboot, &error)) << error;
  // The cold device's start is not counted: it left the bus, and the warm one waits.
  EXPECT_EQ(answers, (std::vector<std::string>{"0 started, 0 removed, 1 waiting", "1 started, 0 removed, 0 waiting"}));
  std::multiset<std::string> names;
  for (const auto& l : host.list()) names.insert(l.friendlyName);
  EXPECT_EQ(names, (std::multiset<std::string>{"Pellwick, WDM TsCapture", "Pellwick, WDM TvTuner", "Pellwick, BDA Tuner"}));
  EXPECT_TRUE(host.stop());
}

// A stick whose firmware never brings it back (an "8051Code" image without descriptors) stays
// cold: the host's start says which board did not start, and everything it began goes again.
TEST(DevHostModules, AStickThatNeverComesBackWarmFailsTheStartNamingIt) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  const auto folder = ks::system_root_folder() / "System32" / "Drivers";
  fs::create_directories(folder);
  std::ofstream(folder / "blank.bin", std::ios::binary) << std::string(0x2000, '\0');
  const std::u16string name = u"blank.bin";
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Velmo\\Pellwick",
                                  "8051Code", REG_SZ, name.c_str(), ULONG((name.size() + 1) * 2)),
            STATUS_SUCCESS);
  ks::host::Host host;
  try {
    host.start(ks::host::read_descriptions(kBin + "/boards/pellwick.board"), {false, 1767225600, kBin});
    ADD_FAILURE() << "a cold stick started: " << host.devices().size() << " devices";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("board \"Pellwick USB stick (TS)\" did not start"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(host.stop());
}

// The FX2 stick of the description, counting the times it comes back on the bus.
class CountedFx2Plug final : public ks::host::UsbPlug {
 public:
  CountedFx2Plug(hw::RfScenario& rf, bool paced, std::shared_ptr<std::atomic<int>> returns)
      : stick_(rf, hw::Fx2Stick::Options{}, paced), returns_(std::move(returns)) {}
  std::shared_ptr<hw::UsbDevice> device() const override { return stick_.device(); }
  void on_arrival(std::function<void(std::shared_ptr<hw::UsbDevice>)> arrived) override {
    stick_.on_reenumerate([returns = returns_, arrived = std::move(arrived)](std::shared_ptr<hw::UsbDevice> d) {
      ++*returns;
      arrived(std::move(d));
    });
  }
  void release() override { stick_.release_ts(true); }
  void shut() override { stick_.shut(); }

 private:
  hw::Fx2TvStick stick_;
  std::shared_ptr<std::atomic<int>> returns_;
};

// A stick whose firmware brings it back cold again: the "8051Code" image holds the cold
// product id in a device descriptor the release patch does not reach (it starts at an odd
// address, and the patch looks at whole 16-bit words), so every start loads the image again and
// the stick leaves the bus once more. The host follows four such returns; at the fifth it gives
// up naming the board instead of reloading it for ever, and nothing of it stays.
TEST(DevHostModules, AStickThatKeepsComingBackColdIsStoppedAtItsFifthReturn) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  auto returns = std::make_shared<std::atomic<int>>(0);
  ks::host::register_usb_plug_model("fx2stick-counted", [returns](hw::RfScenario& rf, bool paced) {
    return std::unique_ptr<ks::host::UsbPlug>(new CountedFx2Plug(rf, paced, returns));
  });
  const auto folder = ks::system_root_folder() / "System32" / "Drivers";
  fs::create_directories(folder);
  std::string image(0x2000, '\0');
  const uint8_t descriptors[] = {
      18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 0x3F, 0x1B, 0x00, 0xDB, 0x00, 0x01, 0, 0, 0, 1,  // device 1B3F:DB00
      9,  2, 18,   0,    1,    1,    0,    0x80, 50,                                            // configuration
      9,  4, 0,    0,    0,    0xFF, 0xFF, 0xFF, 0,                                             // its interface
      0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  image.replace(0x101, sizeof descriptors, reinterpret_cast<const char*>(descriptors), sizeof descriptors);
  std::ofstream(folder / "cold.bin", std::ios::binary) << image;
  const std::u16string name = u"cold.bin";
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Velmo\\Pellwick",
                                  "8051Code", REG_SZ, name.c_str(), ULONG((name.size() + 1) * 2)),
            STATUS_SUCCESS);
  auto boards = ks::host::read_descriptions(kBin + "/boards/pellwick.board");
  ASSERT_EQ(boards.size(), 1u);
  boards[0].model = "fx2stick-counted";
  ks::host::Host host;
  try {
    host.start(boards, {false, 1767225600, kBin});
    ADD_FAILURE() << "a stick that never settles started: " << host.devices().size() << " devices";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "board \"Pellwick USB stick (TS)\" keeps leaving the bus");
  }
  EXPECT_EQ(returns->load(), 5);
  EXPECT_TRUE(host.list().empty());
  EXPECT_TRUE(host.stop());
}

// A board without a driver half takes the package serving its most specific id, packages in
// file name order, those the installer's list file names first; one no package serves waits
// for one; install files that are refused, or name no module the host can load, serve nothing.
TEST(DevHostModules, TheDriverHalfComesFromThePackageServingTheId) {
  vantra::testing::TempDir program;
  const fs::path folder = program.path() / "drivers" / "X64";
  fs::create_directories(folder);
  const auto write = [&](const char* name, const std::string& text) { std::ofstream(folder / name) << text; };
  const std::string ids = "HardwareID1=PCI\\VEN_1&DEV_2&SUBSYS_3\n";
  write("a-broken.inf", "[Package]\nModule=../a.so\nService=a\n" + ids);
  write("b-nomodule.inf", "[Package]\nModule=b.sys\nService=b\n" + ids);
  write("c-wide.inf", "[Package]\nModule=c.so\nService=c\n" + ids);
  write("d-exact.inf",
        "[Package]\nModule=d.so\nService=dsvc\nHardwareID1=PCI\\VEN_1&DEV_2&SUBSYS_3&REV_05\n"
        "[DriverData]\nTunerType=dword:9\nMode=string:x\nXBarPin0\\PinType=dword:1\n"
        "[Service]\nDriverMode=dword:2\n[Hardware]\nDemoType=dword:1\n"
        "[MediaCategories]\n{9DA02733-7910-40F2-95DD-0441676C9A9B}=Audio Out\n");
  write("e-later.inf", "[Package]\nModule=e.so\nService=e\nHardwareID1=PCI\\VEN_1&DEV_2&SUBSYS_3&REV_05\n");
  write("f-other.txt", "[Package]\nModule=f.so\nService=f\nHardwareID1=PCI\\VEN_9&DEV_9\n");
  struct Case {
    std::vector<std::string> ids;
    const char* driver;  // "": none serves
  };
  const Case cases[] = {
      {{"PCI\\VEN_1&DEV_2&SUBSYS_3&REV_05", "PCI\\VEN_1&DEV_2&SUBSYS_3"}, "d"},
      {{"pci\\ven_1&dev_2&subsys_3&rev_07", "PCI\\VEN_1&DEV_2&SUBSYS_3"}, "c"},
      {{"PCI\\VEN_9&DEV_9"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto b = ks::host::parse_descriptions("[board]\nmodel = m\ndata.TunerType = 4\n").at(0);
    EXPECT_EQ(ks::host::take_package_driver_half(b, c.ids, folder.string()), *c.driver != 0) << c.driver;
    EXPECT_EQ(b.driver, c.driver);
    EXPECT_EQ(b.service, std::string(c.driver) == "d" ? "dsvc" : c.driver);
  }
  auto b = ks::host::parse_descriptions("[board]\nmodel = m\ndata.TunerType = 4\n").at(0);
  ASSERT_TRUE(ks::host::take_package_driver_half(b, {"PCI\\VEN_1&DEV_2&SUBSYS_3&REV_05"}, folder.string()));
  // The package's seeds first, the board's own after them: the card's value wins.
  std::vector<std::string> seeds;
  for (const auto& s : b.driverData) seeds.push_back(s.name + "=" + std::to_string(s.data.at(0)));
  EXPECT_EQ(seeds, (std::vector<std::string>{"TunerType=9", "Mode=120", "XBarPin0\\PinType=1", "TunerType=4"}));
  ASSERT_EQ(b.serviceValues.size(), 1u);
  EXPECT_EQ(b.serviceValues[0].name, "DriverMode");
  ASSERT_EQ(b.hardwareValues.size(), 1u);
  ASSERT_EQ(b.mediaCategories.size(), 1u);
  EXPECT_EQ(b.mediaCategories[0].name, "Audio Out");
  // The package the list file names goes before others serving the same id.
  std::ofstream(program.path() / "Drivinst.inf") << "[DEVICE]\nNUMBER=1\nNUMBER0=T\n[T.X64]\nINFNUMBER=1\nINFFILE1=E-LATER.INF\n";
  auto listed = ks::host::parse_descriptions("[board]\nmodel = m\n").at(0);
  ASSERT_TRUE(ks::host::take_package_driver_half(listed, {"PCI\\VEN_1&DEV_2&SUBSYS_3&REV_05"}, folder.string()));
  EXPECT_EQ(listed.driver, "e");
  // A description that carries its driver half keeps it; a missing folder serves nothing.
  auto own = ks::host::parse_descriptions("[board]\nmodel = m\ndriver = own\n").at(0);
  EXPECT_FALSE(ks::host::take_package_driver_half(own, {"PCI\\VEN_1&DEV_2&SUBSYS_3"}, folder.string()));
  EXPECT_EQ(own.driver, "own");
  auto none = ks::host::parse_descriptions("[board]\nmodel = m\n").at(0);
  EXPECT_FALSE(ks::host::take_package_driver_half(none, {"PCI\\VEN_1&DEV_2&SUBSYS_3"}, (folder / "no").string()));
}

TEST(DevHostModules, AMissingModuleIsADescriptionErrorNamingIt) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  auto boards = ks::host::parse_descriptions("[board]\nmodel = testboard\ndriver = nodriver\n");
  ks::host::Host host;
  try {
    host.start(boards, {false, 0, kBin});
    ADD_FAILURE() << "started without a driver";
  } catch (const ks::host::DescriptionError& e) {
    EXPECT_NE(std::string(e.what()).find("unknown driver \"nodriver\" (no " + kBin + "/nodriver.so)"),
              std::string::npos)
        << e.what();
  }
  // Without a driver folder only registered drivers count.
  ks::host::Host other;
  EXPECT_THROW(other.start(ks::host::parse_descriptions("[board]\nmodel = testboard\ndriver = vantra-testdrv\n"),
                           {false, 0, ""}),
               ks::host::DescriptionError);
}

TEST(DevHostModules, ProgramListsTheDefaultBoard) {
  vantra::testing::TempHome home;
  FILE* p = popen((kBin + "/vantra-devhost --list --no-pacing").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(pclose(p), 0) << out;
  for (const char* s : {"Board: VantraHDTV DVB-T (CX2388x)", "\"VantraHDTV, BDA Tuner1\"",
                        "\"VantraHDTV, Transport Stream Capture1\"", "\"VantraHDTV, NTSC/ATSC WDM TvTuner\""})
    EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
}

// Sticks pulled out while the host runs: the FX2 stick's devices go with the children its
// package presented, the composite stick's with both its functions (the audio filter and class
// driver unload with their last device); a port with nothing on it, or a PCI board's, is
// refused; the card stays, and the host stops clean.
TEST(DevHostModules, SticksPulledOutTakeTheirDevicesAndChildrenWithThem) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  auto boards = ks::host::read_descriptions(kBin + "/boards/testboard.board");
  for (const char* stick : {"pellwick.board", "usbstick.board"})
    boards.push_back(ks::host::read_descriptions(kBin + "/boards/" + stick).at(0));
  ks::host::Host host;
  host.start(boards, {false, 1767225600, kBin});
  const auto devices = host.devices();
  ASSERT_EQ(devices.size(), 6u);  // the card, the FX2 stick, two functions, the FX2's two children
  EXPECT_FALSE(host.unplug(9));
  EXPECT_FALSE(host.unplug(0));
  ASSERT_EQ(boards[1].port, 3);
  EXPECT_TRUE(host.unplug(3));
  EXPECT_FALSE(host.unplug(3));
  EXPECT_EQ(host.devices(), (std::vector<std::string>{devices[0], devices[2], devices[3]}));
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT control = nullptr;
  ASSERT_EQ(IoGetDeviceObjectPointer(uad::kUadFilterLink, 0x1F01FF, &file, &control), STATUS_SUCCESS);
  ObDereferenceObject(file);
  EXPECT_TRUE(host.unplug(boards[2].port));
  EXPECT_EQ(host.devices(), std::vector<std::string>{devices[0]});
  EXPECT_EQ(IoGetDeviceObjectPointer(uad::kUadFilterLink, 0x1F01FF, &file, &control), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(host.list().size(), 2u);  // the test board's tuner and capture filters
  EXPECT_TRUE(host.stop());
}

// A key pressed through the host's control socket reaches the receiver of the stick's remote
// edition, whose tuner driver polls it over the stick's bus and publishes the code; the plain
// stick has no receiver, so the press is refused and its tuner driver polls nothing.
TEST(DevHostModules, AKeyPressedThroughTheHostReachesTheRemoteSticksTuner) {
  struct Case {
    const char* board;
    DWORD uiNumber, irEnabled;
    bool receiver;
  } cases[] = {
      {"pellwick-remote.board", 0x29234, 2, true},
      {"pellwick.board", 0x21234, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    vantra::testing::TempHome home;
    ks::host::register_builtin();
    ks::host::Host host;
    host.start(ks::host::read_descriptions(kBin + "/boards/" + c.board), {false, 1767225600, kBin});
    ASSERT_EQ(host.devices(), (std::vector<std::string>{"USB\\VID_1B3F&PID_DB01\\0", "PELLWICK\\PELLTUNE\\0",
                                                        "PELLWICK\\PELLBDA\\0"}));
    vantra::registry::RegKey inst(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\PELLWICK\\PELLTUNE\\0", false,
                                  KEY_READ);
    vantra::registry::RegKey data(HKEY_LOCAL_MACHINE,
                                  "System\\CurrentControlSet\\Control\\Class\\" + inst.ReadString("Driver", "") + "\\DriverData",
                                  false, KEY_READ);
    EXPECT_EQ(data.ReadDword("OskaUINumber"), c.uiNumber);
    EXPECT_EQ(data.ReadDword("TunerIrEnabled", 0), c.irEnabled);
    EXPECT_EQ(host.usb_ir_receiver() != nullptr, c.receiver);

    devhost::IrControl control(host.machine(), {}, [&host] { return host.usb_ir_receiver(); });
    std::string error;
    ASSERT_TRUE(control.start(&error)) << error;
    int pressed = -1;
    std::thread presser([&pressed] { pressed = devhost::press_ir(0x00A1B2C3, 5000); });
    // The driver publishes the code moved up a byte, with its sequence number below it.
    bool seen = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (c.receiver && !seen && std::chrono::steady_clock::now() < until) {
      seen = (data.ReadDword("OskaIrCode", 0) & 0xFFFFFF00u) == 0xA1B2C300u;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    presser.join();
    control.stop();
    EXPECT_EQ(pressed, c.receiver ? 0 : 1);
    EXPECT_EQ(seen, c.receiver);
    EXPECT_TRUE(host.stop());
  }
}

}  // namespace
