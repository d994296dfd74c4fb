// A small AVStream driver run through the plug-and-play steps and reached from user mode:
// automation sizes checked before handlers, pins made on mediums and formats, frames filled
// from a DPC through stream-pointer clones, removal while streaming.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ks/avstream.h"
#include "ks/pnp.h"
#include "ks/user.h"
#include "registry/reg_key.h"
#include "vantra/testing.h"

namespace {

// Defines a capture driver with one filter and two pins, then tests it through user-mode handles.
// DriverEntry passes kDevice to the framework, and its tables lead to the device callbacks, the
// property and method handlers and the pin routines. These share one Context through g_ctx, made
// in dev_add and freed in dev_remove, so only one board can be added at a time. Reads queue frames
// on the output pin, and they stay there until a test queues the DPC that fills them. The Board
// fixture loads, adds and starts the device before each test, then removes it and unloads the
// driver.
constexpr ULONG kTag = ks::pool_tag("Tdrv");
constexpr GUID kCategory = guid("FD0A5AF4-B41D-11D2-9C95-00C04F7971E0");
constexpr GUID kReference = guid("5EA9C066-1DFE-41C5-A2DE-BF766E83C98E");
constexpr GUID kMediumSet = guid("F102C41F-7FA1-4842-A0C8-DC41176EC844");
constexpr GUID kOwnSet = guid("C44A1A10-0A37-11D2-8328-006097BA83AB");
constexpr GUID kOwnMethods = guid("1AEB4FC5-6B60-4A33-944B-51ECF1CEB199");
constexpr GUID kTsSub = guid("F4AEB342-0329-4FDD-A8FD-4AFF4926C978");

// Lives in pool from dev_add to dev_remove. The KDPC is embedded, so the memory must not be freed
// while that DPC is queued or running.
struct Context {
  PKSDEVICE device;
  KDPC dpc;
  // Set only while the output pin is open, since the input pin has no dispatch table to call
  // pin_create.
  PKSPIN pin = nullptr;
  std::atomic<int> handlerCalls{0};
  std::atomic<ULONG> value{0};
  // Runs on from one frame to the next and wraps after 255, so the bytes form one continuous
  // pattern across frames.
  uint8_t next = 0;
  // The pin's format routine: the sample sizes of the old and new formats it was given.
  std::vector<std::pair<ULONG, ULONG>> formats;
};
Context* g_ctx = nullptr;

NTSTATUS dev_add(PKSDEVICE device) {
  auto* c = ks::pool_new<Context>(kTag);
  if (!c) return STATUS_INSUFFICIENT_RESOURCES;
  c->device = device;
  device->Context = c;
  g_ctx = c;
  return STATUS_SUCCESS;
}

// Fills every frame the pin holds: clone, advance the leading edge, write, delete the clone.
void fill_dpc(PKDPC, void* context, void*, void*) {
  auto* c = static_cast<Context*>(context);
  PKSPIN pin = c->pin;  // the pin's close waits for this DPC before it goes
  // The DPC may run with no output pin open; there is then nothing to fill.
  if (!pin) return;
  while (PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED)) {
    PKSSTREAM_POINTER clone = nullptr;
    // The clone keeps its own hold on the frame, which lets the leading edge move on before the
    // data is written. A failure here leaves the edge locked, and the unlock after the loop
    // releases it.
    if (!NT_SUCCESS(KsStreamPointerClone(lead, nullptr, 8, &clone))) break;
    KsStreamPointerAdvance(lead);
    ULONG bytes = 0;
    // The pin asks for mappings, so Count is a number of mappings, not bytes, and the frame's size
    // is their sum. A page-aligned 60160-byte buffer gives fourteen of 4096 and one of 2816.
    for (ULONG i = 0; i < clone->OffsetOut.Count; ++i) bytes += clone->OffsetOut.Mappings[i].ByteCount;
    auto* data = static_cast<uint8_t*>(clone->StreamHeader->Data);
    for (ULONG i = 0; i < bytes; ++i) data[i] = c->next++;
    // Must be set before the clone is deleted, because letting go of the frame allows its request
    // to complete and the reader to look at the header.
    clone->StreamHeader->DataUsed = bytes;
    clone->StreamHeader->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
    KsStreamPointerDelete(clone);
    // Ends the loop once no frame is left at the leading edge.
    if (!KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_UNLOCKED)) break;
  }
  // Passing FALSE releases the lock without ejecting the frame, so an unfilled one stays queued
  // for a later run.
  if (PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_UNLOCKED))
    KsStreamPointerUnlock(lead, FALSE);
}

NTSTATUS dev_start(PKSDEVICE device, PIRP, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST) {
  auto* c = static_cast<Context*>(device->Context);
  // Start succeeds only with exactly one translated resource, the memory range that SetUp adds.
  if (translated->descriptors.size() != 1) return STATUS_INSUFFICIENT_RESOURCES;
  // Has to happen before anything queues the DPC; the tests do so only after start.
  KeInitializeDpc(&c->dpc, fill_dpc, c);
  return STATUS_SUCCESS;
}
NTSTATUS dev_post_start(PKSDEVICE device) {
  // What the install files and the driver write: the friendly name on each interface.
  PKSFILTERFACTORY f = nullptr;
  (void)f;
  std::vector<std::string> links;
  // With flags of zero only enabled interfaces are listed, which is why the name is written after
  // start rather than during it.
  IoGetDeviceInterfaces(kCategory, device->PhysicalDeviceObject, 0, &links);
  for (auto& link : links) {
    HANDLE key = nullptr;
    // An interface whose key can't be opened is passed over and doesn't fail the start.
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(link, KEY_ALL_ACCESS, &key))) continue;
    const char name[] = "VantraHDTV, Transport Stream Capture1";
    // sizeof counts the terminating null, which a REG_SZ value should carry.
    ZwSetValueKey(key, "FriendlyName", 0, REG_SZ, name, sizeof name);
    ZwClose(key);
  }
  return STATUS_SUCCESS;
}
void dev_remove(PKSDEVICE device, PIRP) {
  auto* c = static_cast<Context*>(device->Context);
  // First take the DPC off the queue, then wait for one already running, and only then free the
  // context: fill_dpc holds a pointer to it.
  KeRemoveQueueDpc(&c->dpc);
  KeFlushQueuedDpcs();
  ks::pool_delete(c, kTag);
  device->Context = nullptr;
  g_ctx = nullptr;
}

NTSTATUS own_get(PIRP, KSIDENTIFIER*, void* data) {
  ++g_ctx->handlerCalls;
  ULONG v = g_ctx->value;
  // The value occupies bytes 32 to 35 of the data; the MinData of 40 in kOwnItems keeps the access
  // in bounds.
  std::memcpy(static_cast<uint8_t*>(data) + 32, &v, 4);
  return STATUS_SUCCESS;
}
// Takes the new value from bytes 32 to 35 and answers in bytes 36 to 39, so a caller that passes
// one buffer for input and output finds both in it.
NTSTATUS own_set(PIRP, KSIDENTIFIER*, void* data) {
  ++g_ctx->handlerCalls;
  ULONG v;
  std::memcpy(&v, static_cast<uint8_t*>(data) + 32, 4);
  g_ctx->value = v;
  const ULONG answer = 1;  // a set's answer, written into the value it was given
  std::memcpy(static_cast<uint8_t*>(data) + 36, &answer, 4);
  return STATUS_SUCCESS;
}
NTSTATUS own_method(PIRP irp, KSIDENTIFIER*, void* data) {
  ++g_ctx->handlerCalls;
  ULONG v = 0xFACE;
  std::memcpy(data, &v, 4);
  // Reports the four bytes written as the size of the reply.
  irp->IoStatus.Information = 4;
  return STATUS_SUCCESS;
}

// Item 6 has one handler for get and one for set, and asks for at least 40 bytes of both
// identifier and data. The framework enforces these minimums, so the handlers don't check lengths
// themselves.
const KSPROPERTY_ITEM kOwnItems[] = {{6, own_get, 40, 40, own_set, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kPropSets[] = {{&kOwnSet, 1, kOwnItems, 0, nullptr}};
// The minimum of 24 is a bare KSMETHOD with nothing after it, and the 4 covers the ULONG that
// own_method writes.
const KSMETHOD_ITEM kMethodItems[] = {{0xFACE, own_method, 24, 4, nullptr, 0}};
const KSMETHOD_SET kMethodSets[] = {{&kOwnMethods, 1, kMethodItems, 0, nullptr}};
// The item sizes are the strides used to step through the tables, so they must match the
// structures the arrays are made of.
const KSAUTOMATION_TABLE kFilterAutomation = {1, sizeof(KSPROPERTY_ITEM), kPropSets, 1, sizeof(KSMETHOD_ITEM),
                                              kMethodSets, 0, 0, nullptr};

NTSTATUS pin_create(PKSPIN pin, PIRP) {
  g_ctx->pin = pin;
  return STATUS_SUCCESS;
}
NTSTATUS pin_close(PKSPIN, PIRP) {
  // Clearing the pointer first would not be enough, as a running fill_dpc has already copied it.
  // Once the flush returns, no run can still be using the pin.
  KeRemoveQueueDpc(&g_ctx->dpc);
  KeFlushQueuedDpcs();
  g_ctx->pin = nullptr;
  return STATUS_SUCCESS;
}
NTSTATUS pin_state(PKSPIN, KSSTATE, KSSTATE) { return STATUS_SUCCESS; }
// Takes any format but one of sample size 0xBAD.
NTSTATUS pin_format(PKSPIN pin, KSDATAFORMAT* old, KSMULTIPLE_ITEM*, const KSDATARANGE* range, const KSATTRIBUTE_LIST*) {
  // No range means that the offered format matched nothing the pin declares.
  if (!range) return STATUS_UNSUCCESSFUL;
  // By now the pin already carries the new format, and old is null when the pin is being created.
  // Recording comes before the verdict, so refused formats show up in the list too.
  g_ctx->formats.push_back({old ? old->SampleSize : 0, pin->ConnectionFormat->SampleSize});
  return pin->ConnectionFormat->SampleSize == 0xBAD ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
}

// There is no process routine: frames are filled only by the DPC.
const KSPIN_DISPATCH kPinDispatch = {pin_create, pin_close, nullptr, nullptr, pin_format, pin_state,
                                     nullptr, nullptr, nullptr, nullptr};
// Serves both pins as their only range and is also what open_pin offers as the connection format,
// hence the sample size of zero seen at creation.
const KSDATARANGE kOutRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_STREAM, kTsSub,
                               KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE* const kOutRanges[] = {&kOutRange};
// The output pin's framing: six paged buffers of up to 4096 bytes.
constexpr KSALLOCATOR_FRAMING_EX out_framing() {
  KSALLOCATOR_FRAMING_EX f{};
  f.CountItems = 1;
  f.OutputCompression = {1, 1, 0};
  KS_FRAMING_ITEM& i = f.FramingItem[0];
  i.MemoryType = guid("D833F8F8-7894-11D1-B069-00A0C9063786");
  i.Flags = 0x80000003;
  i.Frames = 6;
  i.FileAlignment = 3;
  i.PhysicalRange = {0, 0xFFFFFFFF, 1};
  // Smallest frame, largest frame and stepping. The largest, 4096, is the frame size reported in
  // the one-item form of the framing.
  i.FramingRange.Range = {100, 4096, 4};
  return f;
}
const KSALLOCATOR_FRAMING_EX kOutFraming = out_framing();
const KSPIN_MEDIUM kInMedium[] = {{kMediumSet, 0, 0}};
const KSDATARANGE* const kInRanges[] = {&kOutRange};
// A pin's position here is its id: 0 is the input, 1 the output. Each allows a single instance.
// The output lists no medium and is opened on the standard one, and its mappings flag is what
// fill_dpc depends on when it adds up byte counts.
const KSPIN_DESCRIPTOR_EX kPins[] = {
    {nullptr, nullptr, {0, nullptr, 1, kInMedium, 1, kInRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BOTH, nullptr,
      nullptr, 0, nullptr},
     KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING | KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT, 1, 0, nullptr, nullptr},
    {&kPinDispatch, nullptr, {0, nullptr, 0, nullptr, 1, kOutRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH,
      nullptr, nullptr, 0, nullptr},
     KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING | KSPIN_FLAG_GENERATE_MAPPINGS, 1, 0, &kOutFraming, nullptr},
};
const GUID kCategories[] = {kCategory};
// The reference GUID becomes the last part of the interface path, in lower case, as the install
// test expects.
const KSFILTER_DESCRIPTOR kFilter = {nullptr, &kFilterAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kReference,
                                     2, sizeof(KSPIN_DESCRIPTOR_EX), kPins, 1, kCategories, 0, 0, nullptr, 0, nullptr,
                                     nullptr};
const KSFILTER_DESCRIPTOR* const kFilters[] = {&kFilter};
// The entries are positional. With no surprise-removal routine here, the context outlives a
// surprise removal and goes only when dev_remove runs.
const KSDEVICE_DISPATCH kDeviceDispatch = {dev_add, dev_start, dev_post_start, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, dev_remove, nullptr, nullptr, nullptr, nullptr, nullptr};
const KSDEVICE_DESCRIPTOR kDevice = {&kDeviceDispatch, 1, kFilters, 0x100};

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* path) { return KsInitializeDriver(driver, path, &kDevice); }

// Gives each test a freshly started board, with path naming its one active interface. If SetUp
// fails an assertion the test body is skipped, but TearDown still runs.
struct Board : ::testing::Test {
  vantra::testing::TempHome home;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;
  std::string path;

  void SetUp() override {
    dev.hardwareId = "VEN_14F1&DEV_8802&SUBSYS_00000000&REV_05";
    dev.busNumber = 3;
    dev.address = 1 << 16;
    CM_PARTIAL_RESOURCE_DESCRIPTOR mem{};
    mem.Type = CmResourceTypeMemory;
    mem.u.Memory.Length = 0x1000000;
    dev.translated.descriptors.push_back(mem);
    // Raw and translated resources are the same list here, so the copy has to come after the range
    // is added.
    dev.resources = dev.translated;
    ASSERT_TRUE(ks::install_device(dev, "osktest", {ks::seed_dword("BdaTunerType", 1)}));
    // The steps depend on each other: loading runs DriverEntry, adding creates the context, and
    // starting initializes the DPC and makes the interface active for the lookup below.
    drv = std::make_unique<ks::DriverInstance>("osktest", DriverEntry);
    ASSERT_EQ(drv->status(), STATUS_SUCCESS);
    ASSERT_EQ(drv->add(dev), STATUS_SUCCESS);
    ASSERT_EQ(drv->start(dev), STATUS_SUCCESS);
    auto list = ks::active_interfaces(kCategory);
    ASSERT_EQ(list.size(), 1u);
    path = list[0].symbolicLink;
  }
  void TearDown() override {
    // A test may already have removed the board itself, as the streaming-removal test does.
    // Unloading comes after removal in either case.
    if (dev.pdo) {
      EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
    }
    EXPECT_TRUE(drv->unload());
  }
  // Returns null on failure and puts the reason in error. Only the medium and the pin id vary; the
  // format is always kOutRange.
  HANDLE open_pin(HANDLE filter, ULONG id, const KSPIN_MEDIUM& medium, DWORD* error) {
    KSPIN_CONNECT c{};
    c.Interface = {KSINTERFACESETID_Standard, 0, 0};
    c.Medium = medium;
    c.PinId = id;
    c.Priority = {1, 0};
    return ks::user::CreatePin(filter, c, &kOutRange, error);
  }
  // The filter and both its pins: the input on its medium, the output on the standard one.
  void open_both(HANDLE* filter, HANDLE* in, HANDLE* out) {
    *filter = ks::user::OpenDevice(path);
    // An assertion leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_NE(*filter, nullptr);
    DWORD err = 0;
    *in = open_pin(*filter, 0, {kMediumSet, 0, 0}, &err);
    *out = open_pin(*filter, 1, {KSMEDIUMSETID_Standard, 0, 0}, &err);
    ASSERT_NE(*in, nullptr);
    ASSERT_NE(*out, nullptr);
  }
};

TEST_F(Board, InstallWritesEnumDriverKeyAndInterfaceWithFriendlyName) {
  EXPECT_EQ(dev.instance, "0");
  // The path is the hardware id in lower case, the instance number, the category and the reference
  // GUID, joined by # and a backslash.
  EXPECT_EQ(path, "\\\\?\\pci#ven_14f1&dev_8802&subsys_00000000&rev_05#0#{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}\\"
                  "{5ea9c066-1dfe-41c5-a2de-bf766e83c98e}");
  vantra::registry::RegKey e(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\PCI\\" + dev.hardwareId + "\\0",
                             false, KEY_READ);
  EXPECT_EQ(e.ReadString("Driver", ""), "{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000");
  vantra::registry::RegKey p(HKEY_LOCAL_MACHINE, ks::interface_parameters_key(path), false, KEY_READ);
  // Proves that dev_post_start found the interface and wrote under its key.
  EXPECT_EQ(p.ReadString("FriendlyName", ""), "VantraHDTV, Transport Stream Capture1");
  EXPECT_EQ(p.ReadString("CLSID", ""), "{17CCA71B-ECD7-11D0-B908-00A0C9223196}");
  // A second board takes the lowest free instance and driver key.
  ks::PhysicalDevice other = dev;
  // The bus number alone makes this a different board. Neither copy is added to the driver, so
  // g_ctx still belongs to the first.
  other.busNumber = 4;
  ASSERT_TRUE(ks::install_device(other, "osktest", {}));
  EXPECT_EQ(other.instance, "1");
  EXPECT_EQ(other.driverKey, "{4d36e96c-e325-11ce-bfc1-08002be10318}\\0001");
  ks::PhysicalDevice again = dev;
  ASSERT_TRUE(ks::install_device(again, "osktest", {}));
  EXPECT_EQ(again.instance, "0");  // same bus position, same instance
}

TEST_F(Board, PropertySizesAreCheckedBeforeAnyHandler) {
  DWORD err = 0;
  HANDLE f = ks::user::OpenDevice(path, &err);
  ASSERT_NE(f, nullptr) << err;
  // Layout of the record: the 24-byte KSPROPERTY at the front, the value at 32 and the handler's
  // answer at 36.
  uint8_t rec[40] = {};
  KSPROPERTY head{kOwnSet, 6, KSPROPERTY_TYPE_SET};
  std::memcpy(rec, &head, sizeof head);
  ULONG v = 0x1234, got = 0;
  std::memcpy(rec + 32, &v, 4);
  struct Case {
    ULONG inLen, outLen;
    HRESULT hr;
    ULONG returned;
  };
  // Each row is a set request that falls short of one limit, by a single byte in the last two.
  const Case cases[] = {
      {20, 40, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), 0},  // shorter than an identifier
      {39, 40, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), 0},  // below MinProperty
      {40, 39, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), 0},  // below MinData
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, rec, c.inLen, rec, c.outLen, &got), c.hr);
    EXPECT_EQ(got, c.returned);
  }
  // The results above could also have come from a handler; a count of zero shows that the requests
  // were stopped earlier.
  EXPECT_EQ(g_ctx->handlerCalls.load(), 0);
  // Size query: an empty data buffer is told the size.
  head.Flags = KSPROPERTY_TYPE_GET;
  std::memcpy(rec, &head, sizeof head);
  EXPECT_EQ(KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, rec, 40, nullptr, 0, &got),
            HRESULT_FROM_WIN32(ERROR_MORE_DATA));
  EXPECT_EQ(got, 40u);
  head.Flags = KSPROPERTY_TYPE_SET;
  std::memcpy(rec, &head, sizeof head);
  EXPECT_EQ(KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, rec, 40, rec, 40, &got), S_OK);
  // The same record served as input and output, so the answer is read from where own_set put it.
  std::memcpy(&v, rec + 36, 4);
  EXPECT_EQ(v, 1u) << "the answer the set handler wrote into the value comes back";
  head.Flags = KSPROPERTY_TYPE_GET;
  uint8_t out[40] = {};
  std::memcpy(rec, &head, sizeof head);
  EXPECT_EQ(KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, rec, 40, out, 40, &got), S_OK);
  EXPECT_EQ(got, 40u);
  std::memcpy(&v, out + 32, 4);
  EXPECT_EQ(v, 0x1234u);
  // One set and one get. The size query was answered without calling own_get.
  EXPECT_EQ(g_ctx->handlerCalls.load(), 2);
  // Unknown set, item, control code; a stale handle.
  KSPROPERTY unknown{kMediumSet, 0, KSPROPERTY_TYPE_GET};
  EXPECT_EQ(KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, &unknown, 24, out, 40, &got), HRESULT_FROM_WIN32(1168));
  EXPECT_EQ(KsSynchronousDeviceControl(f, CTL_CODE(0x22, 0x800, METHOD_BUFFERED, 0), out, 4, out, 4, &got),
            HRESULT_FROM_WIN32(1));
  EXPECT_EQ(KsSynchronousDeviceControl(reinterpret_cast<HANDLE>(0x1234), IOCTL_KS_PROPERTY, rec, 40, out, 40, &got),
            HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  // A method with its data.
  KSMETHOD m{kOwnMethods, 0xFACE, KSMETHOD_TYPE_SEND};
  ULONG r = 0;
  EXPECT_EQ(KsSynchronousDeviceControl(f, IOCTL_KS_METHOD, &m, sizeof m, &r, 4, &got), S_OK);
  EXPECT_EQ(r, 0xFACEu);
  // The framework describes the pins.
  KSP_PIN pp{{KSPROPSETID_Pin, KSPROPERTY_PIN_MEDIUMS, KSPROPERTY_TYPE_GET}, 0, 0};
  // The first call, with no buffer, fails but reports the size, and the second passes a buffer of
  // exactly that size.
  EXPECT_EQ(KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, &pp, sizeof pp, nullptr, 0, &got),
            HRESULT_FROM_WIN32(ERROR_MORE_DATA));
  std::vector<uint8_t> mediums(got);
  EXPECT_EQ(KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, &pp, sizeof pp, mediums.data(), got, &got), S_OK);
  KSMULTIPLE_ITEM mi;
  std::memcpy(&mi, mediums.data(), sizeof mi);
  EXPECT_EQ(mi.Count, 1u);
  KSPIN_MEDIUM med;
  // The list starts with an 8-byte KSMULTIPLE_ITEM, its size and count, and the first medium
  // follows it.
  std::memcpy(&med, mediums.data() + 8, sizeof med);
  EXPECT_EQ(med.Set, kMediumSet);
  ks::user::CloseHandle(f);
}

TEST_F(Board, FramesFilledFromADpcThroughClones) {
  HANDLE f = ks::user::OpenDevice(path);
  ASSERT_NE(f, nullptr);
  DWORD err = 0;
  // The set is the same as the pin's, but the id is 3 where the descriptor says 0, and that is
  // enough to refuse it.
  EXPECT_EQ(open_pin(f, 0, {kMediumSet, 3, 0}, &err), nullptr);  // another board's medium
  EXPECT_EQ(err, 1169u);
  HANDLE in = open_pin(f, 0, {kMediumSet, 0, 0}, &err);
  EXPECT_NE(in, nullptr);
  HANDLE out = open_pin(f, 1, {KSMEDIUMSETID_Standard, 0, 0}, &err);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(open_pin(f, 1, {KSMEDIUMSETID_Standard, 0, 0}, &err), nullptr);  // one instance only
  ASSERT_EQ(ks::user::SetPinState(out, KSSTATE_RUN), STATUS_SUCCESS);

  constexpr ULONG kSize = 60160;  // spans pages: mappings split at 4 KiB
  std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(kSize));
  KSSTREAM_HEADER headers[3];
  ks::user::StreamRequest requests[3];
  for (int i = 0; i < 3; ++i) {
    // FrameExtent is the buffer's capacity and DataUsed starts at zero for the driver to fill in.
    // Headers and buffers must stay alive until their request has been waited for.
    headers[i] = KSSTREAM_HEADER{sizeof(KSSTREAM_HEADER), 0, {}, 0, kSize, 0, buffers[size_t(i)].data(), 0, 0};
    ASSERT_TRUE(requests[i].Submit(out, true, &headers[i]));
  }
  // The pin is running but nothing is filled yet: all three frames wait for the DPC.
  EXPECT_EQ(ks::live_frames(), 3u);
  // Queued once for three frames, because fill_dpc loops until the leading edge runs out.
  KeInsertQueueDpc(&g_ctx->dpc, nullptr, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].Wait(), STATUS_SUCCESS);
    EXPECT_EQ(headers[i].DataUsed, kSize);
    // The counter continues across frames. As 60160 is 235 times 256, each frame starts again at 0
    // and ends at 255.
    EXPECT_EQ(buffers[size_t(i)][0], uint8_t(i * kSize));
    EXPECT_EQ(buffers[size_t(i)][kSize - 1], uint8_t(i * kSize + kSize - 1));
  }
  EXPECT_EQ(ks::live_clones(), 0u);
  EXPECT_EQ(ks::live_frames(), 0u);

  // A cancelled read completes cancelled; a bad header never reaches the driver.
  KSSTREAM_HEADER h{sizeof(KSSTREAM_HEADER), 0, {}, 0, kSize, 0, buffers[0].data(), 0, 0};
  ks::user::StreamRequest r;
  // No DPC is queued this time, so the read is still pending when it is cancelled.
  ASSERT_TRUE(r.Submit(out, true, &h));
  r.Cancel();
  EXPECT_EQ(r.Wait(), STATUS_CANCELLED);
  KSSTREAM_HEADER bad = h;
  // One byte over the limit makes Submit itself fail, so there is no request to wait for.
  bad.FrameExtent = ks::user::kMaxFrame + 1;
  EXPECT_FALSE(r.Submit(out, true, &bad, &err));
  EXPECT_EQ(err, DWORD(ERROR_INVALID_PARAMETER));
  ks::user::CloseHandle(out);
  ks::user::CloseHandle(in);
  ks::user::CloseHandle(f);
}

// A new connection format goes to the pin's format routine, which sees the old one beside it;
// a refused one, one outside the pin's ranges or one for a pin without a routine leaves the
// format as it was.
TEST_F(Board, ConnectionFormatSetGoesToThePinsRoutine) {
  HANDLE f = nullptr, in = nullptr, out = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_both(&f, &in, &out));
  ASSERT_EQ(g_ctx->formats.size(), 1u) << "the creation's format, with no old one";
  // The first zero stands for no old format, the second is the sample size in kOutRange. The input
  // pin adds no entry, having no format routine.
  EXPECT_EQ(g_ctx->formats[0], std::make_pair(ULONG(0), ULONG(0)));
  ASSERT_EQ(ks::user::SetPinState(out, KSSTATE_RUN), STATUS_SUCCESS);
  KSPROPERTY set{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET};
  KSPROPERTY get{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET};
  auto format = [](ULONG sample, const GUID& sub) {
    return KSDATAFORMAT{sizeof(KSDATAFORMAT), 0, sample, 0, KSDATAFORMAT_TYPE_STREAM, sub, KSDATAFORMAT_SPECIFIER_NONE};
  };
  // Reads the format back through the property, so the checks see what the framework keeps rather
  // than what the routine was given.
  auto current = [&](HANDLE pin) {
    KSDATAFORMAT now{};
    ULONG got = 0;
    EXPECT_EQ(KsSynchronousDeviceControl(pin, IOCTL_KS_PROPERTY, &get, sizeof get, &now, sizeof now, &got), S_OK);
    return now.SampleSize;
  };
  struct Case {
    HANDLE pin;
    KSDATAFORMAT format;
    ULONG size;
    HRESULT hr;
    ULONG after;
  };
  // The rows run in order on the same pins. The first sets 188, and each later output row must
  // leave that in place; the input still has the 0 it was opened with.
  const Case cases[] = {
      {out, format(188, kTsSub), sizeof(KSDATAFORMAT), S_OK, 188},
      {out, format(0xBAD, kTsSub), sizeof(KSDATAFORMAT), HRESULT_FROM_WIN32(21), 188},  // refused: not ready
      {out, format(376, KSDATAFORMAT_SUBTYPE_NONE), sizeof(KSDATAFORMAT), HRESULT_FROM_WIN32(1169), 188},
      {out, format(376, kTsSub), sizeof(KSDATAFORMAT) - 1, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), 188},
      {in, format(376, kTsSub), sizeof(KSDATAFORMAT), HRESULT_FROM_WIN32(1), 0},  // no routine
  };
  for (const auto& c : cases) {
    KSDATAFORMAT data = c.format;
    ULONG got = 0;
    EXPECT_EQ(KsSynchronousDeviceControl(c.pin, IOCTL_KS_PROPERTY, &set, sizeof set, &data,
                                         c.size, &got),
              c.hr)
        << c.format.SampleSize;
    EXPECT_EQ(current(c.pin), c.after) << c.format.SampleSize;
  }
  KSDATAFORMAT longer = format(376, kTsSub);
  // The buffer passed is only sizeof(KSDATAFORMAT) long, so FormatSize claims 8 bytes that aren't
  // there.
  longer.FormatSize = sizeof(KSDATAFORMAT) + 8;  // states more than it carries
  ULONG got = 0;
  EXPECT_NE(KsSynchronousDeviceControl(out, IOCTL_KS_PROPERTY, &set, sizeof set, &longer,
                                       sizeof longer, &got),
            S_OK);
  // Creation, the accepted 188 and the refused 0xBAD. The wrong subtype, the short buffer and the
  // overstated size leave no entry.
  const std::vector<std::pair<ULONG, ULONG>> seen = {{0, 0}, {0, 188}, {188, 0xBAD}};
  EXPECT_EQ(g_ctx->formats, seen) << "the routine saw the old format and the new one; bad requests never reached it";
  ks::user::CloseHandle(out);
  ks::user::CloseHandle(in);
  ks::user::CloseHandle(f);
}

// A pin's framing as its descriptor declares it, whole or in the one-item form; a pin that
// declares none, a set and short buffers are answered as for any property.
TEST_F(Board, AllocatorFramingIsReadFromThePinsDescriptor) {
  HANDLE f = nullptr, in = nullptr, out = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_both(&f, &in, &out));
  // The one-item form, taken from out_framing: its flags, 6 frames, the 4096 upper limit as frame
  // size and the alignment of 3. Six ULONGs make the 24 bytes expected below.
  const ULONG simple[6] = {0x80000003, 1, 6, 4096, 3, 0};
  std::vector<uint8_t> whole(sizeof kOutFraming), one(sizeof simple);
  std::memcpy(whole.data(), &kOutFraming, sizeof kOutFraming);
  std::memcpy(one.data(), simple, sizeof simple);
  struct Case {
    HANDLE pin;
    ULONG id, flags, outLen;
    HRESULT hr;
    ULONG returned;
    const std::vector<uint8_t>* data;
  };
  const ULONG kGet = KSPROPERTY_TYPE_GET, kEx = KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX,
              kSimple = KSPROPERTY_CONNECTION_ALLOCATORFRAMING;
  const HRESULT kNotFound = HRESULT_FROM_WIN32(1168);
  // A zero-length buffer is told the full size, while one that is a single byte short gets an
  // error and a returned length of 0.
  const Case cases[] = {
      {out, kEx, kGet, 112, S_OK, 112, &whole},
      {out, kSimple, kGet, 24, S_OK, 24, &one},
      {out, kEx, kGet, 0, HRESULT_FROM_WIN32(ERROR_MORE_DATA), 112, nullptr},
      {out, kEx, kGet, 111, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), 0, nullptr},
      {out, kSimple, kGet, 23, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), 0, nullptr},
      {out, kEx, KSPROPERTY_TYPE_SET, 112, kNotFound, 0, nullptr},
      {in, kEx, kGet, 112, kNotFound, 0, nullptr},
      {in, kSimple, kGet, 24, kNotFound, 0, nullptr},
  };
  for (const auto& c : cases) {
    KSPROPERTY p{KSPROPSETID_Connection, c.id, c.flags};
    // The filler makes bytes the framework failed to write show up in the comparison.
    std::vector<uint8_t> data(112, 0xEE);
    ULONG got = 0;
    EXPECT_EQ(KsSynchronousDeviceControl(c.pin, IOCTL_KS_PROPERTY, &p, sizeof p, c.outLen ? data.data() : nullptr,
                                         c.outLen, &got),
              c.hr)
        << c.id << " " << c.outLen;
    EXPECT_EQ(got, c.returned) << c.id << " " << c.outLen;
    if (c.data) {
      // Cut to the returned length first, since the simple form fills only 24 of the 112 bytes.
      data.resize(got);
      EXPECT_EQ(data, *c.data) << c.id;
    }
  }
  ks::user::CloseHandle(out);
  ks::user::CloseHandle(in);
  ks::user::CloseHandle(f);
}

// A pin has a reference clock only once a stopped pin is given the system's clock; another
// handle, or a change while the pin runs, is refused and leaves the clock as it was.
TEST_F(Board, MasterClockIsGivenToAStoppedPin) {
  HANDLE f = ks::user::OpenDevice(path);
  ASSERT_NE(f, nullptr);
  DWORD err = 0;
  HANDLE out = open_pin(f, 1, {KSMEDIUMSETID_Standard, 0, 0}, &err);
  ASSERT_NE(out, nullptr);
  auto clock = [] {
    // Starts non-null so that a call which succeeds without storing a clock can't pass for "no
    // clock". A failed call is reported as null.
    void* c = reinterpret_cast<void*>(1);
    // Uses the driver's own pin pointer, so it may be called only while the output pin is open.
    const NTSTATUS st = KsPinGetReferenceClockInterface(g_ctx->pin, &c);
    return NT_SUCCESS(st) ? c : nullptr;
  };
  EXPECT_EQ(clock(), nullptr);
  // The filter's handle is a valid handle but not a clock.
  EXPECT_NE(ks::user::SetPinClock(out, f), STATUS_SUCCESS);
  ASSERT_EQ(ks::user::SetPinClock(out, KS_SYSTEM_CLOCK), STATUS_SUCCESS);
  EXPECT_EQ(clock(), KS_SYSTEM_CLOCK);
  ASSERT_EQ(ks::user::SetPinState(out, KSSTATE_RUN), STATUS_SUCCESS);
  // Taking the clock away is refused as well while the pin runs; the same call succeeds after the
  // stop below.
  EXPECT_NE(ks::user::SetPinClock(out, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(clock(), KS_SYSTEM_CLOCK);
  ASSERT_EQ(ks::user::SetPinState(out, KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(ks::user::SetPinClock(out, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(clock(), nullptr);
  ks::user::CloseHandle(out);
  ks::user::CloseHandle(f);
}

TEST_F(Board, RemovalWhileStreamingCompletesEveryRequest) {
  HANDLE f = ks::user::OpenDevice(path);
  DWORD err = 0;
  HANDLE out = open_pin(f, 1, {KSMEDIUMSETID_Standard, 0, 0}, &err);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(ks::user::SetPinState(out, KSSTATE_RUN), STATUS_SUCCESS);
  // One page for each of two reads. Nothing queues the DPC, so both are pending when the device
  // disappears.
  std::vector<uint8_t> buffer(2 * 4096);
  KSSTREAM_HEADER h[2];
  ks::user::StreamRequest r[2];
  for (int i = 0; i < 2; ++i) {
    h[i] = KSSTREAM_HEADER{sizeof(KSSTREAM_HEADER), 0, {}, 0, 4096, 0, buffer.data() + i * 4096, 0, 0};
    ASSERT_TRUE(r[i].Submit(out, true, &h[i]));
  }
  EXPECT_EQ(drv->surprise_remove(dev), STATUS_SUCCESS);
  // The surprise removal has to complete both reads by itself, or these waits would not return.
  for (auto& x : r) EXPECT_EQ(x.Wait(), STATUS_CANCELLED);
  EXPECT_TRUE(ks::active_interfaces(kCategory).empty());
  EXPECT_EQ(ks::user::OpenDevice(path, &err), nullptr);
  EXPECT_EQ(err, DWORD(ERROR_FILE_NOT_FOUND));
  ULONG got = 0;
  // The handle is still open although its pin is gone, so the request must fail cleanly instead of
  // reaching the old pin.
  KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET};
  ULONG state = 0;
  EXPECT_EQ(KsSynchronousDeviceControl(out, IOCTL_KS_PROPERTY, &p, sizeof p, &state, 4, &got),
            HRESULT_FROM_WIN32(1167));  // the pin is gone; its handle still closes
  // Removal succeeds with both handles open, and they are closed only afterwards. From here on
  // g_ctx is null and must not be used.
  EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
  EXPECT_TRUE(ks::user::CloseHandle(out));
  EXPECT_TRUE(ks::user::CloseHandle(f));
  // Counted after the last close, so a request left behind by the removal or by either close would
  // show.
  EXPECT_EQ(ks::live_counts().irps, 0u);
}

}  // namespace
