"""Huge pages from user space: the pool's files and meminfo lines, anonymous huge-page mappings
(reserved at mmap, taken at the first touch, refused beyond the pool, surplus pages with
overcommit), huge-page shared memory, and a mounted huge-page file system (options, limits,
statfs, truncation, the signal beyond the end of a file, copy on write after fork with an empty
pool). Prints one line per fact; usr/distro/hugetlb.sh compares them with what it expects.

    python3 hugetlb_checks.py STEP"""
import ctypes
import errno
import mmap
import os
import signal
import sys

HUGE = 2 << 20
MAP_HUGETLB = 0x40000
SHM_HUGETLB = 0o4000
IPC_PRIVATE = 0
IPC_CREAT = 0o1000
IPC_RMID = 0
VM = "/proc/sys/vm/"
HS = "/sys/kernel/mm/hugepages/hugepages-2048kB/"
MNT = "/mnt/huge"

libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmdt.argtypes = [ctypes.c_void_p]
libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                       ctypes.c_char_p]


def put(path, value):
    with open(path, "w") as f:
        f.write(str(value))


def meminfo():
    out = {}
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("HugePages_"):
                key, value = line.split(":")
                out[key[len("HugePages_"):]] = int(value)
    return out


def pool(label):
    m = meminfo()
    print("%s: total %d free %d rsvd %d surp %d" % (label, m["Total"], m["Free"], m["Rsvd"],
                                                    m["Surp"]))


def anon(pages, shared=False):
    kind = mmap.MAP_SHARED if shared else mmap.MAP_PRIVATE
    return mmap.mmap(-1, pages * HUGE, flags=kind | mmap.MAP_ANONYMOUS | MAP_HUGETLB)


def step_files():
    with open("/proc/meminfo") as f:
        lines = [l for l in f.read().splitlines() if l.startswith(("HugePages_", "Hugepagesize"))]
    print("\n".join(lines))
    for name in ("nr_hugepages", "nr_overcommit_hugepages", "free_hugepages",
                 "resv_hugepages", "surplus_hugepages"):
        st = os.stat(HS + name)
        with open(HS + name) as f:
            print("%s %o %s" % (name, st.st_mode & 0o777, f.read().strip()))
    for name in ("nr_hugepages", "nr_overcommit_hugepages", "hugetlb_shm_group",
                 "hugepages_treat_as_movable"):
        with open(VM + name) as f:
            print("vm.%s %s" % (name, f.read().strip()))


def step_anon():
    put(VM + "nr_hugepages", 4)
    pool("pool of 4")
    m = anon(2)
    pool("mmap of 2")
    m[0] = 7
    m[HUGE + 5] = 9
    pool("both touched")
    print("read back", m[0], m[HUGE + 5], m[HUGE - 1])
    m.close()
    pool("unmapped")
    try:
        anon(5)
    except OSError as e:
        print("5 pages:", errno.errorcode[e.errno])
    put(VM + "nr_overcommit_hugepages", 2)
    m = anon(5)
    pool("5 with overcommit 2")
    m[4 * HUGE] = 1
    m.close()
    pool("surplus gone")
    put(VM + "nr_overcommit_hugepages", 0)


def step_shm():
    shmid = libc.shmget(IPC_PRIVATE, HUGE + 1, IPC_CREAT | SHM_HUGETLB | 0o600)
    print("shmget", "ok" if shmid >= 0 else errno.errorcode[ctypes.get_errno()])
    pool("segment of 2")
    addr = libc.shmat(shmid, None, 0)
    print("aligned", addr % HUGE == 0)
    ctypes.memset(addr, 0x5a, 16)
    ctypes.memset(addr + HUGE, 0x5b, 16)
    print("bytes", ctypes.string_at(addr, 2), ctypes.string_at(addr + HUGE, 1))
    pool("segment touched")
    libc.shmdt(addr)
    libc.shmctl(shmid, IPC_RMID, None)
    pool("segment removed")


def mount(options):
    ret = libc.mount(b"none", MNT.encode(), b"hugetlbfs", 0, options.encode())
    return "ok" if ret == 0 else errno.errorcode[ctypes.get_errno()]


def step_fs():
    os.makedirs(MNT, exist_ok=True)
    for options in ("size=abc", "size=2M,min_size=4M", "pagesize=1G", "bogus"):
        print(options, mount(options))
    print("size=6M,nr_inodes=3,mode=1777", mount("size=6M,nr_inodes=3,mode=1777"))
    st = os.statvfs(MNT)
    print("statfs bsize %d blocks %d free %d files %d ffree %d" % (
        st.f_bsize, st.f_blocks, st.f_bfree, st.f_files, st.f_ffree))
    print("root mode %o" % (os.stat(MNT).st_mode & 0o7777))
    with open("/proc/mounts") as f:
        print("mounts:", *[l.strip() for l in f if l.split()[1] == MNT])
    fd = os.open(MNT + "/a", os.O_CREAT | os.O_RDWR, 0o600)
    os.close(os.open(MNT + "/b", os.O_CREAT | os.O_RDWR, 0o600))
    try:
        os.open(MNT + "/c", os.O_CREAT | os.O_RDWR, 0o600)
    except OSError as e:
        print("third file:", errno.errorcode[e.errno])
    try:
        os.write(fd, b"x")
    except OSError as e:
        print("write:", errno.errorcode[e.errno])
    os.ftruncate(fd, 2 * HUGE)  # Python maps no more than the file holds
    m = mmap.mmap(fd, 2 * HUGE, mmap.MAP_SHARED)
    m[HUGE] = 3
    print("size %d free %d" % (os.fstat(fd).st_size, os.statvfs(MNT).f_bfree))
    print("read", os.pread(fd, 1, HUGE)[0], os.pread(fd, 1, 0)[0])
    try:
        os.ftruncate(fd, HUGE + 4096)
    except OSError as e:
        print("truncate to a part:", errno.errorcode[e.errno])
    os.ftruncate(fd, HUGE)
    print("after truncation free %d" % os.statvfs(MNT).f_bfree)
    pid = os.fork()
    if pid == 0:
        m[HUGE] = 1  # beyond the end now
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print("touch beyond the end:", signal.Signals(os.WTERMSIG(status)).name
          if os.WIFSIGNALED(status) else "exit %d" % os.WEXITSTATUS(status))
    m.close()
    os.close(fd)
    os.unlink(MNT + "/a")
    os.unlink(MNT + "/b")
    libc.umount(MNT.encode())
    pool("unmounted")


def step_cow():
    put(VM + "nr_hugepages", 1)
    m = anon(1)
    m[0] = 1
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(w)
        os.read(r, 1)  # the parent has written
        m[0]  # the page went to the parent: this child is killed
        os._exit(0)
    os.close(r)
    m[0] = 2
    print("parent wrote", m[0])
    os.write(w, b"x")
    _, status = os.waitpid(pid, 0)
    print("child:", signal.Signals(os.WTERMSIG(status)).name
          if os.WIFSIGNALED(status) else "exit %d" % os.WEXITSTATUS(status))
    m.close()
    put(VM + "nr_hugepages", 0)
    pool("emptied")


globals()["step_" + sys.argv[1]]()
