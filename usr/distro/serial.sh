#!/bin/sh
# The 8250 lines of a PC with four legacy ports (lines 0 and 2 on IRQ 4, 1 and 3 on IRQ 3; ttyS0
# is the console) through the distribution's Python (usr/distro/serial_checks.py): the start-up
# report, the serial-information requests with their privilege and user checks, reconfiguration,
# the same settings through the distribution's setserial, a line moved where no UART answers, the
# line-status and modem-wait requests, the listing in /proc/tty/driver/serial, the lines' sysfs
# files and receive trigger, data through all four lines at once (1 MiB each, looped back inside
# each UART, the console's too), a line without an interrupt, and a larger line count written
# after boot.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=serial
. /etc/steps.sh
check() {
	python3 /etc/serial_checks.py "$1"
}
# The image's /dev is static: the lines' nodes are made here.
for n in 0 1 2 3; do
	[ -e /dev/ttyS$n ] || mknod /dev/ttyS$n c 4 $((64 + n))
done
chmod 666 /dev/ttyS1 /dev/ttyS3

# The firmware describes all four ports: each line is registered again by the PnP driver, and
# its report names the PnP device.
st_boot() {
	dmesg | grep -E '^\[ *[0-9.]+\] (Serial: |serial8250: |[0-9a-f]{2}:[0-9a-f]{2}: ttyS)' |
		sed 's/^\[[^]]*\] //'
}
step boot "Serial: 8250/16550 driver, 4 ports, IRQ sharing enabled
00:00: ttyS3 at I/O 0x2e8 (irq = 3, base_baud = 115200) is a 16550A
00:01: ttyS2 at I/O 0x3e8 (irq = 4, base_baud = 115200) is a 16550A
00:02: ttyS1 at I/O 0x2f8 (irq = 3, base_baud = 115200) is a 16550A
00:07: ttyS0 at I/O 0x3f8 (irq = 4, base_baud = 115200) is a 16550A"

# The COM ports are bound to the PnP driver "serial"; the console's device cannot be disabled
# under the console, which stays on ttyS0.
st_pnp() {
	for d in /sys/bus/pnp/devices/*; do
		grep -q '^PNP0501$' $d/id || continue
		echo "$(basename $d) $(basename $(readlink $d/driver)) $(grep '^io' $d/resources)"
	done
	python3 -c '
import errno
try:
    with open("/sys/bus/pnp/devices/00:07/resources", "wb", buffering=0) as f:
        f.write(b"disable")
    print("disabled")
except OSError as e:
    print("disable", errno.errorcode[e.errno])'
	cut -d' ' -f1 /proc/consoles
}
step pnp "00:00 serial io 0x2e8-0x2ef
00:01 serial io 0x3e8-0x3ef
00:02 serial io 0x2f8-0x2ff
00:07 serial io 0x3f8-0x3ff
disable EBUSY
ttyS0"

# type line port irq baud_base close_delay closing_wait fifo io_type
st_info() {
	check info
}
step info "0 4 0 0x3f8 4 115200 50 3000 16 0
1 4 1 0x2f8 3 115200 50 3000 16 0
2 4 2 0x3e8 4 115200 50 3000 16 0
3 4 3 0x2e8 3 115200 50 3000 16 0"

st_sysfs() {
	d=/sys/class/tty/ttyS1
	for f in type line port irq flags xmit_fifo_size uartclk close_delay closing_wait \
		custom_divisor io_type iomem_base iomem_reg_shift; do
		echo "$f $(cat $d/$f)"
	done
	stat -c '%a' $d/uartclk $d/rx_trig_bytes
}
step sysfs "type 4
line 1
port 0x2F8
irq 3
flags 0x10000040
xmit_fifo_size 16
uartclk 1843200
close_delay 50
closing_wait 3000
custom_divisor 0
io_type 0
iomem_base 0x0
iomem_reg_shift 0
440
640"

st_rx_trig() {
	d=/sys/class/tty/ttyS1/rx_trig_bytes
	cat $d
	echo 10 > $d && cat $d
	echo 0 > $d && cat $d
	echo 14 > $d && cat $d
	echo 300 > $d 2>/dev/null || echo refused
	echo 8 > $d && cat $d
}
step rx_trig "8
8
1
14
refused
8"

st_set() {
	check set
}
step set "closing_wait 0xffff
irq 4096 EINVAL
baud_base 9599 EINVAL
type 5 EINVAL
type 9 EINVAL
user spd ok
user flags 0x20
user irq EPERM
user baud_base EPERM
user config EPERM
irq after 3"

st_config() {
	check config
}
step config "two openers EBUSY
one opener ok 4"

st_nouart() {
	check nouart
	dmesg | grep -c 'ttyS3: LSR safety check engaged!'
}
step nouart "move ok
user open ENODEV
moved 0x130 4
back ok 0x2e8
user open ok
3"

st_lsr() {
	check lsr
	check miwait
}
step lsr "lsr 1
miwait interrupted"

st_loop_inputs() {
	check loop_inputs
}
step loop_inputs "rts off dsr
dtr off -
out1 on ri
rts on cts ri"

# The set and config checks again through the distribution's setserial: the settings in its
# two forms, a change read back, a user's interrupt change refused (the speed flags alone are
# the user's), and the autoconfiguration refused while a second opener holds the line. They
# come before the data step, so that the data crosses lines setserial has shut down and
# configured again.
as_nobody() {
	setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
}
st_setserial() {
	setserial /dev/ttyS1
	setserial -G /dev/ttyS1
	setserial /dev/ttyS1 close_delay 100 closing_wait none && setserial -a /dev/ttyS1
	setserial /dev/ttyS1 close_delay 50 closing_wait 3000
	as_nobody setserial /dev/ttyS1 irq 4 2>&1
	echo "user irq $?"
	as_nobody setserial /dev/ttyS1 spd_hi && setserial -G /dev/ttyS1 | grep -o spd_hi
	as_nobody setserial /dev/ttyS1 spd_normal
	python3 -c '
import os, time
fd = os.open("/dev/ttyS2", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
print("held", flush=True)
time.sleep(2)' | {
		read held
		echo "$held"
		setserial /dev/ttyS2 autoconfig 2>&1
		echo "two openers $?"
	}
	setserial /dev/ttyS2 autoconfig
	echo "one opener $?"
	setserial /dev/ttyS2
}
step setserial "/dev/ttyS1, UART: 16550A, Port: 0x02f8, IRQ: 3
/dev/ttyS1 uart 16550A port 0x02f8 irq 3 baud_base 115200 spd_normal skip_test
/dev/ttyS1, Line 1, UART: 16550A, Port: 0x02f8, IRQ: 3
	Baud_base: 115200, close_delay: 100, divisor: 0
	closing_wait: none
	Flags: spd_normal skip_test

Cannot set serial info: Operation not permitted
user irq 1
spd_hi
held
Cannot autoconfigure port: Device or resource busy
two openers 1
one opener 0
/dev/ttyS2, UART: 16550A, Port: 0x03e8, IRQ: 4"

st_data() {
	check data
}
echo "serial: data step starts" > /dev/kmsg
step data "ttyS0 equal
ttyS1 equal
ttyS2 equal
ttyS3 equal"
# The console's kernel lines were held back during the step: those logged meanwhile are shown
# now, so that a fault among them reaches the run's log.
dmesg | sed -n '/serial: data step starts/,$p' | sed '1d; s/^/held back: /'

st_polled() {
	check polled
}
step polled "polled equal
irq 3"

# The same with the interrupt taken away by setserial.
st_polled_setserial() {
	setserial /dev/ttyS1 irq 0 && setserial -g /dev/ttyS1
	python3 -c '
import sys
sys.path.insert(0, "/etc")
from serial_checks import loop_data
out = {}
loop_data(1, 4096, out)
print("polled", "equal" if out.get(1) else "differ")'
	setserial /dev/ttyS1 irq 3 && setserial -g /dev/ttyS1
}
step polled_setserial "/dev/ttyS1, UART: 16550A, Port: 0x02f8, IRQ: 0
polled equal
/dev/ttyS1, UART: 16550A, Port: 0x02f8, IRQ: 3"

st_proc() {
	check proc
}
step proc "serinfo:1.0 driver revision:
0 16550A 000003F8 4 counters RTS|CTS|DTR|DSR|CD
1 16550A 000002F8 3 counters RTS|CTS|DTR|DSR|CD
2 16550A 000003E8 4 counters RTS|CTS|DTR|DSR|CD
3 16550A 000002E8 3 counters RTS|CTS|DTR|DSR|CD
noadmin 0: uart:16550A port:000003F8 irq:4
noadmin 1: uart:16550A port:000002F8 irq:3
noadmin 2: uart:16550A port:000003E8 irq:4
noadmin 3: uart:16550A port:000002E8 irq:3
3: 1
4: 1"

# The line count stays writable, but the lines in use are those prepared at start-up: a larger
# count written later reaches no line that was never set up, and the four stay as they were.
st_nr_uarts() {
	p=/sys/module/8250/parameters/nr_uarts
	stat -c '%a' $p
	cat $p
	echo 40 > $p && cat $p
	[ -e /dev/ttyS9 ] || mknod /dev/ttyS9 c 4 73
	python3 -c '
import errno, os
try:
    os.close(os.open("/dev/ttyS9", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))
    print("ttyS9 opened")
except OSError as e:
    print("ttyS9", errno.errorcode[e.errno])'
	check info
}
step nr_uarts "644
4
40
ttyS9 ENXIO
0 4 0 0x3f8 4 115200 50 3000 16 0
1 4 1 0x2f8 3 115200 50 3000 16 0
2 4 2 0x3e8 4 115200 50 3000 16 0
3 4 3 0x2e8 3 115200 50 3000 16 0"

# Only the lines prepared at start-up are listed, not the 32 the driver registers.
st_lines() {
	grep -c uart: /proc/tty/driver/serial
	ls /sys/class/tty | grep -c '^ttyS'
}
step lines "4
4"

steps_done
