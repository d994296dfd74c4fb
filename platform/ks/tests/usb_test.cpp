// USB on the I/O manager: URBs from a function driver's stack reach a simulated device through
// the bus side of the hal; descriptors, configuration and alternate settings, vendor requests,
// bulk and isochronous reads with cancellation and unplug, and the USBD parse routines on bad
// descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include "attach_driver.h"
#include "hw/usb.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "ks/usb.h"
#include "vantra/testing.h"
#include "win/clock.h"

namespace {

// ---- a small test device: one interface, a bulk IN pipe and an isochronous IN pipe whose
// setting 1 carries 3 x 1024 bytes a microframe; vendor requests 0x00/0x01 read and write a
// byte register file. Its configuration runs past 265 bytes.
std::vector<uint8_t> test_device_descriptor() {
  // Multi-byte fields are little-endian: 0x34, 0x12 is vendor 0x1234 and 0x78, 0x56 is product
  // 0x5678, the two numbers that come back in the enumeration path the first test expects.
  return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0, 0, 0, 1};
}
// Builds one configuration with two alternate settings of interface 0. The long form is 9 + 23 +
// 300 + 23 = 355 bytes, so a first read of 265 bytes cannot hold it; the short form is 55 bytes
// and serves the parser tests, which poke single bytes by offset.
std::vector<uint8_t> test_configuration(bool longForm) {
  std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0xA0, 250};
  auto add = [&](std::initializer_list<uint8_t> d) { c.insert(c.end(), d); };
  add({9, 4, 0, 0, 2, 0xFF, 0, 0, 0});
  add({7, 5, 0x81, 2, 0x00, 0x02, 0});
  // The maximum packet size is 0 here, so setting 0 reserves no isochronous bandwidth and a read
  // on this pipe is refused until setting 1 is selected.
  add({7, 5, 0x82, 1, 0x00, 0x00, 1});
  if (longForm)  // vendor-specific filler descriptors, as a real device's class data
    for (int i = 0; i < 10; ++i) {
      // The length byte counts itself and the type byte, so 30 goes with 28 bytes of filler. A
      // mismatch would throw off each descriptor after it, setting 1 included.
      c.push_back(30);
      c.push_back(0x24);
      c.insert(c.end(), 28, static_cast<uint8_t>(i));
    }
  add({9, 4, 0, 1, 2, 0xFF, 0, 0, 0});
  add({7, 5, 0x81, 2, 0x00, 0x02, 0});
  // The size field is 0x1400: the low eleven bits give 1024 and bits 11 and 12 give 2 extra
  // transactions, so a microframe carries 3 x 1024 = 3072 bytes.
  add({7, 5, 0x82, 1, 0x00, 0x14, 1});  // 1024 bytes, two extra transactions
  // The total length can only be filled in once everything is appended. For 355 bytes, which is
  // 0x163, the two bytes become 0x63 and 0x01.
  c[2] = static_cast<uint8_t>(c.size());
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}

// The simulated hardware behind the stack. The base class plays the standard requests and the bulk
// pipe from the two descriptors; the overrides here supply only the vendor registers and the
// isochronous data.
class TestDevice : public hw::UsbDevice {
 public:
  explicit TestDevice(hw::UsbSpeed speed) : UsbDevice(speed, test_device_descriptor(), test_configuration(true)) {}
  uint8_t regs[256] = {};

 protected:
  // On a read, length comes in as the room in data and goes out as the count written. Registers
  // are picked by the low byte of wIndex, so an index of 0x121 reaches register 0x21.
  hw::UsbResult vendor_request(const hw::UsbSetup& s, uint8_t* data, uint32_t* length) override {
    if (s.bmRequestType == 0xC0 && s.bRequest == 0x00 && *length >= 1) {
      data[0] = regs[s.wIndex & 0xFF];
      *length = 1;
      return hw::UsbResult::Ok;
    }
    if (s.bmRequestType == 0x40 && s.bRequest == 0x01) {
      // The written byte travels in wValue inside the setup packet, so a write needs no data stage
      // and leaves data and length alone.
      regs[s.wIndex & 0xFF] = static_cast<uint8_t>(s.wValue);
      return hw::UsbResult::Ok;
    }
    // Any other request, or a read with no room for one byte, stalls; the submitter sees that as
    // STATUS_UNSUCCESSFUL.
    return hw::UsbResult::Stall;
  }
  // Fills the whole packet with the low byte of its frame number, so a test can tell from the data
  // alone which microframe each packet came from.
  uint32_t iso_packet(uint8_t, uint64_t frame, uint8_t* p, uint32_t max) override {
    std::memset(p, static_cast<uint8_t>(frame), max);
    return max;
  }
};

// The stack's lower device (the USB physical device), where the test's requests go.
PDEVICE_OBJECT g_lower = nullptr;

// One asynchronous request in flight: its IRP, the URB memory, and what the completion saw.
struct Pending {
  // Owned by this object from send() until the destructor. send() allocates a fresh IRP each time,
  // so a Pending is good for one send.
  PIRP irp = nullptr;
  std::vector<uint8_t> urbMemory;
  // A notification event stays signalled once set, so completed() can look at it and wait() can
  // still return afterwards.
  KEVENT done;
  // Starts at a value other than DISPATCH_LEVEL, so a completion that never ran cannot pass the
  // level check.
  KIRQL irql = 0xFF;
  URB* urb() { return reinterpret_cast<URB*>(urbMemory.data()); }
  // Runs at the end of the request. Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O
  // manager from going on with the IRP, so the test can still read its status and has to free it
  // itself.
  static NTSTATUS on_complete(PDEVICE_OBJECT, PIRP, void* context) {
    auto* p = static_cast<Pending*>(context);
    // Recorded before the event is set, because the waiter may read it, or destroy this object, as
    // soon as it wakes.
    p->irql = KeGetCurrentIrql();
    KeSetEvent(&p->done, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  // Never smaller than the union, so that any of its records may be named through it.
  explicit Pending(size_t urbSize) : urbMemory(std::max(urbSize, sizeof(URB))) { KeInitializeEvent(&done, NotificationEvent, FALSE); }
  // Sends the URB down as an internal device control and returns what the lower driver returned at
  // once; the final status comes from wait(). The object and the data buffer must outlive the
  // request, since the completion writes here.
  NTSTATUS send() {
    irp = IoAllocateIrp(g_lower->StackSize, FALSE);
    // The next stack location is the one the called driver will see as its own, so the request is
    // described there.
    auto* sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    sl->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    sl->Parameters.Others.Argument1 = urb();
    // The three flags ask for the callback on success, error and cancel alike; without the cancel
    // one, wait() would hang after IoCancelIrp.
    IoSetCompletionRoutine(irp, on_complete, this, TRUE, TRUE, TRUE);
    return IoCallDriver(g_lower, irp);
  }
  bool completed() { return KeReadStateEvent(&done) != 0; }
  NTSTATUS wait() {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
  }
  ~Pending() {
    // Nobody else frees the IRP, because on_complete kept it back from the I/O manager. The
    // request must have ended by now.
    if (irp) IoFreeIrp(irp);
  }
};

// A synchronous request, as a driver sends configuration and vendor requests.
NTSTATUS submit(URB* urb, size_t size = 0) {
  // Without a size the caller's memory must span a whole URB, since that many bytes are read from
  // it and written back. Requests of variable length pass their own size.
  const size_t n = size ? size : sizeof(URB);
  Pending p(n);
  std::memcpy(p.urbMemory.data(), urb, n);
  p.send();
  NTSTATUS st = p.wait();
  // The results live in the URB itself (handles, transferred length, status), so they are copied
  // back over the caller's; pointers into the caller's URB then show them too.
  std::memcpy(urb, p.urbMemory.data(), n);
  return st;
}

// Holds one simulated device and the driver attached to it. A test calls plug() first, then
// configure() if it needs pipes; TearDown removes what is still there. The virtual clock stands
// still until a test advances it, which makes isochronous timing repeatable.
struct UsbStack : ::testing::Test {
  vantra::testing::TempHome home;
  win::VirtualClock clock;
  win::ScopedClock scoped{clock};
  std::unique_ptr<TestDevice> device;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;

  // Brings the device up in the order the PnP manager would: describe it, add the driver, start
  // it. The ASSERTs leave only this function, so a test goes on after a failed plug().
  void plug(hw::UsbSpeed speed = hw::UsbSpeed::High) {
    device = std::make_unique<TestDevice>(speed);
    ks::describe_usb_device(*device, &dev, 3);
    dev.instance = "5&1234&0&3";
    drv = std::make_unique<ks::DriverInstance>("usbtest", attach_driver::entry);
    ASSERT_EQ(drv->add(dev), STATUS_SUCCESS);
    // The lower device is looked up from the fdo, which exists only after add; each request in
    // this file is then sent to it.
    g_lower = attach_driver::lower_of(dev.fdo);
    ASSERT_EQ(drv->start(dev), STATUS_SUCCESS);
  }
  void TearDown() override {
    // False when a test never plugged anything. BusInterfaceAnswersTheSpeed removes the device
    // itself and leaves drv null, so the pointer must be null by then as well.
    if (dev.pdo) {
      EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
    }
    // The driver instance goes before the simulated device that its stack was built on.
    drv.reset();
    device.reset();
  }

  // The length goes in as the buffer's size and comes back as the bytes transferred, so callers
  // can check for a short descriptor.
  NTSTATUS get_descriptor(uint8_t type, void* buffer, ULONG* length) {
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer, nullptr,
                                 *length, nullptr);
    NTSTATUS st = submit(&urb);
    *length = urb.UrbControlDescriptorRequest.TransferBufferLength;
    return st;
  }
  // Request types 0xC0 and 0x40 are vendor requests to the device, inward and outward. They must
  // agree with the transfer flags, so both are chosen from the same argument.
  NTSTATUS vendor(bool in, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, ULONG length) {
    URB urb{};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, in ? 0xC0 : 0x40, request,
                          value, index, data, nullptr, length, nullptr);
    return submit(&urb);
  }

  // Reads the configuration as the stick does (265 bytes, then wTotalLength when longer),
  // selects setting 0 of interface 0 and returns its pipes and the configuration handle.
  std::vector<uint8_t> config;
  USBD_CONFIGURATION_HANDLE configHandle = nullptr;
  USBD_PIPE_HANDLE bulkPipe = nullptr, isoPipe = nullptr;
  // Leaves config, configHandle and both pipe handles filled for the tests. The first read is cut
  // off at 265 bytes, which also checks that a truncated descriptor read counts as a success.
  void configure() {
    config.assign(265, 0);
    ULONG n = 265;
    ASSERT_EQ(get_descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, config.data(), &n), STATUS_SUCCESS);
    ASSERT_EQ(n, 265u);
    // Little-endian again: bytes 0x63 and 0x01 give 0x63 | 0x100 = 355.
    const uint16_t total = static_cast<uint16_t>(config[2] | config[3] << 8);
    ASSERT_GT(total, 265);
    config.assign(total, 0);
    n = total;
    ASSERT_EQ(get_descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, config.data(), &n), STATUS_SUCCESS);
    ASSERT_EQ(n, total);
    auto* cd = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config.data());
    // Asks for interface 0, setting 0; each -1 leaves class, subclass or protocol open. The second
    // entry, with a null descriptor, ends the list.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1), nullptr},
                                         {nullptr, nullptr}};
    ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
    ASSERT_NE(urb, nullptr);
    // The request has one record per interface and pipe, so its size is taken from its own header
    // and not from the union.
    const uint16_t size = urb->UrbHeader.Length;
    EXPECT_EQ(submit(urb, size), STATUS_SUCCESS);
    configHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    // The create call pointed Interface into the URB, so after submit() has copied the results
    // back the pipe handles are read through it. This is only valid until the URB is freed below.
    const USBD_INTERFACE_INFORMATION* info = list[0].Interface;
    ASSERT_EQ(info->NumberOfPipes, 2u);
    const USBD_PIPE_INFORMATION* pipes = info->Pipes;
    EXPECT_EQ(pipes[0].EndpointAddress, 0x81);
    EXPECT_EQ(pipes[0].PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(pipes[0].MaximumPacketSize, 512);
    EXPECT_EQ(pipes[1].EndpointAddress, 0x82);
    EXPECT_EQ(pipes[1].PipeType, UsbdPipeTypeIsochronous);
    bulkPipe = pipes[0].PipeHandle;
    isoPipe = pipes[1].PipeHandle;
    ExFreePool(urb);
    EXPECT_EQ(device->configuration_value(), 1);
  }
  // Room is asked for two pipes, as both settings have two endpoints. The pipes in the answer are
  // not taken over: tests go on with the handles from configure(), also under setting 1.
  NTSTATUS select_setting(uint8_t alternate) {
    std::vector<uint8_t> mem(sizeof(URB));
    auto* urb = reinterpret_cast<URB*>(mem.data());
    UsbBuildSelectInterfaceRequest(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(2), configHandle, 0, alternate);
    return submit(urb);
  }
  // Builds the read but does not send it, so a test can spoil the URB first. The buffer is used in
  // place and must outlive the transfer.
  std::unique_ptr<Pending> bulk_read(std::vector<uint8_t>& buffer) {
    auto p = std::make_unique<Pending>(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest(p->urb(), sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), bulkPipe,
                                           buffer.data(), nullptr, static_cast<ULONG>(buffer.size()),
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    return p;
  }
  // The URB ends in one descriptor per packet, so its size depends on the count. The buffer must
  // hold packets * packetSize bytes; eight packets of 3072 need 24576.
  std::unique_ptr<Pending> iso_read(std::vector<uint8_t>& buffer, ULONG packets, ULONG packetSize) {
    auto p = std::make_unique<Pending>(GET_ISO_URB_SIZE(packets));
    auto& r = p->urb()->UrbIsochronousTransfer;
    r.Hdr.Length = static_cast<uint16_t>(GET_ISO_URB_SIZE(packets));
    r.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    r.PipeHandle = isoPipe;
    r.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    r.TransferBuffer = buffer.data();
    r.TransferBufferLength = packets * packetSize;
    r.NumberOfPackets = packets;
    USBD_ISO_PACKET_DESCRIPTOR* d = r.IsoPacket;
    // Only offsets are set, rising by one packet each: 0, 3072, 6144 and so on. Lengths and
    // statuses are filled in by the bus side.
    for (ULONG i = 0; i < packets; ++i) d[i].Offset = i * packetSize;
    return p;
  }
};

TEST_F(UsbStack, EnumeratesConfiguresAndCarriesVendorRequests) {
  plug();
  EXPECT_EQ(dev.enumPath(), "USB\\VID_1234&PID_5678\\5&1234&0&3");
  uint8_t dd[18] = {};
  ULONG n = sizeof dd;
  ASSERT_EQ(get_descriptor(USB_DEVICE_DESCRIPTOR_TYPE, dd, &n), STATUS_SUCCESS);
  EXPECT_EQ(n, 18u);
  EXPECT_EQ(std::vector<uint8_t>(dd, dd + 18), test_device_descriptor());
  configure();

  uint8_t v = 0;
  // Writes 0x5A to register 0x21 and reads it back, which takes the value, the index and the data
  // stage through the stack in both directions.
  EXPECT_EQ(vendor(false, 0x01, 0x5A, 0x21, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(vendor(true, 0x00, 0, 0x21, &v, 1), STATUS_SUCCESS);
  EXPECT_EQ(v, 0x5A);
  EXPECT_EQ(vendor(true, 0x07, 0, 0, &v, 1), STATUS_UNSUCCESSFUL);  // the device stalls it

  EXPECT_EQ(select_setting(1), STATUS_SUCCESS);
  EXPECT_EQ(device->alternate_setting(0), 1);
  // The configuration has settings 0 and 1 only. The refusal must leave the earlier choice in
  // force.
  EXPECT_EQ(select_setting(9), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(device->alternate_setting(0), 1);
}

TEST_F(UsbStack, BusInterfaceAnswersTheSpeed) {
  for (auto speed : {hw::UsbSpeed::High, hw::UsbSpeed::Full}) {
    plug(speed);
    USB_BUS_INTERFACE_USBDI_V1 bi{};
    // The callback fills the stack location before the request is sent; the answer is written
    // straight into bi through the Interface pointer.
    NTSTATUS st = drv->send_pnp(dev, IRP_MN_QUERY_INTERFACE, [&](IO_STACK_LOCATION* sl) {
      sl->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
      sl->Parameters.QueryInterface.Size = sizeof bi;
      sl->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
      sl->Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(&bi);
    });
    ASSERT_EQ(st, STATUS_SUCCESS);
    // With 8-byte pointers this is 8 bytes for size, version and padding, then eight pointers: 8 +
    // 64 = 72.
    EXPECT_EQ(bi.Size, 72);
    EXPECT_EQ(bi.IsDeviceHighSpeed(bi.BusContext), speed == hw::UsbSpeed::High ? TRUE : FALSE);
    // The stack is taken down inside the loop because the next plug() replaces both the driver and
    // the device.
    EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
    drv.reset();
    device.reset();
  }
}

TEST_F(UsbStack, BulkReadCompletesAtDispatchWithTheDevicesBytes) {
  plug();
  configure();
  std::vector<uint8_t> buffer(4096);
  auto p = bulk_read(buffer);
  ASSERT_EQ(p->send(), STATUS_PENDING);
  std::vector<uint8_t> data(4096 + 100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // 1000 bytes do not fill the 4096-byte read, so it must stay pending.
  device->push_bulk(0x81, data.data(), 1000);
  EXPECT_FALSE(p->completed());
  // The other 3196 bytes bring the total to 4196: the read ends at 4096 and the device keeps the
  // last 100 for a later one.
  device->push_bulk(0x81, data.data() + 1000, data.size() - 1000);
  EXPECT_EQ(p->wait(), STATUS_SUCCESS);
  EXPECT_EQ(p->irql, DISPATCH_LEVEL);
  EXPECT_EQ(p->urb()->UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(p->urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 4096u);
  EXPECT_EQ(0, std::memcmp(buffer.data(), data.data(), 4096));
  EXPECT_EQ(device->bulk_held(0x81), 100u);
}

TEST_F(UsbStack, IsochronousReadIsPacedByMicroframesWithPerPacketStatus) {
  plug();
  configure();
  std::vector<uint8_t> buffer(8 * 3072);
  {
    auto p = iso_read(buffer, 8, 3072);  // setting 0 has no bandwidth on the pipe
    ASSERT_EQ(p->send(), STATUS_PENDING);
    EXPECT_EQ(p->wait(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(p->urb()->UrbHeader.Status, USBD_STATUS_NO_BANDWIDTH);
  }
  ASSERT_EQ(select_setting(1), STATUS_SUCCESS);
  auto p = iso_read(buffer, 8, 3072);
  ASSERT_EQ(p->send(), STATUS_PENDING);
  // The clock counts in units of 100 ns, so 1250 is one microframe of 125 microseconds. After four
  // of them, eight packets cannot be done.
  clock.advance(4 * 1250);
  EXPECT_FALSE(p->completed());
  clock.advance(6 * 1250);  // past the eighth microframe after the next
  EXPECT_EQ(p->wait(), STATUS_SUCCESS);
  EXPECT_EQ(p->irql, DISPATCH_LEVEL);
  auto& r = p->urb()->UrbIsochronousTransfer;
  EXPECT_EQ(r.ErrorCount, 0u);
  EXPECT_EQ(r.TransferBufferLength, 8u * 3072);
  const USBD_ISO_PACKET_DESCRIPTOR* d = r.IsoPacket;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(d[i].Length, 3072u);
    EXPECT_EQ(d[i].Status, USBD_STATUS_SUCCESS);
    // Each packet holds its own microframe: consecutive frames from the start.
    EXPECT_EQ(buffer[i * 3072 + 3071], static_cast<uint8_t>(buffer[0] + i));
  }
  EXPECT_EQ(r.StartFrame, 0u);  // microframe 1 lies in frame 0
}

TEST_F(UsbStack, CancelAbortAndUnplugEndEveryTransfer) {
  plug();
  configure();
  std::vector<uint8_t> b1(512), b2(512), b3(512);
  // Two reads wait on the same pipe, so the cancel of the first also shows that the second is left
  // alone.
  auto cancelled = bulk_read(b1);
  auto aborted = bulk_read(b2);
  ASSERT_EQ(cancelled->send(), STATUS_PENDING);
  ASSERT_EQ(aborted->send(), STATUS_PENDING);
  EXPECT_TRUE(IoCancelIrp(cancelled->irp));
  EXPECT_EQ(cancelled->wait(), STATUS_CANCELLED);
  EXPECT_EQ(cancelled->urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
  EXPECT_FALSE(aborted->completed());

  URB abort{};
  abort.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
  abort.UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
  abort.UrbPipeRequest.PipeHandle = bulkPipe;
  // The abort request itself succeeds; it is the waiting read that ends as cancelled.
  EXPECT_EQ(submit(&abort), STATUS_SUCCESS);
  EXPECT_EQ(aborted->wait(), STATUS_CANCELLED);

  auto gone = bulk_read(b3);
  ASSERT_EQ(gone->send(), STATUS_PENDING);
  device->unplug();
  EXPECT_EQ(gone->wait(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(gone->urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  uint8_t v = 0;
  EXPECT_EQ(vendor(true, 0x00, 0, 0, &v, 1), STATUS_DEVICE_NOT_CONNECTED);
}

// A stream driver sends each read again from its own completion, on the device's thread: the
// reads carry on through what the pipe already holds with nothing pushed in between, and a
// cancel reaches the read in flight, not one of those that ended before it.
TEST_F(UsbStack, AReadSentAgainFromItsCompletionCarriesOnAndStillCancels) {
  plug();
  configure();
  // One IRP, one URB and one buffer serve the whole chain, so at most one read is in flight and
  // each completion must be done with them before it sends again.
  struct Chain {
    PIRP irp = nullptr;
    URB urb{};
    USBD_PIPE_HANDLE pipe = nullptr;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(512), got;
    int ended = 0;
    NTSTATUS last = STATUS_PENDING;
    KEVENT fifth, finished;
    NTSTATUS send() {
      // The URB is rebuilt for each round because the last transfer overwrote its status and
      // length.
      UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer.data(),
                                             nullptr, ULONG(buffer.size()), USBD_TRANSFER_DIRECTION_IN, nullptr);
      auto* sl = IoGetNextIrpStackLocation(irp);
      sl->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
      sl->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
      sl->Parameters.Others.Argument1 = &urb;
      IoSetCompletionRoutine(irp, on_complete, this, TRUE, TRUE, TRUE);
      return IoCallDriver(g_lower, irp);
    }
    static NTSTATUS on_complete(PDEVICE_OBJECT, PIRP irp, void* context) {
      auto* c = static_cast<Chain*>(context);
      c->last = irp->IoStatus.Status;
      if (NT_SUCCESS(c->last)) {
        const ULONG n = c->urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
        // The bytes are saved before the next send, which may overwrite the buffer.
        c->got.insert(c->got.end(), c->buffer.begin(), c->buffer.begin() + n);
        // Resets the IRP for another trip; send() then sets up the stack location and completion
        // routine anew.
        IoReuseIrp(irp, STATUS_SUCCESS);
        c->send();
        // Counted after the send, so that when the test wakes on the fifth read the sixth is
        // already out and the cancel has something to hit.
        if (++c->ended == 5) KeSetEvent(&c->fifth, 0, FALSE);
      } else {
        KeSetEvent(&c->finished, 0, FALSE);
      }
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
  } chain;
  KeInitializeEvent(&chain.fifth, NotificationEvent, FALSE);
  KeInitializeEvent(&chain.finished, NotificationEvent, FALSE);
  chain.pipe = bulkPipe;
  chain.irp = IoAllocateIrp(g_lower->StackSize, FALSE);
  std::vector<uint8_t> data(5 * 512);
  // 512 * 13 is a multiple of 256, so i * 13 alone would give five equal blocks; adding i / 512
  // makes them differ, and a repeated or swapped block shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 512);
  device->push_bulk(0x81, data.data(), data.size());
  ASSERT_EQ(chain.send(), STATUS_PENDING);
  ASSERT_EQ(KeWaitForSingleObject(&chain.fifth, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(chain.got, data);
  EXPECT_EQ(device->bulk_held(0x81), 0u);
  // The sixth read waits for data that never come; the cancel ends it.
  EXPECT_TRUE(IoCancelIrp(chain.irp));
  ASSERT_EQ(KeWaitForSingleObject(&chain.finished, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(chain.last, STATUS_CANCELLED);
  EXPECT_EQ(chain.urb.UrbHeader.Status, USBD_STATUS_CANCELED);
  // Freed only after the finished event: until the cancelled read has completed, the IRP is still
  // in use.
  IoFreeIrp(chain.irp);
}

TEST_F(UsbStack, MalformedUrbsGetClearErrors) {
  plug();
  configure();
  // Setting 1 gives the isochronous pipe its bandwidth, so those cases fail for the field they
  // spoil and not for the setting.
  ASSERT_EQ(select_setting(1), STATUS_SUCCESS);
  std::vector<uint8_t> buffer(4 * 3072);
  struct Case {
    const char* what;
    std::function<void(URB&)> spoil;
    bool iso;
  };
  int bogus = 0;
  const Case cases[] = {
      {"pipe handle not given by the bus", [&](URB& u) { u.UrbBulkOrInterruptTransfer.PipeHandle = &bogus; }, false},
      {"empty pipe handle", [](URB& u) { u.UrbBulkOrInterruptTransfer.PipeHandle = nullptr; }, false},
      {"header shorter than the record", [](URB& u) { u.UrbHeader.Length = 40; }, false},
      {"buffer missing", [](URB& u) { u.UrbBulkOrInterruptTransfer.TransferBuffer = nullptr; }, false},
      {"bulk on the isochronous pipe", [this](URB& u) { u.UrbBulkOrInterruptTransfer.PipeHandle = isoPipe; }, false},
      {"a write to an IN pipe", [](URB& u) { u.UrbBulkOrInterruptTransfer.TransferFlags &= ~USBD_TRANSFER_DIRECTION_IN; },
       false},
      {"packets out of order", [](URB& u) { u.UrbIsochronousTransfer.IsoPacket[0].Offset = 5000; }, true},
      {"more packets than the URB holds", [](URB& u) { u.UrbIsochronousTransfer.NumberOfPackets = 50; }, true},
      {"no packets", [](URB& u) { u.UrbIsochronousTransfer.NumberOfPackets = 0; }, true},
      {"unknown function", [](URB& u) { u.UrbHeader.Function = 0x7777; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = c.iso ? iso_read(buffer, 4, 3072) : bulk_read(buffer);
    c.spoil(*p->urb());
    const NTSTATUS st = p->send();
    // The refusal comes back from the send itself and the completion has already run, so nothing
    // needs to be waited for.
    EXPECT_EQ(st, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(p->completed());
    EXPECT_FALSE(USBD_SUCCESS(p->urb()->UrbHeader.Status));
  }
  // A control request longer than a setup packet can carry.
  std::vector<uint8_t> big(0x10000);
  // 0x10000 is one more than the 16-bit length of a setup packet can say.
  EXPECT_EQ(vendor(true, 0x00, 0, 0, big.data(), 0x10000), STATUS_INVALID_PARAMETER);
  // A select-interface request without room for the setting's pipes.
  std::vector<uint8_t> mem(sizeof(URB));
  auto* urb = reinterpret_cast<URB*>(mem.data());
  UsbBuildSelectInterfaceRequest(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(1), configHandle, 0, 0);
  EXPECT_EQ(submit(urb), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(device->alternate_setting(0), 1);
}

TEST(UsbdParse, BadDescriptorsEndTheWalkWithoutReadingPastTheBlock) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool found;
  };
  const std::vector<uint8_t> good = test_configuration(false);
  // Returns a changed copy, so the cases do not affect one another.
  auto with = [&](size_t at, uint8_t v) {
    auto c = good;
    c[at] = v;
    return c;
  };
  // Offset 2 is the low byte of the total length and offset 9 the length of the first interface
  // descriptor. A total of 12 leaves 3 of that descriptor's 9 bytes, and a length of 0 would keep
  // a plain walk on one spot for good.
  const Case cases[] = {
      {"a well-formed configuration", good, true},
      {"wTotalLength below 9", with(2, 5), false},
      {"descriptor length 0", with(9, 0), false},
      {"interface runs past wTotalLength", with(2, 12), false},
      {"no interface at all", std::vector<uint8_t>(good.begin(), good.begin() + 9), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = c.bytes;
    auto* cd = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(bytes.data());
    // The cut-down block still claims 55 bytes, and this routine is told no other size, so the
    // claim is made to match what is there.
    if (bytes.size() == 9) cd->wTotalLength = 9;
    auto* i = USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1);
    EXPECT_EQ(i != nullptr, c.found);
  }
  // The block's own length bounds the walk even when wTotalLength claims more.
  auto truncated = std::vector<uint8_t>(good.begin(), good.begin() + 12);
  // Starts at offset 9 of a 12-byte block, where only 3 bytes of the interface descriptor remain.
  EXPECT_EQ(USBD_ParseDescriptors(truncated.data(), static_cast<ULONG>(truncated.size()), truncated.data() + 9,
                                  USB_INTERFACE_DESCRIPTOR_TYPE),
            nullptr);
  auto endpoint = good;
  // The search starts at the configuration descriptor and must step over it and the interface to
  // reach the first endpoint at offset 18.
  EXPECT_NE(USBD_ParseDescriptors(endpoint.data(), static_cast<ULONG>(endpoint.size()), endpoint.data(),
                                  USB_ENDPOINT_DESCRIPTOR_TYPE),
            nullptr);
}

}  // namespace
