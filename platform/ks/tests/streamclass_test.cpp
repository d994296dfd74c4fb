// A small stream-class minidriver run through the plug-and-play steps and reached from user
// mode like any kernel-streaming filter: device requests in order, properties checked against
// their items before the minidriver sees them, streams opened as pins, frames as data
// requests completed later, stopped streams giving their requests back, time-outs, requests
// completed twice, and stream descriptors that do not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ks/pnp.h"
#include "ks/streamclass.h"
#include "ks/user.h"
#include "vantra/testing.h"

namespace {

constexpr GUID kCategory = guid("65E8773D-8F56-11D0-A3B9-00A0C9223196");  // capture
constexpr GUID kOwnSet = guid("C44A1A10-0A37-11D2-8328-006097BA83AB");
// Only kStreamSets lists this set, so an open pin answers it, while the same request on the filter
// handle comes back as 1168.
constexpr GUID kStreamSet = guid("D0E27A6B-1C55-4F0B-9E2D-5A4C3B2A1F00");
constexpr GUID kQueried = guid("5BF9EC82-AD0C-40E9-85A6-85384139E783");
constexpr GUID kMediumSet = guid("A19DC0E4-3B39-11D1-905F-0000C0CC16BA");
constexpr GUID kVideo = guid("73646976-0000-0010-8000-00AA00389B71");

// The class allocates this for the device, by the DeviceExtensionSize given in DriverEntry. It
// keeps the last value written through item 0, so a later get can prove that the set arrived.
struct Ext {
  ULONG value = 0;
};
struct StreamExt {
  KSSTATE state;
};

// One record serves three roles: the range both streams offer, the format a pin is opened with,
// and the bytes copied out as the answer to a data intersection. That works because KSDATARANGE
// and KSDATAFORMAT share one 64-byte layout.
const KSDATARANGE kRange = {sizeof(KSDATARANGE), 0, 4096, 0, kVideo, KSDATAFORMAT_SUBTYPE_NONE,
                            KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE* const kRanges[] = {&kRange};
const KSPIN_MEDIUM kInMedium = {kMediumSet, 0, 0};

// Device set: item 0 a ULONG both ways, item 1 answers more than it was given room for,
// item 2 is held by the minidriver (for time-outs).
const KSPROPERTY_ITEM kDevItems[] = {
    {0, reinterpret_cast<PFNKSHANDLER>(1), sizeof(KSPROPERTY), 4, reinterpret_cast<PFNKSHANDLER>(1), nullptr, 0,
     nullptr, nullptr, 0},
    {1, reinterpret_cast<PFNKSHANDLER>(1), sizeof(KSPROPERTY), 4, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {2, reinterpret_cast<PFNKSHANDLER>(1), sizeof(KSPROPERTY), 4, nullptr, nullptr, 0, nullptr, nullptr, 0},
};
// The count of 3 must match kDevItems. In those items a 1 cast to a handler only marks that
// direction as supported and is not an address; items 1 and 2 have a null in the set place, so
// setting item 1 is refused as not found.
const KSPROPERTY_SET kDevSets[] = {{&kOwnSet, 3, kDevItems, 0, nullptr}};
const KSPROPERTY_ITEM kStreamItems[] = {
    {9, reinterpret_cast<PFNKSHANDLER>(1), sizeof(KSPROPERTY), 4, nullptr, nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_SET kStreamSets[] = {{&kStreamSet, 1, kStreamItems, 0, nullptr}};
const GUID kCategories[] = {kCategory};
// A topology with one category and no nodes or connections. Its category is the one start() looks
// for among the active interfaces.
const KSTOPOLOGY kTopology = {1, kCategories, 0, nullptr, 0, nullptr, nullptr, 0};

// State shared by the test body and the minidriver callbacks, which may run on other threads. The
// callbacks hold the mutex whenever they change commands, data, held, timedOut or cancelled; the
// remaining fields are plain settings and results.
struct Minidriver {
  std::mutex m;
  std::vector<SRB_COMMAND> commands;
  std::deque<PHW_STREAM_REQUEST_BLOCK> data;  // read requests waiting for a frame
  PHW_STREAM_REQUEST_BLOCK held = nullptr;    // the held property request
  std::vector<PHW_STREAM_REQUEST_BLOCK> timedOut, cancelled;
  // The room asked for the stream descriptor. It is kept apart from claimedStreams so that a test
  // can make the two disagree, such as room for one record with two streams claimed.
  ULONG descriptorSize = sizeof(HW_STREAM_HEADER) + 2 * sizeof(HW_STREAM_INFORMATION);
  ULONG claimedStreams = 2;
  // What the class passed in with SRB_INITIALIZE_DEVICE, copied before the minidriver writes its
  // descriptor size into the original.
  PORT_CONFIGURATION_INFORMATION config{};
  GUID lastOpenFormat{};
  HANDLE clock = nullptr;
  // When set, cancel_packet notes the request but does not complete it, as a minidriver that holds
  // on to a request past a stop would.
  bool ignoreCancel = false;
  void note(SRB_COMMAND c) {
    std::lock_guard g(m);
    commands.push_back(c);
  }
  // Returns a copy, so the caller can search it without the lock. Iterators that are compared with
  // each other must come from one call.
  std::vector<SRB_COMMAND> seen() {
    std::lock_guard g(m);
    return commands;
  }
};
// The callbacks get no context pointer of the test's own, so they find the current fixture's state
// here. It must be set before the driver is loaded and stay set until it is unloaded.
Minidriver* g_md = nullptr;

// Waits (on the wall clock, generously) for another thread to reach a point.
template <class F>
bool wait_for(F done) {
  // 30000 passes of at least 1 ms each give 30 seconds or more before giving up. The condition is
  // not called again once it has returned true, so callers may take items off a queue inside it.
  for (int i = 0; i < 30000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

PHW_STREAM_REQUEST_BLOCK held_request() {
  std::lock_guard g(g_md->m);
  return g_md->held;
}

// The status has to be stored before the notification, because the notification hands the request
// back to the class, which may use it again for another frame.
void complete_stream(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS st) {
  srb->Status = st;
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// Takes a frame request without completing it. It stays in the queue until a test takes it out and
// completes it, or cancel_packet finds it there.
void receive_data(PHW_STREAM_REQUEST_BLOCK srb) {
  g_md->note(srb->Command);
  // Taken only after note() has returned: note() locks the same mutex, which is not recursive, so
  // calling it under this guard would deadlock.
  std::lock_guard g(g_md->m);
  g_md->data.push_back(srb);
}

// Handles the requests of an open stream other than its data. Every branch completes the request
// before returning, so no control request stays out.
void receive_control(PHW_STREAM_REQUEST_BLOCK srb) {
  g_md->note(srb->Command);
  auto* se = static_cast<StreamExt*>(srb->StreamObject->HwStreamExtension);
  if (srb->Command == SRB_SET_STREAM_STATE) {
    se->state = srb->CommandData.StreamState;
    complete_stream(srb, STATUS_SUCCESS);
  } else if (srb->Command == SRB_INDICATE_MASTER_CLOCK) {
    // The class sends a handle when the stream opens and a null one before it closes, so this
    // field also shows whether the clock was taken back.
    g_md->clock = srb->CommandData.MasterClockHandle;
    complete_stream(srb, STATUS_SUCCESS);
  } else if (srb->Command == SRB_BEGIN_FLUSH || srb->Command == SRB_END_FLUSH) {
    complete_stream(srb, STATUS_SUCCESS);
  } else if (srb->Command == SRB_GET_STREAM_PROPERTY) {
    // An arbitrary value that the stream test looks for, to show that the answer came from this
    // routine.
    ULONG v = 0x5EA;
    // Four bytes fit because the item declares 4 as its least data size, and the class refuses
    // shorter buffers before sending the request.
    std::memcpy(srb->CommandData.PropertyInfo->PropertyInfo, &v, 4);
    srb->ActualBytesTransferred = 4;
    complete_stream(srb, STATUS_SUCCESS);
  } else {
    complete_stream(srb, STATUS_NOT_IMPLEMENTED);
  }
}

// Describes two streams in the buffer whose size the minidriver asked for as descriptorSize.
// Stream 0 is the capture output and stream 1 the bridge input; their places in the array become
// the pin numbers used by the tests.
void fill_info(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* d = srb->CommandData.StreamBuffer;
  d->StreamHeader.NumberOfStreams = g_md->claimedStreams;
  d->StreamHeader.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
  d->StreamHeader.NumDevPropArrayEntries = 1;
  d->StreamHeader.DevicePropertiesArray = kDevSets;
  d->StreamHeader.Topology = &kTopology;
  HW_STREAM_INFORMATION& out = d->StreamInfo[0];
  // One instance only, which is why a second open of pin 0 fails while the first is still open.
  out.NumberOfPossibleInstances = 1;
  out.DataFlow = KSPIN_DATAFLOW_OUT;
  out.DataAccessible = TRUE;
  out.NumberOfFormatArrayEntries = 1;
  out.StreamFormatsArray = kRanges;
  out.NumStreamPropArrayEntries = 1;
  out.StreamPropertiesArray = kStreamSets;
  // The second record is written only when the requested room holds two. With room for one, the
  // header still claims two streams, and that mismatch is what the class has to notice.
  if (g_md->descriptorSize >= sizeof(HW_STREAM_HEADER) + 2 * sizeof(HW_STREAM_INFORMATION)) {
    HW_STREAM_INFORMATION& in = d->StreamInfo[1];
    in.NumberOfPossibleInstances = 1;
    in.DataFlow = KSPIN_DATAFLOW_IN;
    in.NumberOfFormatArrayEntries = 1;
    in.StreamFormatsArray = kRanges;
    in.MediumsCount = 1;
    in.Mediums = &kInMedium;
    in.BridgeStream = TRUE;
  }
}

// Serves the requests addressed to the device. Each case sets a status and falls through to the
// single completion at the end; the one exception is the property with id 2, which returns early
// and stays out.
void receive_device(PHW_STREAM_REQUEST_BLOCK srb) {
  g_md->note(srb->Command);
  auto* ext = static_cast<Ext*>(srb->HwDeviceExtension);
  NTSTATUS st = STATUS_SUCCESS;
  switch (srb->Command) {
    case SRB_INITIALIZE_DEVICE:
      // Copied first, so the saved record shows what the class sent and not the size written on
      // the next line.
      g_md->config = *srb->CommandData.ConfigInfo;
      srb->CommandData.ConfigInfo->StreamDescriptorSize = g_md->descriptorSize;
      break;
    case SRB_GET_STREAM_INFO: fill_info(srb); break;
    case SRB_OPEN_STREAM: {
      auto* s = srb->StreamObject;
      // Data and control requests of this stream go to the routines stored here, so both must be
      // in place before the open is completed.
      s->ReceiveDataPacket = receive_data;
      s->ReceiveControlPacket = receive_control;
      g_md->lastOpenFormat = srb->CommandData.OpenFormat->MajorFormat;
      break;
    }
    case SRB_GET_DEVICE_PROPERTY: {
      auto* p = srb->CommandData.PropertyInfo;
      if (p->Property->Id == 2) {
        std::lock_guard g(g_md->m);
        // Returning without completing leaves the caller blocked in its property call until a test
        // or timeout_packet finishes the request.
        g_md->held = srb;
        return;  // answered later (or timed out)
      }
      std::memcpy(p->PropertyInfo, &ext->value, 4);
      // Item 1 reports 4096 bytes although only 4 were written. The class has to cut the count to
      // the caller's buffer, so the test sees 4.
      srb->ActualBytesTransferred = p->Property->Id == 1 ? 4096 : 4;
      break;
    }
    case SRB_SET_DEVICE_PROPERTY:
      std::memcpy(&ext->value, srb->CommandData.PropertyInfo->PropertyInfo, 4);
      break;
    case SRB_GET_DATA_INTERSECTION: {
      auto* i = srb->CommandData.IntersectInfo;
      if (i->DataRange->MajorFormat != kVideo) {
        // This refuses one range, not the whole query: the class goes on to the next range in the
        // caller's list.
        st = STATUS_NO_MATCH;
        break;
      }
      // Set before the size check so that a caller with no buffer still learns the size it needs.
      // With a buffer of 0 bytes the request fails here as too small, and user mode sees
      // ERROR_MORE_DATA together with a count of 64.
      srb->ActualBytesTransferred = sizeof(KSDATAFORMAT);
      if (i->SizeOfDataFormatBuffer < sizeof(KSDATAFORMAT)) {
        st = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      std::memcpy(i->DataFormatBuffer, &kRange, sizeof kRange);
      break;
    }
    case SRB_UNKNOWN_DEVICE_COMMAND: {
      auto* sl = IoGetCurrentIrpStackLocation(srb->Irp);
      // The original request is read through srb->Irp. Only a query for kQueried succeeds; any
      // other command gets STATUS_NOT_IMPLEMENTED, which the sender of a query for another
      // interface sees as STATUS_NOT_SUPPORTED.
      st = sl->MajorFunction == IRP_MJ_PNP && sl->MinorFunction == IRP_MN_QUERY_INTERFACE &&
                   *sl->Parameters.QueryInterface.InterfaceType == kQueried
               ? STATUS_SUCCESS
               : STATUS_NOT_IMPLEMENTED;
      break;
    }
    case SRB_CHANGE_POWER_STATE:
      // Only D2 is refused. The start test goes to D3 and back to D0, and both succeed.
      st = srb->CommandData.DeviceState == PowerDeviceD2 ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
      break;
    // Nothing to do for these, but they still have to reach the completion below or the class
    // would go on waiting for them.
    case SRB_CLOSE_STREAM:
    case SRB_INITIALIZATION_COMPLETE:
    case SRB_UNINITIALIZE_DEVICE:
    case SRB_SURPRISE_REMOVAL:
      break;
    default: st = STATUS_NOT_IMPLEMENTED;
  }
  srb->Status = st;
  StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

// Called by the class to get a request back. It completes the request only if it is still in the
// data queue, so one that a test has already taken out is left to that test and not completed
// twice.
void cancel_packet(PHW_STREAM_REQUEST_BLOCK srb) {
  {
    std::lock_guard g(g_md->m);
    g_md->cancelled.push_back(srb);
    if (g_md->ignoreCancel) return;
    auto it = std::find(g_md->data.begin(), g_md->data.end(), srb);
    if (it == g_md->data.end()) return;
    g_md->data.erase(it);
  }
  // Done after the inner block has released the mutex. Completing runs class code, and a callback
  // entered from there on this thread would deadlock on a mutex still held.
  complete_stream(srb, STATUS_CANCELLED);
}

// Called when a request's time has run out. Clearing held under the lock before completing makes
// sure that this request is answered here once; any other request is only recorded.
void timeout_packet(PHW_STREAM_REQUEST_BLOCK srb) {
  {
    std::lock_guard g(g_md->m);
    g_md->timedOut.push_back(srb);
    if (g_md->held != srb) return;
    g_md->held = nullptr;
  }
  srb->Status = STATUS_IO_TIMEOUT;
  StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* path) {
  HW_INITIALIZATION_DATA init{};
  init.HwInitializationDataSize = sizeof init;
  init.HwReceivePacket = receive_device;
  init.HwCancelPacket = cancel_packet;
  init.HwRequestTimeoutHandler = timeout_packet;
  init.DeviceExtensionSize = sizeof(Ext);
  init.PerStreamExtensionSize = sizeof(StreamExt);
  // Asks for 16 bytes of minidriver storage with each request, which is why the stream test
  // expects SRBExtension not to be null.
  init.PerRequestExtensionSize = 16;
  // The class then does not serialise its calls into the minidriver, so the callbacks do their own
  // locking.
  init.TurnOffSynchronization = TRUE;
  return StreamClassRegisterAdapter(driver, path, &init);
}

// Loads the driver and adds the device but does not start it. Each test calls start() itself, so
// it can change md first, as the test with the bad descriptors does.
struct Adapter : ::testing::Test {
  vantra::testing::TempHome home;
  Minidriver md;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;
  std::string path;

  void SetUp() override {
    g_md = &md;
    // With the automatic clock off, a request can time out only when a test calls tick_timeouts,
    // so a slow machine does not change the result. TearDown turns it on again for tests outside
    // this fixture.
    ks::sc::set_automatic_timeouts(false);
    dev.hardwareId = "VEN_14F1&DEV_8800&SUBSYS_00000000&REV_05";
    ASSERT_TRUE(ks::install_device(dev, "osk88vcap", {}));
    drv = std::make_unique<ks::DriverInstance>("osk88vcap", DriverEntry);
    ASSERT_EQ(drv->status(), STATUS_SUCCESS);
    ASSERT_EQ(drv->add(dev), STATUS_SUCCESS);
  }
  void start() {
    ASSERT_EQ(drv->start(dev), STATUS_SUCCESS);
    auto list = ks::active_interfaces(kCategory);
    ASSERT_EQ(list.size(), 1u);
    path = list[0].symbolicLink;
  }
  void TearDown() override {
    if (dev.pdo) {
      EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
    }
    EXPECT_TRUE(drv->unload());
    ks::sc::set_automatic_timeouts(true);
    // Cleared last, because removing the device and unloading the driver can still call the
    // minidriver, whose callbacks go through this pointer.
    g_md = nullptr;
  }
  // Sends one property request. The same buffer is the source of a set and the target of a get,
  // and inLen and outLen may be given smaller than the real objects to test the size checks. The
  // byte count is stored in got on failure as well.
  HRESULT property(HANDLE h, const GUID& set, ULONG id, ULONG flags, ULONG* value, ULONG inLen = sizeof(KSPROPERTY),
                   ULONG outLen = 4, ULONG* got = nullptr) {
    KSPROPERTY p{set, id, flags};
    ULONG n = 0;
    HRESULT hr = KsSynchronousDeviceControl(h, IOCTL_KS_PROPERTY, &p, inLen, value, outLen, &n);
    if (got) *got = n;
    return hr;
  }
  // Connects to pin 0 with kRange as the format. It returns null when the class refuses, with the
  // reason in err if the caller asked for it.
  HANDLE open_capture(HANDLE filter, DWORD* err = nullptr) {
    KSPIN_CONNECT c{};
    c.Interface = {KSINTERFACESETID_Standard, 0, 0};
    c.Medium = {KSMEDIUMSETID_Standard, 0, 0};
    c.PinId = 0;
    c.Priority = {1, 0};
    return ks::user::CreatePin(filter, c, &kRange, err);
  }
};

TEST_F(Adapter, StartRunsTheDeviceRequestsInOrderAndPublishesTheFilter) {
  start();
  const std::vector<SRB_COMMAND> expected = {SRB_INITIALIZE_DEVICE, SRB_GET_STREAM_INFO, SRB_INITIALIZATION_COMPLETE};
  EXPECT_EQ(md.seen(), expected);
  EXPECT_EQ(md.config.SizeOfThisPacket, sizeof(PORT_CONFIGURATION_INFORMATION));
  EXPECT_EQ(md.config.RealPhysicalDeviceObject, dev.pdo);
  EXPECT_NE(md.config.ClassDeviceObject, nullptr);
  EXPECT_EQ(md.config.NumberOfAccessRanges, 0u);

  HANDLE f = ks::user::OpenDevice(path);
  ASSERT_NE(f, nullptr);
  // The framework describes the streams as pins: the bridge stream's medium.
  KSP_PIN pp{{KSPROPSETID_Pin, KSPROPERTY_PIN_MEDIUMS, KSPROPERTY_TYPE_GET}, 1, 0};
  // The answer is an 8-byte KSMULTIPLE_ITEM followed by one 24-byte medium, 32 bytes in all. The
  // medium is copied out from behind that head instead of being read in place.
  uint8_t buf[64] = {};
  ULONG got = 0;
  ASSERT_EQ(KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, &pp, sizeof pp, buf, sizeof buf, &got), S_OK);
  KSPIN_MEDIUM med;
  std::memcpy(&med, buf + sizeof(KSMULTIPLE_ITEM), sizeof med);
  EXPECT_EQ(med.Set, kMediumSet);
  ks::user::CloseHandle(f);
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD3), STATUS_SUCCESS);
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(md.seen().back(), SRB_CHANGE_POWER_STATE);
}

TEST_F(Adapter, DevicePropertiesReachTheMinidriverOnlyWithinTheirItemsSizes) {
  start();
  HANDLE f = ks::user::OpenDevice(path);
  ASSERT_NE(f, nullptr);
  ULONG v = 0x1234;
  ASSERT_EQ(property(f, kOwnSet, 0, KSPROPERTY_TYPE_SET, &v), S_OK);
  // Cleared so that the value read next can only have come from the device extension.
  v = 0;
  ULONG got = 0;
  ASSERT_EQ(property(f, kOwnSet, 0, KSPROPERTY_TYPE_GET, &v, sizeof(KSPROPERTY), 4, &got), S_OK);
  EXPECT_EQ(v, 0x1234u);
  EXPECT_EQ(got, 4u);
  // An answer larger than the caller's buffer is cut to the buffer.
  ASSERT_EQ(property(f, kOwnSet, 1, KSPROPERTY_TYPE_GET, &v, sizeof(KSPROPERTY), 4, &got), S_OK);
  EXPECT_EQ(got, 4u);

  // Each request that reaches the minidriver adds a command, so an unchanged count at the end
  // proves that the class refused all the cases by itself.
  const size_t before = md.seen().size();
  // A full identifier takes 24 bytes, so the first case is 4 short. 1168 is ERROR_NOT_FOUND,
  // returned both for an item that does not exist and for a direction that the item does not
  // support.
  struct Case {
    ULONG id, flags, inLen, outLen;
    HRESULT hr;
  } cases[] = {
      {0, KSPROPERTY_TYPE_GET, 20, 4, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},  // shorter than an identifier
      {0, KSPROPERTY_TYPE_GET, sizeof(KSPROPERTY), 3, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
      {0, KSPROPERTY_TYPE_SET, sizeof(KSPROPERTY), 2, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
      {1, KSPROPERTY_TYPE_SET, sizeof(KSPROPERTY), 4, HRESULT_FROM_WIN32(1168)},  // get only
      {7, KSPROPERTY_TYPE_GET, sizeof(KSPROPERTY), 4, HRESULT_FROM_WIN32(1168)},  // unknown item
      {0, 0x40, sizeof(KSPROPERTY), 4, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)},      // unknown kind
  };
  for (const auto& c : cases) {
    ULONG x = 0;
    EXPECT_EQ(property(f, kOwnSet, c.id, c.flags, &x, c.inLen, c.outLen), c.hr) << c.id << " " << c.inLen;
  }
  EXPECT_EQ(property(f, kStreamSet, 9, KSPROPERTY_TYPE_GET, &v), HRESULT_FROM_WIN32(1168));
  EXPECT_EQ(md.seen().size(), before);  // none of them reached the minidriver
  ks::user::CloseHandle(f);
}

TEST_F(Adapter, DataIntersectionAsksTheMinidriver) {
  start();
  HANDLE f = ks::user::OpenDevice(path);
  ASSERT_NE(f, nullptr);
  // The request must be one block: a 32-byte pin property, the 8-byte list head, then two 64-byte
  // ranges. The list size counts its own head, so it is 8 + 128 = 136 of the 168 bytes.
  struct {
    KSP_PIN pin;
    KSMULTIPLE_ITEM items;
    KSDATARANGE ranges[2];
  } req{};
  req.pin = {{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, 0, 0};
  req.items = {sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(KSDATARANGE), 2};
  req.ranges[0] = kRange;
  req.ranges[0].MajorFormat = kMediumSet;  // nothing the minidriver makes
  req.ranges[1] = kRange;
  KSDATAFORMAT out{};
  ULONG got = 0;
  // Without an output buffer this is a question about size. The first range gets no match, so the
  // 64 bytes reported come from the second one.
  EXPECT_EQ(KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, &req, sizeof req, nullptr, 0, &got),
            HRESULT_FROM_WIN32(ERROR_MORE_DATA));
  EXPECT_EQ(got, sizeof(KSDATAFORMAT));
  ASSERT_EQ(KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, &req, sizeof req, &out, sizeof out, &got), S_OK);
  EXPECT_EQ(got, sizeof(KSDATAFORMAT));
  EXPECT_EQ(out.MajorFormat, kVideo);
  // A range list that claims more than was sent.
  req.items.Size = 4096;
  EXPECT_NE(KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, &req, sizeof req, &out, sizeof out, &got), S_OK);
  req.items = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE), 1};
  req.ranges[0].FormatSize = 4096;
  EXPECT_NE(KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, &req, sizeof req, &out, sizeof out, &got), S_OK);
  ks::user::CloseHandle(f);
}

TEST_F(Adapter, StreamsAsPinsWithFramesAsDataRequests) {
  start();
  HANDLE f = ks::user::OpenDevice(path);
  ASSERT_NE(f, nullptr);
  DWORD err = 0;
  HANDLE pin = open_capture(f, &err);
  ASSERT_NE(pin, nullptr) << err;
  EXPECT_EQ(md.lastOpenFormat, kVideo);
  EXPECT_EQ(open_capture(f, &err), nullptr);  // one instance
  // The stream was given the graph's clock.
  ASSERT_NE(md.clock, nullptr);
  // Kept separately because md.clock becomes null at the close, and the end of the test asks the
  // old handle once more and expects a refusal.
  HANDLE clock = md.clock;
  HW_TIME_CONTEXT now{};
  EXPECT_TRUE(StreamClassQueryMasterClockSync(clock, &now));
  EXPECT_GT(now.Time, 0u);
  ULONG v = 0;
  ASSERT_EQ(property(pin, kStreamSet, 9, KSPROPERTY_TYPE_GET, &v), S_OK);
  EXPECT_EQ(v, 0x5EAu);
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);

  std::vector<uint8_t> frames[3];
  KSSTREAM_HEADER h[3] = {};
  ks::user::StreamRequest r[3];
  for (int i = 0; i < 3; ++i) {
    frames[i].assign(1024, 0);
    h[i].Size = sizeof(KSSTREAM_HEADER);
    h[i].FrameExtent = 1024;
    h[i].Data = frames[i].data();
    ASSERT_TRUE(r[i].Submit(pin, true, &h[i]));
  }
  // The minidriver fills the first two frames later, from another thread.
  for (int i = 0; i < 2; ++i) {
    PHW_STREAM_REQUEST_BLOCK srb = nullptr;
    // The condition also takes the request off the queue, under the lock. From then on
    // cancel_packet cannot find it, and this test must complete it.
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard g(md.m);
      if (md.data.empty()) return false;
      srb = md.data.front();
      md.data.pop_front();
      return true;
    }));
    EXPECT_EQ(srb->Command, SRB_READ_DATA);
    EXPECT_EQ(srb->NumberOfBytesToTransfer, 1024u);
    EXPECT_NE(srb->SRBExtension, nullptr);
    // The join makes the completion finish before the next frame is taken, so it comes from
    // another thread and the order stays fixed.
    std::thread([srb, i] {
      auto* hdr = srb->CommandData.DataBufferArray;
      // Fills 100 of the 1024 bytes, with 0x40 for the first frame and 0x41 for the second. The
      // check on byte 99 below reads the last byte written.
      std::memset(hdr->Data, 0x40 + i, 100);
      hdr->DataUsed = 100;
      complete_stream(srb, STATUS_SUCCESS);
    }).join();
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(r[i].Wait(), STATUS_SUCCESS);
    EXPECT_EQ(h[i].DataUsed, 100u);
    EXPECT_EQ(frames[i][99], 0x40 + i);
  }
  // Stopping gives the held request back through the cancel routine.
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(r[2].Wait(), STATUS_CANCELLED);
  // Only the third request was still with the minidriver; the two completed frames must not be
  // cancelled.
  EXPECT_EQ(md.cancelled.size(), 1u);
  EXPECT_EQ(ks::sc::outstanding(dev.fdo), 0u);
  ks::user::CloseHandle(pin);
  EXPECT_EQ(md.seen().back(), SRB_CLOSE_STREAM);
  EXPECT_EQ(md.clock, nullptr);  // taken back before the close
  EXPECT_FALSE(StreamClassQueryMasterClockSync(clock, &now));
  ks::user::CloseHandle(f);
}

TEST_F(Adapter, AResetFlushesTheStreamAndGivesItsRequestsBack) {
  start();
  HANDLE f = ks::user::OpenDevice(path);
  ASSERT_NE(f, nullptr);
  HANDLE pin = open_capture(f);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<uint8_t> frames[2];
  KSSTREAM_HEADER h[2] = {};
  ks::user::StreamRequest r[2];
  for (int i = 0; i < 2; ++i) {
    frames[i].assign(256, 0);
    h[i].Size = sizeof(KSSTREAM_HEADER);
    h[i].FrameExtent = 256;
    h[i].Data = frames[i].data();
    ASSERT_TRUE(r[i].Submit(pin, true, &h[i]));
  }
  // Both requests must be with the minidriver before the reset; otherwise one might be cancelled
  // without passing through cancel_packet, and the count of 2 below would not hold.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard g(md.m);
    return md.data.size() == 2;
  }));
  KSRESET reset = KSRESET_BEGIN;
  ULONG got = 0;
  ASSERT_EQ(KsSynchronousDeviceControl(pin, IOCTL_KS_RESET_STATE, &reset, sizeof reset, nullptr, 0, &got), S_OK);
  for (auto& x : r) EXPECT_EQ(x.Wait(), STATUS_CANCELLED);
  // One copy for both searches. Looking for the end of the flush from the place where its
  // beginning was found also proves their order.
  auto seen = md.seen();
  auto begin = std::find(seen.begin(), seen.end(), SRB_BEGIN_FLUSH);
  ASSERT_NE(begin, seen.end());
  EXPECT_NE(std::find(begin, seen.end(), SRB_END_FLUSH), seen.end());
  EXPECT_EQ(md.cancelled.size(), 2u);
  EXPECT_EQ(ks::sc::outstanding(dev.fdo), 0u);
  ks::user::CloseHandle(pin);
  ks::user::CloseHandle(f);
}

// Requests, their frames and their clones are reused from one frame to the next: frames
// completed out of order and queued again still reach the minidriver in queue order, each
// request with its own frame.
TEST_F(Adapter, FramesCompletedOutOfOrderComeBackInQueueOrder) {
  start();
  HANDLE f = ks::user::OpenDevice(path);
  ASSERT_NE(f, nullptr);
  HANDLE pin = open_capture(f);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  constexpr int kFrames = 4;
  std::vector<uint8_t> frames[kFrames];
  KSSTREAM_HEADER h[kFrames] = {};
  ks::user::StreamRequest r[kFrames];
  for (int i = 0; i < kFrames; ++i) frames[i].assign(256, 0);
  // Each row is the order in which one round completes its frames. The next round queues them in
  // that same order, so round 1 queues 2, 0, 3, 1 and completes 3, 2, 1, 0.
  const int order[][kFrames] = {{2, 0, 3, 1}, {3, 2, 1, 0}, {1, 3, 0, 2}};
  for (int round = 0; round < 3; ++round) {
    // Queued in turn: the first round in index order, later ones in the order they came back.
    std::vector<int> queue(kFrames);
    for (int i = 0; i < kFrames; ++i) queue[size_t(i)] = round == 0 ? i : order[round - 1][i];
    for (int i : queue) {
      // The previous round left its DataUsed in the header, so it is cleared before the header is
      // queued again.
      h[i] = {};
      h[i].Size = sizeof(KSSTREAM_HEADER);
      h[i].FrameExtent = 256;
      h[i].Data = frames[i].data();
      ASSERT_TRUE(r[i].Submit(pin, true, &h[i]));
    }
    // Declared outside the condition because the requests may arrive over several passes, and each
    // pass adds what it finds.
    std::vector<PHW_STREAM_REQUEST_BLOCK> srbs;
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard g(md.m);
      while (!md.data.empty()) {
        srbs.push_back(md.data.front());
        md.data.pop_front();
      }
      return srbs.size() == kFrames;
    }));
    // Requests must arrive in the order queued, each pointing at its own frame. In round 1,
    // srbs[0] has to carry frame 2 and srbs[1] frame 0.
    for (int i = 0; i < kFrames; ++i)
      EXPECT_EQ(srbs[size_t(i)]->CommandData.DataBufferArray->Data, frames[queue[size_t(i)]].data()) << round << " " << i;
    for (int k : order[round]) {
      // Turns a frame number into its place in the queue. In round 1 frame 3 was queued third, so
      // its request is srbs[2].
      PHW_STREAM_REQUEST_BLOCK srb = srbs[size_t(std::find(queue.begin(), queue.end(), k) - queue.begin())];
      auto* hdr = srb->CommandData.DataBufferArray;
      // The value differs for every round and frame, such as 0x23 for frame 3 in round 2, so bytes
      // left from an earlier round or written to another frame would fail the check.
      std::memset(hdr->Data, 0x10 * round + k, 8);
      hdr->DataUsed = 8 + k;
      std::thread([srb] { complete_stream(srb, STATUS_SUCCESS); }).join();
      EXPECT_EQ(r[k].Wait(), STATUS_SUCCESS);
      EXPECT_EQ(h[k].DataUsed, ULONG(8 + k));
      EXPECT_EQ(frames[k][7], 0x10 * round + k);
    }
    EXPECT_EQ(ks::sc::outstanding(dev.fdo), 0u);
  }
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  ks::user::CloseHandle(pin);
  ks::user::CloseHandle(f);
}

TEST_F(Adapter, TimersAndCallsAtAnotherPriority) {
  start();
  void* ext = ks::sc::device_extension(dev.fdo);
  ASSERT_NE(ext, nullptr);
  // Atomic because the callbacks may run on a thread other than the test's.
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> irql{-1};
  };
  auto note = [](void* c) {
    auto* s = static_cast<Seen*>(c);
    // Stored before the count goes up. The test waits for the count, so by then the level it reads
    // has already been written.
    s->irql = KeGetCurrentIrql();
    ++s->calls;
  };
  Seen timer, low, dispatch, high;
  // The delay is in microseconds, so this is 1 ms. The callback runs later, and the test has to
  // wait for it.
  StreamClassScheduleTimer(nullptr, ext, 1000, note, &timer);
  ASSERT_TRUE(wait_for([&] { return timer.calls.load() == 1; }));
  EXPECT_EQ(timer.irql.load(), DISPATCH_LEVEL);
  StreamClassCallAtNewPriority(nullptr, ext, Low, note, &low);
  ASSERT_TRUE(wait_for([&] { return low.calls.load() == 1; }));
  EXPECT_EQ(low.irql.load(), PASSIVE_LEVEL);
  StreamClassCallAtNewPriority(nullptr, ext, Dispatch, note, &dispatch);
  // Checked without waiting, unlike the Low call above: a call at Dispatch has run by the time the
  // function returns.
  EXPECT_EQ(dispatch.calls.load(), 1);
  EXPECT_EQ(dispatch.irql.load(), DISPATCH_LEVEL);
  StreamClassCallAtNewPriority(nullptr, ext, High, note, &high);  // no interrupt: at DISPATCH
  EXPECT_EQ(high.calls.load(), 1);
  // A device extension the class does not know gets nothing.
  Seen none;
  int stranger = 0;
  StreamClassCallAtNewPriority(nullptr, &stranger, Dispatch, note, &none);
  StreamClassScheduleTimer(nullptr, &stranger, 10, note, &none);
  EXPECT_EQ(none.calls.load(), 0);
  // Starts at 1 so that the 0 checked below shows that the call wrote it.
  ULONG length = 1;
  EXPECT_EQ(StreamClassGetPhysicalAddress(ext, nullptr, ext, DmaBuffer, &length).QuadPart, 0);  // no DMA buffer
  EXPECT_EQ(length, 0u);
  ks::ViolationRecorder rec;
  // Neither this stream object nor its extension belongs to the class, so completing a request on
  // it must be reported once and otherwise have no effect.
  HW_STREAM_OBJECT unknown{};
  unknown.HwDeviceExtension = &stranger;
  HW_STREAM_REQUEST_BLOCK srb{};
  StreamClassStreamNotification(StreamRequestComplete, &unknown, &srb);
  EXPECT_EQ(rec.take().size(), 1u);
}

TEST_F(Adapter, ARequestKeptPastAStopIsLetGoLaterWithoutHarm) {
  start();
  md.ignoreCancel = true;
  HANDLE f = ks::user::OpenDevice(path);
  ASSERT_NE(f, nullptr);
  HANDLE pin = open_capture(f);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<uint8_t> frame(256);
  KSSTREAM_HEADER h{};
  h.Size = sizeof h;
  h.FrameExtent = 256;
  h.Data = frame.data();
  ks::user::StreamRequest r;
  ASSERT_TRUE(r.Submit(pin, true, &h));
  // Once taken off the queue the request is held only by this pointer. The stop calls
  // cancel_packet, which records it and leaves it uncompleted.
  PHW_STREAM_REQUEST_BLOCK kept = nullptr;
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard g(md.m);
    if (md.data.empty()) return false;
    kept = md.data.front();
    md.data.pop_front();
    return true;
  }));
  // The stop asks for the request back; the minidriver keeps it, user mode gets it anyway.
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(r.Wait(), STATUS_CANCELLED);
  EXPECT_EQ(ks::sc::outstanding(dev.fdo), 0u);
  // Letting it go later touches no frame and reports nothing.
  ks::ViolationRecorder rec;
  // Done while the pin is still open, because complete_stream passes on the request's
  // StreamObject. User mode already has its answer, so this late success must change nothing.
  complete_stream(kept, STATUS_SUCCESS);
  EXPECT_TRUE(rec.take().empty());
  ks::user::CloseHandle(pin);
  ks::user::CloseHandle(f);
}

TEST_F(Adapter, QueryInterfaceArrivesAsAnUnknownDeviceCommand) {
  start();
  struct Case {
    const GUID* type;
    NTSTATUS expected;
  } cases[] = {{&kQueried, STATUS_SUCCESS}, {&kCategory, STATUS_NOT_SUPPORTED}};
  for (const auto& c : cases) {
    INTERFACE rec{};
    NTSTATUS st = drv->send_pnp(dev, IRP_MN_QUERY_INTERFACE, [&](IO_STACK_LOCATION* sl) {
      sl->Parameters.QueryInterface.InterfaceType = c.type;
      sl->Parameters.QueryInterface.Size = sizeof rec;
      sl->Parameters.QueryInterface.Interface = &rec;
    });
    EXPECT_EQ(st, c.expected);
    EXPECT_EQ(md.seen().back(), SRB_UNKNOWN_DEVICE_COMMAND);
  }
}

TEST_F(Adapter, RequestsThatRunOutOfTimeGoToTheTimeOutRoutine) {
  start();
  HANDLE f = ks::user::OpenDevice(path);
  ASSERT_NE(f, nullptr);
  HRESULT hr = S_OK;
  // The property call blocks until the request is answered, so it runs on its own thread while the
  // test drives the clock.
  std::thread caller([&] {
    ULONG v = 0;
    hr = property(f, kOwnSet, 2, KSPROPERTY_TYPE_GET, &v);
  });
  const bool arrived = wait_for([] { return held_request() != nullptr; });
  // The assertion below leaves the function on failure, and destroying a thread that is still
  // joinable would end the whole process.
  if (!arrived) caller.detach();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(md.held->TimeoutOriginal, 15u);
  // The request starts with 15 ticks. After 14 it must not have timed out, and the single tick
  // that follows is the fifteenth.
  for (int s = 0; s < 14; ++s) ks::sc::tick_timeouts(dev.fdo);
  EXPECT_TRUE(md.timedOut.empty());
  ks::sc::tick_timeouts(dev.fdo);
  // Joining first makes sure that hr has been written before it is read.
  caller.join();
  EXPECT_EQ(md.timedOut.size(), 1u);
  EXPECT_NE(hr, S_OK);
  ks::user::CloseHandle(f);
}

TEST_F(Adapter, ACompletionOfARequestNotOutIsReported) {
  start();
  HANDLE f = ks::user::OpenDevice(path);
  ASSERT_NE(f, nullptr);
  std::thread caller([&] {
    ULONG v = 0;
    property(f, kOwnSet, 2, KSPROPERTY_TYPE_GET, &v);
  });
  const bool arrived = wait_for([] { return held_request() != nullptr; });
  if (!arrived) caller.detach();
  ASSERT_TRUE(arrived);
  PHW_STREAM_REQUEST_BLOCK srb = held_request();
  // Copied while the request is still out, because after the completion the original belongs to
  // the class. The copy supplies the extension pointer and also acts as a request that the class
  // never handed out.
  HW_STREAM_REQUEST_BLOCK copy = *srb;
  srb->Status = STATUS_SUCCESS;
  StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
  caller.join();
  // Created after the proper completion, so the two reports expected are one for the repeated
  // request and one for the copy.
  ks::ViolationRecorder rec;
  StreamClassDeviceNotification(DeviceRequestComplete, copy.HwDeviceExtension, srb);  // again
  StreamClassDeviceNotification(DeviceRequestComplete, copy.HwDeviceExtension, &copy);  // never handed out
  EXPECT_EQ(rec.take().size(), 2u);
  ks::user::CloseHandle(f);
}

TEST_F(Adapter, AStreamDescriptorLargerThanItsRoomFailsTheStart) {
  struct Case {
    ULONG size, streams;
  } cases[] = {
      {sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION), 2},  // claims two, room for one
      {sizeof(HW_STREAM_HEADER) - 8, 1},                              // not even the header
  };
  for (const auto& c : cases) {
    md.descriptorSize = c.size;
    md.claimedStreams = c.streams;
    // Cleared so that the last command seen belongs to this start. It must be the uninitialize,
    // which shows that a failed start is undone after the minidriver was set up.
    md.commands.clear();
    EXPECT_EQ(drv->start(dev), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(ks::active_interfaces(kCategory).empty());
    EXPECT_EQ(md.seen().back(), SRB_UNINITIALIZE_DEVICE);
  }
}

// Needs no device: the walk and the descriptor check work on plain memory.
TEST(RangeWalk, ListsThatDoNotFitTheirRequestAreRefused) {
  struct Request {
    KSP_PIN pin;
    KSMULTIPLE_ITEM items;
    KSDATARANGE ranges[2];
  };
  // Builds a request with the given list size, count and sizes for its two ranges, leaving the
  // rest valid so that each case breaks one rule.
  auto make = [](ULONG listSize, ULONG count, ULONG first, ULONG second) {
    Request r{};
    r.items = {listSize, count};
    r.ranges[0] = kRange;
    r.ranges[0].FormatSize = first;
    r.ranges[1] = kRange;
    r.ranges[1].FormatSize = second;
    return r;
  };
  // 8 + 2 * 64 = 136 bytes, exactly what a 168-byte request has left after its 32-byte pin
  // property.
  const ULONG full = sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(KSDATARANGE);
  // The last number is how many ranges the callback gets before the refusal, as ranges are checked
  // one by one. With sizes 64 and 72 the list would need 8 + 64 + 72 = 144 of its 136 bytes, so
  // the first range is visited and the second refused. The huge size, added to the first range's
  // offset of 40 in 32 bits, would wrap round to 24.
  struct Case {
    const char* what;
    Request r;
    ULONG length;
    NTSTATUS st;
    int seen;
  } cases[] = {
      {"two ranges", make(full, 2, 64, 64), sizeof(Request), STATUS_SUCCESS, 2},
      {"a list longer than the request", make(full + 8, 2, 64, 64), sizeof(Request), STATUS_INVALID_BUFFER_SIZE, 0},
      {"a list shorter than its head", make(4, 0, 64, 64), sizeof(Request), STATUS_INVALID_BUFFER_SIZE, 0},
      {"more ranges than the list holds", make(full, 3, 64, 64), sizeof(Request), STATUS_INVALID_BUFFER_SIZE, 2},
      {"a range past the list", make(full, 2, 64, 72), sizeof(Request), STATUS_INVALID_BUFFER_SIZE, 1},
      {"a range smaller than a range", make(full, 1, 16, 64), sizeof(Request), STATUS_INVALID_BUFFER_SIZE, 0},
      {"a huge range", make(full, 1, 0xFFFFFFF0, 64), sizeof(Request), STATUS_INVALID_BUFFER_SIZE, 0},
      {"no room for the head", make(full, 2, 64, 64), sizeof(KSP_PIN) + 4, STATUS_INVALID_BUFFER_SIZE, 0},
  };
  for (auto& c : cases) {
    int seen = 0;
    EXPECT_EQ(ks::sc::walk_data_ranges(reinterpret_cast<uint8_t*>(&c.r), c.length,
                                       [&](KSDATARANGE*) {
                                         ++seen;
                                         return true;
                                       }),
              c.st)
        << c.what;
    EXPECT_EQ(seen, c.seen) << c.what;
  }
  HW_STREAM_HEADER h{};
  // A record is larger than 16 bytes, and 0x10000000 * 16 is already 2^32. The room given is the
  // largest ULONG, so the check passes the test only if it does not cut the product to 32 bits.
  h.NumberOfStreams = 0x10000000;  // a product past 32 bits
  h.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
  EXPECT_FALSE(ks::sc::descriptor_fits(h, 0xFFFFFFFF));
  h.NumberOfStreams = 2;
  EXPECT_TRUE(ks::sc::descriptor_fits(h, sizeof(HW_STREAM_HEADER) + 2 * sizeof(HW_STREAM_INFORMATION)));
  // Two records of 80 bytes would fit easily into 4096, so the refusal comes from the record size
  // and not from a lack of room.
  h.SizeOfHwStreamInformation = 80;  // a record of another layout
  EXPECT_FALSE(ks::sc::descriptor_fits(h, 4096));
}

}  // namespace
