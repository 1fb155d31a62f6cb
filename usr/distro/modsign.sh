#!/bin/sh
# Signed modules through the image's insmod (kmod's or busybox's): the build's signed modules
# load without taint; a broken signature is refused whatever the enforcement; a module signed by a
# key the kernel does not trust, or not signed at all, loads with taint E or, with enforcement
# (module.sig_enforce=1 on the command line, or switched on here), is refused; enforcement cannot
# be switched off again. The variants of the module "hello" are made by the build
# (kernel/modules.cmake) into /lib/modules/sigtest.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=modsign
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
sig=/lib/modules/sigtest
param=/sys/module/module/parameters/sig_enforce
booted_enforced=$(cat $param)

# The reason insmod gives for a refusal (kmod and busybox word the start differently), or
# "loaded"; a loaded module is taken out again, after its /proc/modules taints are printed.
load() {
	if out=$(insmod "$1" 2>&1); then
		awk '$1 == "hello" { print "loaded", ($7 == "" ? "untainted" : $7) }' /proc/modules
		rmmod hello
	else
		printf '%s\n' "$out" | sed 's/.*: //'
	fi
}

# The kernel says once when an unsigned module first taints it (flag 13, E).
taint_e() {
	echo "taint E notices: $(dmesg | grep -c 'module verification failed: signature and/or required key missing - tainting kernel')"
}

# The system keyring and the build's key in it, flagged built-in; the key identifier changes with
# every build, and one that starts with a zero byte is described without it (38 digits, in about
# one build of 256). Columns: flags, permissions, type, description.
st_proc_keys() {
	awk '$9 == ".system_keyring:" || $9 == "Norvo" { $1 = $3 = $4 = $6 = $7 = ""; print }' \
		/proc/keys | sed -E 's/^ +//; s/  +/ /g; s/[0-9a-f]{38,40}/SKID/; s/RSA [0-9a-f]{8} /RSA ID /' |
		sort -k3
}
step proc_keys "I------ 1f030000 asymmetri Norvo build signing key: SKID: X509.RSA ID []
I------ 1f0b0000 keyring .system_keyring: 1"

# Before any unsigned module: the build's own modules (SHA-512 and SHA-1 signatures) leave the
# kernel untainted.
st_signed() {
	load $dir/hello.ko
	load $sig/hello_sha1.ko
	taint_e
}
step signed "loaded untainted
loaded untainted
taint E notices: 0"

# A signature that is wrong, or a trailer that is, refuses the module at either setting. One
# flipped byte of the value fails in the RSA check: which reason it gives depends on the key.
st_refused() {
	load $sig/hello_flipsig.ko | sed -E 's/^(Bad message|Key was rejected by service|Numerical result out of range)$/rejected/'
	load $sig/hello_badlen.ko
	load $sig/hello_hash8.ko
	taint_e
}
step refused "rejected
Bad message
Package not installed
taint E notices: 0"

# No usable signature: taint E and the notice once, or refused when enforced.
st_unsigned() {
	load $sig/hello_unsigned.ko
	load $sig/hello_otherkey.ko
	taint_e
	dmesg | grep -c "Request for unknown module key 'Norvo untrusted test key: [0-9a-f]*' err"
}
if [ "$booted_enforced" = Y ]; then
	step unsigned "Required key not available
Required key not available
taint E notices: 0
1"
else
	step unsigned "loaded (E)
loaded (E)
taint E notices: 1
1"
fi

# Enforcement goes on, and stays on.
st_enforce_switch() {
	cat $param
	echo 1 > $param && cat $param
	(echo 0 > $param) 2>&1 | sed 's/.*: //'
	echo N > $param 2>/dev/null || echo "still $(cat $param)"
	load $sig/hello_unsigned.ko
	load $dir/hello.ko
}
step enforce_switch "$booted_enforced
Y
Read-only file system
still Y
Required key not available
loaded untainted"

steps_done
