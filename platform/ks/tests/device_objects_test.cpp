/*
 * Checks how a named device is found and opened when another device sits on top of it, and how an
 * SDDL string decides who may open it. Fixture builds the two-device stack and points both drivers
 * at dispatch, which writes to g_log; the tests then compare that log with the requests they
 * expected. Opens go in by name through IoGetDeviceObjectPointer or as a hand-built create request
 * through open_as. The log and g_create_status are globals that the Fixture constructor resets, so
 * a test has to build its Fixture first and set the status afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ks/io.h"
#include "ks/kernel.h"

namespace {

// What the drivers below saw: "C" create, "U" cleanup, "X" close, with the device's name.
std::vector<std::string> g_log;
// Answer given to create requests; cleanup and close succeed whatever it holds.
NTSTATUS g_create_status = STATUS_SUCCESS;

// Completes the request here instead of passing it down, so one request leaves one log entry, made
// by the device it was sent to. The control device below the filter therefore logs nothing for
// opens that enter at the top.
NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  const char* what = sl->MajorFunction == IRP_MJ_CREATE ? "C" : sl->MajorFunction == IRP_MJ_CLEANUP ? "U" : "X";
  g_log.push_back(std::string(what) + ":" + device->Name);
  const NTSTATUS st = sl->MajorFunction == IRP_MJ_CREATE ? g_create_status : STATUS_SUCCESS;
  // The status goes into the request before completion, and the return value comes from the local
  // copy, because a driver may not touch a request after IoCompleteRequest.
  irp->IoStatus.Status = st;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

// A control device with a filter attached above it, and a link to the control device.
struct Fixture {
  DRIVER_OBJECT driver, filterDriver;
  PDEVICE_OBJECT control = nullptr, filter = nullptr;
  // A null `sddl` creates the control device with plain IoCreateDevice; otherwise the string is
  // applied to the control device, while the filter gets no descriptor of its own.
  explicit Fixture(const char* sddl = nullptr) {
    for (DRIVER_OBJECT* d : {&driver, &filterDriver}) {
      d->MajorFunction[IRP_MJ_CREATE] = dispatch;
      d->MajorFunction[IRP_MJ_CLEANUP] = dispatch;
      d->MajorFunction[IRP_MJ_CLOSE] = dispatch;
    }
    const NTSTATUS st =
        sddl ? IoCreateDeviceSecure(&driver, 0, "\\Device\\RavoUADFilter", FILE_DEVICE_UNKNOWN, 0, FALSE, sddl,
                                    nullptr, &control)
             : IoCreateDevice(&driver, 0, "\\Device\\RavoUADFilter", FILE_DEVICE_UNKNOWN, 0, FALSE, &control);
    EXPECT_EQ(st, STATUS_SUCCESS);
    IoCreateDevice(&filterDriver, 0, "", FILE_DEVICE_UNKNOWN, 0, FALSE, &filter);
    IoAttachDeviceToDeviceStack(filter, control);
    EXPECT_EQ(IoCreateSymbolicLink("\\DosDevices\\RavoUADFilter", "\\Device\\RavoUADFilter"), STATUS_SUCCESS);
    // Cleared last, so that a test sees just its own requests and no state from an earlier row.
    g_log.clear();
    g_create_status = STATUS_SUCCESS;
  }
  // Undoes the setup from the top down: IoDetachDevice takes the lower device and unhooks the
  // filter from it, and then both can be deleted. The link's status is ignored because a test may
  // have deleted the link already.
  ~Fixture() {
    IoDeleteSymbolicLink("\\DosDevices\\RavoUADFilter");
    IoDetachDevice(control);
    IoDeleteDevice(filter);
    IoDeleteDevice(control);
  }
};

TEST(IoGetDeviceObjectPointer, FindsTheTopOfTheNamedStack) {
  struct Case {
    const char* what;
    const char* name;
    NTSTATUS createStatus;  // what the driver answers the open with
    NTSTATUS status;
    std::vector<std::string> log;  // through the open and its release
  } cases[] = {
      {"by link", "\\DosDevices\\RavoUADFilter", STATUS_SUCCESS, STATUS_SUCCESS, {"C:", "U:", "X:"}},
      {"by the other link spelling, any case", "\\??\\ravouadfilter", STATUS_SUCCESS, STATUS_SUCCESS,
       {"C:", "U:", "X:"}},
      {"by device name", "\\Device\\RavoUADFilter", STATUS_SUCCESS, STATUS_SUCCESS, {"C:", "U:", "X:"}},
      {"unknown name", "\\DosDevices\\Nobody", STATUS_SUCCESS, STATUS_OBJECT_NAME_NOT_FOUND, {}},
      {"empty name", "", STATUS_SUCCESS, STATUS_OBJECT_NAME_INVALID, {}},
      {"too long", nullptr, STATUS_SUCCESS, STATUS_OBJECT_NAME_INVALID, {}},
      {"the driver refuses the open", "\\DosDevices\\RavoUADFilter", STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED,
       {"C:"}},
  };
  // 8 characters of prefix and 600 of name make 608. The row with a null name picks this string.
  const std::string tooLong = "\\Device\\" + std::string(600, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    g_create_status = c.createStatus;
    // Both outputs start as a non-null dummy, so the null checks on failure prove that the call
    // cleared them.
    PFILE_OBJECT file = reinterpret_cast<PFILE_OBJECT>(1);
    PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
    EXPECT_EQ(IoGetDeviceObjectPointer(c.name ? c.name : tooLong.c_str(), 0x1F01FF, &file, &device), c.status);
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(device, fx.filter);  // the top of the stack, where requests go
      // The file object belongs to the device that was named, although the returned device is the
      // filter above it.
      EXPECT_EQ(file->DeviceObject, fx.control);
      EXPECT_EQ(file->mode, KernelMode);
      // The count goes from 1 to 2 and back to 1, so the log still holds just the create. The
      // final release below adds "U:" and then "X:".
      ObReferenceObject(file);
      ObDereferenceObject(file);  // still open: no close yet
      EXPECT_EQ(g_log.size(), 1u);
      ObDereferenceObject(file);
    } else {
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(device, nullptr);
    }
    // A refused create leaves "C:" alone: with no open file, no cleanup or close follows.
    EXPECT_EQ(g_log, c.log);  // the filter's device has no name: "C:" is the top's
  }
}

TEST(IoGetDeviceObjectPointer, GoneWithItsDeviceOrLink) {
  {
    Fixture fx;
    // A link name in use is refused even when the new target differs.
    EXPECT_EQ(IoCreateSymbolicLink("\\DosDevices\\RavoUADFilter", "\\Device\\Other"), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(IoDeleteSymbolicLink("\\DosDevices\\RavoUADFilter"), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink("\\DosDevices\\RavoUADFilter"), STATUS_OBJECT_NAME_NOT_FOUND);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    // The device still exists here; removing the link is enough to make this lookup fail.
    EXPECT_EQ(IoGetDeviceObjectPointer("\\DosDevices\\RavoUADFilter", 0, &file, &device),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // A second device cannot take the name while the first has it.
    DRIVER_OBJECT other;
    PDEVICE_OBJECT twin = nullptr;
    // The lower-case spelling collides too, since device names are compared without regard to
    // case.
    EXPECT_EQ(IoCreateDevice(&other, 0, "\\device\\ravouadfilter", FILE_DEVICE_UNKNOWN, 0, FALSE, &twin),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(twin, nullptr);
  }
  // Deleted with its device: the name is free again and finds nothing.
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  EXPECT_EQ(IoGetDeviceObjectPointer("\\Device\\RavoUADFilter", 0, &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
  // The recorder has to exist before the call at raised IRQL, whose returned status is not looked
  // at.
  ks::ViolationRecorder rec;
  ks::run_at_irql(DISPATCH_LEVEL, [&] { IoGetDeviceObjectPointer("\\Device\\RavoUADFilter", 0, &file, &device); });
  EXPECT_TRUE(rec.any("IoGetDeviceObjectPointer above PASSIVE_LEVEL"));
}

// A create request sent to the top of the stack by a requester of `mode`.
NTSTATUS open_as(PDEVICE_OBJECT top, KPROCESSOR_MODE mode) {
  // The file object lives in this stack frame, so the request must be finished before the function
  // returns. No cleanup or close is sent for it, which is why a successful open adds exactly one
  // log entry.
  FILE_OBJECT file;
  file.mode = mode;
  // Sized by the top device, so there is a stack location for the devices beneath it as well.
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  auto* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_CREATE;
  sl->FileObject = &file;
  irp->RequestorMode = mode;
  const NTSTATUS st = ks::call_and_wait(top, irp);
  IoFreeIrp(irp);
  return st;
}

// Kernel-mode opens succeed in all four rows, even with no entries in the list; the entries matter
// for user mode. The admin switch changes the outcome in the first row alone, where administrators
// are granted access and everyone is not.
TEST(IoCreateDeviceSecure, OpensFromUserModeFollowTheAccessEntries) {
  struct Case {
    const char* what;
    const char* sddl;
    NTSTATUS kernel, user, userWithAdminSwitch;
  } cases[] = {
      {"system and administrators", SDDL_DEVOBJ_SYS_ALL_ADM_ALL, STATUS_SUCCESS, STATUS_ACCESS_DENIED,
       STATUS_SUCCESS},
      {"system only", "D:P(A;;GA;;;SY)", STATUS_SUCCESS, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
      {"everyone may read", "D:P(A;;GA;;;SY)(A;;GR;;;WD)", STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
      {"no entries", "D:P", STATUS_SUCCESS, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx(c.sddl);
    EXPECT_EQ(open_as(fx.filter, KernelMode), c.kernel);
    EXPECT_EQ(open_as(fx.filter, UserMode), c.user);
    ks::set_admin_switch(true);
    EXPECT_EQ(open_as(fx.filter, UserMode), c.userWithAdminSwitch);
    // Switched off again because the next row's plain user open expects it to be off.
    ks::set_admin_switch(false);
    // A refused open never reaches a driver.
    size_t reached = 0;
    // In the first row kernel and switched user succeed and plain user is denied, so 2 log entries
    // are expected.
    for (NTSTATUS st : {c.kernel, c.user, c.userWithAdminSwitch}) reached += NT_SUCCESS(st) ? 1 : 0;
    EXPECT_EQ(g_log.size(), reached);
  }
}

TEST(IoCreateDeviceSecure, MalformedDescriptorsCreateNothing) {
  const std::string tooLong = "D:P" + std::string(300, ' ');
  const char* cases[] = {
      nullptr,
      "",
      "O:SYD:P(A;;GA;;;SY)",      // owner parts are not taken
      "D:P(A;;GA;;;XX)",          // unknown principal
      "D:P(A;;GA;;;SY",           // unterminated entry
      "D:P(D;;GA;;;WD)",          // deny entries are not taken
      "D:P(A;;ga;;;SY)",          // rights in capitals
      "D:P(A;;;;;SY)",            // no rights
      tooLong.c_str(),
  };
  for (const char* sddl : cases) {
    SCOPED_TRACE(sddl ? sddl : "(null)");
    // A new driver for each string, so its null device list shows that this call linked nothing to
    // it.
    DRIVER_OBJECT driver;
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDeviceSecure(&driver, 0, "\\Device\\Secure", FILE_DEVICE_UNKNOWN, 0, FALSE, sddl, nullptr,
                                   &device),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(driver.DeviceObject, nullptr);
  }
}

}  // namespace
