// The persistent store's core: the one back end, the kernel-log dumper that hands it the tail of
// the log when the kernel oopses or panics (compressed when that makes it smaller), and the
// loading of its records into the file system.
//
// The dump runs with interrupts off, possibly on a CPU that crashed holding locks: it neither
// sleeps nor allocates, and only tries the buffer lock where waiting could deadlock.
#include "internal.h"
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/timer.h>
#include <norvo/workqueue.h>
#include <norvo/jiffies.h>
#include <norvo/moduleparam.h>
#include <norvo/preempt.h>
#include <norvo/module.h>
#include <norvo/kmsg_dump.h>
#include <norvo/export.h>
#include <norvo/kernel.h>
#define Z_SOLO
#include <zlib.h>

#undef pr_fmt
#define pr_fmt(fmt) "pstore: " fmt

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "pstore."

// Check for new records every this many milliseconds (-1: never).
static int pstore_update_ms = -1;
module_param_named(update_ms, pstore_update_ms, int, 0600);

// When set, only the back end of this name may register.
static char *backend;
module_param(backend, charp, 0444);

struct pstore_info *psinfo;
static DEFINE_SPINLOCK(pstore_lock);

static int oopscount;
// How much log text one dump stores.
unsigned long kmsg_bytes = 10240;

// A dump of an oops was stored while the file system was mounted: pick it up.
static int pstore_new_entry;
static void pstore_timefunc(unsigned long);
static DEFINE_TIMER(pstore_timer, pstore_timefunc, 0, 0);
static void pstore_dowork(struct work_struct *);
static DECLARE_WORK(pstore_work, pstore_dowork);

// The uncompressed text of a part, and the compressor's work area (allocated once: the dump may
// not allocate).
static char *big_oops_buf;
static size_t big_oops_buf_sz;
static z_stream stream;
static u8 *zwork;
static size_t zwork_size, zwork_used;

#define WINDOW_BITS 12
#define MEM_LEVEL 4
// Room for deflate's state, window, hash and pending buffers at these sizes.
#define DEFLATE_WORKSPACE ((1u << (WINDOW_BITS + 2)) + (1u << (MEM_LEVEL + 9)) + \
			   (1u << (MEM_LEVEL + 8)) + 16384)

void pstore_set_kmsg_bytes(int bytes)
{
	kmsg_bytes = (unsigned long)bytes;
}

bool pstore_cannot_block_path(enum kmsg_dump_reason reason)
{
	if (in_nmi())
		return true;
	switch (reason) {
	case KMSG_DUMP_PANIC:
	case KMSG_DUMP_EMERG:
		return true;
	default:
		return false;
	}
}
EXPORT_SYMBOL_GPL(pstore_cannot_block_path);

static const char *get_reason_str(enum kmsg_dump_reason reason)
{
	switch (reason) {
	case KMSG_DUMP_PANIC:
		return "Panic";
	case KMSG_DUMP_OOPS:
		return "Oops";
	case KMSG_DUMP_EMERG:
		return "Emergency";
	case KMSG_DUMP_RESTART:
		return "Restart";
	case KMSG_DUMP_HALT:
		return "Halt";
	case KMSG_DUMP_POWEROFF:
		return "Poweroff";
	default:
		return "Unknown";
	}
}

// The compressor allocates from the work area only, from its start on each new stream.
static voidpf zwork_alloc(voidpf, uInt items, uInt size)
{
	u64 n = (u64)items * size;
	void *p;

	n = (n + 7) & ~7ull;
	if (!zwork || n > zwork_size - zwork_used)
		return Z_NULL;
	p = zwork + zwork_used;
	zwork_used += (size_t)n;
	return p;
}

static void zwork_free(voidpf, voidpf)
{
}

static int compress_buf(const void *in, void *out, size_t inlen, size_t outlen)
{
	int err, ret = -EIO;

	zwork_used = 0;
	memset(&stream, 0, sizeof(stream));
	stream.zalloc = zwork_alloc;
	stream.zfree = zwork_free;
	err = deflateInit2(&stream, 6, Z_DEFLATED, WINDOW_BITS, MEM_LEVEL, Z_DEFAULT_STRATEGY);
	if (err != Z_OK)
		return -EIO;
	stream.next_in = (Bytef *)in;
	stream.avail_in = (uInt)inlen;
	stream.next_out = (Bytef *)out;
	stream.avail_out = (uInt)outlen;
	err = deflate(&stream, Z_FINISH);
	if (err != Z_STREAM_END)
		goto error;
	err = deflateEnd(&stream);
	if (err != Z_OK)
		goto error;
	if (stream.total_out >= inlen)
		goto error;
	ret = (int)stream.total_out;
error:
	return ret;
}

static voidpf zk_alloc(voidpf, uInt items, uInt size)
{
	u64 n = (u64)items * size;

	if (n > 1u << 20)
		return Z_NULL;
	return kmalloc((size_t)n, GFP_KERNEL);
}

static void zk_free(voidpf, voidpf p)
{
	kfree(p);
}

static int decompress_buf(void *in, void *out, size_t inlen, size_t outlen)
{
	z_stream zs;
	int err, ret;

	memset(&zs, 0, sizeof(zs));
	zs.zalloc = zk_alloc;
	zs.zfree = zk_free;
	err = inflateInit2(&zs, WINDOW_BITS);
	if (err != Z_OK)
		return -EIO;
	zs.next_in = (Bytef *)in;
	zs.avail_in = (uInt)inlen;
	zs.next_out = (Bytef *)out;
	zs.avail_out = (uInt)outlen;
	err = inflate(&zs, Z_FINISH);
	if (err != Z_STREAM_END) {
		inflateEnd(&zs);
		return err < 0 ? err : -EIO;
	}
	ret = (int)zs.total_out;
	inflateEnd(&zs);
	return ret;
}

// The expected compression ratios, in percent, by buffer size. In 64 bits: a large buffer times
// 100 must not wrap.
size_t pstore_big_oops_buf_size(size_t bufsize)
{
	unsigned int cmpr;
	u64 sz;

	if (bufsize >= 1000 && bufsize <= 2000)
		cmpr = 56;
	else if (bufsize >= 2001 && bufsize <= 3000)
		cmpr = 54;
	else if (bufsize >= 3001 && bufsize <= 3999)
		cmpr = 52;
	else if (bufsize >= 4000 && bufsize <= 10000)
		cmpr = 45;
	else
		cmpr = 60;
	sz = (u64)bufsize * 100 / cmpr;
	if (sz > 0x7fffffff)
		return 0;
	return (size_t)sz;
}

static void allocate_buf_for_compression(void)
{
	size_t size = pstore_big_oops_buf_size(psinfo->bufsize);

	big_oops_buf_sz = size;
	big_oops_buf = size ? (char *)vmalloc(size) : NULL;
	if (!big_oops_buf) {
		pr_err("No memory for uncompressed data; skipping compression\n");
		big_oops_buf_sz = 0;
		return;
	}
	zwork_size = DEFLATE_WORKSPACE;
	zwork = (u8 *)vmalloc(zwork_size);
	if (!zwork) {
		pr_err("No memory for compression workspace; skipping compression\n");
		vfree(big_oops_buf);
		big_oops_buf = NULL;
		big_oops_buf_sz = 0;
		zwork_size = 0;
	}
}

static void free_buf_for_compression(void)
{
	vfree(zwork);
	zwork = NULL;
	zwork_size = 0;
	vfree(big_oops_buf);
	big_oops_buf = NULL;
	big_oops_buf_sz = 0;
}

// Keep the newest text of a part that does not fit: the header, then the end of the text.
static size_t copy_kmsg_to_buffer(size_t hsize, size_t len)
{
	size_t total_len, diff;

	total_len = hsize + len;
	if (total_len > psinfo->bufsize) {
		diff = total_len - psinfo->bufsize + hsize;
		memcpy(psinfo->buf, big_oops_buf, hsize);
		memcpy(psinfo->buf + hsize, big_oops_buf + diff, psinfo->bufsize - hsize);
		total_len = psinfo->bufsize;
	} else {
		memcpy(psinfo->buf, big_oops_buf, total_len);
	}
	return total_len;
}

static void pstore_dump(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason)
{
	unsigned long total = 0;
	const char *why;
	unsigned int part = 1;
	unsigned long flags = 0;
	int is_locked;
	int ret;

	why = get_reason_str(reason);
	if (pstore_cannot_block_path(reason)) {
		is_locked = spin_trylock_irqsave(&psinfo->buf_lock, flags);
		if (!is_locked) {
			pr_err("pstore dump routine blocked in %s path, may corrupt error record\n",
			       in_nmi() ? "NMI" : why);
		}
	} else {
		spin_lock_irqsave(&psinfo->buf_lock, flags);
		is_locked = 1;
	}
	oopscount++;
	while (total < kmsg_bytes) {
		char *dst;
		size_t len;
		int hsize;
		int zipped_len = -1;
		size_t total_len;
		bool compressed = false;
		size_t size;

		if (big_oops_buf) {
			dst = big_oops_buf;
			size = big_oops_buf_sz;
		} else {
			dst = psinfo->buf;
			size = psinfo->bufsize;
		}
		hsize = snprintf(dst, size, "%s#%d Part%u\n", why, oopscount, part);
		if (hsize < 0 || (size_t)hsize >= size)
			break;
		size -= (size_t)hsize;
		if (!kmsg_dump_get_buffer(dumper, true, dst + hsize, size, &len))
			break;

		if (big_oops_buf) {
			zipped_len = compress_buf(dst, psinfo->buf, (size_t)hsize + len,
						  psinfo->bufsize);
			if (zipped_len > 0) {
				compressed = true;
				total_len = (size_t)zipped_len;
			} else {
				total_len = copy_kmsg_to_buffer((size_t)hsize, len);
			}
		} else {
			total_len = (size_t)hsize + len;
		}

		u64 id = 0;
		ret = psinfo->write(PSTORE_TYPE_DMESG, reason, &id, part, oopscount, compressed,
				    total_len, psinfo);
		if (ret == 0 && reason == KMSG_DUMP_OOPS && pstore_is_mounted())
			pstore_new_entry = 1;
		total += total_len;
		part++;
	}
	if (is_locked)
		spin_unlock_irqrestore(&psinfo->buf_lock, flags);
}

static struct kmsg_dumper pstore_dumper = {
	.list = {},
	.dump = pstore_dump,
	.max_reason = KMSG_DUMP_UNDEF,
	.active = false,
	.registered = false,
	.cur_idx = 0,
	.next_idx = 0,
	.cur_seq = 0,
	.next_seq = 0,
};

// For back ends that only know how to store a given buffer.
static int pstore_write_compat(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id,
			       unsigned int part, int, bool compressed, size_t size,
			       struct pstore_info *psi)
{
	return psi->write_buf(type, reason, id, part, psinfo->buf, compressed, size, psi);
}

int pstore_register(struct pstore_info *psi)
{
	struct module *owner = psi->owner;

	if (backend && strcmp(backend, psi->name))
		return -EPERM;

	spin_lock(&pstore_lock);
	if (psinfo) {
		spin_unlock(&pstore_lock);
		return -EBUSY;
	}
	if (!psi->write)
		psi->write = pstore_write_compat;
	psinfo = psi;
	mutex_init(&psinfo->read_mutex);
	spin_unlock(&pstore_lock);

	if (owner && !try_module_get(owner)) {
		psinfo = NULL;
		return -EINVAL;
	}

	allocate_buf_for_compression();
	if (pstore_is_mounted())
		pstore_get_records(0);
	kmsg_dump_register(&pstore_dumper);

	if (pstore_update_ms >= 0) {
		pstore_timer.expires = jiffies + msecs_to_jiffies((unsigned int)pstore_update_ms);
		add_timer(&pstore_timer);
	}
	pr_info("Registered %s as persistent store backend\n", psi->name);
	return 0;
}
EXPORT_SYMBOL_GPL(pstore_register);

void pstore_unregister_for_test(struct pstore_info *psi)
{
	if (psinfo != psi)
		return;
	del_timer_sync(&pstore_timer);
	kmsg_dump_unregister(&pstore_dumper);
	cancel_work_sync(&pstore_work);
	free_buf_for_compression();
	spin_lock(&pstore_lock);
	psinfo = NULL;
	spin_unlock(&pstore_lock);
}

// Read all the records of the back end into files. A quiet load (the periodic one) does not
// count records that already have their file.
void pstore_get_records(int quiet)
{
	struct pstore_info *psi = psinfo;
	char *buf = NULL;
	ssize_t size;
	u64 id;
	int count;
	enum pstore_type_id type;
	struct timespec time;
	int failed = 0, rc;
	bool compressed;
	int unzipped_len = -1;

	if (!psi)
		return;
	mutex_lock(&psi->read_mutex);
	if (psi->open && psi->open(psi))
		goto out;

	for (;;) {
		time.tv_sec = 0;
		time.tv_nsec = 0;
		compressed = false;
		buf = NULL;
		size = psi->read(&id, &type, &count, &time, &buf, &compressed, psi);
		if (size <= 0)
			break;
		if (compressed && type == PSTORE_TYPE_DMESG && big_oops_buf) {
			unzipped_len = decompress_buf(buf, big_oops_buf, (size_t)size,
						      big_oops_buf_sz);
			if (unzipped_len > 0) {
				kfree(buf);
				buf = big_oops_buf;
				size = unzipped_len;
				compressed = false;
			} else {
				pr_err("decompression failed;returned %d\n", unzipped_len);
				compressed = true;
			}
		}
		rc = pstore_mkfile(type, (char *)psi->name, id, count, buf, compressed,
				   (size_t)size, time, psi);
		if (unzipped_len < 0) {
			// Free the buffer the back end allocated.
			kfree(buf);
			buf = NULL;
		} else {
			unzipped_len = -1;
		}
		if (rc && (rc != -EEXIST || !quiet))
			failed++;
	}
	if (psi->close)
		psi->close(psi);
out:
	mutex_unlock(&psi->read_mutex);
	if (failed)
		pr_warn("failed to load %d record(s) from '%s'\n", failed, psi->name);
}

static void pstore_dowork(struct work_struct *)
{
	pstore_get_records(1);
}

static void pstore_timefunc(unsigned long)
{
	if (pstore_new_entry) {
		pstore_new_entry = 0;
		schedule_work(&pstore_work);
	}
	if (pstore_update_ms >= 0)
		mod_timer(&pstore_timer,
			  jiffies + msecs_to_jiffies((unsigned int)pstore_update_ms));
}
