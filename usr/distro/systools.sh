#!/bin/sh
# The system tools of the distribution (cgroup-tools, the audit tools, trace-cmd, pciutils,
# sg3-utils) start in this system: their loader finds every library the tree gave them and
# the tools that need nothing of the kernel print their version. What they do with the kernel's interfaces is tested where those
# interfaces are.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=systools
. /etc/steps.sh

# The dynamic loader resolves every library of each program (without running it: most of them
# want the kernel interfaces they serve from their first line).
st_libraries() {
	for p in cgcreate cgexec cgget cgset cgclassify lscgroup lssubsys auditd auditctl ausearch \
			aureport trace-cmd lspci setpci sg_inq sg_dd; do
		path=$(command -v $p) || { echo "$p: not in PATH"; continue; }
		if out=$(/lib/ld-linux.so.2 --list $path 2>&1) && ! echo "$out" | grep -q "not found"; then
			echo "$p: ok"
		else
			echo "$p: $out"
		fi
	done
}
step libraries "cgcreate: ok
cgexec: ok
cgget: ok
cgset: ok
cgclassify: ok
lscgroup: ok
lssubsys: ok
auditd: ok
auditctl: ok
ausearch: ok
aureport: ok
trace-cmd: ok
lspci: ok
setpci: ok
sg_inq: ok
sg_dd: ok"

# The tools that need no kernel interface to answer.
st_versions() {
	lspci --version
	setpci --version
	ausearch -v
	trace-cmd -h 2>&1 | awk '/^trace-cmd version/ { print $1, $2; exit }'
	# pciutils' table of names is where it looks.
	grep -c "^8086  Intel Corporation" /usr/share/misc/pci.ids
}
step versions "lspci version 3.9.0
setpci version 3.9.0
ausearch version 3.0.9
trace-cmd version
1"

steps_done
