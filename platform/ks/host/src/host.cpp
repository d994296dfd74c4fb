#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "hw/analog.h"
#include "hw/broadcast.h"
#include "ks/hal.h"
#include "ks/host.h"
#include "registry/reg_key.h"
#include "win/clock.h"

namespace ks::host {
namespace {

struct Registry {
  std::mutex m;
  std::map<std::string, ModelFactory> models;
  std::map<std::string, UsbModelFactory> usbModels;
  std::map<std::string, UsbPlugFactory> usbPlugs;
  std::map<std::string, DRIVER_INITIALIZE> drivers;
};
Registry& known() {
  static Registry r;
  return r;
}

std::string status_text(NTSTATUS st) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", unsigned(st));
  return b;
}

DRIVER_INITIALIZE registered_driver(const std::string& name) {
  std::lock_guard g(known().m);
  auto d = known().drivers.find(name);
  return d == known().drivers.end() ? nullptr : d->second;
}

std::filesystem::path module_path(const std::string& folder, const std::string& driver) {
  return std::filesystem::path(folder) / (driver + ".so");
}

// Loads a driver module and binds its entry. The module stays mapped after its driver
// unloads (RTLD_NODELETE): nothing the kernel layer keeps (a routine left registered by a
// faulty driver, a thread's exit hook) can then point into unmapped code.
DRIVER_INITIALIZE load_module(const std::filesystem::path& path, void** handle) {
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!h) {
    const char* e = dlerror();
    throw std::runtime_error("driver module " + path.string() + " failed to load: " + (e ? e : "unknown error"));
  }
  auto entry = reinterpret_cast<DRIVER_INITIALIZE>(dlsym(h, "DriverEntry"));
  if (!entry) {
    dlclose(h);
    throw std::runtime_error("driver module " + path.string() + " has no DriverEntry");
  }
  *handle = h;
  return entry;
}

}  // namespace

void register_model(const std::string& name, ModelFactory factory) {
  std::lock_guard g(known().m);
  known().models[name] = std::move(factory);
}
void register_usb_model(const std::string& name, UsbModelFactory factory) {
  std::lock_guard g(known().m);
  known().usbModels[name] = std::move(factory);
}
void register_driver(const std::string& name, DRIVER_INITIALIZE entry) {
  std::lock_guard g(known().m);
  known().drivers[name] = entry;
}
void register_usb_plug_model(const std::string& name, UsbPlugFactory factory) {
  std::lock_guard g(known().m);
  known().usbPlugs[name] = std::move(factory);
}
bool model_known(const std::string& name) {
  std::lock_guard g(known().m);
  return known().models.count(name) != 0 || known().usbModels.count(name) != 0 || known().usbPlugs.count(name) != 0;
}
bool driver_known(const std::string& name) {
  std::lock_guard g(known().m);
  return known().drivers.count(name) != 0;
}

struct Host::Board {
  BoardDescription desc;
  BoardDescription described;  // as the description gave it, before a package's driver half
  std::unique_ptr<hw::BoardModel> model;  // a PCI board
  hw::BoardModel* card = nullptr;          // or a further function of one (not owned)
  int function = 0;
  std::shared_ptr<hw::UsbDevice> usb;      // or the USB device on its hub port now
  std::unique_ptr<UsbPlug> plug;           // which may come back as another device
  // A composite USB device: its first function's board lists the others, each of which
  // points back at it; `usbInterface` is the function's first interface.
  std::vector<Board*> functions;
  Board* composite = nullptr;
  uint8_t usbInterface = 0;
  std::vector<std::string> filters;        // the lower filters' services in its stack
  int arrivals = 0;                        // times it came back during one bring-up
  Board* parent = nullptr;                 // a child: the board whose device presents it
  bool childrenPresented = false;
  PhysicalDevice dev;
  DriverInstance* driver = nullptr;
  bool fromPackage = false;  // its driver is the package bound to it, not its description's
  std::string service;       // the service its driver runs as
  bool failed = false;       // its package's driver did not start: not tried again
};

namespace {

constexpr const char* kEnumKey = "System\\CurrentControlSet\\Enum\\";
constexpr const char* kServicesKey = "System\\CurrentControlSet\\Services\\";

// A registry name or module file the host takes from a package: one plain level.
bool plain_registry_name(const std::string& s) {
  if (s.empty() || s.size() > 255 || s == "." || s == "..") return false;
  for (char c : s)
    if (uint8_t(c) <= 0x20 || uint8_t(c) >= 0x7F || c == '\\' || c == '/') return false;
  return true;
}

// The package bound to a device: the service its Enum instance names and the driver module
// the service loads ("<driver>.so" in the driver folder). Empty when none is bound or the
// values are not what a package writes.
struct Binding {
  std::string service, driver;
};
// The lower filters a device's Enum instance lists, each with the driver module its service
// loads: "ImagePath" when the install wrote one, else "<service>.so". A name that is not a
// plain registry level, or a module path, is refused (the device then does not start).
std::vector<Binding> lower_filters(const PhysicalDevice& dev) {
  vantra::registry::RegKey inst(HKEY_LOCAL_MACHINE, kEnumKey + dev.enumPath(), false, KEY_READ);
  std::vector<Binding> out;
  if (!inst.IsOpen()) return out;
  for (const std::string& f : inst.ReadMultiString("LowerFilters").value_or(std::vector<std::string>{})) {
    if (!plain_registry_name(f)) throw std::runtime_error("lower filter \"" + f + "\" is no service name");
    vantra::registry::RegKey svc(HKEY_LOCAL_MACHINE, kServicesKey + f, false, KEY_READ);
    const std::string image = svc.ReadString("ImagePath", f + ".so");
    if (!plain_registry_name(image) || image.size() <= 3 || image.compare(image.size() - 3, 3, ".so") != 0)
      throw std::runtime_error("lower filter \"" + f + "\" names no driver module");
    out.push_back({f, image.substr(0, image.size() - 3)});
  }
  return out;
}

// The functions of a composite USB device by their first interface: every interface of
// setting 0 but audio control, which belongs to the audio function beside it. One entry (or
// none, for a descriptor that cannot be read): a device of one function.
std::vector<uint8_t> usb_functions(const hw::UsbDevice& device) {
  const auto& c = device.configuration_descriptor();
  std::vector<hw::UsbInterfaceInfo> interfaces;
  std::vector<uint8_t> out;
  if (!hw::parse_usb_configuration(c.data(), c.size(), &interfaces)) return out;
  for (const auto& i : interfaces)
    if (i.alternate == 0 && !(i.cls == 1 && i.subClass == 1) && std::find(out.begin(), out.end(), i.number) == out.end())
      out.push_back(i.number);
  return out;
}

Binding bound_package(const PhysicalDevice& dev) {
  vantra::registry::RegKey inst(HKEY_LOCAL_MACHINE, kEnumKey + dev.enumPath(), false, KEY_READ);
  if (!inst.IsOpen()) return {};
  const std::string service = inst.ReadString("Service", "");
  if (!plain_registry_name(service)) return {};
  vantra::registry::RegKey svc(HKEY_LOCAL_MACHINE, kServicesKey + service, false, KEY_READ);
  const std::string image = svc.ReadString("ImagePath", "");
  if (!plain_registry_name(image) || image.size() <= 3 || image.compare(image.size() - 3, 3, ".so") != 0) return {};
  return {service, image.substr(0, image.size() - 3)};
}

}  // namespace

Host::Host() = default;
Host::~Host() { stop(); }

void Host::start(const std::vector<BoardDescription>& boards, const Options& options) {
  std::lock_guard lock(m_);
  if (running_) throw std::runtime_error("the host runs already");
  if (boards.empty()) throw DescriptionError("no board to start");
  options_ = options;
  const int64_t start =
      options.runStartUnix ? options.runStartUnix : (win::clock().system_time() - win::kFiletimeUnixEpoch) / UNITS;
  const std::string& scenario = boards.front().scenario;
  try {
    if (scenario == "default")
      hw::load_scenario(rf_, hw::default_scenario_path(), start);
    else
      hw::load_scenario(rf_, scenario, start);
  } catch (const hw::ScenarioError& e) {
    throw DescriptionError(e.what());
  }
  for (const auto& d : boards) {
    ModelFactory factory;
    UsbModelFactory usbFactory;
    UsbPlugFactory plugFactory;
    {
      std::lock_guard g(known().m);
      if (d.port) {
        auto m = known().usbModels.find(d.model);
        if (m != known().usbModels.end()) usbFactory = m->second;
        auto p = known().usbPlugs.find(d.model);
        if (p != known().usbPlugs.end()) plugFactory = p->second;
      } else {
        auto m = known().models.find(d.model);
        if (m != known().models.end()) factory = m->second;
      }
      if (!factory && !usbFactory && !plugFactory)
        throw DescriptionError("board \"" + d.name + "\": unknown " + (d.port ? "USB " : "") + "model \"" + d.model + "\"");
    }
    // What the description puts on the board's analog jacks (a sound file it names is read
    // again here).
    const auto set_jacks = [&d](hw::AnalogSource* jacks) {
      for (const auto& [jack, text] : d.jacks) {
        if (!jacks) throw DescriptionError("board \"" + d.name + "\": model \"" + d.model + "\" has no analog jacks");
        const auto p = hw::parse_programme(text);
        if (!p)
          throw DescriptionError("board \"" + d.name + "\": jack " + std::to_string(jack) + ": programme \"" + text +
                                 "\" cannot be had");
        jacks->set_jack(jack, *p);
      }
    };
    const bool fromPackage = options.installedDrivers || d.driver.empty();
    if (!fromPackage) check_driver(d);
    auto b = std::make_unique<Board>();
    b->desc = b->described = d;
    b->fromPackage = fromPackage;
    if (usbFactory || plugFactory) {
      if (plugFactory) {
        set_jacks(nullptr);
        b->plug = plugFactory(rf_, options.paced);
        b->usb = b->plug->device();
        Board* board = b.get();
        // Called inside the driver's request that released the new firmware: only noted here,
        // followed once that request is over.
        b->plug->on_arrival([this, board](std::shared_ptr<hw::UsbDevice> dev) {
          std::lock_guard g(arrivalM_);
          arrivals_.emplace_back(board, std::move(dev));
        });
        boards_.push_back(std::move(b));
        continue;
      }
      b->usb = usbFactory(rf_, options.paced);
      const auto usbmon = std::filesystem::path(options.usbmonFolder) / ("usb-" + std::to_string(d.port) + ".pcap");
      if (!options.usbmonFolder.empty() && !b->usb->capture_usbmon(usbmon.string(), 8192, uint8_t(d.port)))
        throw DescriptionError("board \"" + d.name + "\": no usbmon capture " + usbmon.string());
      set_jacks(b->usb->analog_source());
      const std::vector<uint8_t> functions = usb_functions(*b->usb);
      Board* first = b.get();
      boards_.push_back(std::move(b));
      if (functions.size() < 2) continue;
      first->usbInterface = functions[0];
      for (size_t f = 1; f < functions.size(); ++f) {
        auto fb = std::make_unique<Board>();
        fb->desc.name = d.name + ": interface " + std::to_string(functions[f]);
        fb->desc.model = d.model;
        fb->desc.scenario = d.scenario;
        fb->described = fb->desc;
        fb->fromPackage = true;
        fb->composite = first;
        fb->usbInterface = functions[f];
        first->functions.push_back(fb.get());
        boards_.push_back(std::move(fb));
      }
      continue;
    }
    b->model = factory(rf_, options.paced);
    set_jacks(b->model->analog_source());
    machine_.plug(*b->model, uint8_t(d.bus), uint8_t(d.device));
    hw::BoardModel* card = b->model.get();
    boards_.push_back(std::move(b));
    // A multi-function card's further functions are devices of their own, each started with
    // the package serving its id (the description's driver half is function 0's).
    for (size_t f = 1; f < card->function_count(); ++f) {
      auto fb = std::make_unique<Board>();
      fb->desc.name = d.name + ": function " + std::to_string(f);
      fb->desc.model = d.model;
      fb->desc.scenario = d.scenario;
      fb->described = fb->desc;
      fb->fromPackage = true;
      fb->card = card;
      fb->function = int(f);
      boards_.push_back(std::move(fb));
    }
  }
  machine_.assign_resources();
  // The frames the boards fill here are the clients' shared buffers, read in their processes.
  machine_.memory().set_mapped_writes_past_caches(true);
  attach_machine(&machine_);
  running_ = true;
  // Children are appended behind their parents as these start.
  for (size_t i = 0; i < boards_.size(); ++i) {
    Board& b = *boards_[i];
    if (b.parent) continue;
    try {
      bring_up(b);
    } catch (const std::runtime_error&) {
      // A device that left the bus while its driver started (a cold controller that got its
      // firmware) fails that start: the one that came back is what counts.
      if (!b.plug || !follow_arrivals()) throw;
    }
    while (follow_arrivals()) {
    }
    b.arrivals = 0;
    present_children(i);
  }
}

void Host::bring_up(Board& b) {
  if (b.composite) {
    // Described with the device's first function, which comes up before it.
  } else if (b.usb && !b.functions.empty()) {
    std::vector<std::pair<uint8_t, PhysicalDevice*>> functions{{b.usbInterface, &b.dev}};
    for (Board* f : b.functions) functions.emplace_back(f->usbInterface, &f->dev);
    describe_usb_functions(*b.usb, ULONG(b.desc.port), functions);
  } else if (b.usb)
    describe_usb_device(*b.usb, &b.dev, ULONG(b.desc.port));
  else if (b.model || b.card)
    describe_pci_device(machine_, (b.card ? *b.card : *b.model).function(b.function), &b.dev);
  // A child or a further function takes its package's driver half in any host: the parent's
  // package named the child, the card's functions are its own.
  if (b.fromPackage && (!options_.installedDrivers || b.parent || b.card) &&
      take_package_driver_half(b.desc, hardware_ids(b.dev),
                               options_.packageFolder.empty() ? default_package_folder() : options_.packageFolder)) {
    // Not installed: the board starts with the driver half of the package serving its id.
    check_driver(b.desc);
    b.fromPackage = false;
  }
  if (b.fromPackage) {
    // A present device: found, its Enum keys written; it starts with its package, if bound.
    if (!install_device(b.dev, "", b.desc.driverData))
      throw std::runtime_error("board \"" + b.desc.name + "\": the install role could not write the registry");
    const Binding bound = bound_package(b.dev);
    if (!bound.service.empty()) start_driver(b, bound.service, bound.driver, false);
    return;
  }
  bool installed = install_device(b.dev, b.desc.service, b.desc.driverData) && install_media_categories(b.desc.mediaCategories);
  for (const std::string& f : b.desc.lowerFilters) installed = installed && install_lower_filter(b.dev, f);
  if (!installed) throw std::runtime_error("board \"" + b.desc.name + "\": the install role could not write the registry");
  start_driver(b, b.desc.service, b.desc.driver, true);
}

void Host::present_children(size_t parent) {
  Board* p = boards_[parent].get();
  if (!p->driver || p->childrenPresented) return;
  p->childrenPresented = true;
  for (const std::string& id : p->desc.children) {
    const size_t cut = id.find('\\');
    auto c = std::make_unique<Board>();
    c->parent = p;
    c->desc.name = p->desc.name + ": " + id.substr(cut + 1);
    c->desc.scenario = p->desc.scenario;
    c->described = c->desc;
    c->fromPackage = true;
    describe_child_device(p->dev, p->desc.childInterfaces, &c->dev);
    c->dev.bus = id.substr(0, cut);
    c->dev.hardwareId = id.substr(cut + 1);
    Board& child = *c;
    boards_.push_back(std::move(c));
    bring_up(child);
  }
}

bool Host::follow_arrivals() {
  std::vector<std::pair<Board*, std::shared_ptr<hw::UsbDevice>>> pending;
  {
    std::lock_guard g(arrivalM_);
    pending.swap(arrivals_);
  }
  for (auto& [board, dev] : pending) {
    Board& b = *board;
    // At most a few comings and goings per bring-up: a device that keeps leaving never settles.
    if (++b.arrivals > 4) throw std::runtime_error("board \"" + b.desc.name + "\" keeps leaving the bus");
    // The device that left goes with its children; its driver stays loaded for the new one.
    drop_children(&b);
    if (b.driver && b.dev.pdo) b.driver->remove(b.dev);
    b.driver = nullptr;
    b.service.clear();
    b.filters.clear();
    b.failed = false;
    b.childrenPresented = false;
    b.usb = std::move(dev);
    b.dev = PhysicalDevice{};
    b.desc = b.described;
    b.fromPackage = options_.installedDrivers || b.desc.driver.empty();
    try {
      bring_up(b);
    } catch (const std::runtime_error&) {
      // Gone again while starting: the device that comes next is followed in its turn.
      std::lock_guard g(arrivalM_);
      bool again = false;
      for (const auto& a : arrivals_) again |= a.first == &b;
      if (!again) throw;
    }
  }
  return !pending.empty();
}

void Host::drop_children(Board* parent) {
  for (size_t i = boards_.size(); i-- > 0;) {
    if (boards_[i]->parent != parent) continue;
    drop_children(boards_[i].get());
    remove_device(*boards_[i]);
    boards_.erase(boards_.begin() + long(i));
  }
}

void Host::check_driver(const BoardDescription& d) const {
  if (registered_driver(d.driver)) return;
  if (!options_.driverFolder.empty() && std::filesystem::exists(module_path(options_.driverFolder, d.driver))) return;
  std::string where = options_.driverFolder.empty() ? "" : " (no " + module_path(options_.driverFolder, d.driver).string() + ")";
  throw DescriptionError("board \"" + d.name + "\": unknown driver \"" + d.driver + "\"" + where);
}

void Host::start_driver(Board& b, const std::string& service, const std::string& driver, bool description) {
  if (!description) {
    // A bound package: the children it names are read from the same package in the package
    // folder (the installer's copy is the same file).
    BoardDescription probe = b.described;
    probe.driver.clear();
    if (take_package_driver_half(probe, hardware_ids(b.dev),
                                 options_.packageFolder.empty() ? default_package_folder() : options_.packageFolder) &&
        probe.service == service) {
      b.desc.children = probe.children;
      b.desc.childInterfaces = probe.childInterfaces;
    }
  }
  // The lower filters first: stacks are built from the bottom up.
  for (const Binding& f : lower_filters(b.dev)) {
    DriverInstance* filter = load_driver(f.service, f.driver);
    b.filters.push_back(f.service);
    const NTSTATUS st = filter->add(b.dev);
    if (!NT_SUCCESS(st))
      throw std::runtime_error("board \"" + b.desc.name + "\": lower filter \"" + f.service + "\" did not attach: " +
                               status_text(st));
  }
  auto& drv = drivers_[service];
  if (!drv && description && !b.desc.serviceValues.empty()) {
    HANDLE key = nullptr;
    const std::string path = "System\\CurrentControlSet\\Services\\" + service;
    if (!NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, nullptr, path.c_str())))
      throw std::runtime_error("board \"" + b.desc.name + "\": the service key could not be written");
    for (const auto& v : b.desc.serviceValues)
      ZwSetValueKey(key, v.name.c_str(), 0, v.type, v.data.data(), ULONG(v.data.size()));
    ZwClose(key);
  }
  load_driver(service, driver);
  b.driver = drv.get();
  b.service = service;
  NTSTATUS st = drv->add(b.dev);
  if (NT_SUCCESS(st) && description && !b.desc.hardwareValues.empty()) {
    // What the install file puts into the device's hardware key, before the driver reads it.
    HANDLE key = nullptr;
    st = IoOpenDeviceRegistryKey(b.dev.pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
    for (const auto& v : b.desc.hardwareValues)
      if (NT_SUCCESS(st)) st = ZwSetValueKey(key, v.name.c_str(), 0, v.type, v.data.data(), ULONG(v.data.size()));
    if (key) ZwClose(key);
  }
  if (NT_SUCCESS(st)) st = drv->start(b.dev);
  if (!NT_SUCCESS(st))
    throw std::runtime_error("board \"" + b.desc.name + "\" did not start: " + status_text(st));
  // The names the install file gives the device's filters, by which applications find them.
  for (const auto& [category, name] : b.desc.interfaceNames)
    for (const auto& ai : active_interfaces(category)) {
      if (ai.pdo != b.dev.pdo) continue;
      HANDLE key = nullptr;
      if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(ai.symbolicLink, KEY_ALL_ACCESS, &key))) continue;
      ZwSetValueKey(key, "FriendlyName", 0, REG_SZ, name.c_str(), ULONG(name.size() + 1));
      ZwClose(key);
    }
}

DriverInstance* Host::load_driver(const std::string& service, const std::string& driver) {
  auto& drv = drivers_[service];
  if (!drv) {
    DRIVER_INITIALIZE entry = registered_driver(driver);
    if (!entry) {
      void* h = nullptr;
      entry = load_module(module_path(options_.driverFolder, driver), &h);
      modules_.push_back(h);
    }
    drv = std::make_unique<DriverInstance>(service, entry);
    if (!NT_SUCCESS(drv->status()))
      throw std::runtime_error("driver \"" + driver + "\" failed to load: " + status_text(drv->status()));
  }
  return drv.get();
}

void Host::remove_device(Board& b) {
  // A stack whose driver did not attach may still hold its filters: the remove goes to them.
  if (b.dev.pdo && (b.driver || !b.filters.empty())) {
    if (b.driver)
      b.driver->remove(b.dev);
    else if (auto f = drivers_.find(b.filters.back()); f != drivers_.end() && f->second)
      f->second->remove(b.dev);
  }
  b.driver = nullptr;
  std::vector<std::string> services = std::move(b.filters);
  b.filters.clear();
  services.push_back(b.service);
  b.service.clear();
  // A driver (or filter) unloads with the last device whose stack it is in.
  for (const std::string& service : services) {
    bool used = false;
    for (const auto& o : boards_)
      used |= (o->driver && o->service == service) ||
              std::find(o->filters.begin(), o->filters.end(), service) != o->filters.end();
    auto d = drivers_.find(service);
    if (!used && d != drivers_.end()) {
      if (d->second) d->second->unload();
      drivers_.erase(d);
    }
  }
}

Host::Refresh Host::refresh() {
  std::lock_guard lock(m_);
  Refresh r;
  if (!running_) {
    r.error = "the host is not running";
    return r;
  }
  // A device that came back as a new one since is followed first.
  try {
    while (follow_arrivals()) {
    }
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  for (size_t i = 0; i < boards_.size(); ++i) {
    Board* b = boards_[i].get();
    b->arrivals = 0;
    if (b->fromPackage) {
      const Binding bound = bound_package(b->dev);
      if (b->driver && bound.service != b->service) {
        // Its package was uninstalled: the device goes, and is found again without a driver.
        drop_children(b);
        remove_device(*b);
        ++r.removed;
        b->failed = false;
        b->childrenPresented = false;
        install_device(b->dev, "", b->desc.driverData);
      }
      if (!b->driver && !b->failed && !bound.service.empty()) {
        try {
          start_driver(*b, bound.service, bound.driver, false);
          ++r.started;
          while (follow_arrivals()) {
          }
        } catch (const std::exception& e) {
          if (!b->plug || !follow_arrivals()) {
            remove_device(*b);
            b->failed = true;
            if (r.error.empty()) r.error = e.what();
          }
        }
        b->arrivals = 0;
      }
    }
    if (b->driver && !b->childrenPresented) {
      try {
        present_children(i);
      } catch (const std::exception& e) {
        if (r.error.empty()) r.error = e.what();
      }
    }
  }
  for (const auto& b : boards_)
    if (!b->driver) ++r.waiting;
  return r;
}

bool Host::unplug(int port) {
  std::lock_guard lock(m_);
  Board* first = nullptr;
  for (const auto& b : boards_)
    if (running_ && port > 0 && b->usb && !b->composite && !b->parent && b->desc.port == port) first = b.get();
  if (!first) return false;
  std::vector<Board*> gone{first};
  gone.insert(gone.end(), first->functions.begin(), first->functions.end());
  if (first->plug) first->plug->release();
  first->usb->unplug();
  // The bus reports every function gone at once, then each is removed (the last first).
  for (Board* b : gone)
    if (b->driver && b->dev.pdo) b->driver->surprise_remove(b->dev);
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
    drop_children(*it);
    remove_device(**it);
  }
  if (first->plug) first->plug->shut();
  {
    std::lock_guard g(arrivalM_);
    std::erase_if(arrivals_, [first](const auto& a) { return a.first == first; });
  }
  std::erase_if(boards_, [&gone](const std::unique_ptr<Board>& b) {
    return std::find(gone.begin(), gone.end(), b.get()) != gone.end();
  });
  return true;
}

std::vector<std::string> Host::waiting() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& b : boards_)
    if (!b->driver) out.push_back(b->desc.name + ": " + b->dev.enumPath());
  return out;
}

std::vector<std::string> Host::devices() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& b : boards_)
    if (!b->dev.instance.empty()) out.push_back(b->dev.enumPath());
  return out;
}

hw::IrReceiver* Host::usb_ir_receiver() const {
  std::lock_guard lock(m_);
  for (const auto& b : boards_)
    if (b->plug)
      if (auto* ir = b->plug->ir_receiver()) return ir;
  return nullptr;
}

bool Host::stop(bool surprise) {
  std::lock_guard lock(m_);
  if (!running_) return true;
  running_ = false;
  for (auto& b : boards_)
    if (b->plug) b->plug->release();
  // Children first (they come after their parents), then the devices that present them.
  for (auto it = boards_.rbegin(); it != boards_.rend(); ++it) {
    Board& b = **it;
    if (!b.driver || !b.dev.pdo) continue;
    if (surprise) b.driver->surprise_remove(b.dev);
    b.driver->remove(b.dev);
  }
  bool clean = true;
  // A start that failed while loading a driver leaves its entry empty.
  for (auto& [name, drv] : drivers_)
    if (drv) clean &= drv->unload();
  drivers_.clear();
  for (void* h : modules_) dlclose(h);
  modules_.clear();
  attach_machine(nullptr);
  for (auto& b : boards_)
    if (b->plug) b->plug->shut();
  {
    std::lock_guard g(arrivalM_);
    arrivals_.clear();
  }
  for (auto& b : boards_)
    if (b->model) machine_.unplug(*b->model);
  clean &= machine_.memory().live_blocks() == 0 && machine_.memory().live_mappings() == 0;
  boards_.clear();
  return clean;
}

std::vector<Host::Listing> Host::list() const {
  std::lock_guard lock(m_);
  std::vector<Listing> out;
  const GUID categories[] = {guid("71985F48-1CA1-11D3-9CC8-00C04F7971E0"), guid("FD0A5AF4-B41D-11D2-9C95-00C04F7971E0"),
                             guid("A799A800-A46D-11D0-A18C-00A02401DCD4"), guid("65E8773D-8F56-11D0-A3B9-00A0C9223196"),
                             guid("A799A801-A46D-11D0-A18C-00A02401DCD4"), guid("A799A802-A46D-11D0-A18C-00A02401DCD4")};
  for (const auto& b : boards_) {
    for (const GUID& c : categories) {
      for (const auto& ai : active_interfaces(c)) {
        if (ai.pdo != b->dev.pdo) continue;
        vantra::registry::RegKey k(HKEY_LOCAL_MACHINE, interface_parameters_key(ai.symbolicLink), false, KEY_READ);
        out.push_back({b->desc.name, b->dev.enumPath(), k.ReadString("FriendlyName", ""), ai.symbolicLink});
      }
    }
  }
  return out;
}

}  // namespace ks::host
