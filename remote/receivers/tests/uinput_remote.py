#!/usr/bin/python3
# A remote receiver as the kernel's input layer shows it, made through uinput with
# python3-evdev: vendor and product from the arguments, one key with its scan codes.
# Steps go by files in the folder given: it writes "ready" once the device exists, waits for
# "go", plays the scan code (MSC_SCAN, press, report; MSC_SCAN, release, report), then waits
# for "end" and removes the device. Exits 3 when uinput cannot be used.
import os
import sys
import time

from evdev import UInput, ecodes as e


def wait_for(path, seconds=30.0):
    until = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > until:
            sys.exit(2)
        time.sleep(0.02)


folder, vendor, product, scan = sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3], 0), int(sys.argv[4], 0)
try:
    ui = UInput({e.EV_KEY: [e.KEY_VOLUMEUP], e.EV_MSC: [e.MSC_SCAN]}, name="Vantra test remote",
                vendor=vendor, product=product, bustype=e.BUS_USB)
except Exception as error:  # no /dev/uinput, or no permission
    print(error, file=sys.stderr)
    sys.exit(3)
with ui:
    open(os.path.join(folder, "ready"), "w").close()
    wait_for(os.path.join(folder, "go"))
    for value in (1, 0):
        ui.write(e.EV_MSC, e.MSC_SCAN, scan)
        ui.write(e.EV_KEY, e.KEY_VOLUMEUP, value)
        ui.syn()
    wait_for(os.path.join(folder, "end"))
