// Unpacking the initial RAM file system: the archive built into the image, then the one the boot
// loader placed in memory, each a stream of "newc" cpio archives, NUL padding and compressed
// pieces, written into the root file system through the ordinary file calls.
//
// The archives come from outside the kernel (the loader's region is whatever the user booted
// with): every header field is taken as untrusted. Offsets in the stream are 64-bit, so that a
// body length near 2^32 cannot wrap the position of the next header; names and link targets are
// gathered into buffers sized for their largest accepted lengths and always NUL-terminated.
//
// All state here is start-up-only and used by process 1 alone, one archive at a time: no lock.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/list.h>
#include <norvo/fs.h>
#include <norvo/fcntl.h>
#include <norvo/namei.h>
#include <norvo/errno.h>
#include <norvo/decompress/generic.h>
#include <norvo/syscalls.h>
#include <asm/setup.h>
#include <asm/pgtable.h>

#include "do_mounts.h"

// The built-in archive (see init/initramfs.cmake).
extern "C" char __initramfs_start[];
extern "C" const unsigned long __initramfs_size;

// The room a name of len bytes (NUL included) takes after the 110-byte header, so that header and
// name together end on a 4-byte boundary.
static constexpr unsigned long N_ALIGN(unsigned long len)
{
	return ((len + 1) & ~3UL) + 2;
}

static constexpr unsigned int CPIO_HEADER_SIZE = 110;
// The longest link target taken, and the name buffer for the longest name.
static constexpr unsigned long NAME_BUF_SIZE = N_ALIGN(PATH_MAX);
// A link's name and target are gathered in one piece: the padded name, the target, its NUL.
static constexpr unsigned long SYMLINK_BUF_SIZE = N_ALIGN(PATH_MAX) + PATH_MAX + 1;

static char *message __initdata;

static void __init error(const char *x)
{
	if (!message)
		message = (char *)x;
}

// ---- hard links and directory times ----------------------------------------------------------

#define LINK_HASH_SIZE 32

struct link_hash {
	struct link_hash *next;
	unsigned long ino, minor, major;
	umode_t mode;
	char name[];
};

static struct link_hash *link_table[LINK_HASH_SIZE] __initdata;

static unsigned int __init link_bucket(unsigned long major, unsigned long minor, unsigned long ino)
{
	return (unsigned int)((major ^ minor ^ ino) % LINK_HASH_SIZE);
}

// The name of an earlier entry for the same file, or NULL after recording this one as the first.
static const char *__init find_link(unsigned long major, unsigned long minor, unsigned long ino,
				    umode_t mode, const char *name)
{
	struct link_hash **p, *q;

	for (p = &link_table[link_bucket(major, minor, ino)]; *p; p = &(*p)->next) {
		if ((*p)->ino != ino || (*p)->minor != minor || (*p)->major != major)
			continue;
		if (((*p)->mode ^ mode) & S_IFMT)
			continue;
		return (*p)->name;
	}
	q = (struct link_hash *)kmalloc(sizeof(*q) + strlen(name) + 1, GFP_KERNEL);
	if (!q)
		panic("can't allocate link hash entry");
	q->next = NULL;
	q->ino = ino;
	q->minor = minor;
	q->major = major;
	q->mode = mode;
	strcpy(q->name, name);
	*p = q;
	return NULL;
}

static void __init free_hash(void)
{
	for (auto &head : link_table) {
		while (head) {
			struct link_hash *q = head;
			head = q->next;
			kfree(q);
		}
	}
}

static void __init do_utime(const char *name, time_t mtime)
{
	struct timespec t[2] = { { mtime, 0 }, { mtime, 0 } };

	init_utimensat(name, t, AT_SYMLINK_NOFOLLOW);
}

struct dir_entry {
	struct list_head list;
	time_t mtime;
	char name[];
};

static LIST_HEAD(dir_list);

// A directory's time is set once the whole archive is in, as creating its entries changes it.
static void __init dir_add(const char *name, time_t mtime)
{
	struct dir_entry *de = (struct dir_entry *)kmalloc(sizeof(*de) + strlen(name) + 1,
							    GFP_KERNEL);
	if (!de)
		panic("can't allocate dir_entry buffer");
	strcpy(de->name, name);
	de->mtime = mtime;
	list_add(&de->list, &dir_list);
}

static void __init dir_utime(void)
{
	struct dir_entry *de, *tmp;

	list_for_each_entry_safe(de, tmp, &dir_list, list) {
		list_del(&de->list);
		do_utime(de->name, de->mtime);
		kfree(de);
	}
}

// ---- the header -------------------------------------------------------------------------------

static time_t mtime __initdata;
static unsigned long ino __initdata, major __initdata, minor __initdata, nlink __initdata;
static umode_t mode __initdata;
static unsigned long body_len __initdata, name_len __initdata;
static uid_t uid __initdata;
static gid_t gid __initdata;
static unsigned int rdev __initdata;

// Eight hexadecimal digits; the value ends at the first character that is none.
static unsigned long __init parse_hex8(const char *s)
{
	unsigned long v = 0;

	for (int i = 0; i < 8; i++) {
		char c = s[i];
		unsigned long d;
		if (c >= '0' && c <= '9')
			d = (unsigned long)(c - '0');
		else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
			d = (unsigned long)((c | 0x20) - 'a' + 10);
		else
			break;
		v = (v << 4) | d;
	}
	return v;
}

static void __init parse_header(const char *s)
{
	unsigned long parsed[12];

	for (int i = 0; i < 12; i++)
		parsed[i] = parse_hex8(s + 6 + 8 * i);
	ino = parsed[0];
	mode = (umode_t)parsed[1];
	uid = (uid_t)parsed[2];
	gid = (gid_t)parsed[3];
	nlink = parsed[4];
	mtime = (time_t)parsed[5];
	body_len = parsed[6];
	major = parsed[7];
	minor = parsed[8];
	rdev = new_encode_dev(MKDEV(parsed[9] & 0xfff, parsed[10] & 0xfffff));
	name_len = parsed[11];
}

// ---- the state machine ------------------------------------------------------------------------

enum cpio_state {
	Start,
	Collect,
	GotHeader,
	SkipIt,
	GotName,
	CopyFile,
	GotSymlink,
	Reset,
};

static enum cpio_state state __initdata, next_state __initdata;

static char *victim __initdata;
static unsigned long byte_count __initdata;
// Stream offsets: the current position and where the next header begins.
static u64 this_header __initdata, next_header __initdata;

static void __init eat(unsigned long n)
{
	victim += n;
	this_header += n;
	byte_count -= n;
}

static char *vcollected __initdata;
static char *collected __initdata;
static unsigned long remains __initdata;
static char *collect __initdata;
static long wfd __initdata = -1;

static char *header_buf __initdata, *symlink_buf __initdata, *name_buf __initdata;

// Takes size bytes in place when the chunk holds them, else gathers them into buf.
static void __init read_into(char *buf, unsigned long size, enum cpio_state next)
{
	if (byte_count >= size) {
		collected = victim;
		eat(size);
		state = next;
	} else {
		collect = collected = buf;
		remains = size;
		next_state = next;
		state = Collect;
	}
}

static int __init do_start(void)
{
	read_into(header_buf, CPIO_HEADER_SIZE, GotHeader);
	return 0;
}

static int __init do_collect(void)
{
	unsigned long n = min(remains, byte_count);

	memcpy(collect, victim, n);
	eat(n);
	collect += n;
	remains -= n;
	if (remains)
		return 1;
	state = next_state;
	return 0;
}

static int __init do_header(void)
{
	if (!memcmp(collected, "070707", 6)) {
		error("incorrect cpio method used: use -H newc option");
		return 1;
	}
	if (memcmp(collected, "070701", 6)) {
		error("no cpio magic");
		return 1;
	}
	parse_header(collected);
	next_header = this_header + N_ALIGN(name_len) + body_len;
	next_header = (next_header + 3) & ~3ULL;
	// An entry passed over is followed, as any other, by padding or the next header: whatever
	// gathered this header (its next state) is no guide to what comes after the entry.
	state = SkipIt;
	next_state = Reset;
	if (name_len == 0 || name_len > PATH_MAX)
		return 0;
	if (S_ISLNK(mode)) {
		if (body_len > PATH_MAX)
			return 0;
		collect = collected = symlink_buf;
		remains = N_ALIGN(name_len) + body_len;
		next_state = GotSymlink;
		state = Collect;
		return 0;
	}
	if (S_ISREG(mode) || !body_len)
		read_into(name_buf, N_ALIGN(name_len), GotName);
	return 0;
}

static int __init do_skip(void)
{
	if (this_header + byte_count < next_header) {
		eat(byte_count);
		return 1;
	}
	eat((unsigned long)(next_header - this_header));
	state = next_state;
	return 0;
}

static int __init do_reset(void)
{
	while (byte_count && *victim == '\0')
		eat(1);
	if (byte_count && (this_header & 3))
		error("broken padding");
	return 1;
}

// An existing entry of another type under the name goes first (fmode 0: whatever it is).
static void __init clean_path(const char *path, umode_t fmode)
{
	struct stat st;

	if (!init_lstat(path, &st) && ((st.st_mode ^ fmode) & S_IFMT)) {
		if (S_ISDIR(st.st_mode))
			init_rmdir(path);
		else
			init_unlink(path);
	}
}

// 1 when the entry became a hard link of an earlier one, 0 when it is to be created, -1 when the
// link failed.
static int __init maybe_link(void)
{
	if (nlink >= 2) {
		const char *old = find_link(major, minor, ino, mode, collected);
		if (old) {
			clean_path(collected, 0);
			return init_link(old, collected) < 0 ? -1 : 1;
		}
	}
	return 0;
}

static int __init do_name(void)
{
	state = SkipIt;
	next_state = Reset;
	// The name may lie in the input itself, which is not ours to write: a name that does not end
	// in its NUL is no name, and its entry is passed over.
	if (collected[name_len - 1] != '\0')
		return 0;
	if (!strcmp(collected, "TRAILER!!!")) {
		free_hash();
		return 0;
	}
	clean_path(collected, mode);
	if (S_ISREG(mode)) {
		int ml = maybe_link();
		if (ml >= 0) {
			int openflags = O_WRONLY | O_CREAT;
			if (ml != 1)
				openflags |= O_TRUNC;
			wfd = init_open(collected, openflags, mode);
			if (wfd >= 0) {
				sys_fchown32((unsigned int)wfd, uid, gid);
				sys_fchmod((unsigned int)wfd, mode);
				if (body_len)
					sys_ftruncate((unsigned int)wfd, body_len);
				vcollected = kstrdup(collected, GFP_KERNEL);
				state = CopyFile;
			}
		}
	} else if (S_ISDIR(mode)) {
		init_mkdir(collected, mode);
		init_chown(collected, uid, gid);
		init_chmod(collected, mode);
		dir_add(collected, mtime);
	} else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
		if (maybe_link() == 0) {
			init_mknod(collected, mode, rdev);
			init_chown(collected, uid, gid);
			init_chmod(collected, mode);
			do_utime(collected, mtime);
		}
	}
	return 0;
}

// Writes all of buf unless the file takes less; interrupted writes are retried.
static long __init xwrite(unsigned int fd, const char *p, unsigned long count)
{
	unsigned long out = 0;

	while (count) {
		long rv = init_write(fd, p, count);
		if (rv < 0) {
			if (rv == -EINTR || rv == -EAGAIN)
				continue;
			return out ? (long)out : rv;
		}
		if (rv == 0)
			break;
		p += rv;
		out += (unsigned long)rv;
		count -= (unsigned long)rv;
	}
	return (long)out;
}

static void __init close_file(void)
{
	sys_close((unsigned int)wfd);
	wfd = -1;
	if (vcollected) {
		do_utime(vcollected, mtime);
		kfree(vcollected);
		vcollected = NULL;
	}
}

static int __init do_copy(void)
{
	if (byte_count >= body_len) {
		if (xwrite((unsigned int)wfd, victim, body_len) != (long)body_len)
			error("write error");
		close_file();
		eat(body_len);
		state = SkipIt;
		return 0;
	}
	if (xwrite((unsigned int)wfd, victim, byte_count) != (long)byte_count)
		error("write error");
	body_len -= byte_count;
	eat(byte_count);
	return 1;
}

static int __init do_symlink(void)
{
	char *name = collected, *target = collected + N_ALIGN(name_len);

	state = SkipIt;
	next_state = Reset;
	if (name[name_len - 1] != '\0')
		return 0;
	target[body_len] = '\0';
	clean_path(name, 0);
	init_symlink(target, name);
	init_lchown(name, uid, gid);
	do_utime(name, mtime);
	return 0;
}

static int (*const actions[])(void) __initconst = {
	do_start,   // Start
	do_collect, // Collect
	do_header,  // GotHeader
	do_skip,    // SkipIt
	do_name,    // GotName
	do_copy,    // CopyFile
	do_symlink, // GotSymlink
	do_reset,   // Reset
};

// Feeds buf to the state machine until it stops; the number of bytes it took.
static unsigned long __init write_buffer(char *buf, unsigned long len)
{
	byte_count = len;
	victim = buf;
	while (!actions[state]())
		;
	return len - byte_count;
}

// A decompressor's output chunk. Where the state machine stops inside the chunk, the next byte
// says what follows: a new archive, padding, or nothing that belongs here.
static long __init flush_buffer(void *bufv, unsigned long len)
{
	char *buf = (char *)bufv;
	unsigned long written, orig_len = len;

	if (message)
		return -1;
	while ((written = write_buffer(buf, len)) < len && !message) {
		char c = buf[written];
		if (c == '0') {
			buf += written;
			len -= written;
			state = Start;
		} else if (c == 0) {
			buf += written;
			len -= written;
			state = Reset;
		} else {
			error("junk in compressed archive");
		}
	}
	return (long)orig_len;
}

// The lookup of a compressed piece's method; kept in a variable so that the tests can stand for
// a kernel built without one of the decoders.
decompress_fn (*initramfs_decompress_method)(const unsigned char *inbuf, long len,
					     const char **name) __initdata = decompress_method;

static char msg_buf[64] __initdata;

char *__init unpack_to_rootfs(char *buf, unsigned long len)
{
	long my_inptr;
	const char *compress_name;

	header_buf = (char *)kmalloc(CPIO_HEADER_SIZE, GFP_KERNEL);
	symlink_buf = (char *)kmalloc(SYMLINK_BUF_SIZE, GFP_KERNEL);
	name_buf = (char *)kmalloc(NAME_BUF_SIZE, GFP_KERNEL);
	if (!header_buf || !symlink_buf || !name_buf)
		panic("can't allocate buffers");

	state = Start;
	this_header = 0;
	message = NULL;
	while (!message && len) {
		u64 saved_offset = this_header;

		if (*buf == '0' && !(this_header & 3)) {
			state = Start;
			unsigned long written = write_buffer(buf, len);
			buf += written;
			len -= written;
			continue;
		}
		if (!*buf) {
			buf++;
			len--;
			this_header++;
			continue;
		}
		this_header = 0;
		my_inptr = 0;
		decompress_fn decompress = initramfs_decompress_method(
			(const unsigned char *)buf, (long)min(len, (unsigned long)LONG_MAX),
			&compress_name);
		if (compress_name)
			pr_debug("Detected %s compressed data\n", compress_name);
		if (decompress) {
			int res = decompress((unsigned char *)buf, (long)min(len, (unsigned long)LONG_MAX),
					     NULL, flush_buffer, NULL, &my_inptr, error);
			if (res)
				error("decompressor failed");
		} else if (compress_name) {
			if (!message) {
				snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured",
					 compress_name);
				message = msg_buf;
			}
		} else {
			error("junk in compressed archive");
		}
		if (state != Reset)
			error("junk in compressed archive");
		// A decoder that claims more than it was given cannot move the input past its end.
		if (my_inptr < 0 || (unsigned long)my_inptr > len)
			my_inptr = (long)len;
		this_header = saved_offset + (unsigned long)my_inptr;
		buf += my_inptr;
		len -= (unsigned long)my_inptr;
	}
	// A body cut short by the end of the input leaves its file open.
	if (wfd >= 0)
		close_file();
	free_hash();
	dir_utime();
	kfree(name_buf);
	kfree(symlink_buf);
	kfree(header_buf);
	return message;
}

static int __initdata do_retain_initrd;

static int __init retain_initrd_param(char *str)
{
	if (*str)
		return 0;
	do_retain_initrd = 1;
	return 1;
}
__setup("retain_initrd", retain_initrd_param);

// The loader's region goes back to the page allocator (no crash-kernel reservation exists that
// it could overlap) and is forgotten; with "retain_initrd" it stays, and stays known.
static void __init free_initrd(void)
{
	if (do_retain_initrd)
		return;
	free_initrd_mem(initrd_start, initrd_end);
	initrd_start = 0;
	initrd_end = 0;
}

int __init populate_rootfs(void)
{
	char *err = unpack_to_rootfs(__initramfs_start, __initramfs_size);

	if (err)
		panic("%s", err);
	if (initrd_start) {
		printk(KERN_INFO "Unpacking initramfs...\n");
		err = unpack_to_rootfs((char *)initrd_start, initrd_end - initrd_start);
		if (err)
			printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
		free_initrd();
	}
	return 0;
}
rootfs_initcall(populate_rootfs);
