#!/bin/sh
# Huge pages from user space (usr/distro/hugetlb_checks.py in the distribution's Python): the
# pool's files, anonymous huge-page mappings and their reservations, huge-page shared memory,
# the huge-page file system, and copy on write after fork with an empty pool.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=hugetlb
. /etc/steps.sh

st_files() {
	python3 /etc/hugetlb_checks.py files
}
step files "HugePages_Total:       0
HugePages_Free:        0
HugePages_Rsvd:        0
HugePages_Surp:        0
Hugepagesize:       2048 kB
nr_hugepages 644 0
nr_overcommit_hugepages 644 0
free_hugepages 444 0
resv_hugepages 444 0
surplus_hugepages 444 0
vm.nr_hugepages 0
vm.nr_overcommit_hugepages 0
vm.hugetlb_shm_group 0
vm.hugepages_treat_as_movable 0"

st_anon() {
	python3 /etc/hugetlb_checks.py anon
}
step anon "pool of 4: total 4 free 4 rsvd 0 surp 0
mmap of 2: total 4 free 4 rsvd 2 surp 0
both touched: total 4 free 2 rsvd 0 surp 0
read back 7 9 0
unmapped: total 4 free 4 rsvd 0 surp 0
5 pages: ENOMEM
5 with overcommit 2: total 5 free 5 rsvd 5 surp 1
surplus gone: total 4 free 4 rsvd 0 surp 0"

st_shm() {
	python3 /etc/hugetlb_checks.py shm
}
step shm "shmget ok
segment of 2: total 4 free 4 rsvd 2 surp 0
aligned True
bytes b'ZZ' b'['
segment touched: total 4 free 2 rsvd 0 surp 0
segment removed: total 4 free 4 rsvd 0 surp 0"

st_fs() {
	python3 /etc/hugetlb_checks.py fs
	dmesg | grep -o 'hugetlbfs: .*' | sort -u
}
step fs "size=abc EINVAL
size=2M,min_size=4M EINVAL
pagesize=1G EINVAL
bogus EINVAL
size=6M,nr_inodes=3,mode=1777 ok
statfs bsize 2097152 blocks 3 free 3 files 3 ffree 2
root mode 1777
mounts: none /mnt/huge hugetlbfs rw,relatime,size=6M,nr_inodes=3,mode=1777 0 0
third file: ENOSPC
write: EINVAL
size 4194304 free 1
read 3 0
truncate to a part: EINVAL
after truncation free 2
touch beyond the end: SIGBUS
unmounted: total 4 free 4 rsvd 0 surp 0
hugetlbfs: Bad mount option: \"bogus\"
hugetlbfs: Bad value 'abc' for mount option 'size=abc'
hugetlbfs: Unsupported page size 1024 MB
hugetlbfs: minimum size can not be greater than maximum size"

st_cow() {
	python3 /etc/hugetlb_checks.py cow
	dmesg | grep -c 'killed due to inadequate hugepage pool'
}
step cow "parent wrote 2
child: SIGBUS
emptied: total 0 free 0 rsvd 0 surp 0
1"

steps_done
