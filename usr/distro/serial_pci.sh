#!/bin/sh
# 8250 lines on QEMU's PCI serial boards (1, 2 and 4 ports), which no identifier names: the
# driver takes them by their class and guesses the layout from the single I/O BAR. Each line
# registers with a report naming its PCI function, carries data looped back inside its UART
# (several lines on one shared interrupt at once), and goes when its function is unbound.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=serial_pci
. /etc/steps.sh
for n in 0 1 2 3 4 5 6 7 8 9 10 11; do
	[ -e /dev/ttyS$n ] || mknod /dev/ttyS$n c 4 $((64 + n))
done

# The lines of each board in the order its function was probed, without the addresses the
# firmware chose.
st_boot() {
	dmesg | grep -E '^\[ *[0-9.]+\] [0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7]: ttyS' |
		sed -e 's/^\[[^]]*\] //' -e 's/I\/O 0x[0-9a-f]*/I\/O ADDR/' -e 's/irq = [0-9]*/irq = N/' |
		cut -d' ' -f2-
}
step boot "ttyS4 at I/O ADDR (irq = N, base_baud = 115200) is a 16550A
ttyS5 at I/O ADDR (irq = N, base_baud = 115200) is a 16550A
ttyS6 at I/O ADDR (irq = N, base_baud = 115200) is a 16550A
ttyS7 at I/O ADDR (irq = N, base_baud = 115200) is a 16550A
ttyS8 at I/O ADDR (irq = N, base_baud = 115200) is a 16550A
ttyS9 at I/O ADDR (irq = N, base_baud = 115200) is a 16550A
ttyS10 at I/O ADDR (irq = N, base_baud = 115200) is a 16550A"

# Each board's function is bound to the driver "serial" and its lines sit 8 registers apart in
# its first BAR.
st_bound() {
	for d in /sys/bus/pci/drivers/serial/0000:*; do
		f=$(basename $d)
		bar=$(head -1 $d/resource | cut -d' ' -f1)
		lines=$(ls $d/tty 2>/dev/null | tr '\n' ' ')
		ports=$(for l in $lines; do cat /sys/class/tty/$l/port; done | tr '\n' ' ')
		python3 -c "
import sys
bar = int(sys.argv[1], 16)
ports = [int(p, 16) for p in sys.argv[2].split()]
print(len(ports), sorted(p - bar for p in ports))" "$bar" "$ports"
	done | sort
}
step bound "1 [0]
2 [0, 8]
4 [0, 8, 16, 24]"

st_data() {
	python3 -c '
import sys, threading
sys.path.insert(0, "/etc")
from serial_checks import loop_data
out = {}
lines = range(4, 11)
threads = [threading.Thread(target=loop_data, args=(n, 262144, out)) for n in lines]
for t in threads:
    t.start()
for t in threads:
    t.join(150)
for n in lines:
    print("ttyS%d" % n, "equal" if out.get(n) else "differ")'
}
step data "ttyS4 equal
ttyS5 equal
ttyS6 equal
ttyS7 equal
ttyS8 equal
ttyS9 equal
ttyS10 equal"

# Unbinding the 4-port board returns its four lines, empty, to the legacy device.
st_unbind() {
	for d in /sys/bus/pci/drivers/serial/0000:*; do
		[ $(ls $d/tty | wc -l) = 4 ] && f=$(basename $d)
	done
	echo $f > /sys/bus/pci/drivers/serial/unbind
	ls /sys/bus/pci/drivers/serial | grep -c '^0000:'
	grep -c 'uart:16550A' /proc/tty/driver/serial
	grep -c 'uart:unknown' /proc/tty/driver/serial
	echo $f > /sys/bus/pci/drivers/serial/bind
	grep -c 'uart:16550A' /proc/tty/driver/serial
}
step unbind "2
4
8
8"

steps_done
