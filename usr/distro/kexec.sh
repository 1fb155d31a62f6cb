#!/bin/sh
# kexec with the distribution's kexec-tools, first stage: this kernel loads itself (/boot/vmnorvo)
# with a small second-stage image and starts it. The second kernel runs /etc/kexec2.sh, whose
# steps and closing line end the run. NCPUS is the machine's CPU count.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=kexec
. /etc/steps.sh

# vmnorvo is an ELF image that takes the boot-parameter page as the bzImage protocol defines it:
# --args-linux has kexec-tools build that page (memory map, command line, initrd) for it.
load() {
	kexec -l --args-linux /boot/vmnorvo --initrd=/boot/initrd2.cpio.gz --append="$cmdline2"
}

# The second kernel gets this one's command line with its own script; KEXEC_STAGE marks it.
cmdline2=$(sed 's/SCRIPT=[^ ]*//' /proc/cmdline)" SCRIPT=/etc/kexec2.sh KEXEC_STAGE=2"

st_unloaded() {
	cat /sys/kernel/kexec_loaded
	# Starting with nothing loaded is refused, and the machine goes on.
	kexec -e
}
step unloaded "0
Nothing has been loaded!"

st_load_unload() {
	load || echo "load failed"
	cat /sys/kernel/kexec_loaded
	kexec -u || echo "unload failed"
	cat /sys/kernel/kexec_loaded
}
step load_unload "1
0"

st_load() {
	load || echo "load failed"
	cat /sys/kernel/kexec_loaded
}
step load "1"

if [ $failed != 0 ]; then
	steps_done
	exit
fi
# Does not come back when it works; the second kernel's script prints the closing line.
console_drained
kexec -e
echo "utest: [FAIL] $suite.execute: kexec -e returned $?"
exit 1
