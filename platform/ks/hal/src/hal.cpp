/*
 * Backs the kernel's register, port, DMA and bus calls with an attached simulated machine. A
 * driver maps a physical range to a token address; the register calls look that token up, turn it
 * back into a physical address and pass it to the machine. DMA goes through adapter records that
 * carry a requester id and an address limit into the machine's memory model, which returns bus
 * addresses and mapping handles. The tables of windows, adapters and buffers share one lock, while
 * register hits and reads of the machine pointer avoid it. A machine has to be attached before
 * windows, buffers or mappings can be made, and they should be given back while it is still
 * attached.
 */
#include "ks/hal.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

// The lock on a cache line of its own: the mapping of every frame takes it, and the values
// the register and completion paths read without it would otherwise travel with it.
alignas(64) std::mutex g_m;
// Changed under g_m; read without it by the register and completion paths.
alignas(64) std::atomic<hw::Machine*> g_machine{nullptr};
// Moves on with every change of the windows or the machine (under g_m): a thread's last
// window, remembered with the value it was found under, stands while the value does.
std::atomic<uint64_t> g_windows_generation{1};

struct Window {
  uint64_t physical;
  // The bytes the driver asked for; accesses are checked against this, so one beyond it is
  // reported even when it falls in the window's last reserved page.
  size_t length;
  // The length rounded up to whole pages, kept because munmap needs it and the caller's length is
  // not relied on.
  size_t reserved;
};
std::map<uintptr_t, Window> g_windows;  // by token address

// One heap object for the public adapter and its operation table. pub points at ops in the same
// object, so an Adapter must not be copied or moved once it is set up.
struct Adapter {
  DMA_ADAPTER pub{};
  DMA_OPERATIONS ops{};
  uint32_t requester = 0;
  bool below4g = true;
  // Entries still here when the adapter is put back are reported as a violation.
  std::map<uint64_t, size_t> common;  // bus address -> length
};
// Keyed by the address of pub, the only pointer a driver holds.
std::map<DMA_ADAPTER*, Adapter*> g_adapters;
std::map<void*, uint64_t> g_contiguous;  // host -> bus
size_t g_common_limit = 0;

// The caller must hold g_m. An adapter that is unknown or already put back gives null rather than
// a stale record.
Adapter* adapter_of(DMA_ADAPTER* a) {
  auto it = g_adapters.find(a);
  return it == g_adapters.end() ? nullptr : it->second;
}

uint32_t access(volatile void* r, int width, bool write, uint32_t value) {
  const auto at = reinterpret_cast<uintptr_t>(r);
  // A driver's interrupt and deferred routines touch one window access after access: the
  // thread's last one answers without the lock the mapping and DMA calls of other threads take.
  struct Hit {
    // The generation counter starts at 1, so a thread's empty record cannot match before its first
    // lookup.
    uint64_t generation = 0;
    uintptr_t start = 0;
    size_t length = 0;
    uint64_t physical = 0;
    hw::Machine* machine = nullptr;
  };
  thread_local Hit hit;
  uint64_t physical = 0;
  hw::Machine* m = nullptr;
  // The width is compared with the bytes left, which avoids an overflowing sum. In a window of
  // 0x100 bytes, a 4-byte access at offset 0xFE has 2 left and fails here, then fails the lookup
  // below as well and is reported.
  if (hit.generation == g_windows_generation.load(std::memory_order_acquire) && at >= hit.start &&
      at - hit.start < hit.length && size_t(width) <= hit.length - (at - hit.start)) {
    physical = hit.physical + (at - hit.start);
    m = hit.machine;
  } else {
    std::lock_guard g(g_m);
    // upper_bound finds the first window starting after the address, so the one before it is the
    // only candidate. With windows at 0x1000 and 0x5000, address 0x1010 finds 0x5000 and steps
    // back to 0x1000.
    auto it = g_windows.upper_bound(at);
    if (it != g_windows.begin()) {
      --it;
      if (at >= it->first && at + uintptr_t(width) <= it->first + it->second.length) {
        physical = it->second.physical + (at - it->first);
        m = g_machine.load(std::memory_order_relaxed);
        // Only a hit with a machine is remembered, so the fast path never yields a null one. The
        // generation is read under the same lock as the window, so the two belong together.
        if (m)
          hit = Hit{g_windows_generation.load(std::memory_order_relaxed), it->first, it->second.length,
                    it->second.physical, m};
      }
    }
  }
  if (!m) {
    ks::report_violation("register access outside a mapped window");
    return 0xFFFFFFFF;
  }
  // g_m is no longer held here, so the board model runs without it on both paths.
  if (write) {
    m->mmio_write(physical, width, value);
    return 0;
  }
  return m->mmio_read(physical, width);
}

uint32_t port(volatile void* p, int width, bool write, uint32_t value) {
  hw::Machine* m = ks::attached_machine();
  if (!m) {
    ks::report_violation("port access without a machine");
    return 0xFFFFFFFF;
  }
  // The pointer's value is the port number itself; it is never dereferenced.
  const auto number = uint32_t(reinterpret_cast<uintptr_t>(p));
  if (write) {
    m->port_write(number, width, value);
    return 0;
  }
  return m->port_read(number, width);
}

// ---- adapter operations ----
void put_adapter(DMA_ADAPTER* a) {
  Adapter* ad;
  {
    // The adapter leaves the table under the lock, so a second put finds nothing and returns
    // before the delete.
    std::lock_guard g(g_m);
    ad = adapter_of(a);
    if (!ad) return;
    g_adapters.erase(a);
  }
  if (!ad->common.empty())
    ks::report_violation(std::to_string(ad->common.size()) + " common buffer(s) left when the DMA adapter went");
  delete ad;
}

void* allocate_common(DMA_ADAPTER* a, ULONG length, LARGE_INTEGER* logical, BOOLEAN) {
  std::lock_guard g(g_m);
  Adapter* ad = adapter_of(a);
  if (!ad || !g_machine || !logical || !length) return nullptr;
  // A limit of 65536 still grants 65536 bytes and refuses 65537; buffers already handed out are
  // not affected.
  if (g_common_limit && length > g_common_limit) return nullptr;
  auto block = g_machine.load()->memory().allocate(length, ad->below4g, ad->requester);
  if (!block.host) return nullptr;
  // The bus address is the key by which free_common recognises the buffer.
  ad->common[block.bus] = length;
  logical->QuadPart = LONGLONG(block.bus);
  return block.host;
}

// Goes by the bus address alone; the length and the host pointer are ignored. The record is erased
// before the memory is freed, so freeing twice ends in the violation.
void free_common(DMA_ADAPTER* a, ULONG, LARGE_INTEGER logical, void*, BOOLEAN) {
  std::lock_guard g(g_m);
  Adapter* ad = adapter_of(a);
  if (!ad || !g_machine) return;
  if (!ad->common.erase(uint64_t(logical.QuadPart))) {
    ks::report_violation("common buffer freed that this adapter did not allocate");
    return;
  }
  g_machine.load()->memory().free(uint64_t(logical.QuadPart));
}

NTSTATUS get_sg(DMA_ADAPTER* a, PDEVICE_OBJECT device, void*, void* va, ULONG length, PDRIVER_LIST_CONTROL routine,
                void* context, BOOLEAN) {
  std::vector<hw::SgEntry> list;
  uint64_t handle = 0;
  {
    std::lock_guard g(g_m);
    Adapter* ad = adapter_of(a);
    if (!ad || !g_machine || !routine) return STATUS_INVALID_PARAMETER;
    handle = g_machine.load()->memory().map(va, length, ad->below4g, ad->requester, &list);
  }
  // Handle 0 means that the memory model could not map the range.
  if (!handle) return STATUS_INSUFFICIENT_RESOURCES;
  // The list type already holds one element, so this leaves room for one more than needed and is
  // also enough for an empty list.
  const size_t bytes = sizeof(SCATTER_GATHER_LIST) + list.size() * sizeof(SCATTER_GATHER_ELEMENT);
  auto* sg = static_cast<SCATTER_GATHER_LIST*>(std::calloc(1, bytes));
  if (!sg) return STATUS_INSUFFICIENT_RESOURCES;
  sg->NumberOfElements = ULONG(list.size());
  // put_sg finds the mapping again through this handle, so the driver must leave Reserved alone.
  sg->Reserved = ULONG_PTR(handle);
  for (size_t i = 0; i < list.size(); ++i) {
    sg->Elements[i].Address.QuadPart = LONGLONG(list[i].bus);
    sg->Elements[i].Length = list[i].length;
  }
  // Runs before this function returns and with g_m released: the routine may call adapter
  // operations that take the lock, and std::mutex is not recursive. There is no IRP to pass, hence
  // the null.
  routine(device, nullptr, sg, context);
  return STATUS_SUCCESS;
}

// Serves as both reference and dereference. Nothing is counted: the interface borrows the device
// record, which must outlive its users.
void bus_interface_reference(void*) {}

// The context is the PhysicalDevice that describe_pci_device put into the interface. The result is
// a byte count, so a null argument, another data type or a device without the accessor reads as 0
// bytes done.
ULONG bus_data(void* context, ULONG dataType, void* buffer, ULONG offset, ULONG length, bool write) {
  auto* dev = static_cast<ks::PhysicalDevice*>(context);
  if (!dev || !buffer || dataType != PCI_WHICHSPACE_CONFIG) return 0;
  if (write) return dev->writeConfig ? dev->writeConfig(offset, buffer, length) : 0;
  return dev->readConfig ? dev->readConfig(offset, buffer, length) : 0;
}

ULONG get_bus_data(void* context, ULONG dataType, void* buffer, ULONG offset, ULONG length) {
  return bus_data(context, dataType, buffer, offset, length, false);
}

ULONG set_bus_data(void* context, ULONG dataType, void* buffer, ULONG offset, ULONG length) {
  return bus_data(context, dataType, buffer, offset, length, true);
}

// Unmaps through the machine attached now, so a list must come back before the machine is
// exchanged. Without a machine the list's own memory is still released.
void put_sg(DMA_ADAPTER*, SCATTER_GATHER_LIST* sg, BOOLEAN) {
  if (!sg) return;
  if (hw::Machine* m = ks::attached_machine()) m->memory().unmap(uint64_t(sg->Reserved));
  std::free(sg);
}

}  // namespace

namespace ks {

void attach_machine(hw::Machine* machine) {
  {
    std::lock_guard g(g_m);
    g_machine.store(machine, std::memory_order_release);
    // Threads remember the machine pointer with their last window; moving the generation on makes
    // them look both up again instead of reaching the previous machine.
    g_windows_generation.fetch_add(1, std::memory_order_release);
  }
  if (!machine) {
    set_interrupt_router({});
    set_dma_mapper({});
    return;
  }
  // The router and mapper callbacks capture the machine's raw pointer, so it must stay alive until
  // another attach replaces them.
  InterruptRouter r;
  r.connect = [machine](ULONG vector, std::function<bool()> handler) {
    hw::InterruptLine& line = machine->irq(vector);
    int token = line.connect(std::move(handler));
    // The line starts only after its handler is connected, and a line shared with another driver
    // is already running.
    if (!line.running()) line.start();
    return token;
  };
  r.disconnect = [machine](ULONG vector, int token) {
    hw::InterruptLine& line = machine->irq(vector);
    line.disconnect(token);
    // Other handlers may share the line, so it stops only with the last one.
    if (line.handlers() == 0) line.stop();
  };
  set_interrupt_router(std::move(r));
  DmaMapper d;
  d.map = [machine](DMA_ADAPTER* a, const void* host, size_t length, std::vector<KSMAPPING>* out) -> uint64_t {
    uint32_t requester = 0;
    bool below4g = true;
    {
      // The lock covers just the copy of the adapter's two settings; the mapping itself runs
      // without g_m.
      std::lock_guard g(g_m);
      Adapter* ad = adapter_of(a);
      if (!ad) return 0;
      requester = ad->requester;
      below4g = ad->below4g;
    }
    thread_local std::vector<hw::SgEntry> list;  // a frame's list each time round: its room stays
    uint64_t handle = machine->memory().map(host, length, below4g, requester, &list);
    // Mappings are appended, so entries already in the caller's vector stay.
    out->reserve(out->size() + list.size());
    for (auto& e : list) {
      KSMAPPING m{};
      m.PhysicalAddress.QuadPart = LONGLONG(e.bus);
      m.ByteCount = e.length;
      out->push_back(m);
    }
    return handle;
  };
  d.unmap = [machine](DMA_ADAPTER*, uint64_t handle) { machine->memory().unmap(handle); };
  set_dma_mapper(std::move(d));
}

hw::Machine* attached_machine() { return g_machine.load(std::memory_order_acquire); }

// The callbacks set here keep pointers to the function and to dev itself, so both must outlive
// their use, and a copy of dev would still answer bus interface queries with the original as
// context.
void describe_pci_device(hw::Machine& machine, hw::PciFunction& f, PhysicalDevice* dev) {
  char ids[64];
  std::snprintf(ids, sizeof ids, "VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X",
                unsigned(f.config_read(hw::pcicfg::kVendor, 2)), unsigned(f.config_read(hw::pcicfg::kDevice, 2)),
                unsigned(f.config_read(hw::pcicfg::kSubsystem, 2)), unsigned(f.config_read(hw::pcicfg::kSubVendor, 2)),
                unsigned(f.config_read(hw::pcicfg::kRevision, 1)));
  dev->bus = "PCI";
  dev->hardwareId = ids;
  dev->busNumber = f.bus;
  // Device number in the high word, function in the low: device 3, function 1 gives 0x30001.
  dev->address = ULONG(f.device) << 16 | f.function;
  dev->requester = f.requester_id();
  hw::PciFunction* fp = &f;
  dev->readConfig = [fp](ULONG offset, void* buffer, ULONG length) {
    return ULONG(fp->read_config(uint16_t(offset), buffer, length));
  };
  dev->writeConfig = [fp](ULONG offset, const void* buffer, ULONG length) {
    return ULONG(fp->write_config(uint16_t(offset), buffer, length));
  };
  // D0-D3 become power states 0-3 of the function's power management register.
  dev->setPower = [fp](DEVICE_POWER_STATE state) {
    if (state >= PowerDeviceD0 && state <= PowerDeviceD3) fp->set_power_state(uint8_t(state - PowerDeviceD0));
  };
  // Cleared first, so describing the same device again does not double its resources.
  dev->resources.descriptors.clear();
  for (int i = 0; i < 6; ++i) {
    const hw::PciBar& bar = f.bar(i);
    if (bar.kind == hw::PciBar::Kind::None || bar.size == 0) continue;
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    if (bar.kind == hw::PciBar::Kind::Io) {
      d.Type = CmResourceTypePort;
      d.u.Port.Start.QuadPart = LONGLONG(f.bar_address(i));
      d.u.Port.Length = ULONG(bar.size);
    } else {
      d.Type = CmResourceTypeMemory;
      d.u.Memory.Start.QuadPart = LONGLONG(f.bar_address(i));
      d.u.Memory.Length = ULONG(bar.size);
    }
    dev->resources.descriptors.push_back(d);
    // A 64-bit BAR takes two slots, the second holding the upper address half: after one at index
    // 0 the loop goes on at index 2.
    if (bar.kind == hw::PciBar::Kind::Memory64) ++i;
  }
  if (unsigned line = machine.line_of(f)) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeInterrupt;
    d.ShareDisposition = CmResourceShareShared;
    d.Flags = 0;  // level-sensitive
    d.u.Interrupt.Level = line;
    d.u.Interrupt.Vector = line;
    d.u.Interrupt.Affinity = 1;
    dev->resources.descriptors.push_back(d);
  }
  // Raw and translated resources are the same here, so a driver's translated addresses and vector
  // are the very numbers that the machine's windows and irq lines use.
  dev->translated = dev->resources;
  dev->busInterfaces[GUID_BUS_INTERFACE_STANDARD] = [dev](IO_STACK_LOCATION* sl) -> NTSTATUS {
    auto* i = bus_interface_record<BUS_INTERFACE_STANDARD>(sl, PCI_BUS_INTERFACE_STANDARD_VERSION);
    if (!i) return STATUS_NOT_SUPPORTED;
    *i = BUS_INTERFACE_STANDARD{};
    i->Size = sizeof(BUS_INTERFACE_STANDARD);
    i->Version = PCI_BUS_INTERFACE_STANDARD_VERSION;
    i->Context = dev;
    i->InterfaceReference = bus_interface_reference;
    i->InterfaceDereference = bus_interface_reference;
    i->GetBusData = get_bus_data;
    i->SetBusData = set_bus_data;
    return STATUS_SUCCESS;
  };
}

void set_common_buffer_limit(size_t bytes) {
  std::lock_guard g(g_m);
  g_common_limit = bytes;
}

size_t live_io_mappings() {
  std::lock_guard g(g_m);
  return g_windows.size();
}

}  // namespace ks

// Fails for a zero length, without a machine, or when the machine has no window over the range.
// The token is page-aligned whatever the physical address is; accesses only use the offset from
// it.
void* MmMapIoSpace(LARGE_INTEGER physical, SIZE_T length, MEMORY_CACHING_TYPE) {
  hw::Machine* m = ks::attached_machine();
  if (!m || !length || !m->window_at(uint64_t(physical.QuadPart), length, false)) return nullptr;
  // 1 byte reserves 4096, 4096 stays 4096, and 4097 becomes 8192.
  const size_t reserved = (length + 4095) & ~size_t(4095);
  // Address space nobody may touch: a stray dereference faults instead of reading memory.
  void* token = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (token == MAP_FAILED) return nullptr;
  std::lock_guard g(g_m);
  g_windows[reinterpret_cast<uintptr_t>(token)] = Window{uint64_t(physical.QuadPart), length, reserved};
  g_windows_generation.fetch_add(1, std::memory_order_release);
  return token;
}

void MmUnmapIoSpace(void* base, SIZE_T) {
  size_t reserved = 0;
  {
    std::lock_guard g(g_m);
    auto it = g_windows.find(reinterpret_cast<uintptr_t>(base));
    if (it == g_windows.end()) {
      ks::report_violation("MmUnmapIoSpace on an address that is not a mapped window");
      return;
    }
    reserved = it->second.reserved;
    // Erased before munmap: once the pages are released, another thread's mapping may get the same
    // address, and a later erase would remove that new window.
    g_windows.erase(it);
    g_windows_generation.fetch_add(1, std::memory_order_release);
  }
  munmap(base, reserved);
}

void KeMemoryBarrier() { asm volatile("" ::: "memory"); }

// The narrow reads cut the failure value 0xFFFFFFFF down to 0xFF or 0xFFFF, so a failed read gives
// all ones at each width.
uint8_t READ_REGISTER_UCHAR(volatile uint8_t* r) { return uint8_t(access(r, 1, false, 0)); }
uint16_t READ_REGISTER_USHORT(volatile uint16_t* r) { return uint16_t(access(r, 2, false, 0)); }
ULONG READ_REGISTER_ULONG(volatile ULONG* r) { return access(r, 4, false, 0); }
void WRITE_REGISTER_UCHAR(volatile uint8_t* r, uint8_t v) { access(r, 1, true, v); }
void WRITE_REGISTER_USHORT(volatile uint16_t* r, uint16_t v) { access(r, 2, true, v); }
void WRITE_REGISTER_ULONG(volatile ULONG* r, ULONG v) { access(r, 4, true, v); }
uint8_t READ_PORT_UCHAR(volatile uint8_t* p) { return uint8_t(port(p, 1, false, 0)); }
uint16_t READ_PORT_USHORT(volatile uint16_t* p) { return uint16_t(port(p, 2, false, 0)); }
ULONG READ_PORT_ULONG(volatile ULONG* p) { return port(p, 4, false, 0); }
void WRITE_PORT_UCHAR(volatile uint8_t* p, uint8_t v) { port(p, 1, true, v); }
void WRITE_PORT_USHORT(volatile uint16_t* p, uint16_t v) { port(p, 2, true, v); }
void WRITE_PORT_ULONG(volatile ULONG* p, ULONG v) { port(p, 4, true, v); }

// Only bus masters on a physical device get an adapter. The caller gives it back through
// PutDmaAdapter, which deletes the whole record.
DMA_ADAPTER* IoGetDmaAdapter(PDEVICE_OBJECT pdo, DEVICE_DESCRIPTION* description, ULONG* mapRegisters) {
  if (!pdo || !pdo->pdo || !description || !description->Master) return nullptr;
  auto* ad = new Adapter;
  ad->ops = DMA_OPERATIONS{sizeof(DMA_OPERATIONS), put_adapter, allocate_common, free_common, get_sg, put_sg};
  ad->pub = DMA_ADAPTER{1, sizeof(DMA_ADAPTER), &ad->ops};
  ad->requester = pdo->pdo->requester;
  // Without the 64-bit flag, buffers and mappings are requested below 4 GiB.
  ad->below4g = !description->Dma64BitAddresses;
  // A maximum of 65536 gives 17 registers: 16 pages, and one more for a buffer that starts inside
  // a page.
  if (mapRegisters) *mapRegisters = description->MaximumLength / 4096 + 1;
  std::lock_guard g(g_m);
  g_adapters[&ad->pub] = ad;
  return &ad->pub;
}

void* MmAllocateContiguousMemory(SIZE_T length, LARGE_INTEGER highest) {
  std::lock_guard g(g_m);
  if (!g_machine) return nullptr;
  // A highest address of 0xFFFFFFFF asks for memory below 4 GiB, 0x100000000 does not. No adapter
  // is involved, so the requester is 0.
  auto block = g_machine.load()->memory().allocate(length, uint64_t(highest.QuadPart) < 0x100000000ULL, 0);
  if (!block.host) return nullptr;
  g_contiguous[block.host] = block.bus;
  return block.host;
}

// Takes the exact pointer that the allocation returned; an unknown one is ignored without a
// report.
void MmFreeContiguousMemory(void* base) {
  std::lock_guard g(g_m);
  auto it = g_contiguous.find(base);
  if (it == g_contiguous.end() || !g_machine) return;
  g_machine.load()->memory().free(it->second);
  g_contiguous.erase(it);
}

// Gives 0 when no machine is attached or its memory model has no bus address for the pointer.
LARGE_INTEGER MmGetPhysicalAddress(void* base) {
  LARGE_INTEGER v{};
  if (hw::Machine* m = ks::attached_machine())
    if (auto bus = m->memory().bus_address(base)) v.QuadPart = LONGLONG(*bus);
  return v;
}
