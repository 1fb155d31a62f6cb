#!/bin/sh
# Keys and keyrings through the distribution's keyutils: add, describe, search, link, unlink,
# revoke and a timeout waited out in guest time; the /proc/keys and /proc/key-users lines; the
# quota of an unprivileged user (setpriv); request_key running /sbin/request-key, which hands
# the construction to /etc/keys-helper.sh. Serial numbers are random, so steps compare them with
# each other or reduce lines to the fields that must hold.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=keys
. /etc/steps.sh

# Every step runs in its own subshell, so the keys live in a keyring of the user's, which every
# process of root reaches through its user session keyring.
ring=$(keyctl newring norvo @u)

# proc_keys_field N ID: field N of key ID's line in /proc/keys. The serial is matched as a
# string: awk compares two fields that read as numbers by value, and serials such as 186e1637
# and 3e643394 read as floating-point constants too large for a double, both infinite, equal.
proc_keys_field() {
	awk -v n="$1" -v k="$(printf %08x "$2")" '$1 == k "" { print $n }' /proc/keys
}

st_add_describe() {
	id=$(keyctl add user norvo:a hello "$ring") || return
	keyctl print "$id"
	keyctl rdescribe "$id"
	[ "$(keyctl search "$ring" user norvo:a)" = "$id" ] && echo found
}
step add_describe "hello
user;0;0;3f010000;norvo:a
found"

st_update_in_place() {
	id=$(keyctl search "$ring" user norvo:a)
	[ "$(keyctl add user norvo:a bye "$ring")" = "$id" ] && echo same
	keyctl print "$id"
}
step update_in_place "same
bye"

# The line as the kernel pads it, with the serial (random) replaced by K: flags, usage, timeout,
# mask, uid, gid, type, then the type's description of the key.
st_proc_keys() {
	id=$(keyctl search "$ring" user norvo:a)
	hex=$(printf %08x "$id")
	grep "^$hex " /proc/keys | sed "s/^$hex/K/"
}
step proc_keys "K I--Q---     1 perm 3f010000     0     0 user      norvo:a: 3"

st_link_unlink() {
	id=$(keyctl search "$ring" user norvo:a)
	sub=$(keyctl newring norvo-ring "$ring") || return
	keyctl link "$id" "$sub" && echo linked
	[ "$(keyctl rlist "$sub")" = "$id" ] && echo listed
	[ "$(keyctl search "$sub" user norvo:a)" = "$id" ] && echo found
	keyctl rdescribe "$sub"
	keyctl unlink "$id" "$sub" >/dev/null && echo unlinked
	keyctl rlist "$sub"
	keyctl search "$sub" user norvo:a
	keyctl link "$sub" "$sub"
	keyctl link "$ring" "$sub"
}
step link_unlink "linked
listed
found
keyring;0;0;3f010000;norvo-ring
unlinked

keyctl_search: Required key not available
keyctl_link: Resource deadlock avoided
keyctl_link: Resource deadlock avoided"

st_revoke() {
	id=$(keyctl add user norvo:revoked secret "$ring") || return
	keyctl revoke "$id" && echo revoked
	keyctl print "$id"
	keyctl search "$ring" user norvo:revoked
	proc_keys_field 2 "$id"
}
step revoke "revoked
keyctl_read_alloc: Key has been revoked
keyctl_search: Key has been revoked
IR-Q---"

# The boots run under instruction counting with idle time skipped: the sleep costs no wall time.
st_timeout() {
	id=$(keyctl add user norvo:short soon "$ring") || return
	keyctl timeout "$id" 100
	proc_keys_field 4 "$id"
	# Expiry is kept in whole seconds: a timeout of one second set just before a second turns
	# over runs out at once, so the read that must still find the key gets a timeout of two.
	keyctl timeout "$id" 2
	keyctl print "$id"
	sleep 3
	keyctl print "$id"
	proc_keys_field 4 "$id"
}
step timeout "1m
soon
keyctl_read_alloc: Key has expired
expd"

st_logon() {
	id=$(keyctl add logon norvo:pw secret "$ring") || return
	keyctl print "$id"
	keyctl add logon nocolon secret "$ring"
}
step logon "keyctl_read_alloc: Operation not supported
add_key: Invalid argument"

# An unprivileged user: two user keyrings plus keys up to maxkeys - 1 charged keys.
st_quota() {
	echo 5 > /proc/sys/kernel/keys/maxkeys
	setpriv --reuid=1000 --regid=1000 --clear-groups sh -c '
		keyctl add user k1 x @u >/dev/null && echo k1
		keyctl add user k2 x @u >/dev/null && echo k2
		keyctl add user k3 x @u
		grep "^ *1000:" /proc/key-users
		keyctl rdescribe @u | cut -d";" -f1,2,4,5'
	echo 200 > /proc/sys/kernel/keys/maxkeys
}
step quota "k1
k2
add_key: Disk quota exceeded
 1000:     4 4/4 4/5 44/20000
keyring;1000;1f3f0000;_uid.1000"

st_key_users_root() {
	sed -n "s/^ *0: *[0-9]* \([0-9]*\)\/\([0-9]*\) \([0-9]*\)\/1000000 [0-9]*\/25000000$/ok/p" /proc/key-users
}
step key_users_root "ok"

st_request_key() {
	id=$(keyctl request2 user norvo:asked "from keys.sh" "$ring") || return
	keyctl print "$id"
	[ "$(keyctl search "$ring" user norvo:asked)" = "$id" ] && echo linked
	grep -c "^$id from keys.sh$" /tmp/keys-helper.log
	[ "$(keyctl request user norvo:asked)" = "$id" ] && echo found again
	grep -c . /tmp/keys-helper.log
}
step request_key "made: from keys.sh
linked
1
found again
1"

st_request_negated() {
	keyctl request2 user norvo:refused neg "$ring"
	keyctl request2 user norvo:refused neg "$ring"
	grep -c "neg$" /tmp/keys-helper.log
}
step request_negated "request_key: Required key not available
request_key: Required key not available
1"

# Two requests for the same missing key at once: one construction, one helper, one key.
st_request_concurrent() {
	keyctl request2 user norvo:twice both "$ring" > /tmp/twice.1 &
	keyctl request2 user norvo:twice both "$ring" > /tmp/twice.2 &
	wait
	[ -s /tmp/twice.1 ] && cmp -s /tmp/twice.1 /tmp/twice.2 && echo same key
	keyctl print "$(cat /tmp/twice.1)"
	grep -c " both$" /tmp/keys-helper.log
}
step request_concurrent "same key
made: both
1"

st_request_without_callout() {
	keyctl request user norvo:nobody
}
step request_without_callout "request_key: Required key not available"

steps_done
