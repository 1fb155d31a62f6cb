// Dynamic disks: an MBR entry of type 0x42 hides a database near the end of the disk (private
// headers, tables of contents, the VMDB and its VBLK records) that describes the disk group;
// the partitions of this disk are taken from it in start order. The database is on-disk data:
// its lengths and positions are checked against the bytes actually read, never trusted.
#include <norvo/kernel.h>
#include <norvo/list.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/hexdump.h>
#include "check.h"

#define LDM_PARTITION 0x42
// The first private header is at a fixed sector of the disk. The other two are counted from
// config_start, which is known only once the first has been parsed.
#define OFF_PRIV1 6
#define OFF_PRIV2 1856
#define OFF_PRIV3 2047
// Like OFF_VMDB, these count from config_start. There are four copies, and one readable copy is
// enough.
#define OFF_TOCB1 1
#define OFF_TOCB2 2
#define OFF_TOCB3 2045
#define OFF_TOCB4 2046
#define OFF_VMDB 17
#define LDM_DB_SIZE 2048
#define TOC_BITMAP1 "config"
#define TOC_BITMAP2 "log"
// The start of every piece of a split record. It is kept once, from piece 0, and dropped from the
// others when ldm_frag_add joins them.
#define VBLK_SIZE_HEAD 16
#define VBLK_MIN_SIZE 32

#define VBLK_CMP3 0x32
#define VBLK_PRT3 0x33
#define VBLK_DSK3 0x34
#define VBLK_DGR3 0x35
#define VBLK_DSK4 0x44
#define VBLK_DGR4 0x45
#define VBLK_VOL5 0x51

// The meaning of a flag depends on the record's type: 0x08 stands for an index in a partition, for
// ids in a group and for the first id in a volume. Each parser tests only the names of its own
// type.
#define VBLK_FLAG_COMP_STRIPE 0x10
#define VBLK_FLAG_PART_INDEX 0x08
#define VBLK_FLAG_DGR3_IDS 0x08
#define VBLK_FLAG_DGR4_IDS 0x08
#define VBLK_FLAG_VOLU_ID1 0x08
#define VBLK_FLAG_VOLU_ID2 0x20
#define VBLK_FLAG_VOLU_SIZE 0x80
#define VBLK_FLAG_VOLU_DRIVE 0x02

// Positions and sizes are in 512-byte sectors. ldm_validate_privheads checks config_start and
// config_size against the disk, and the logical disk has to end at or before config_start.
struct privhead {
	u16 ver_major, ver_minor;
	u64 logical_disk_start, logical_disk_size;
	u64 config_start, config_size;
	u8 disk_id[16];
};

struct tocblock {
	char bitmap1_name[16];
	u64 bitmap1_start, bitmap1_size;
	char bitmap2_name[16];
	u64 bitmap2_start, bitmap2_size;
};

// vblk_size is in bytes and not zero after a successful parse. vblk_offset is in bytes from the
// VMDB itself, not from the start of the database.
struct vmdb {
	u16 ver_major, ver_minor;
	u32 vblk_size, vblk_offset, last_vblk_seq;
};

struct vblk_comp {
	char state[16];
	u64 parent_id;
	u8 type;
	u8 children;
	u16 chunksize;
};

struct vblk_dgrp {
	char disk_id[64];
};

// disk_id is the 16-byte GUID, which is matched against the one in the private header. Partitions
// do not refer to it but to the record's obj_id.
struct vblk_disk {
	u8 disk_id[16];
	char alt_name[128];
};

// disk_id and parent_id are object numbers of other records. disk_id here is compared with the
// obj_id of a disk record, not with the GUID of the same name in vblk_disk.
struct vblk_part {
	u64 start, size, volume_offset, parent_id, disk_id;
	u8 partnum;
};

struct vblk_volu {
	char volume_type[16];
	char volume_state[16];
	u8 guid[16];
	char drive_hint[4];
	u64 size;
	u8 partition_type;
};

// One parsed record. type tells which member of the union is valid, and also which of the lists in
// ldmdb holds and owns the record.
struct vblk {
	char name[64];
	u64 obj_id;
	u32 sequence;
	u8 flags;
	u8 type;
	union {
		struct vblk_comp comp;
		struct vblk_dgrp dgrp;
		struct vblk_disk disk;
		struct vblk_part part;
		struct vblk_volu volu;
	} vblk;
	struct list_head list;
};

// A record being put together from pieces with the same group number. data has room for num whole
// pieces; map starts with the bits above num set, so 0xff means that every piece has arrived.
struct frag {
	struct list_head list;
	u32 group;
	u8 num;
	u8 rec;
	u8 map;
	u8 *data;
};

// Everything read from the database of one disk. The lists own their records, and ldm_partition
// frees them on every way out.
struct ldmdb {
	struct privhead ph;
	struct tocblock toc;
	struct vmdb vm;
	struct list_head v_dgrp, v_disk, v_volu, v_comp, v_part;
};

static __printf(3, 4) void ldm_msg(const char *level, const char *function, const char *fmt, ...)
{
	// The caller's format and arguments go through %pV, so level, function name and text leave in
	// a single printk. vaf points at args and is therefore used before va_end.
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk("%s%s(): %pV\n", level, function, &vaf);
	va_end(args);
}

#define ldm_crit(f, ...) ldm_msg(KERN_CRIT, __func__, f, ##__VA_ARGS__)
#define ldm_error(f, ...) ldm_msg(KERN_ERR, __func__, f, ##__VA_ARGS__)
#define ldm_info(f, ...) ldm_msg(KERN_INFO, __func__, f, ##__VA_ARGS__)

// A record's bytes as they are in memory: every field is read through here, so that no length
// the record itself claims can lead a read past them. A read out of range gives zeros and
// marks the record bad.
namespace {
struct ldm_buf {
	const u8 *b;
	int len;
	bool bad;

	bool has(int pos, int n)
	{
		// Comparing n with len - pos avoids adding two values that may come from the disk. With
		// len 128, 8 bytes at 120 fit, but at 121 only 7 remain and the read is refused.
		if (pos < 0 || n < 0 || pos > len || n > len - pos) {
			// The mark is not cleared again. The parsers read all their fields first and ask once
			// at the end whether any read went wrong.
			bad = true;
			return false;
		}
		return true;
	}
	u8 byte(int pos) { return has(pos, 1) ? b[pos] : 0; }
	u32 be32(int pos) { return has(pos, 4) ? part_be32(b + pos) : 0; }
	u64 be64(int pos) { return has(pos, 8) ? part_be64(b + pos) : 0; }
	void copy(void *dst, int pos, int n)
	{
		if (has(pos, n))
			memcpy(dst, b + pos, n);
		else
			memset(dst, 0, n);
	}
};
} // namespace

static bool ldm_parse_guid(const u8 *src, u8 *dest)
{
	// Groups of 4, 2, 2, 2 and 6 bytes, two digits each, with dashes between them: 36 characters
	// in all, which the caller must have available.
	static const int size[] = { 4, 2, 2, 2, 6 };
	int i, j, v = 0;

	if (src[8] != '-' || src[13] != '-' || src[18] != '-' || src[23] != '-')
		return false;
	// The outer src++ steps over the dash. The byte is stored in the inner loop's step expression,
	// after the body has set v; a bad digit returns first, leaving dest partly filled.
	for (j = 0; j < 5; j++, src++)
		for (i = 0; i < size[j]; i++, src += 2, *dest++ = v) {
			int hi = hex_to_bin(src[0]), lo = hex_to_bin(src[1]);

			if (hi < 0 || lo < 0)
				return false;
			v = hi << 4 | lo;
		}
	return true;
}

static bool ldm_parse_privhead(const u8 *data, struct privhead *ph)
{
	if (memcmp(data, "PRIVHEAD", 8)) {
		ldm_error("Cannot find PRIVHEAD structure. LDM database is corrupt. Aborting.");
		return false;
	}
	ph->ver_major = part_be16(data + 0x0c);
	ph->ver_minor = part_be16(data + 0x0e);
	ph->logical_disk_start = part_be64(data + 0x11b);
	ph->logical_disk_size = part_be64(data + 0x123);
	ph->config_start = part_be64(data + 0x12b);
	ph->config_size = part_be64(data + 0x133);
	if (ph->ver_major != 2 || (ph->ver_minor != 11 && ph->ver_minor != 12)) {
		ldm_error("Expected PRIVHEAD version 2.11 or 2.12, got %d.%d. Aborting.",
			  ph->ver_major, ph->ver_minor);
		return false;
	}
	// An unusual size is only reported; whether it fits the disk is decided in
	// ldm_validate_privheads.
	if (ph->config_size != LDM_DB_SIZE)
		ldm_info("Database is normally %u bytes, it claims to be %llu bytes.", LDM_DB_SIZE,
			 (unsigned long long)ph->config_size);
	// The start is compared first because the values are unsigned: if it lay behind config_start,
	// the subtraction would wrap to a huge number and let any size pass.
	if (!ph->logical_disk_size || ph->logical_disk_start > ph->config_start ||
	    ph->logical_disk_size > ph->config_start - ph->logical_disk_start) {
		ldm_error("PRIVHEAD disk size doesn't match real disk size");
		return false;
	}
	// The header holds the GUID as text. Its bytes are kept in the order they are written, so it
	// can be compared directly with the one from a disk record.
	if (!ldm_parse_guid(data + 0x30, ph->disk_id)) {
		ldm_error("PRIVHEAD contains an invalid GUID.");
		return false;
	}
	return true;
}

static bool ldm_parse_tocblock(const u8 *data, struct tocblock *toc)
{
	if (memcmp(data, "TOCBLOCK", 8)) {
		ldm_crit("Cannot find TOCBLOCK, database may be corrupt.");
		return false;
	}
	strlcpy(toc->bitmap1_name, (const char *)data + 0x24, sizeof(toc->bitmap1_name));
	toc->bitmap1_start = part_be64(data + 0x2e);
	toc->bitmap1_size = part_be64(data + 0x36);
	// The bound includes the terminator, so the name must match completely and not just begin with
	// "config".
	if (strncmp(toc->bitmap1_name, TOC_BITMAP1, sizeof(toc->bitmap1_name))) {
		ldm_crit("TOCBLOCK's first bitmap is '%s', should be '%s'.", toc->bitmap1_name,
			 TOC_BITMAP1);
		return false;
	}
	strlcpy(toc->bitmap2_name, (const char *)data + 0x46, sizeof(toc->bitmap2_name));
	toc->bitmap2_start = part_be64(data + 0x50);
	toc->bitmap2_size = part_be64(data + 0x58);
	if (strncmp(toc->bitmap2_name, TOC_BITMAP2, sizeof(toc->bitmap2_name))) {
		ldm_crit("TOCBLOCK's second bitmap is '%s', should be '%s'.", toc->bitmap2_name,
			 TOC_BITMAP2);
		return false;
	}
	return true;
}

static bool ldm_parse_vmdb(const u8 *data, struct vmdb *vm)
{
	if (memcmp(data, "VMDB", 4)) {
		ldm_crit("Cannot find the VMDB, database may be corrupt.");
		return false;
	}
	vm->ver_major = part_be16(data + 0x12);
	vm->ver_minor = part_be16(data + 0x14);
	if (vm->ver_major != 4 || vm->ver_minor != 10) {
		ldm_error("Expected VMDB version %d.%d, got %d.%d. Aborting.", 4, 10, vm->ver_major,
			  vm->ver_minor);
		return false;
	}
	vm->vblk_size = part_be32(data + 0x08);
	// ldm_get_vblks divides 512 by this value before it looks at anything else, so zero has to be
	// stopped here.
	if (!vm->vblk_size) {
		ldm_error("Illegal VBLK size");
		return false;
	}
	vm->vblk_offset = part_be32(data + 0x0c);
	vm->last_vblk_seq = part_be32(data + 0x04);
	if (part_be16(data + 0x10) != 1) {
		ldm_crit("Database is not in a consistent state.  Aborting.");
		return false;
	}
	return true;
}

static bool ldm_compare_privheads(const struct privhead *a, const struct privhead *b)
{
	return a->ver_major == b->ver_major && a->ver_minor == b->ver_minor &&
	       a->logical_disk_start == b->logical_disk_start &&
	       a->logical_disk_size == b->logical_disk_size &&
	       a->config_start == b->config_start && a->config_size == b->config_size &&
	       !memcmp(a->disk_id, b->disk_id, 16);
}

static bool ldm_compare_tocblocks(const struct tocblock *a, const struct tocblock *b)
{
	return a->bitmap1_start == b->bitmap1_start && a->bitmap1_size == b->bitmap1_size &&
	       a->bitmap2_start == b->bitmap2_start && a->bitmap2_size == b->bitmap2_size &&
	       !strncmp(a->bitmap1_name, b->bitmap1_name, sizeof(a->bitmap1_name)) &&
	       !strncmp(a->bitmap2_name, b->bitmap2_name, sizeof(a->bitmap2_name));
}

// Only the first two headers must agree; the third is read and parsed but not compared. ph1 is
// written after all checks have passed, so on failure the caller's header stays as it was.
static bool ldm_validate_privheads(struct parsed_partitions *state, struct privhead *ph1)
{
	static const int off[3] = { OFF_PRIV1, OFF_PRIV2, OFF_PRIV3 };
	struct privhead ph[3] = {};
	u64 num_sects = part_dev_bytes(state) >> 9;
	sector_t base = 0;

	for (int i = 0; i < 3; i++) {
		Sector sect;
		unsigned char *data = read_part_sector(state, base + off[i], &sect);
		bool ok;

		if (!data) {
			ldm_crit("Disk read failed.");
			return false;
		}
		ok = ldm_parse_privhead(data, &ph[i]);
		put_dev_sector(sect);
		if (!ok) {
			ldm_error("Cannot find PRIVHEAD %d.", i + 1);
			// The third copy is missing on disks of odd sizes.
			if (i < 2)
				return false;
		}
		// The first round reads from sector 6 of the disk. From here on the offsets count from the
		// database, so the second header is at config_start + 1856.
		if (!i)
			base = ph[0].config_start;
	}
	// Written as a subtraction so that a large start plus a large size cannot wrap around and seem
	// to fit.
	if (ph[0].config_start > num_sects || ph[0].config_size > num_sects - ph[0].config_start) {
		ldm_crit("Database extends beyond the end of the disk.");
		return false;
	}
	if (ph[0].logical_disk_start > ph[0].config_start ||
	    ph[0].logical_disk_size > ph[0].config_start - ph[0].logical_disk_start) {
		ldm_crit("Disk and database overlap.");
		return false;
	}
	if (!ldm_compare_privheads(&ph[0], &ph[1])) {
		ldm_crit("Primary and backup PRIVHEADs don't match.");
		return false;
	}
	*ph1 = ph[0];
	return true;
}

static bool ldm_validate_tocblocks(struct parsed_partitions *state, sector_t base,
				   struct ldmdb *ldb)
{
	static const int off[4] = { OFF_TOCB1, OFF_TOCB2, OFF_TOCB3, OFF_TOCB4 };
	struct tocblock *tb;
	int nr_tbs = 0;
	bool ok = false;

	tb = (struct tocblock *)kcalloc(4, sizeof(*tb), GFP_KERNEL);
	if (!tb) {
		ldm_crit("Out of memory.");
		return false;
	}
	// A copy that cannot be read or parsed is skipped. The valid ones are packed at the front of
	// tb, so its indexes, and the number in the mismatch message, count valid copies.
	for (int i = 0; i < 4; i++) {
		Sector sect;
		unsigned char *data = read_part_sector(state, base + off[i], &sect);

		if (!data) {
			ldm_error("Disk read failed for TOCBLOCK %d.", i);
			continue;
		}
		if (ldm_parse_tocblock(data, &tb[nr_tbs]))
			nr_tbs++;
		put_dev_sector(sect);
	}
	if (!nr_tbs) {
		ldm_crit("Failed to find a valid TOCBLOCK.");
		goto out;
	}
	// Both bitmaps must lie inside the database. Testing tb[0] is enough, since every other valid
	// copy must equal it.
	if (tb[0].bitmap1_start > ldb->ph.config_size ||
	    tb[0].bitmap1_size > ldb->ph.config_size - tb[0].bitmap1_start ||
	    tb[0].bitmap2_start > ldb->ph.config_size ||
	    tb[0].bitmap2_size > ldb->ph.config_size - tb[0].bitmap2_start) {
		ldm_crit("The bitmaps are out of range.  Giving up.");
		goto out;
	}
	for (int i = 1; i < nr_tbs; i++)
		if (!ldm_compare_tocblocks(&tb[0], &tb[i])) {
			ldm_crit("TOCBLOCKs 0 and %d do not match.", i);
			goto out;
		}
	// Copied into ldb because tb is freed on the way out; ldm_validate_vmdb needs bitmap1_size
	// from it.
	ldb->toc = tb[0];
	ok = true;
out:
	kfree(tb);
	return ok;
}

static bool ldm_validate_vmdb(struct parsed_partitions *state, sector_t base, struct ldmdb *ldb)
{
	Sector sect;
	// Needs ldb->toc, so the tables of contents have to be validated before this runs.
	unsigned char *data = read_part_sector(state, base + OFF_VMDB, &sect);
	struct vmdb *vm = &ldb->vm;
	bool ok;

	if (!data) {
		ldm_crit("Disk read failed.");
		return false;
	}
	ok = ldm_parse_vmdb(data, vm);
	put_dev_sector(sect);
	if (!ok)
		return false;
	if (vm->vblk_offset != 512)
		ldm_info("VBLKs start at offset 0x%04x.", vm->vblk_offset);
	// Both factors come from the disk: their product needs 64 bits.
	if ((u64)vm->vblk_size * vm->last_vblk_seq > ldb->toc.bitmap1_size << 9) {
		ldm_crit("VMDB exceeds allowed size specified by TOCBLOCK.  Database is corrupt.  "
			 "Aborting.");
		return false;
	}
	return true;
}

static bool ldm_validate_partition_table(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);
	bool ret = false;

	if (!data) {
		ldm_info("Disk read failed.");
		return false;
	}
	// The signature comes first, then the type byte of each of the four entries. One entry of the
	// right type is enough; its start and size are not used.
	if (data[510] == 0x55 && data[511] == 0xaa)
		for (int i = 0; i < 4; i++)
			if (data[446 + 16 * i + 4] == LDM_PARTITION) {
				ret = true;
				break;
			}
	put_dev_sector(sect);
	return ret;
}

// The offset, relative to base, of the field after the one at base + offset, or -1 when that
// field does not lie wholly inside the buffer.
static int ldm_relative(const u8 *buffer, int buflen, int base, int offset)
{
	// Example: with base 0x18, offset 0 and a length byte of 3, the field covers 0x18 to 0x1b. The
	// result is 3 + 0 + 1 = 4, so the next field begins at 0x18 + 4 = 0x1c.
	base += offset;
	if (!buffer) {
		ldm_error("!buffer");
		return -1;
	}
	// A result of -1 may be handed straight to the next call, which ends here and gives -1 again.
	// Parsers can thus chain calls and test only the last result.
	if (offset < 0) {
		ldm_error("offset (%d) < 0", offset);
		return -1;
	}
	// Its length byte must be inside too, not only its start.
	if (base >= buflen) {
		ldm_error("base (%d) > buflen (%d)", base, buflen);
		return -1;
	}
	if (base + buffer[base] >= buflen) {
		ldm_error("base (%d) + buffer[base] (%d) >= buflen (%d)", base, buffer[base], buflen);
		return -1;
	}
	return buffer[base] + offset + 1;
}

static u64 ldm_get_vnum(struct ldm_buf &r, int pos)
{
	u64 tmp = 0;
	// Numbers are stored as a length byte followed by that many bytes, highest first: 2, 0x01,
	// 0x00 gives 256. More than 8 bytes would not fit a u64.
	u8 length = r.byte(pos);

	if (length < 1 || length > 8) {
		ldm_error("Illegal length %d.", length);
		return 0;
	}
	if (!r.has(pos + 1, length))
		return 0;
	for (int i = 0; i < length; i++)
		tmp = tmp << 8 | r.b[pos + 1 + i];
	return tmp;
}

static int ldm_get_vstr(struct ldm_buf &r, int pos, char *buffer, int buflen)
{
	int length = r.byte(pos);

	// Set first, so that the caller finds an empty string even when the read fails.
	buffer[0] = 0;
	// The check uses the length from the record, before any shortening: a string that is later cut
	// must still lie wholly inside the record.
	if (!r.has(pos + 1, length))
		return -1;
	if (length >= buflen) {
		ldm_error("Truncating string %d -> %d.", length, buflen);
		length = buflen - 1;
	}
	memcpy(buffer, r.b + pos + 1, length);
	buffer[length] = 0;
	return length;
}

static bool ldm_parse_cmp3(struct ldm_buf &r, struct vblk *vb)
{
	int r_objid, r_name, r_vstate, r_child, r_parent, r_stripe, r_cols, len;
	struct vblk_comp *comp = &vb->vblk.comp;

	// Positions count only the variable fields. The fixed bytes between them are in the base,
	// which grows from 0x18 to 0x1d, 0x2d and 0x2e as they are passed.
	r_objid = ldm_relative(r.b, r.len, 0x18, 0);
	r_name = ldm_relative(r.b, r.len, 0x18, r_objid);
	r_vstate = ldm_relative(r.b, r.len, 0x18, r_name);
	r_child = ldm_relative(r.b, r.len, 0x1d, r_vstate);
	r_parent = ldm_relative(r.b, r.len, 0x2d, r_child);
	if (vb->flags & VBLK_FLAG_COMP_STRIPE) {
		r_stripe = ldm_relative(r.b, r.len, 0x2e, r_parent);
		r_cols = ldm_relative(r.b, r.len, 0x2e, r_stripe);
		len = r_cols;
	} else {
		len = r_parent;
	}
	// The size at 0x14 leaves out the 24-byte header. 22 is the number of fixed bytes, 0x2e -
	// 0x18, so the record must be exactly as long as its fields add up to. A negative len is
	// tested first, as the cast would turn it into a large number.
	if (len < 0 || (u32)len + 22 != r.be32(0x14))
		return false;
	ldm_get_vstr(r, 0x18 + r_name, comp->state, sizeof(comp->state));
	comp->type = r.byte(0x18 + r_vstate);
	comp->children = ldm_get_vnum(r, 0x1d + r_vstate);
	comp->parent_id = ldm_get_vnum(r, 0x2d + r_child);
	comp->chunksize = vb->flags & VBLK_FLAG_COMP_STRIPE ? ldm_get_vnum(r, 0x2e + r_parent) : 0;
	return !r.bad;
}

static bool ldm_parse_dgr3(struct ldm_buf &r, struct vblk *vb)
{
	int r_objid, r_name, r_diskid, r_id1, r_id2, len;

	r_objid = ldm_relative(r.b, r.len, 0x18, 0);
	r_name = ldm_relative(r.b, r.len, 0x18, r_objid);
	r_diskid = ldm_relative(r.b, r.len, 0x18, r_name);
	if (vb->flags & VBLK_FLAG_DGR3_IDS) {
		r_id1 = ldm_relative(r.b, r.len, 0x24, r_diskid);
		r_id2 = ldm_relative(r.b, r.len, 0x24, r_id1);
		len = r_id2;
	} else {
		len = r_diskid;
	}
	// Here the fixed part is 0x24 - 0x18 = 12 bytes. The size must match exactly, with or without
	// the two ids.
	if (len < 0 || (u32)len + 12 != r.be32(0x14))
		return false;
	ldm_get_vstr(r, 0x18 + r_name, vb->vblk.dgrp.disk_id, sizeof(vb->vblk.dgrp.disk_id));
	return !r.bad;
}

static bool ldm_parse_dgr4(struct ldm_buf &r, struct vblk *vb)
{
	int r_objid, r_name, r_id1, r_id2, len;

	r_objid = ldm_relative(r.b, r.len, 0x18, 0);
	r_name = ldm_relative(r.b, r.len, 0x18, r_objid);
	if (vb->flags & VBLK_FLAG_DGR4_IDS) {
		r_id1 = ldm_relative(r.b, r.len, 0x44, r_name);
		r_id2 = ldm_relative(r.b, r.len, 0x44, r_id1);
		len = r_id2;
	} else {
		len = r_name;
	}
	// The fixed part is 0x44 - 0x18 = 44 bytes. Nothing of a group in this form is stored apart
	// from what ldm_parse_vblk has already taken.
	return len >= 0 && (u32)len + 44 == r.be32(0x14) && !r.bad;
}

static bool ldm_parse_dsk3(struct ldm_buf &r, struct vblk *vb)
{
	int r_objid, r_name, r_diskid, r_altname;
	struct vblk_disk *disk = &vb->vblk.disk;

	r_objid = ldm_relative(r.b, r.len, 0x18, 0);
	r_name = ldm_relative(r.b, r.len, 0x18, r_objid);
	r_diskid = ldm_relative(r.b, r.len, 0x18, r_name);
	r_altname = ldm_relative(r.b, r.len, 0x18, r_diskid);
	if (r_altname < 0 || (u32)r_altname + 12 != r.be32(0x14))
		return false;
	ldm_get_vstr(r, 0x18 + r_diskid, disk->alt_name, sizeof(disk->alt_name));
	// The GUID is text here, so 0x19 skips its length byte. All 36 characters must be present
	// before ldm_parse_guid reads them, because it does no bounds check of its own.
	return r.has(0x19 + r_name, 36) && ldm_parse_guid(r.b + 0x19 + r_name, disk->disk_id) &&
	       !r.bad;
}

static bool ldm_parse_dsk4(struct ldm_buf &r, struct vblk *vb)
{
	int r_objid, r_name;

	r_objid = ldm_relative(r.b, r.len, 0x18, 0);
	r_name = ldm_relative(r.b, r.len, 0x18, r_objid);
	if (r_name < 0 || (u32)r_name + 45 != r.be32(0x14))
		return false;
	// In this form the GUID is 16 raw bytes without a length byte, while ldm_parse_dsk3 converts
	// it from text. Both leave the same 16-byte form for the comparison with the private header.
	r.copy(vb->vblk.disk.disk_id, 0x18 + r_name, 16);
	return !r.bad;
}

static bool ldm_parse_prt3(struct ldm_buf &r, struct vblk *vb)
{
	int r_objid, r_name, r_size, r_parent, r_diskid, r_index, len;
	struct vblk_part *part = &vb->vblk.part;

	r_objid = ldm_relative(r.b, r.len, 0x18, 0);
	if (r_objid < 0) {
		ldm_error("r_objid %d < 0", r_objid);
		return false;
	}
	r_name = ldm_relative(r.b, r.len, 0x18, r_objid);
	if (r_name < 0) {
		ldm_error("r_name %d < 0", r_name);
		return false;
	}
	r_size = ldm_relative(r.b, r.len, 0x34, r_name);
	if (r_size < 0) {
		ldm_error("r_size %d < 0", r_size);
		return false;
	}
	r_parent = ldm_relative(r.b, r.len, 0x34, r_size);
	if (r_parent < 0) {
		ldm_error("r_parent %d < 0", r_parent);
		return false;
	}
	r_diskid = ldm_relative(r.b, r.len, 0x34, r_parent);
	if (r_diskid < 0) {
		ldm_error("r_diskid %d < 0", r_diskid);
		return false;
	}
	if (vb->flags & VBLK_FLAG_PART_INDEX) {
		r_index = ldm_relative(r.b, r.len, 0x34, r_diskid);
		if (r_index < 0) {
			ldm_error("r_index %d < 0", r_index);
			return false;
		}
		len = r_index;
	} else {
		len = r_diskid;
	}
	// 28 is 0x34 - 0x18, the fixed bytes. Unlike in the groups and disks, the size in the record
	// may be larger than the fields need, but not smaller.
	len += 28;
	if ((u32)len > r.be32(0x14)) {
		ldm_error("len %d > BE32(buffer + 0x14) %d", len, (int)r.be32(0x14));
		return false;
	}
	// Start and volume offset are fixed 8-byte numbers right behind the name's fixed bytes. Size,
	// parent and disk are variable ones, each found by the position of the field before it.
	part->start = r.be64(0x24 + r_name);
	part->volume_offset = r.be64(0x2c + r_name);
	part->size = ldm_get_vnum(r, 0x34 + r_name);
	part->parent_id = ldm_get_vnum(r, 0x34 + r_size);
	part->disk_id = ldm_get_vnum(r, 0x34 + r_parent);
	// 0x35 steps over the length byte at 0x34. The partitions are numbered by their order on the
	// disk, not by this value.
	part->partnum = vb->flags & VBLK_FLAG_PART_INDEX ? r.byte(0x35 + r_diskid) : 0;
	return !r.bad;
}

static bool ldm_parse_vol5(struct ldm_buf &r, struct vblk *vb)
{
	int r_objid, r_name, r_vtype, r_disable_drive_letter, r_child, r_size;
	int r_id1, r_id2, r_size2, r_drive, len;
	struct vblk_volu *volu = &vb->vblk.volu;

	// Each position follows from the one before; the first missing one is named.
#define LDM_STEP(var, base, prev)                                                                  \
	do {                                                                                       \
		var = ldm_relative(r.b, r.len, base, prev);                                       \
		if (var < 0) {                                                                     \
			ldm_error(#var " %d < 0", var);                                            \
			return false;                                                              \
		}                                                                                  \
	} while (0)
	LDM_STEP(r_objid, 0x18, 0);
	LDM_STEP(r_name, 0x18, r_objid);
	LDM_STEP(r_vtype, 0x18, r_name);
	LDM_STEP(r_disable_drive_letter, 0x18, r_vtype);
	LDM_STEP(r_child, 0x2d, r_disable_drive_letter);
	LDM_STEP(r_size, 0x3d, r_child);
	// When an optional field is absent, its position stays that of the field before, so the
	// following steps and the final length need no special cases.
	r_id1 = r_size;
	if (vb->flags & VBLK_FLAG_VOLU_ID1)
		LDM_STEP(r_id1, 0x52, r_size);
	r_id2 = r_id1;
	if (vb->flags & VBLK_FLAG_VOLU_ID2)
		LDM_STEP(r_id2, 0x52, r_id1);
	r_size2 = r_id2;
	if (vb->flags & VBLK_FLAG_VOLU_SIZE)
		LDM_STEP(r_size2, 0x52, r_id2);
	r_drive = r_size2;
	if (vb->flags & VBLK_FLAG_VOLU_DRIVE)
		LDM_STEP(r_drive, 0x52, r_size2);
#undef LDM_STEP
	// 58 is 0x52 - 0x18, the fixed bytes up to the optional fields. The size in the record may be
	// larger than this total.
	len = r_drive + 58;
	if ((u32)len > r.be32(0x14)) {
		ldm_error("len %d > BE32(buffer + 0x14) %d", len, (int)r.be32(0x14));
		return false;
	}
	ldm_get_vstr(r, 0x18 + r_name, volu->volume_type, sizeof(volu->volume_type));
	// Sixteen raw bytes without a length byte. They are copied as they are, so no terminator is
	// added.
	r.copy(volu->volume_state, 0x18 + r_disable_drive_letter, sizeof(volu->volume_state));
	volu->size = ldm_get_vnum(r, 0x3d + r_child);
	volu->partition_type = r.byte(0x41 + r_size);
	r.copy(volu->guid, 0x42 + r_size, sizeof(volu->guid));
	// Without the flag the hint keeps the zeros of the fresh record. With it, the 4-byte buffer
	// leaves room for three characters.
	if (vb->flags & VBLK_FLAG_VOLU_DRIVE)
		ldm_get_vstr(r, 0x52 + r_size2, volu->drive_hint, sizeof(volu->drive_hint));
	return !r.bad;
}

static bool ldm_parse_vblk(const u8 *buf, int len, struct vblk *vb)
{
	// One ldm_buf serves both this function and the parser for the type, so a name that runs past
	// the record here also makes that parser fail.
	struct ldm_buf r = { buf, len, false };
	bool result = false;
	int r_objid;

	r_objid = ldm_relative(buf, len, 0x18, 0);
	// A usable field at 0x18 proves that the buffer reaches beyond it, so the direct reads at 0x12
	// and 0x13 below are in range.
	if (r_objid < 0) {
		ldm_error("VBLK header is corrupt.");
		return false;
	}
	vb->flags = buf[0x12];
	vb->type = buf[0x13];
	vb->obj_id = ldm_get_vnum(r, 0x18);
	ldm_get_vstr(r, 0x18 + r_objid, vb->name, sizeof(vb->name));
	// A type without a case leaves result false, and the record is refused.
	switch (vb->type) {
	case VBLK_CMP3: result = ldm_parse_cmp3(r, vb); break;
	case VBLK_DSK3: result = ldm_parse_dsk3(r, vb); break;
	case VBLK_DSK4: result = ldm_parse_dsk4(r, vb); break;
	case VBLK_DGR3: result = ldm_parse_dgr3(r, vb); break;
	case VBLK_DGR4: result = ldm_parse_dgr4(r, vb); break;
	case VBLK_PRT3: result = ldm_parse_prt3(r, vb); break;
	case VBLK_VOL5: result = ldm_parse_vol5(r, vb); break;
	}
	if (!result)
		ldm_error("Failed to parse VBLK 0x%llx (type: 0x%02x).",
			  (unsigned long long)vb->obj_id, vb->type);
	return result;
}

static void ldm_ldmdb_insert_part(struct ldmdb *ldb, struct vblk *vb)
{
	struct vblk *v;

	// Keeps the partitions of each disk in ascending order of start; those of different disks may
	// be mixed. With 100 and 300 present, 200 goes in front of 300, while an equal start goes
	// behind the earlier one. ldm_create_data_partitions numbers them in this order.
	list_for_each_entry(v, &ldb->v_part, list) {
		if (v->vblk.part.disk_id == vb->vblk.part.disk_id &&
		    v->vblk.part.start > vb->vblk.part.start) {
			list_add_tail(&vb->list, &v->list);
			return;
		}
	}
	list_add_tail(&vb->list, &ldb->v_part);
}

static bool ldm_ldmdb_add(const u8 *data, int len, struct ldmdb *ldb)
{
	struct vblk *vb = (struct vblk *)kzalloc(sizeof(*vb), GFP_KERNEL);

	if (!vb) {
		ldm_crit("Out of memory.");
		return false;
	}
	// The record belongs to this function until it is on a list, so a failed parse must free it
	// here.
	if (!ldm_parse_vblk(data, len, vb)) {
		kfree(vb);
		return false;
	}
	// No default is needed: ldm_parse_vblk has refused every type not listed here. Without that,
	// such a record would be on no list and be lost.
	switch (vb->type) {
	case VBLK_DGR3:
	case VBLK_DGR4:
		list_add(&vb->list, &ldb->v_dgrp);
		break;
	case VBLK_DSK3:
	case VBLK_DSK4:
		list_add(&vb->list, &ldb->v_disk);
		break;
	case VBLK_VOL5:
		list_add(&vb->list, &ldb->v_volu);
		break;
	case VBLK_CMP3:
		list_add(&vb->list, &ldb->v_comp);
		break;
	case VBLK_PRT3:
		ldm_ldmdb_insert_part(ldb, vb);
		break;
	}
	return true;
}

static bool ldm_frag_add(const u8 *data, int size, struct list_head *frags)
{
	struct frag *f = NULL, *it;
	int rec, num, group;

	rec = part_be16(data + 0x0c);
	num = part_be16(data + 0x0e);
	group = part_be32(data + 0x08);
	// Up to four pieces leave the upper four bits of map set from the start, which the mark for
	// duplicates relies on.
	if (num < 1 || num > 4) {
		ldm_error("A VBLK claims to have %d parts.", num);
		return false;
	}
	if (rec >= num) {
		ldm_error("REC value (%d) exceeds NUM value (%d)", rec, num);
		return false;
	}
	list_for_each_entry(it, frags, list) {
		if (it->group == (u32)group) {
			f = it;
			break;
		}
	}
	if (!f) {
		f = (struct frag *)kzalloc(sizeof(*f), GFP_KERNEL);
		// Zeroed and sized for whole pieces. As the repeated headers are dropped, a few zero bytes
		// remain at the end of a joined record.
		if (f)
			f->data = (u8 *)kzalloc((size_t)size * num, GFP_KERNEL);
		if (!f || !f->data) {
			kfree(f);
			ldm_crit("Out of memory.");
			return false;
		}
		f->group = group;
		f->num = num;
		f->rec = rec;
		// With two pieces map starts as 0xfc, becomes 0xfd with piece 0 and 0xff with piece 1. The
		// result is cut to 8 bits.
		f->map = 0xff << num;
		list_add_tail(&f->list, frags);
	}
	// The buffer was sized by the first piece to arrive. A later one may claim a larger num, and
	// its rec would then lead the copy past the end.
	if (rec >= f->num) {
		ldm_error("REC value (%d) exceeds NUM value (%d)", rec, f->num);
		return false;
	}
	if (f->map & (1 << rec)) {
		ldm_error("Duplicate VBLK, part %d.", rec);
		// Clears bit 7, which no piece can set, so the group can no longer reach 0xff and count as
		// complete.
		f->map &= 0x7f;
		return false;
	}
	f->map |= 1 << rec;
	if (!rec)
		memcpy(f->data, data, VBLK_SIZE_HEAD);
	// For 128-byte pieces, piece 0 fills bytes 16 to 127 and piece 1 bytes 128 to 239, so the
	// fields run on without a gap.
	memcpy(f->data + VBLK_SIZE_HEAD + rec * (size - VBLK_SIZE_HEAD), data + VBLK_SIZE_HEAD,
	       size - VBLK_SIZE_HEAD);
	return true;
}

static void ldm_frag_free(struct list_head *frags)
{
	struct frag *f, *n;

	list_for_each_entry_safe(f, n, frags, list) {
		list_del(&f->list);
		kfree(f->data);
		kfree(f);
	}
}

static bool ldm_frag_commit(struct list_head *frags, struct ldmdb *ldb, int size)
{
	struct frag *f;

	list_for_each_entry(f, frags, list) {
		// Runs after all sectors have been read, because the pieces of a group may be spread over
		// them. One incomplete group fails the whole database.
		if (f->map != 0xff) {
			ldm_error("VBLK group %d is incomplete (0x%02x).", f->group, f->map);
			return false;
		}
		// The parser copies what it needs into a new record, so the piece buffers stay with the
		// list and ldm_frag_free can release them.
		if (!ldm_ldmdb_add(f->data, f->num * size, ldb))
			return false;
	}
	return true;
}

static bool ldm_get_vblks(struct parsed_partitions *state, sector_t base, struct ldmdb *ldb)
{
	int size = ldb->vm.vblk_size, perbuf = 512 / size;
	// Both bounds count sectors from the VMDB. With records of 128 bytes, an offset of 512 and
	// last_vblk_seq 1024, sectors 1 to 255 are read, four records in each.
	u64 skip = ldb->vm.vblk_offset >> 9, finish = ((u64)size * ldb->vm.last_vblk_seq) >> 9;
	struct list_head frags;
	bool result = false;

	INIT_LIST_HEAD(&frags);
	// Every record's fields start after its 24-byte header; a VBLK smaller than that
	// cannot hold one, whether it is whole or a piece.
	if (size < VBLK_MIN_SIZE) {
		ldm_error("Value of size is to small.");
		return false;
	}
	for (u64 s = skip; s < finish; s++) {
		Sector sect;
		unsigned char *data = read_part_sector(state, base + OFF_VMDB + s, &sect);

		if (!data) {
			ldm_crit("Disk read failed.");
			goto out;
		}
		for (int v = 0; v < perbuf; v++, data += size) {
			int recs;

			// An unused slot must carry the identifier too; it is told by a piece count of 0,
			// which falls through both branches below.
			if (memcmp(data, "VBLK", 4)) {
				ldm_error("Expected to find a VBLK.");
				// data lies in the sector held by sect, so every early exit gives the sector back
				// before it leaves the loop.
				put_dev_sector(sect);
				goto out;
			}
			recs = part_be16(data + 0x0e);
			if (recs == 1) {
				if (!ldm_ldmdb_add(data, size, ldb)) {
					put_dev_sector(sect);
					goto out;
				}
			} else if (recs > 1) {
				if (!ldm_frag_add(data, size, &frags)) {
					put_dev_sector(sect);
					goto out;
				}
			}
		}
		put_dev_sector(sect);
	}
	result = ldm_frag_commit(&frags, ldb, size);
out:
	ldm_frag_free(&frags);
	return result;
}

static void ldm_free_vblks(struct list_head *lh)
{
	struct vblk *v, *n;

	list_for_each_entry_safe(v, n, lh, list) {
		list_del(&v->list);
		kfree(v);
	}
}

static bool ldm_create_data_partitions(struct parsed_partitions *state, struct ldmdb *ldb)
{
	struct vblk *disk = NULL, *v;
	int part_num = 1;

	// Links the disk to its database: the GUID from its own private header selects the record,
	// whose obj_id then selects the partitions. The database may describe other disks of the group
	// as well.
	list_for_each_entry(v, &ldb->v_disk, list) {
		if (!memcmp(v->vblk.disk.disk_id, ldb->ph.disk_id, 16)) {
			disk = v;
			break;
		}
	}
	if (!disk) {
		ldm_crit("Can't find the ID of this disk in the database.");
		return false;
	}
	pp_append(state, " [LDM]");
	list_for_each_entry(v, &ldb->v_part, list) {
		if (v->vblk.part.disk_id != disk->obj_id)
			continue;
		// Starts in the database count from the beginning of the logical disk. With
		// logical_disk_start 63, a partition at 1000 is put at sector 1063.
		put_partition(state, part_num, ldb->ph.logical_disk_start + v->vblk.part.start,
			      v->vblk.part.size);
		part_num++;
	}
	pp_append(state, "\n");
	return true;
}

int ldm_partition(struct parsed_partitions *state)
{
	struct ldmdb *ldb;
	sector_t base;
	int result = -1;

	// A disk without the marker type is not a dynamic disk, so 0 lets it pass. From here on every
	// failure gives -1, since the disk claims to have a database.
	if (!ldm_validate_partition_table(state))
		return 0;
	ldb = (struct ldmdb *)kzalloc(sizeof(*ldb), GFP_KERNEL);
	if (!ldb) {
		ldm_crit("Out of memory.");
		return -1;
	}
	// All lists are made valid before the first jump to out, where each of them is walked.
	INIT_LIST_HEAD(&ldb->v_dgrp);
	INIT_LIST_HEAD(&ldb->v_disk);
	INIT_LIST_HEAD(&ldb->v_volu);
	INIT_LIST_HEAD(&ldb->v_comp);
	INIT_LIST_HEAD(&ldb->v_part);

	if (!ldm_validate_privheads(state, &ldb->ph))
		goto out;
	base = ldb->ph.config_start;
	// The order matters: the tables of contents are checked against the size from the private
	// header, the VMDB against the bitmap from the tables, and the records are found through the
	// VMDB.
	if (!ldm_validate_tocblocks(state, base, ldb) || !ldm_validate_vmdb(state, base, ldb))
		goto out;
	if (!ldm_get_vblks(state, base, ldb)) {
		ldm_crit("Failed to read the VBLKs from the database.");
		goto out;
	}
	if (ldm_create_data_partitions(state, ldb))
		result = 1;
out:
	ldm_free_vblks(&ldb->v_dgrp);
	ldm_free_vblks(&ldb->v_disk);
	ldm_free_vblks(&ldb->v_volu);
	ldm_free_vblks(&ldb->v_comp);
	ldm_free_vblks(&ldb->v_part);
	kfree(ldb);
	return result;
}
