// vantra-devhost: starts the boards of a description on a simulated machine with their
// drivers, loaded from the driver modules beside the program (a board the description gives
// no driver half takes the one of the package in drivers/X64 beside it that serves its id). --list prints boards, devices and friendly names and exits; otherwise the devices
// stay up, served to the user's other processes on the host's socket, until SIGINT or
// SIGTERM, then are removed. With --installed-drivers the boards' drivers are the packages the
// driver installer bound to them: a device without one waits, and starts when the installer
// asks the host to look again (its control socket's "refresh"); "unplug PORT" pulls the USB
// device on that hub port out as a user would, while it streams. A host a client started on demand (--idle-exit SECONDS) also ends
// once no client has been connected for that long, so it never outlives the programs using it.
// --scenario FILE (or "default") names the RF scenario the boards hear in place of the one
// their description names, so that a run or a test plays its own channel plan and captures.
// --usbmon FOLDER writes each USB device's traffic there as "usb-<port>.pcap" (usbmon records).
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "win/clock.h"

#include "ks/host.h"
#include "ks/io.h"
#include "ks/remote.h"

#include "ir_control.h"

namespace ks::host {
void register_builtin();
}

namespace {

std::filesystem::path program_folder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path();
}

// The devices with their filters, board by board, then those waiting for a driver package.
void print_devices(const ks::host::Host& host) {
  std::string lastBoard;
  for (const auto& l : host.list()) {
    if (l.board != lastBoard) std::printf("Board: %s\n", l.board.c_str());
    lastBoard = l.board;
    std::printf("  %s  \"%s\"\n    %s\n", l.device.c_str(), l.friendlyName.c_str(), l.path.c_str());
  }
  for (const auto& w : host.waiting()) std::printf("Waiting for its driver package: %s\n", w.c_str());
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "usage: vantra-devhost [--list] [--board FILE] [--scenario FILE] [--installed-drivers] [--no-pacing] [--idle-exit SECONDS] [--admin]\n"
                       "                     [--usbmon FOLDER]\n"
                       "       vantra-devhost --press-ir CODEWORD [HOLD_MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool listOnly = false, paced = true, installed = false;
  long idleExit = 0;  // seconds without clients before an on-demand host ends; 0: never
  std::string board = (program_folder() / "boards" / "default.board").string();
  std::string scenario;  // empty: the description's
  std::string usbmon;    // the folder of the USB devices' usbmon captures; empty: none
  if (argc >= 3 && !std::strcmp(argv[1], "--press-ir")) {
    // A key on the running host's board remote: the code word the receiver gives, held for
    // HOLD_MS (default 400: one report of the driver's poller).
    char* end = nullptr;
    const unsigned long word = std::strtoul(argv[2], &end, 16);
    const unsigned long hold = argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 400;
    if (*end || word > 0xFFFFFFFFul || hold > 10000 || argc > 4) return usage();
    return devhost::press_ir(uint32_t(word), uint32_t(hold));
  }
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--list")) {
      listOnly = true;
    } else if (!std::strcmp(argv[i], "--installed-drivers")) {
      installed = true;
    } else if (!std::strcmp(argv[i], "--no-pacing")) {
      paced = false;
    } else if (!std::strcmp(argv[i], "--admin")) {
      // The administrator switch: user-mode requests get raw register, I2C and EEPROM access.
      ks::set_admin_switch(true);
    } else if (!std::strcmp(argv[i], "--idle-exit") && i + 1 < argc) {
      char* end = nullptr;
      idleExit = std::strtol(argv[++i], &end, 10);
      if (*end || idleExit < 1 || idleExit > 86400) return usage();
    } else if (!std::strcmp(argv[i], "--board") && i + 1 < argc) {
      board = argv[++i];
    } else if (!std::strcmp(argv[i], "--scenario") && i + 1 < argc && *argv[i + 1]) {
      scenario = argv[++i];
    } else if (!std::strcmp(argv[i], "--usbmon") && i + 1 < argc && *argv[i + 1]) {
      usbmon = argv[++i];
    } else {
      return usage();
    }
  }
  ks::host::register_builtin();
  if (!listOnly) {
    // One host per user: a host that answers on the socket already serves the devices.
    ks::remote::Client probe;
    if (probe.connect()) {
      std::fprintf(stderr, "vantra-devhost: a host runs already (%s)\n", ks::remote::socket_path().c_str());
      return 1;
    }
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread started from here on too
  ks::host::Host host;
  try {
    auto boards = ks::host::read_descriptions(board);
    if (!scenario.empty())
      for (auto& b : boards) b.scenario = scenario;
    ks::host::Host::Options options{paced, 0, program_folder().string()};
    options.installedDrivers = installed;
    options.usbmonFolder = usbmon;
    // The driver packages' install files beside the program, as the build and the installer lay
    // them out: what a board whose description leaves out its driver half starts with.
    options.packageFolder = (program_folder() / "drivers" / "X64").string();
    host.start(boards, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantra-devhost: %s\n", e.what());
    host.stop();
    return 1;
  }
  print_devices(host);
  if (!listOnly) {
    ks::remote::Server server;
    std::string error;
    if (!server.start(&error)) {
      std::fprintf(stderr, "vantra-devhost: %s\n", error.c_str());
      host.stop();
      return 1;
    }
    devhost::IrControl ir(host.machine(), [&host](const std::string& request) -> std::optional<std::string> {
      if (request == "devices") {
        std::string list = "ok";
        for (const auto& d : host.devices()) list += "\n" + d;
        return list;
      }
      if (request.rfind("unplug ", 0) == 0) {
        // A USB stick pulled out of its hub port while the host runs.
        char* end = nullptr;
        const long port = std::strtol(request.c_str() + 7, &end, 10);
        if (*end || end == request.c_str() + 7 || port < 1 || port > 127 || !host.unplug(int(port)))
          return std::string("error: no USB device on port ") + (request.c_str() + 7);
        std::printf("vantra-devhost: the USB device on port %ld was pulled out\n", port);
        std::fflush(stdout);
        return std::string("ok");
      }
      if (request != "refresh") return std::nullopt;
      const auto r = host.refresh();
      std::printf("vantra-devhost: refresh: %d started, %d removed, %d waiting%s%s\n", r.started, r.removed, r.waiting,
                  r.error.empty() ? "" : "; ", r.error.c_str());
      if (r.started) print_devices(host);
      std::fflush(stdout);
      char line[96];
      std::snprintf(line, sizeof line, "started %d removed %d waiting %d", r.started, r.removed, r.waiting);
      return r.error.empty() ? "ok " + std::string(line) : "error: " + r.error;
    }, [&host] { return host.usb_ir_receiver(); });
    if (!ir.start(&error)) std::fprintf(stderr, "vantra-devhost: %s\n", error.c_str());
    std::printf("vantra-devhost: devices up on %s; SIGINT or SIGTERM removes them\n",
                ks::remote::socket_path().c_str());
    std::fflush(stdout);
    if (idleExit == 0) {
      int sig = 0;
      sigwait(&stopSignals, &sig);
    } else {
      // Polled once a second: a stop signal ends the host at once, the last client's going
      // starts the idle count.
      const int64_t idleLimit = idleExit * 10'000'000LL;
      int64_t idleSince = win::clock().now();
      const timespec second{1, 0};
      while (sigtimedwait(&stopSignals, nullptr, &second) < 0) {
        const int64_t now = win::clock().now();
        if (server.clients() > 0) idleSince = now;
        else if (now - idleSince >= idleLimit) break;
      }
    }
    ir.stop();
    server.stop();
  }
  return host.stop() ? 0 : 1;
}
