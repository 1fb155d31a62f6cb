// The PC master boot record: four primary entries, the chain of extended boot records behind
// an extended entry, and the foreign labels (BSD, UnixWare, Minix, Solaris x86) that may sit in
// a primary partition.
#include <norvo/kernel.h>
#include <norvo/string.h>
#include "check.h"

// Finds partitions from the boot record in sector 0 and adds them to the shared parsed_partitions
// state. msdos_partition first rules out other uses of that sector, then numbers the four primary
// entries 1 to 4. An extended entry is followed at once through its chain of records, while nested
// labels wait for a second pass over the primaries, where a table picks the parser by type byte.
// Logical partitions and nested slices draw their numbers from one counter, state->next, so the
// order of these passes decides the numbering. The result is 1 for an accepted table, 0 when the
// sector is not one this parser handles, and -1 when sector 0 cannot be read.
enum {
	DOS_EXTENDED_PARTITION = 0x05,
	WIN98_EXTENDED_PARTITION = 0x0f,
	LINUX_EXTENDED_PARTITION = 0x85,
	LINUX_SWAP_PARTITION = 0x82,
	LINUX_DATA_PARTITION = 0x83,
	LINUX_LVM_PARTITION = 0x8e,
	LINUX_RAID_PARTITION = 0xfd,
	DM6_PARTITION = 0x54,
	EZD_PARTITION = 0x55,
	EFI_PMBR_OSTYPE_EFI_GPT = 0xee,
	FREEBSD_PARTITION = 0xa5,
	NETBSD_PARTITION = 0xa9,
	OPENBSD_PARTITION = 0xa6,
	MINIX_PARTITION = 0x81,
	UNIXWARE_PARTITION = 0x63,
	// Same value as LINUX_SWAP_PARTITION, so the type byte alone cannot tell the two apart;
	// parse_solaris_x86 decides by the magic number in the label.
	SOLARIS_X86_PARTITION = 0x82,
	NEW_SOLARIS_X86_PARTITION = 0xbf,
};

#define MSDOS_LABEL_MAGIC1 0x55
#define MSDOS_LABEL_MAGIC2 0xaa
#define MBR_PART_OFFSET 446
#define MBR_SIG_OFFSET 440
#define MINIX_NR_SUBPARTITIONS 4

// One 16-byte entry of a boot record, read field by field (the record is not aligned).
struct mbr_entry {
	unsigned char boot_ind;
	unsigned char sys_ind;
	unsigned int start_sect;
	unsigned int nr_sects;
};

// Valid for i from 0 to 3: entry 3 covers bytes 494 to 509, just before the two signature bytes.
// Start and size stay in the table's own units; callers multiply by the scale where 512-byte
// sectors are needed.
static struct mbr_entry mbr_entry(const unsigned char *data, int i)
{
	const unsigned char *p = data + MBR_PART_OFFSET + 16 * i;
	struct mbr_entry e;

	e.boot_ind = p[0];
	e.sys_ind = p[4];
	e.start_sect = part_le32(p + 8);
	e.nr_sects = part_le32(p + 12);
	return e;
}

// Looks at the type byte alone, so an empty entry can pass; the callers that follow or add an
// entry test its size as well.
static bool is_extended_partition(const struct mbr_entry &e)
{
	return e.sys_ind == DOS_EXTENDED_PARTITION || e.sys_ind == WIN98_EXTENDED_PARTITION ||
	       e.sys_ind == LINUX_EXTENDED_PARTITION;
}

static bool msdos_magic_present(const unsigned char *data)
{
	return data[510] == MSDOS_LABEL_MAGIC1 && data[511] == MSDOS_LABEL_MAGIC2;
}

// An AIX disk starts with C9 C2 D4 C1 and holds the "_LVM" mark in sector 7, unless its table
// names partitions of its own kind.
static bool aix_magic_present(struct parsed_partitions *state, const unsigned char *data)
{
	static const unsigned char aix_mark[4] = { 0xc9, 0xc2, 0xd4, 0xc1 };
	Sector sect;
	unsigned char *d;
	bool ret = false;
	int i;

	if (memcmp(data, aix_mark, 4))
		return false;
	for (i = 0; i < 4; i++) {
		struct mbr_entry e = mbr_entry(data, i);

		if (e.sys_ind == LINUX_SWAP_PARTITION || e.sys_ind == LINUX_DATA_PARTITION ||
		    e.sys_ind == LINUX_LVM_PARTITION || e.sys_ind == LINUX_RAID_PARTITION ||
		    is_extended_partition(e))
			return false;
	}
	// The caller still holds sector 0 through its own Sector, so this read needs a separate one.
	// If it fails the answer is false and the disk goes on to be tried as an ordinary boot record.
	d = read_part_sector(state, 7, &sect);
	if (d) {
		if (d[0] == '_' && d[1] == 'L' && d[2] == 'V' && d[3] == 'M')
			ret = true;
		put_dev_sector(sect);
	}
	return ret;
}

// Builds an identifier from the disk signature and the slot, both in hex: signature 0x1234abcd and
// slot 10 give "1234abcd-0a". A slot at or past the limit has no element in parts, so nothing is
// written.
static void set_info(struct parsed_partitions *state, int slot, u32 disksig)
{
	if (slot >= state->limit)
		return;
	snprintf(state->parts[slot].info.uuid, sizeof(state->parts[slot].info.uuid), "%08x-%02x",
		 disksig, slot);
	state->parts[slot].info.volname[0] = 0;
	state->parts[slot].has_info = true;
}

// The chain of extended boot records: data entries are relative to their own record, links to
// the first extended partition.
static void parse_extended(struct parsed_partitions *state, sector_t first_sector,
			   sector_t first_size, u32 disksig, unsigned int scale)
{
	sector_t this_sector = first_sector;
	sector_t this_size = first_size;
	// Counts records in a row that add no partition. Finding one sets it back to 0.
	int loopct = 1;
	Sector sect;
	unsigned char *data;
	int i;

	for (;;) {
		bool linked = false;

		// Checked before the read, so this return has no sector to release.
		if (state->next == state->limit)
			return;
		data = read_part_sector(state, this_sector, &sect);
		if (!data)
			return;
		if (!msdos_magic_present(data))
			goto done;

		// Data entries are taken in a first pass and the link in a second, so a record's own
		// partitions are numbered before those further down the chain.
		for (i = 0; i < 4; i++) {
			struct mbr_entry e = mbr_entry(data, i);
			sector_t offs, size, next;

			if (!e.nr_sects || is_extended_partition(e))
				continue;
			offs = (sector_t)e.start_sect * scale;
			size = (sector_t)e.nr_sects * scale;
			// With the extended partition at 1000 and this record at 1500, a data entry starting
			// at 63 lies at 1563.
			next = this_sector + offs;
			// Entries 3 and 4 must lie inside this record's part of the extended one.
			if (i >= 2) {
				if (offs + size > this_size)
					continue;
				if (next < first_sector)
					continue;
				if (next + size > first_sector + first_size)
					continue;
			}
			put_partition(state, state->next, next, size);
			set_info(state, state->next, disksig);
			if (e.sys_ind == LINUX_RAID_PARTITION)
				state->parts[state->next].flags = PART_FLAG_RAID;
			loopct = 0;
			// No slot is left, so the rest of the chain is not read; the jump releases the sector
			// still held.
			if (++state->next == state->limit)
				goto done;
		}

		for (i = 0; i < 4; i++) {
			struct mbr_entry e = mbr_entry(data, i);

			if (e.nr_sects && is_extended_partition(e)) {
				// Links count from the first extended partition, not from this record: with that
				// one at 1000, a link of 500 leads to 1500 from wherever in the chain it is found.
				// Only the first extended entry of a record is followed.
				this_sector = first_sector + (sector_t)e.start_sect * scale;
				this_size = (sector_t)e.nr_sects * scale;
				linked = true;
				break;
			}
		}
		put_dev_sector(sect);
		if (!linked)
			return;
		// Ends a chain that loops through empty records, after 100 of them in a row. A loop that
		// does hold partitions ends instead when state->next reaches the limit.
		if (++loopct > 100)
			return;
	}
done:
	put_dev_sector(sect);
}

// ---- nested labels ------------------------------------------------------------------------------

#define BSD_DISKMAGIC 0x82564557
#define BSD_MAXPARTITIONS 16

// Shared by the three BSD flavours, which differ here only in the name printed. The label is in
// the second sector of the primary partition, and its slice starts count from the start of the
// disk, so they are compared with offset directly.
static void parse_bsd(struct parsed_partitions *state, sector_t offset, sector_t size, int origin,
		      const char *flavour)
{
	Sector sect;
	unsigned char *l;
	int i, npartitions, max;

	l = read_part_sector(state, offset + 1, &sect);
	if (!l)
		return;
	if (part_le32(l) != BSD_DISKMAGIC) {
		put_dev_sector(sect);
		return;
	}
	pp_append(state, " %s%d: <%s:", state->name, origin, flavour);
	npartitions = part_le16(l + 138);
	// The count comes from the disk. Sixteen entries of 16 bytes from byte 148 end at byte 404, so
	// the cap keeps the loop inside the sector; a count of 20 reads 16 and reports 4 ignored.
	max = npartitions < BSD_MAXPARTITIONS ? npartitions : BSD_MAXPARTITIONS;
	for (i = 0; i < max; i++) {
		const unsigned char *p = l + 148 + 16 * i;
		sector_t bsd_start = part_le32(p + 4);
		sector_t bsd_size = part_le32(p);

		if (state->next == state->limit)
			break;
		if (p[12] == 0)	// unused
			continue;
		if (offset == bsd_start && size == bsd_size)
			continue;	// the whole slice
		// The slice must lie within the primary partition: for one at 63 of size 1000, a slice at
		// 163 of size 200 ends at 363 and fits, while one ending past 1063 is refused.
		if (offset > bsd_start || offset + size < bsd_start + bsd_size) {
			pp_append(state, "bad subpartition - ignored\n");
			continue;
		}
		put_partition(state, state->next++, bsd_start, bsd_size);
	}
	put_dev_sector(sect);
	if (npartitions > BSD_MAXPARTITIONS)
		pp_append(state, " (ignored %d more)", npartitions - BSD_MAXPARTITIONS);
	pp_append(state, " >\n");
}

static void parse_freebsd(struct parsed_partitions *state, sector_t offset, sector_t size,
			  int origin)
{
	parse_bsd(state, offset, size, origin, "bsd");
}

static void parse_netbsd(struct parsed_partitions *state, sector_t offset, sector_t size,
			 int origin)
{
	parse_bsd(state, offset, size, origin, "netbsd");
}

static void parse_openbsd(struct parsed_partitions *state, sector_t offset, sector_t size,
			  int origin)
{
	parse_bsd(state, offset, size, origin, "openbsd");
}

#define UNIXWARE_DISKMAGIC 0xca5e600d
#define UNIXWARE_DISKMAGIC2 0x600ddeee
#define UNIXWARE_NUMSLICE 16

static void parse_unixware(struct parsed_partitions *state, sector_t offset, sector_t, int origin)
{
	Sector sect;
	unsigned char *l;
	int i;

	l = read_part_sector(state, offset + 29, &sect);
	if (!l)
		return;
	// Both magic numbers must match before anything is printed or added.
	if (part_le32(l) != UNIXWARE_DISKMAGIC || part_le32(l + 156) != UNIXWARE_DISKMAGIC2) {
		put_dev_sector(sect);
		return;
	}
	pp_append(state, " %s%d: <unixware:", state->name, origin);
	// Slice 0 is the whole disk.
	for (i = 1; i < UNIXWARE_NUMSLICE; i++) {
		const unsigned char *p = l + 216 + 12 * i;

		if (state->next == state->limit)
			break;
		// A slice whose first word is 0 is skipped without using up a number. Starts are passed on
		// as read, without adding offset.
		if (part_le16(p))
			put_partition(state, state->next++, part_le32(p + 4), part_le32(p + 8));
	}
	put_dev_sector(sect);
	pp_append(state, " >\n");
}

static void parse_minix(struct parsed_partitions *state, sector_t offset, sector_t, int origin)
{
	Sector sect;
	unsigned char *data;
	int i;

	data = read_part_sector(state, offset, &sect);
	if (!data)
		return;
	// A sub-table is there when its first entry says so.
	if (msdos_magic_present(data) && mbr_entry(data, 0).sys_ind == MINIX_PARTITION) {
		pp_append(state, " %s%d: <minix:", state->name, origin);
		for (i = 0; i < MINIX_NR_SUBPARTITIONS; i++) {
			struct mbr_entry e = mbr_entry(data, i);

			if (state->next == state->limit)
				break;
			if (e.sys_ind == MINIX_PARTITION)
				put_partition(state, state->next++, e.start_sect, e.nr_sects);
		}
		pp_append(state, " >\n");
	}
	put_dev_sector(sect);
}

#define SOLARIS_X86_VTOC_SANE 0x600ddeee
#define SOLARIS_X86_NUMSLICE 16

// Unlike the BSD and UnixWare slices, these start relative to the primary partition: with the
// partition at 63, a slice at 100 is added at 163.
static void parse_solaris_x86(struct parsed_partitions *state, sector_t offset, sector_t,
			      int origin)
{
	Sector sect;
	unsigned char *v;
	unsigned int version;
	int i, max;

	v = read_part_sector(state, offset + 1, &sect);
	if (!v)
		return;
	// This check is what leaves a Linux swap partition alone, since it arrives here under the same
	// type byte.
	if (part_le32(v + 12) != SOLARIS_X86_VTOC_SANE) {
		put_dev_sector(sect);
		return;
	}
	pp_append(state, " %s%d: <solaris:", state->name, origin);
	version = part_le32(v + 16);
	if (version != 1) {
		pp_append(state, "  cannot handle version %d vtoc>\n", version);
		put_dev_sector(sect);
		return;
	}
	// The label's count only chooses between 8 and 16 entries; those of zero length are skipped in
	// the loop.
	max = part_le16(v + 30) > 8 ? SOLARIS_X86_NUMSLICE : 8;
	for (i = 0; i < max && state->next < state->limit; i++) {
		const unsigned char *s = v + 72 + 12 * i;
		unsigned int start = part_le32(s + 4), length = part_le32(s + 8);

		if (length == 0)
			continue;
		pp_append(state, " [s%d]", i);
		put_partition(state, state->next++, offset + start, length);
	}
	put_dev_sector(sect);
	pp_append(state, " >\n");
}

// Searched by type byte in msdos_partition. The arguments are the state, the primary partition's
// start and size in 512-byte sectors, and its slot number for the listing.
static const struct {
	unsigned char id;
	void (*parse)(struct parsed_partitions *, sector_t, sector_t, int);
} subtypes[] = {
	{ FREEBSD_PARTITION, parse_freebsd },
	{ NETBSD_PARTITION, parse_netbsd },
	{ OPENBSD_PARTITION, parse_openbsd },
	{ MINIX_PARTITION, parse_minix },
	{ UNIXWARE_PARTITION, parse_unixware },
	{ SOLARIS_X86_PARTITION, parse_solaris_x86 },
	{ NEW_SOLARIS_X86_PARTITION, parse_solaris_x86 },
};

// ---- the boot record ----------------------------------------------------------------------------

// A FAT file system written over the whole disk: the first "entry" is boot code, and the
// BIOS parameter block says FAT.
static bool fat_valid_media(unsigned char media)
{
	return media == 0xf0 || media >= 0xf8;
}

static bool fat_boot_sector(const unsigned char *data)
{
	// Tests three fields of the parameter block: reserved sectors and number of FATs must not be
	// zero, and the media byte must be a known one.
	return part_le16(data + 14) != 0 && data[16] != 0 && fat_valid_media(data[21]);
}

int msdos_partition(struct parsed_partitions *state)
{
	// Table values count logical blocks, while partitions are added in 512-byte sectors. With
	// 4096-byte blocks the scale is 8, so a start of 256 becomes sector 2048.
	unsigned int scale = state->logical_block_size / 512;
	Sector sect;
	unsigned char *data;
	u32 disksig;
	int slot;

	if (scale == 0)
		scale = 1;
	if (!get_capacity(state->disk)) {
		state->access_beyond_eod = true;
		return -1;
	}
	data = read_part_sector(state, 0, &sect);
	if (!data)
		return -1;

	if (aix_magic_present(state, data)) {
		put_dev_sector(sect);
		pp_append(state, " [AIX]");
		return 0;
	}
	if (!msdos_magic_present(data)) {
		put_dev_sector(sect);
		return 0;
	}

	// Boot indicators other than 0x00 and 0x80 say this is not a table.
	for (slot = 0; slot < 4; slot++) {
		struct mbr_entry e = mbr_entry(data, slot);

		if (e.boot_ind != 0 && e.boot_ind != 0x80) {
			// Only a bad indicator in the first entry can mean a FAT volume. It is accepted with
			// no partitions added; a bad one in a later entry rejects the table.
			if (slot == 0 && fat_boot_sector(data)) {
				put_dev_sector(sect);
				pp_append(state, "\n");
				return 1;
			}
			put_dev_sector(sect);
			return 0;
		}
	}

	// One protective GPT entry in any slot rejects the whole table, before anything has been added
	// to the state.
	for (slot = 0; slot < 4; slot++)
		if (mbr_entry(data, slot).sys_ind == EFI_PMBR_OSTYPE_EFI_GPT) {
			put_dev_sector(sect);
			return 0;
		}

	disksig = part_le32(data + MBR_SIG_OFFSET);
	// Slots 1 to 4 belong to the primary entries even when some are empty, so the first logical
	// partition is always 5.
	state->next = 5;
	for (slot = 1; slot <= 4; slot++) {
		struct mbr_entry e = mbr_entry(data, slot - 1);
		sector_t start = (sector_t)e.start_sect * scale;
		sector_t size = (sector_t)e.nr_sects * scale;

		if (!size)
			continue;
		if (is_extended_partition(e)) {
			// Only the first sectors: the record itself, never the logical ones.
			sector_t n = scale > 2 ? scale : 2;

			// With a scale of 1 this adds at most 2 sectors, with a scale of 8 at most 8. The full
			// size still goes to parse_extended, which needs it for its bounds.
			put_partition(state, slot, start, size < n ? size : n);
			pp_append(state, " <");
			parse_extended(state, start, size, disksig, scale);
			pp_append(state, " >");
			continue;
		}
		put_partition(state, slot, start, size);
		set_info(state, slot, disksig);
		if (e.sys_ind == LINUX_RAID_PARTITION && slot < state->limit)
			state->parts[slot].flags = PART_FLAG_RAID;
		if (e.sys_ind == DM6_PARTITION)
			pp_append(state, "[DM]");
		if (e.sys_ind == EZD_PARTITION)
			pp_append(state, "[EZD]");
	}

	pp_append(state, "\n");

	// Runs after all extended chains, so nested slices are numbered behind the logical partitions:
	// with logical ones at 5 and 6, the first BSD slice becomes 7. Sector 0 is still held because
	// the entries are read from it again.
	for (slot = 1; slot <= 4; slot++) {
		struct mbr_entry e = mbr_entry(data, slot - 1);
		size_t n;

		if (!e.nr_sects)
			continue;
		for (n = 0; n < ARRAY_SIZE(subtypes) && subtypes[n].id != e.sys_ind; n++)
			;
		if (n == ARRAY_SIZE(subtypes))
			continue;
		subtypes[n].parse(state, (sector_t)e.start_sect * scale,
				  (sector_t)e.nr_sects * scale, slot);
	}
	put_dev_sector(sect);
	return 1;
}
