"""QEMU for Norvo's runners (qemu-run, bench, fuzz, run-session): the command line of a boot,
reading its serial output to the end, and why the emulator ended.

Every runner builds its command line here, so that a machine quirk handled once (the CPU model's
vendor, a socket per CPU, the debug-exit port) holds for all of them."""
import atexit
import calendar
import contextlib
import glob
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time



def _report_host_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    me = resource.getrusage(resource.RUSAGE_SELF)
    print("host CPU: %.2f s of QEMU, %.2f s of the runner"
          % (ru.ru_utime + ru.ru_stime, me.ru_utime + me.ru_stime))
    sys.stdout.flush()


# NORVO_HOST_CPU=1 makes every runner end with the host CPU time its QEMU processes and it took:
# the suite's cost in core-seconds is the sum over its tests (LastTest.log), whatever the wall
# time a loaded host stretched them to.
if os.environ.get("NORVO_HOST_CPU") == "1":
    atexit.register(_report_host_cpu)

# The kernel's words for a fault: a run that prints one failed, unless the test expects it.
FAULT_PATTERNS = [
    r"Kernel panic - not syncing: ",
    r"------------\[ cut here \]------------",
    r"WARNING: ",
    r"kernel BUG at ",
    r"---\[ end trace ",
    r"BUG: ",
    r"Unknown interrupt or fault at: ",
    r"Oops: ",
]
# The kernel log's time stamp in front of a line.
TIMESTAMP = re.compile(r"^\[\s*\d+\.\d+\] ")

# Instruction counting: with shift=S the virtual clock advances 2**S ns per guest instruction,
# and "sleep=off" jumps an idle machine straight to its next timer. Guest time then depends on
# what the guest executed, never on how busy the host is, and the time a guest spends waiting
# costs no wall time. At shift 4 a guest second is 62.5 million instructions: the boot-time
# calibrations see a plausible machine (the TSC counts nanoseconds under -icount, whatever the
# shift), and the busy waits of the tests (a soft lockup takes seconds of a busy CPU) cost
# about half the host time that shift 3 costs (measured: the kernel folder's suites 92 s at
# shift 4, 152 s at 3, 245 s at 2, over 600 s at 0, 54 s without counting on a loaded host).
#
# Under counting the CPUs of a guest take turns on one host thread, and a turn lasts to the next
# timer event: it ends early only at a halt or a pause (rep; nop). An interrupt that one CPU
# raises for another (an IPI) does not end the sender's turn, and the CPU after a busy one then
# starts its own turn with nothing left: it accepts the interrupt and stops at the handler's
# first instruction. Guest code that waits for another CPU must therefore relax as a spin does,
# or nothing behind it in the round runs. No option of this emulator's version changes the rule
# (later releases share the time to the next event between the CPUs).
ICOUNT_SHIFT = 4
# The CMOS clock follows the virtual clock, so that its update interrupts keep step with the
# guest's other clocks, and starts at a fixed date rather than the host's: the time of day feeds
# the random pool at start-up, and with it every random choice after.
ICOUNT_RTC_BASE = "2026-12-01T00:00:00"
ICOUNT_RTC = ["-rtc", "base=%s,clock=vm" % ICOUNT_RTC_BASE]
# The random-number instructions (which the "max" model has and the kernel mixes into its pools
# and its layout randomisation) draw from a seeded generator, not the host's entropy. With the
# clock above, a counted run is the same run every time: a failure shows again when run again.
ICOUNT_SEED = ["-seed", "1"]

# The boot loader (platform/boot/loader.cc) ends the run through the debug-exit port with this
# status when the kernel cannot run there; its reason is its last "norvo-boot: " line.
LOADER_FAILED_STATUS = 2 * 0x4e + 1
LOADER_LINE = re.compile(r"^norvo-boot: (?!entering kernel)")

# What QEMU logs with "-d cpu_reset" on a triple fault, and its trace of a shutdown request with
# the cause's number (QEMU's ShutdownCause: 6 is the guest's own power-off).
TRIPLE_FAULT = re.compile(r"^Triple fault$", re.M)
SHUTDOWN_REQUEST = re.compile(r"qemu_system_shutdown_request reason=(\d+)")
SHUTDOWN_CAUSES = {1: "a host error", 2: "a quit command", 4: "a host signal",
                   5: "the user interface", 6: "power-off", 7: "reset", 8: "a guest panic"}


def rtc_start(icount):
    """Seconds since 1970 at which the guest's CMOS clock starts: the fixed date of a counted
    run, the host's time otherwise."""
    if icount:
        return calendar.timegm(time.strptime(ICOUNT_RTC_BASE, "%Y-%m-%dT%H:%M:%S"))
    return int(time.time())


def icount_options(shift=ICOUNT_SHIFT):
    return ["-icount", "shift=%d,sleep=off" % shift] + ICOUNT_RTC + ICOUNT_SEED


def cpu_model(cpu, smp):
    """QEMU's "max" model calls itself an AMD family-6 part, an Athlon that the kernel rightly
    refuses to certify for SMP (no MP capability bit); several CPUs are shown as Intel's."""
    if smp > 1 and cpu == "max":
        return "max,vendor=GenuineIntel"
    return cpu


def boot_image(kernel):
    """The file a boot loads for `kernel`: the build's copy without symbol tables when it is
    there and no older than the image (the Multiboot module must end below the kernel's load
    address), else the image itself."""
    boot = kernel + ".boot"
    try:
        if os.path.getmtime(boot) >= os.path.getmtime(kernel):
            return boot
    except OSError:
        pass
    return kernel


def efi_volume(folder, efi_loader, kernel, initrd="", append=""):
    """Lays out in `folder` the volume an EFI boot reads: the loader where firmware looks for a
    removable medium's boot program, the kernel, the RAM disk and the command line under the
    names the loader opens."""
    boot = os.path.join(folder, "EFI", "BOOT")
    os.makedirs(boot, exist_ok=True)
    shutil.copyfile(efi_loader, os.path.join(boot, "BOOTIA32.EFI"))
    shutil.copyfile(boot_image(kernel), os.path.join(folder, "vmnorvo"))
    if initrd:
        shutil.copyfile(initrd, os.path.join(folder, "initrd"))
    with open(os.path.join(folder, "cmdline"), "w") as f:
        f.write(append + "\n")


def efi_firmware_options(firmware, folder):
    """The 32-bit UEFI firmware of `firmware` (the folder scripts/setup fills) on the machine
    type it needs, with a per-run copy of its variable store in `folder`, and the volume of
    efi_volume. Only the secure-boot build is shipped: it needs system management mode and the
    flash's secure property. Without S3 the firmware keeps none of its start-up memory over the
    kernel's place; no network card, whose boot ROM the firmware would try first."""
    code = sorted(glob.glob(os.path.join(firmware, "OVMF32_CODE*.fd")))
    if not code:
        raise FileNotFoundError("no OVMF32_CODE*.fd in %s (run scripts/setup)" % firmware)
    store = os.path.join(folder, "vars.fd")
    shutil.copyfile(os.path.join(firmware, "OVMF32_VARS_4M.fd"), store)
    return ["-global", "driver=cfi.pflash01,property=secure,value=on",
            "-global", "ICH9-LPC.disable_s3=1",
            "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code[0],
            "-drive", "if=pflash,format=raw,unit=1,file=" + store,
            "-nic", "none",
            "-drive", "if=virtio,format=raw,readonly=on,file=fat:" + os.path.join(folder, "volume")]


def name_boot_files(cmd, folder):
    """`cmd` with its loader and Multiboot modules linked into `folder` under their own file
    names and named so: QEMU run from `folder` then hands the guest the same module strings
    wherever the build lives. The strings stand in the guest's memory ahead of what the loader
    places after them, so a run whose course turns on a few pages (reclaim, a fuzzer) otherwise
    differs between two checkouts of one tree."""
    def link(path):
        name = os.path.basename(path)
        target = os.path.join(folder, name)
        if os.path.lexists(target):
            return path if os.path.realpath(target) != os.path.realpath(path) else name
        os.symlink(os.path.abspath(path), target)
        return name

    cmd = list(cmd)
    for i, word in enumerate(cmd[:-1]):
        if word == "-kernel":
            cmd[i + 1] = link(cmd[i + 1])
        elif word == "-initrd":
            modules = []
            for module in cmd[i + 1].split(","):
                path, sep, opts = module.partition(" ")
                modules.append(link(path) + sep + opts)
            cmd[i + 1] = ",".join(modules)
    return cmd


@contextlib.contextmanager
def boot_folder(cmd):
    """Yields `cmd` named as name_boot_files names it and the temporary folder to start QEMU
    in, removed once the run is over. Every other path `cmd` holds must stand whole."""
    folder = tempfile.mkdtemp(prefix="norvo-boot-")
    try:
        yield name_boot_files(cmd, folder), folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)

def qemu_command(loader, kernel, initrd="", append="", mem=128, smp=1, cpu="max", machine="pc",
                 kernel_opts="", console="test", debug=False, icount=False, qemu_log=None,
                 extra=(), efi=None, reboot=False):
    """The command line of one boot: the loader given `kernel` (with its loader options) and
    `initrd` as Multiboot modules. `console` is "test" (serial on standard output, no display or
    monitor), "interactive" (serial and monitor on the terminal) or "vga" (a window, the serial
    line and monitor on the terminal). `icount` runs it under instruction counting (True for the
    default shift, or a shift). `qemu_log` names a file for QEMU's own reports (the CPU resets and
    shutdown requests that exit_reason reads). `efi` = (firmware folder, EFI loader, work
    folder) boots through the UEFI firmware and our EFI loader instead of the Multiboot one.
    `reboot` lets a reset restart the machine (the firmware boots it again) instead of ending QEMU."""
    # Every CPU its own socket: the firmware's MP table then lists each of them.
    # The i386 build of QEMU loses page tables that lie above 4 GiB (a PAE guest then faults
    # for ever on the first page they map); its x86_64 build runs the same 32-bit machine right.
    emulator = "qemu-system-x86_64" if int(mem) > 4096 else "qemu-system-i386"
    cmd = [emulator, "-M", machine, "-m", str(mem), "-smp", "%d,sockets=%d" % (smp, smp),
           "-cpu", cpu_model(cpu, smp)] + ([] if reboot else ["-no-reboot"])
    if efi:
        firmware, efi_loader, folder = efi
        efi_volume(os.path.join(folder, "volume"), efi_loader, kernel, initrd, append)
        cmd[2] = "q35,smm=on"
        cmd += efi_firmware_options(firmware, folder)
    else:
        modules = boot_image(kernel) + (" " + kernel_opts if kernel_opts else "")
        if initrd:
            modules += "," + initrd
        cmd += ["-kernel", loader, "-initrd", modules, "-append", append]
    cmd += ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if console == "interactive":
        cmd += ["-nographic"]
    elif console == "vga":
        cmd += ["-serial", "mon:stdio"]
    else:
        cmd += ["-display", "none", "-serial", "stdio", "-monitor", "none"]
    if debug:
        cmd += ["-s", "-S"]
    if icount is not False and icount is not None:
        counting = icount_options(ICOUNT_SHIFT if icount is True else icount)
        # A seed of the caller's own (to try another draw) replaces ours: QEMU aborts on two.
        if "-seed" in extra:
            counting = counting[:-len(ICOUNT_SEED)]
        cmd += counting
    if qemu_log:
        cmd += ["-d", "cpu_reset,trace:qemu_system_shutdown_request", "-D", qemu_log]
    return cmd + list(extra)


def detach_and_die_with_parent():
    """In the child before QEMU starts: its own session (so that the whole group can be killed at
    the end), and a kill signal when the runner dies, however it dies (a test driver's time-out
    kills the runner with a signal it cannot catch, and an orphaned QEMU would spin on)."""
    os.setsid()
    try:
        import ctypes
        PR_SET_PDEATHSIG = 1
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


# How long the output is read after QEMU has ended: QEMU holds the only write end of its pipe,
# so the end of the data comes at once; the bound only guards against a stray holder.
DRAIN_LIMIT = 5.0


class Output:
    """QEMU's standard output (the serial line of a test boot). read() never loses what QEMU
    wrote just before it ended: once the process is gone the pipe is read to its end."""

    def __init__(self, proc):
        self.proc = proc
        self.fd = proc.stdout.fileno()
        self.closed = False

    def read(self, timeout):
        """Waits up to `timeout` s; returns the bytes that came (b"" when none did), or None once
        QEMU has ended and everything it wrote has been read."""
        if self.closed:
            return None
        r, _, _ = select.select([self.fd], [], [], max(0.0, timeout))
        if not r:
            if self.proc.poll() is None:
                return b""
            # Ended between the last read and now: what it wrote in between is still in the
            # pipe, and the pipe now reads to its end without waiting.
            r, _, _ = select.select([self.fd], [], [], DRAIN_LIMIT)
            if not r:
                self.closed = True
                return None
        chunk = os.read(self.fd, 65536)
        if not chunk:
            self.closed = True
            return None
        return chunk

    def drain(self):
        """Everything left in the pipe once QEMU has ended (or been killed)."""
        data = b""
        deadline = time.monotonic() + DRAIN_LIMIT
        while not self.closed and time.monotonic() < deadline:
            chunk = self.read(deadline - time.monotonic())
            if chunk:
                data += chunk
        return data


def kill(proc, gentle=False):
    """Ends QEMU's whole process group (it runs in a session of its own) and reaps it. `gentle`
    asks QEMU to quit first (it then writes out what it was recording), and kills it only when it
    has not quit within seconds."""
    if gentle and proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()


def exit_reason(status, qemu_log_text=""):
    """Why a QEMU that ended by itself ended, in words: its exit status (the debug-exit port's
    value is status 2*v+1) and what its log holds (-d cpu_reset reports a triple fault; the trace
    of the shutdown request gives its cause). Under -no-reboot a reset ends QEMU with status 0
    and leaves no shutdown request in the trace."""
    if status is None:
        return "still running"
    if status < 0:
        return "killed by signal %d" % -status
    if TRIPLE_FAULT.search(qemu_log_text):
        return "triple fault (the CPU reset; status %d)" % status
    m = SHUTDOWN_REQUEST.findall(qemu_log_text)
    if m:
        cause = int(m[-1])
        return "%s (status %d)" % (SHUTDOWN_CAUSES.get(cause, "shutdown cause %d" % cause), status)
    if status == LOADER_FAILED_STATUS:
        return "the boot loader gave up (status %d)" % status
    if status & 1:
        return "the guest wrote %d to the debug-exit port (status %d)" % (status >> 1, status)
    if status == 0:
        return "reset (status 0)"
    return "status %d" % status
