"""A child sleeps 4 s on CLOCK_BOOTTIME_ALARM; the parent puts the machine into suspend to idle
with nothing else set to wake it. The freezer interrupts the child's sleep, so only the time it
had left, handed to the suspend, can program the clock's alarm. Prints the facts that must hold;
usr/distro/alarm_sleep.sh compares them with what it expects.

    python3 alarm_sleep_checks.py"""
import ctypes
import os
import time

CLOCK_BOOTTIME_ALARM = 9
SLEEP = 4.0


class timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


def child():
    libc = ctypes.CDLL(None, use_errno=True)
    req = timespec(int(SLEEP), 0)
    start = time.clock_gettime(time.CLOCK_BOOTTIME)
    err = libc.clock_nanosleep(CLOCK_BOOTTIME_ALARM, 0, ctypes.byref(req), None)
    took = time.clock_gettime(time.CLOCK_BOOTTIME) - start
    os._exit(0 if err == 0 and took >= SLEEP - 0.05 else 1)


def successes():
    with open("/sys/kernel/debug/suspend_stats") as f:
        return int(f.readline().split()[1])


def main():
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.close(w)
        child()
    os.close(w)
    os.close(r)
    # Let the child reach its sleep before the freeze.
    time.sleep(0.5)
    before = successes()
    start = time.clock_gettime(time.CLOCK_BOOTTIME)
    with open("/sys/power/state", "w") as f:
        f.write("freeze")
    took = time.clock_gettime(time.CLOCK_BOOTTIME) - start
    print("freeze returned")
    # Due 3.5 s after the freeze began; the clock's alarm has one-second steps.
    print("woke about when the sleep was due" if 2.5 <= took <= 6.5 else "woke after %.1f s" % took)
    _, status = os.waitpid(pid, 0)
    print("sleeper slept its full time" if status == 0 else "sleeper status %d" % status)
    print("suspend counted" if successes() > before else "no suspend counted")


if __name__ == "__main__":
    os.system("mount -t debugfs none /sys/kernel/debug 2> /dev/null")
    main()
