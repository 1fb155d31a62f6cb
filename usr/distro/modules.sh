#!/bin/sh
# Loadable modules through the image's own tools (the distribution's kmod, or busybox's applets):
# insmod with parameters, lsmod, /proc/modules and /sys/module, rmmod, modprobe resolving a
# dependency through modules.dep and taking a parameter from the kernel command line
# (hello.who=cmdline, which the test's command line carries), module symbols and notes, removal
# refused while a module is in use, the links between a module and its driver, and modinfo. Sizes and addresses change from build to build, so each step reduces the
# output to the facts that must hold.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=modules
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
kmod=no
[ -x /bin/kmod ] && kmod=yes

# Kernel log lines of one module, without their time stamps.
log() {
	dmesg | sed -n "s/^\[[^]]*\] $1: //p"
}

st_insmod() {
	insmod $dir/hello.ko count=2 who=norvo && echo loaded
	log hello
}
# The build signs its modules: no taint, no notice about it.
step insmod "loaded
hello, norvo
hello, norvo"

# name, size non-zero, users count, users, state, taints (none: the module is signed)
st_proc_modules() {
	awk '$1 == "hello" { print $1, ($2 > 0), $3, $4, $5, ($7 == "" ? "untainted" : $7) }' /proc/modules
}
step proc_modules "hello 1 0 - Live untainted"

st_lsmod() {
	lsmod | awk 'NR == 1 { print $1 } $1 == "hello" { print $1, ($2 > 0), $3 }'
}
step lsmod "Module
hello 1 0"

st_sysfs() {
	cd /sys/module/hello || return
	cat initstate refcnt parameters/count parameters/who
	ls parameters
}
step sysfs "live
0
2
norvo
count
who"

st_rmmod() {
	rmmod hello && echo removed
	grep -c '^hello ' /proc/modules
	[ -e /sys/module/hello ] || echo "no /sys/module/hello"
	log hello | tail -1
}
step rmmod "removed
0
no /sys/module/hello
goodbye (count=2)"

st_modprobe_dependency() {
	modprobe testmod_user && echo loaded
	awk '$1 ~ /^testmod_/ { print $1, $3, $4 }' /proc/modules
	ls /sys/module/testmod_lib/holders
	log testmod_lib
}
step modprobe_dependency "loaded
testmod_user 0 -
testmod_lib 1 testmod_user,
testmod_user
greeted by testmod_user (1)"

# Module symbols in /proc/kallsyms: an exported one in upper case, one that is not exported in
# lower case, each with its module's name; the build-id note in /sys/module/NAME/notes (4 + 4 + 4
# bytes of header, "GNU" and its NUL, and a 20-byte SHA-1).
st_kallsyms_notes() {
	awk '$4 == "[testmod_lib]" && ($3 == "testmod_lib_greet" || $3 == "cleanup_module") {
		print $2, $3, $4 }' /proc/kallsyms | sort
	ls -A /sys/module/testmod_lib/notes
	wc -c < /sys/module/testmod_lib/notes/.note.gnu.build-id
}
step kallsyms_notes "T testmod_lib_greet [testmod_lib]
t cleanup_module [testmod_lib]
.note.gnu.build-id
36"

# The loader refuses (kmod's rmmod already refuses from the holders directory; busybox asks the
# kernel, which answers EWOULDBLOCK).
st_rmmod_in_use() {
	rmmod testmod_lib
	echo "status $?"
	grep -c '^testmod_lib ' /proc/modules
}
if [ $kmod = yes ]; then
	step rmmod_in_use "rmmod: ERROR: Module testmod_lib is in use by: testmod_user
status 1
1"
else
	step rmmod_in_use "rmmod: can't unload module 'testmod_lib': Resource temporarily unavailable
status 1
1"
fi

st_modprobe_remove() {
	modprobe -r testmod_user && echo removed
	grep -c '^testmod_' /proc/modules
}
step modprobe_remove "removed
0"

# A module's driver and the module point at each other in /sys until the module goes.
st_driver_links() {
	modprobe testmod_drv && echo loaded
	readlink /sys/bus/platform/drivers/testmod_drv/module | sed 's|.*/||'
	ls /sys/module/testmod_drv/drivers
	rmmod testmod_drv && echo removed
	[ -e /sys/bus/platform/drivers/testmod_drv ] || echo "no driver"
}
step driver_links "loaded
testmod_drv
platform:testmod_drv
removed
no driver"

st_modinfo() {
	modinfo -F description hello
	modinfo -F license hello
	modinfo -F depends testmod_user
	modinfo -F intree hello
	modinfo -F vermagic hello | sed 's/ *$/|/'
}
step modinfo "greets on load and unload
GPL
testmod_lib
Y
$(uname -r) SMP mod_unload modversions 686|"

# Code built into the kernel has its directory too, named by the component its parameters are
# prefixed with ("kernel" for the unprefixed ones): a file for each parameter with a mode, read
# with a newline and written through the parameter's setter; a read-only one refuses writes.
st_builtin_parameters() {
	ls /sys/module/printk/parameters
	[ -e /sys/module/printk/uevent ] && echo uevent
	cat /sys/module/printk/parameters/time
	p=/sys/module/printk/parameters/ignore_loglevel
	echo Y > $p && cat $p
	echo maybe > $p 2>/dev/null || echo refused
	echo N > $p && cat $p
	cat /sys/module/kernel/parameters/pause_on_oops
	cat /sys/module/8250/parameters/probe_rsa
	(echo 1 > /sys/module/8250/parameters/probe_rsa) 2>&1 | sed 's/.*: /probe_rsa: /'
}
step builtin_parameters "always_kmsg_dump
ignore_loglevel
time
uevent
Y
Y
refused
N
0
probe_rsa: Permission denied"

# kmod's modprobe adds the options the kernel command line gives for the module.
if [ $kmod = yes ]; then
	st_cmdline_parameter() {
		modprobe hello && cat /sys/module/hello/parameters/who
		rmmod hello
	}
	step cmdline_parameter "cmdline"
fi

steps_done
