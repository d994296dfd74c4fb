// The device host: board descriptions (text, validated) drive an install role, a simulated
// machine with the boards plugged in, the drivers' start-up through plug and play, and the
// removal of every device at the end (or a surprise removal on request).
//
// Description format ('#' starts a comment; keys inside one "[board]" block per board):
//   [board]
//   name = Vantra test board          # shown by --list
//   model = testboard                 # a board model the host knows
//   driver = vantra-testdrv           # a driver module "<driver>.so" in the driver folder
//   service = vantratest              # "Service" and the driver's registry name
//   bus = 0                           # PCI bus and device number (0-31)
//   device = 5
//   scenario = default                # RF scenario: "default" or a file
//   data.BdaTunerType = 277           # DriverData seed: decimal or 0x hex DWORD
//   data.Name = "text"                # DriverData seed: REG_SZ
//   service.DriverMode = 2            # the driver's service key: a DWORD read at driver entry
//   category.{GUID} = "Audio Out"     # a media-category name the driver's pins are shown by
//   jack.0 = "ntsc-m stereo"          # what an analog jack carries (0 composite, 1 S-video):
//                                     # line standard and sound, as in scenarios, and
//                                     # optionally "pcm=FILE" last: raw 16-bit stereo at
//                                     # 48 kHz played in place of the tones
//   port = 2                          # a USB device at this hub address (1-127) instead of a
//                                     # PCI slot: its model is a USB model
//   hardware.DemoType = 1             # a value of the device's hardware key: DWORD or text
//
// "driver", "service", "service.", "category." and "hardware." are the board's driver half.
// The shipped descriptions leave it out: it is the driver package's, whose install file says
// it for the devices it serves. A board without "driver" is a present device. A host told to
// take the installed drivers (and any host for a board no package in its package folder
// serves) lets it wait for a package: it starts with the driver module its Enum instance's
// "Service" names through that service's "ImagePath" (the driver key's DriverData is then the
// package's), once one is bound. Any other host gives the board the driver half of the
// package in its package folder that serves the device's hardware id, as the driver installer
// would. A description that carries a driver half (a test board's) starts with it, unless the
// host takes the installed drivers. "data." seeds stay with the board: they say which card of
// the driver's cards it is (tuner, crossbar wiring), which the simulated cards' shared PCI
// ids cannot tell; they win over a package's seed of the same name.
//
// A package may name child devices (its install file's ChildID entries): once the device's
// driver has started, the host presents each as a device of its own beside it, which takes the
// driver half of the package serving the child's id and reaches the parent's lent interfaces
// (ChildInterfaces) through query-interface requests. A USB device that leaves the bus and
// comes back as a new one (a controller whose driver loaded its firmware) is followed: the old
// device is removed and the new one found, given its package and started.
//
// A composite USB device (more than one interface) is one device per function ("&MI_nn" of
// its first interface; an audio control interface goes with the audio streaming interface
// beside it): the description's driver half is the first function's, every other function
// takes the package serving its own id. The services a device's Enum instance lists as
// "LowerFilters" are loaded (the module "ImagePath" names, else "<service>.so") and added to its
// stack below its driver; a package's "LowerFilters" are installed with the device.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "hw/bus.h"
#include "hw/machine.h"
#include "hw/usb.h"
#include "ks/pnp.h"

namespace hw {
class IrReceiver;
}

namespace ks::host {

class DescriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BoardDescription {
  std::string name, model, driver, service;
  int bus = 0, device = 0;
  std::string scenario = "default";
  std::vector<SeedValue> driverData;
  std::vector<SeedValue> serviceValues;  // written to the service key before the driver loads
  std::vector<MediaCategory> mediaCategories;
  std::vector<std::pair<int, std::string>> jacks;  // jack number, programme text
  int port = 0;  // USB hub address; 0: a PCI board in bus:device
  std::vector<SeedValue> hardwareValues;  // written to the device's hardware key before start
  // The devices the bus presents beside this one once its driver runs ("<bus>\<id>", from the
  // package), and the query-interface types their requests get from this device.
  std::vector<std::string> children;
  std::vector<GUID> childInterfaces;
  // The friendly names the package gives the device's filters, per interface category,
  // written once its driver has started.
  std::vector<std::pair<GUID, std::string>> interfaceNames;
  // The filter services the package puts below the device's driver ("LowerFilters").
  std::vector<std::string> lowerFilters;
  int line = 0;
};

// Parses a description; throws DescriptionError ("<name>:<line>: <problem>"). A board without
// "driver" has no driver half: it gets no service of its own either.
std::vector<BoardDescription> parse_descriptions(const std::string& text, const std::string& name = "description");
std::vector<BoardDescription> read_descriptions(const std::string& path);

// The build's folder of driver packages (install files), where a host finds them unless told
// another.
std::string default_package_folder();
// Gives a board without a driver half the driver half of the package in `folder` that serves
// the first of `hardwareIds` (most specific first) any package serves, packages taken in file
// name order, those the driver installer's list file ("Drivinst.inf" two folders up, in the
// program folder) names first: its module as "driver", its service, its DriverData seeds
// ahead of the board's own, its service and hardware values and its pin category names. An install file that is
// refused, or names no "<name>.so" module, serves nothing. False, the board unchanged, when no
// package serves the device (or the board has a driver half already).
bool take_package_driver_half(BoardDescription& board, const std::vector<std::string>& hardwareIds,
                              const std::string& folder = default_package_folder());

// What the host can build: board models by name (given the RF scenario they hear, and whether
// playback is paced) and drivers by name. A driver named in a description and not registered
// here is loaded from its module "<driver>.so" in the host's driver folder (`dlopen`, then its
// exported `DriverEntry`); the module takes the kernel layer from the host program.
using ModelFactory = std::function<std::unique_ptr<hw::BoardModel>(hw::RfScenario& rf, bool paced)>;
void register_model(const std::string& name, ModelFactory factory);
// USB devices (boards with a "port") are built by their own factories.
using UsbModelFactory = std::function<std::unique_ptr<hw::UsbDevice>(hw::RfScenario& rf, bool paced)>;
void register_usb_model(const std::string& name, UsbModelFactory factory);
// A USB device that may leave the bus and come back as another: `device` is the one on the bus
// now; `on_arrival` gets each device that came back (called from whatever thread the model
// runs it on, without the model's locks). `release` lets what feeds the device go on without
// a reader before the devices are removed; `shut` stops it once they are gone.
class UsbPlug {
 public:
  virtual ~UsbPlug() = default;
  virtual std::shared_ptr<hw::UsbDevice> device() const = 0;
  virtual void on_arrival(std::function<void(std::shared_ptr<hw::UsbDevice>)> arrived) = 0;
  virtual void release() {}
  virtual void shut() {}
  // The infrared receiver the stick carries for its remote, or nullptr.
  virtual hw::IrReceiver* ir_receiver() { return nullptr; }
};
using UsbPlugFactory = std::function<std::unique_ptr<UsbPlug>(hw::RfScenario& rf, bool paced)>;
void register_usb_plug_model(const std::string& name, UsbPlugFactory factory);
void register_driver(const std::string& name, DRIVER_INITIALIZE entry);
bool model_known(const std::string& name);
bool driver_known(const std::string& name);

// The running host: machine, boards, drivers and devices.
class Host {
 public:
  struct Options {
    bool paced = true;
    int64_t runStartUnix = 0;  // for re-dated captures (0: now)
    std::string driverFolder;  // where driver modules are found (empty: registered drivers only)
    // The drivers are the packages installed on the devices, never the descriptions' driver
    // halves: a device without a package waits for one.
    bool installedDrivers = false;
    // Where the driver packages of boards without a driver half are read (empty: the build's).
    std::string packageFolder = {};
    // A folder where each USB device of the descriptions writes its traffic from its plugging
    // in to its going, as a usbmon capture "usb-<port>.pcap" (device <port> on bus 1), which
    // tcpdump, Wireshark and tshark read; empty: none.
    std::string usbmonFolder = {};
  };
  Host();
  ~Host();  // removes every device and unloads the drivers
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Plugs, installs, loads and starts every board; throws DescriptionError for a board the
  // host cannot build (unknown model or driver, slot taken) and std::runtime_error when a
  // driver fails to start (the status in the text).
  void start(const std::vector<BoardDescription>& boards, const Options& options);
  // Removes every device (surprise: as if pulled out first), then unloads the drivers. True
  // when nothing was left behind.
  bool stop(bool surprise = false);

  // Looks at the devices again: a waiting device that a package has been bound to since is
  // started with it; a device started from a package that is no longer bound to it (the
  // package was removed) is removed and waits again, its Enum keys written anew as for a
  // device found. Callable from any thread while the host runs.
  struct Refresh {
    int started = 0, removed = 0, waiting = 0;
    std::string error;  // the first driver that failed to start (the device stays down)
  };
  Refresh refresh();
  // Pulls the USB device on hub address `port` out while the host runs: it leaves the bus (its
  // transfers end), each of its functions is surprise-removed, then removed with the devices
  // it presents, and a driver unloads with its last device. False when no USB device of the
  // descriptions is on that port.
  bool unplug(int port);
  // "<board>: <instance path>" of each device waiting for a package.
  std::vector<std::string> waiting() const;
  // The instance paths ("PCI\<ids>\<n>") of every device of the boards, started or waiting.
  std::vector<std::string> devices() const;
  // The infrared receiver of the first USB board that carries one, or nullptr.
  hw::IrReceiver* usb_ir_receiver() const;

  struct Listing {
    std::string board, device, friendlyName, path;
  };
  std::vector<Listing> list() const;
  hw::Machine& machine() { return machine_; }

 private:
  struct Board;
  // Throws DescriptionError when the board's driver is neither registered nor a module in the
  // driver folder.
  void check_driver(const BoardDescription& d) const;
  // Loads (once per service) and starts the driver of a board; throws std::runtime_error.
  void start_driver(Board& b, const std::string& service, const std::string& driver, bool description);
  // The driver instance of a service, loaded (from its module when not registered) once;
  // throws std::runtime_error.
  DriverInstance* load_driver(const std::string& service, const std::string& driver);
  // Removes a board's device and unloads its driver when no other device uses it.
  void remove_device(Board& b);
  // Finds a board's device (its package, its Enum keys) and starts its driver when it has
  // one; throws as start_driver.
  void bring_up(Board& b);
  // The children a started board's package names: presented, brought up, appended to the boards.
  void present_children(size_t parent);
  // Follows the USB devices that came back as new ones since the last look; true when one did.
  bool follow_arrivals();
  // Removes the children of a board (theirs first) and forgets them.
  void drop_children(Board* parent);
  std::mutex arrivalM_;
  std::vector<std::pair<Board*, std::shared_ptr<hw::UsbDevice>>> arrivals_;
  mutable std::recursive_mutex m_;
  Options options_;
  hw::Machine machine_;
  hw::RfScenario rf_;
  std::vector<std::unique_ptr<Board>> boards_;
  std::map<std::string, std::unique_ptr<DriverInstance>> drivers_;
  std::vector<void*> modules_;  // driver modules loaded, closed after their drivers unload
  bool running_ = false;
};

}  // namespace ks::host
