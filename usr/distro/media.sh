#!/bin/sh
# A memory disk (ramblk.ko) with a removable medium and T10 type-1 CRC protection information,
# through the distribution's coreutils and util-linux: the disk's events attributes and their
# refusals, one "change" uevent per media change or eject request (heard by a uevent helper), a
# resize with its capacity-change line, the integrity directory, data written and read back with
# tuples generated and checked (direct and through the page cache), and a corrupted guard tag that
# fails the read with the verifier's line until checking is switched off.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=media
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
D=/tmp/media-dev
mkdir -p $D
mount -t devtmpfs none $D
dev=$D/ramblk0
S=/sys/block/ramblk0
P=/sys/module/ramblk/parameters
UEV=/tmp/media-uevents

why() {
	grep -o 'Invalid argument\|Input/output error\|No such device\|Invalid or incomplete multibyte or wide character' | head -1
}

# Waits (up to 5 s) until the helper has logged n uevents.
uevents_reach() {
	i=0
	while [ "$(wc -l < $UEV)" -lt "$1" ] && [ $i -lt 50 ]; do
		sleep 0.1
		i=$((i + 1))
	done
}

st_load() {
	insmod $dir/ramblk.ko queue_mode=1 nr_disks=1 size_mb=8 removable=1 integrity=1 &&
		echo loaded
	cat $S/removable $S/events $S/events_poll_msecs
	wc -c < $S/events_async
}
step load "loaded
1
media_change eject_request
-1
0"

# The interval takes -1 (the default) and up; anything else is refused and changes nothing.
st_poll_msecs() {
	printf -- '-2' > $S/events_poll_msecs 2>/dev/null || echo refused
	printf 'soon' > $S/events_poll_msecs 2>/dev/null || echo refused
	cat $S/events_poll_msecs
	printf '0' > $S/events_poll_msecs && cat $S/events_poll_msecs
	printf -- '-1' > $S/events_poll_msecs && cat $S/events_poll_msecs
}
step poll_msecs "refused
refused
-1
0
-1"

# Polled every 20 ms, a change is told once however often it is seen; an open takes it; an
# eject request is told with its own key.
st_uevents() {
	: > $UEV
	cat > /tmp/media-uevent-helper <<-EOF
	#!/bin/sh
	case "\$DEVPATH" in */ramblk0) ;; *) exit 0 ;; esac
	[ -n "\$DISK_MEDIA_CHANGE\$DISK_EJECT_REQUEST" ] || exit 0
	echo "\$ACTION\${DISK_MEDIA_CHANGE:+ DISK_MEDIA_CHANGE=\$DISK_MEDIA_CHANGE}\${DISK_EJECT_REQUEST:+ DISK_EJECT_REQUEST=\$DISK_EJECT_REQUEST}" >> $UEV
	EOF
	chmod 755 /tmp/media-uevent-helper
	echo /tmp/media-uevent-helper > /sys/kernel/uevent_helper
	echo 20 > $S/events_poll_msecs
	echo 0 > $P/media_change
	uevents_reach 1
	sleep 0.3
	dd if=$dev of=/dev/null bs=512 count=1 2>/dev/null && echo opened
	echo 0 > $P/eject_request
	uevents_reach 2
	sleep 0.3
	(echo 1 > $P/media_change) 2>&1 | why
	echo 0 > $S/events_poll_msecs
	echo > /sys/kernel/uevent_helper
	cat $UEV
}
step uevents "opened
No such device
change DISK_MEDIA_CHANGE=1
change DISK_EJECT_REQUEST=1"

# A resize while the disk is open logs the change from the size the device had; a size beyond
# what the disk was made with is refused.
st_resize() {
	exec 3< $dev
	echo 0:8192 > $P/resize && echo resized
	blockdev --getsize64 $dev
	exec 3<&-
	cat $S/size
	dmesg | grep -c 'ramblk0: detected capacity change from 8388608 to 4194304'
	(echo 0:16385 > $P/resize) 2>&1 | why
	echo 0:16384 > $P/resize && cat $S/size
}
step resize "resized
4194304
8192
1
Invalid argument
16384"

st_integrity_files() {
	for f in format tag_size read_verify write_generate device_is_integrity_capable; do
		echo "$f $(cat $S/integrity/$f)"
	done
	stat -c '%a' $S/integrity/read_verify $S/integrity/format
}
step integrity_files "format T10-DIF-TYPE1-CRC
tag_size 0
read_verify 1
write_generate 1
device_is_integrity_capable 0
644
444"

# A megabyte of data written and read back direct, and again through the page cache (written
# back, the cache dropped, read anew): every read is verified against the tuples its write
# generated. The data are numbered lines, so that no two sectors are alike; a megabyte from
# urandom would cost the guest five seconds of hashing.
st_verify() {
	seq 1000000 1131071 > /tmp/media-pattern
	dd if=/tmp/media-pattern of=$dev bs=64k oflag=direct 2>/dev/null && echo written
	dd if=$dev of=/tmp/media-back bs=64k count=16 iflag=direct 2>/dev/null &&
		cmp /tmp/media-pattern /tmp/media-back && echo same
	dd if=/tmp/media-pattern of=$dev bs=64k seek=32 conv=fsync,notrunc 2>/dev/null &&
		echo written-buffered
	blockdev --flushbufs $dev
	dd if=$dev of=/tmp/media-back bs=64k skip=32 count=16 2>/dev/null &&
		cmp /tmp/media-pattern /tmp/media-back && echo same-buffered
	dmesg | grep -c 'tag error'
}
step verify "written
same
written-buffered
same-buffered
0"

# A guard tag gone bad fails the direct read of its block with the verifier's line and its own
# error (EILSEQ, not a generic EIO), until read_verify is switched off; switched on again, the read
# fails again.
st_corrupt() {
	echo 0:100 > $P/corrupt_guard
	dd if=$dev of=/dev/null bs=512 skip=100 count=1 iflag=direct 2>&1 | why
	dmesg | grep -c 'ramblk0: guard tag error at sector 100 (rcvd [0-9a-f]\{4\}, want [0-9a-f]\{4\})'
	dd if=$dev of=/dev/null bs=512 skip=101 count=1 iflag=direct 2>/dev/null && echo next-ok
	echo 0 > $S/integrity/read_verify
	dd if=$dev of=/dev/null bs=512 skip=100 count=1 iflag=direct 2>/dev/null && echo unchecked
	echo 1 > $S/integrity/read_verify
	dd if=$dev of=/dev/null bs=512 skip=100 count=1 iflag=direct 2>&1 | why
	umount $D
	rmmod ramblk && echo unloaded
}
step corrupt "Invalid or incomplete multibyte or wide character
1
next-ok
unchecked
Invalid or incomplete multibyte or wide character
unloaded"

steps_done
