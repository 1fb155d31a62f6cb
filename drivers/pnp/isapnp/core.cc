// ISA Plug and Play: cards are found by the serial isolation protocol, numbered, and read
// through the shared configuration ports; each card becomes a pnp_card and each of its logical
// devices a pnp_dev.
#define MODULE_PARAM_PREFIX "pnp."
#include <norvo/moduleparam.h>
#include <norvo/pnp.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/delay.h>
#include <norvo/mutex.h>
#include <norvo/cmdline.h>
#include <norvo/printk.h>
#include <norvo/bitops.h>
#include <asm/io.h>
#include "isapnp.h"
#include "../base.h"

// Finds ISA PnP cards, reads their resource data and programs their logical devices.
// Initialisation claims the ports, isapnp_isolate gives each card a number, and
// isapnp_build_device_list wakes the cards one by one and turns their tagged data into cards,
// devices and options. Later access is bracketed by isapnp_cfg_begin and isapnp_cfg_end, which
// hold isapnp_cfg_mutex, because all cards share one address port and one read port. Every
// sequence has the same shape: wait, key, wake a card, work on it, wait again.
int isapnp_rdp;
int isapnp_reset = 1;
// 0 logs only the total, 1 also each card, 2 also each card's devices.
int isapnp_verbose = 1;
static int isapnp_disable;
// The highest number given out by the isolation; isapnp_cfg_begin refuses anything above it.
int isapnp_csn_count;
// Sum of the bytes read by isapnp_peek, wrapping at 256. It is shared state: whoever wants a
// checksum clears it first.
static unsigned char isapnp_checksum_value;
static DEFINE_MUTEX(isapnp_cfg_mutex);
// The claim on the read port while the search runs, or NULL when none is held.
static struct resource *old_rdp;

module_param(isapnp_disable, int, 0);
module_param(isapnp_rdp, int, 0);
module_param(isapnp_reset, int, 0);
module_param(isapnp_verbose, int, 0);

static void port_write_addr(u8 val)
{
	outb(val, ISAPNP_ADDRESS);
}
static void port_write_data(u8 val)
{
	outb(val, ISAPNP_WRITE_DATA);
}
static u8 port_read_data(u16 rdp)
{
	return inb(rdp);
}
static const struct isapnp_port_ops real_ports = { port_write_addr, port_write_data,
						   port_read_data };
static const struct isapnp_port_ops *ports = &real_ports;

void isapnp_set_port_ops(const struct isapnp_port_ops *ops)
{
	// The table is kept by pointer, so it must outlive its use; NULL goes back to the hardware
	// ports.
	ports = ops ? ops : &real_ports;
}

static inline void write_data(unsigned char x)
{
	ports->write_data(x);
}
static inline void write_address(unsigned char x)
{
	ports->write_addr(x);
	udelay(20);
}
static inline unsigned char read_data(void)
{
	// The port is taken from isapnp_rdp at every read. Changing that variable without
	// isapnp_set_rdp would leave the cards answering on a different port.
	return ports->read_data(isapnp_rdp);
}

unsigned char isapnp_read_byte(unsigned char idx)
{
	// Address and data are two separate port accesses, so nothing else may select a register in
	// between.
	write_address(idx);
	return read_data();
}

unsigned short isapnp_read_word(unsigned char idx)
{
	unsigned short val = isapnp_read_byte(idx);

	// Registers hold the high byte first: 0x02 at idx and 0x20 at idx + 1 read as 0x0220.
	// isapnp_write_word uses the same order.
	return (val << 8) + isapnp_read_byte(idx + 1);
}

void isapnp_write_byte(unsigned char idx, unsigned char val)
{
	write_address(idx);
	write_data(val);
}

void isapnp_write_word(unsigned char idx, unsigned short val)
{
	isapnp_write_byte(idx, val >> 8);
	isapnp_write_byte(idx + 1, val);
}

static void isapnp_key(void)
{
	unsigned char code = 0x6a, msb;

	// The cards listen for this exact run of 32 bytes and ignore other accesses until they have
	// seen it. The two zero writes reset their matching logic first. Each byte is the previous one
	// shifted right, with the exclusive-or of its two low bits moved in at the top: 0x6a, 0xb5,
	// 0xda and so on.
	mdelay(1);
	write_address(0x00);
	write_address(0x00);
	write_address(code);
	for (int i = 1; i < 32; i++) {
		msb = ((code & 0x01) ^ ((code & 0x02) >> 1)) << 7;
		code = (code >> 1) | msb;
		write_address(code);
	}
}

static void isapnp_wait(void)
{
	// Sends the cards back to waiting for the key. They keep their numbers but react to nothing
	// until the next isapnp_key.
	isapnp_write_byte(0x02, 0x02);
}

static void isapnp_wake(unsigned char csn)
{
	// Selects the card with this number and puts the others to sleep; 0 addresses the cards that
	// have no number yet.
	isapnp_write_byte(0x03, csn);
}

static void isapnp_device(unsigned char logdev)
{
	isapnp_write_byte(0x07, logdev);
}

static void isapnp_activate(unsigned char logdev)
{
	// The activation register belongs to the selected logical device, so the selection must come
	// first.
	isapnp_device(logdev);
	isapnp_write_byte(0x30, 1);
	udelay(250);
}

static void isapnp_deactivate(unsigned char logdev)
{
	isapnp_device(logdev);
	isapnp_write_byte(0x30, 0);
	udelay(500);
}

// Reads the next bytes of the woken card's resource stream, which only moves forward: a byte read
// here cannot be read again. With a NULL data pointer the bytes are dropped, but they still count
// towards the checksum.
static void isapnp_peek(unsigned char *data, int bytes)
{
	for (int i = 1; i <= bytes; i++) {
		unsigned char d = 0xff;

		// Register 5 reports in bit 0 that a byte is ready. The wait is at most 20 polls of 100
		// microseconds, about 2 ms per byte.
		for (int j = 0; j < 20; j++) {
			d = isapnp_read_byte(0x05);
			if (d & 1)
				break;
			udelay(100);
		}
		// A byte that never becomes ready is delivered as 0xff and not added to the checksum, so
		// the caller always gets the number of bytes it asked for.
		if (!(d & 1)) {
			if (data)
				*data++ = 0xff;
			continue;
		}
		d = isapnp_read_byte(0x04);
		isapnp_checksum_value += d;
		if (data)
			*data++ = d;
	}
}

static void isapnp_set_rdp(void)
{
	// The register takes address bits 9 to 2, and the cards assume the low two bits are set: 0x213
	// is sent as 0x84.
	isapnp_write_byte(0x00, isapnp_rdp >> 2);
	udelay(100);
}

// Choose a read-data port no other device answers on; the area of NE2000 probes is avoided.
static int isapnp_isolate_rdp_select(void)
{
	isapnp_wait();
	isapnp_key();
	// Bit 2 clears the card numbers and bit 0 resets the cards as well. Either way every card is
	// unnumbered afterwards, so the wake with 0 below reaches all of them.
	isapnp_write_byte(0x02, isapnp_reset ? 0x05 : 0x04);
	mdelay(2);

	isapnp_wait();
	isapnp_key();
	isapnp_wake(0x00);

	// The port of the previous attempt is given back before the next one is claimed.
	if (old_rdp) {
		release_region(old_rdp->start, 1);
		old_rdp = NULL;
	}
	// Starting at 0x213 the candidates are 0x213, 0x233, 0x253, 0x273 and then 0x393 to 0x3f3. A
	// port that is already claimed is passed over.
	for (; isapnp_rdp <= 0x3ff; isapnp_rdp += 32) {
		if (isapnp_rdp >= 0x280 && isapnp_rdp <= 0x380)
			continue;
		old_rdp = request_region(isapnp_rdp, 1, "ISAPnP");
		if (old_rdp)
			break;
	}
	if (!old_rdp) {
		isapnp_wait();
		return -1;
	}
	isapnp_set_rdp();
	udelay(1000);
	// Selects the isolation register; from here on, plain reads of the data port deliver the
	// isolation bits.
	write_address(0x01);
	udelay(1000);
	return 0;
}

void isapnp_release_rdp(void)
{
	if (old_rdp) {
		release_region(old_rdp->start, 1);
		old_rdp = NULL;
	}
}

// Numbers the cards from 1 and returns how many there are, or -1 when no read port is left to try.
// In each round the unnumbered cards send their identifiers bit by bit and drop out when another
// card wins, so one card remains to take the next number. On success the read port is still
// claimed through old_rdp.
int isapnp_isolate(void)
{
	unsigned char checksum = 0x6a, chksum = 0x00, bit = 0x00;
	unsigned long data1, data2;
	int csn = 0, i, iteration = 1;

	isapnp_rdp = 0x213;
	if (isapnp_isolate_rdp_select() < 0)
		return -1;

	for (;;) {
		for (i = 1; i <= 64; i++) {
			// Each bit takes two reads: 0x55 followed by 0xaa is a one, anything else a zero. The
			// delays give the cards time to prepare the next value.
			data1 = read_data();
			udelay(250);
			data2 = read_data();
			udelay(250);
			if (data1 == 0x55 && data2 == 0xaa)
				bit = 0x01;
			// The checksum starts at 0x6a and takes in each identifier bit as it arrives: from
			// 0x6a a zero bit leads to 0xb5 and a one bit to 0x35.
			checksum = ((((checksum ^ (checksum >> 1)) & 0x01) ^ bit) << 7) |
				   (checksum >> 1);
			bit = 0x00;
		}
		for (i = 65; i <= 72; i++) {
			data1 = read_data();
			udelay(250);
			data2 = read_data();
			udelay(250);
			if (data1 == 0x55 && data2 == 0xaa)
				chksum |= (1 << (i - 65));
		}
		// Without any card no pair is seen and chksum stays 0; the test against zero keeps such
		// silence from ever passing as a match.
		if (checksum != 0x00 && checksum == chksum) {
			csn++;
			isapnp_write_byte(0x06, csn);
			udelay(250);
			iteration++;
			// The card just numbered sleeps on a wake with 0, leaving the next round to those
			// still without a number.
			isapnp_wake(0x00);
			isapnp_set_rdp();
			udelay(1000);
			write_address(0x01);
			udelay(1000);
			goto next;
		}
		// A failure before any card was found may be due to the port, so the next port is tried.
		// Once a card has answered, a failure means that no more cards are left.
		if (iteration == 1) {
			isapnp_rdp += 32;
			if (isapnp_isolate_rdp_select() < 0)
				return -1;
		} else if (iteration > 1) {
			break;
		}
next:
		// Card numbers are eight bits wide; one more would wrap to 0, which stands for unnumbered
		// cards.
		if (csn == 255)
			break;
		checksum = 0x6a;
		chksum = 0x00;
		bit = 0x00;
	}
	isapnp_wait();
	isapnp_csn_count = csn;
	return csn;
}

// ---- resource data ----

static int isapnp_read_tag(unsigned char *type, unsigned short *size)
{
	unsigned char tag, tmp[2];

	isapnp_peek(&tag, 1);
	if (tag == 0)
		return -1;
	// Bit 7 marks a large item, whose tag byte is the type and is followed by a two-byte length,
	// low byte first. A small item packs both into one byte: 0x47 is type 8 with 7 bytes.
	if (tag & 0x80) {
		*type = tag;
		isapnp_peek(tmp, 2);
		*size = (tmp[1] << 8) | tmp[0];
	} else {
		*type = (tag >> 3) & 0x0f;
		*size = tag & 0x07;
	}
	// Three timed-out bytes read as 0xff produce exactly this pair, so a card that stops answering
	// ends the parse.
	if (*type == 0xff && *size == 0xffff)
		return -1;
	return 0;
}

static void isapnp_skip_bytes(int count)
{
	isapnp_peek(NULL, count);
}

static struct pnp_dev *isapnp_parse_device(struct pnp_card *card, int size, int number)
{
	unsigned char tmp[6];
	struct pnp_dev *dev;
	u32 eisa_id;
	char id[8];

	// The caller has checked that size is 5 or 6, which fits tmp. Only the first four bytes, the
	// identifier, are used, but all must be read to reach the next tag.
	isapnp_peek(tmp, size);
	eisa_id = tmp[0] | tmp[1] << 8 | tmp[2] << 16 | (u32)tmp[3] << 24;
	pnp_eisa_id_to_string(eisa_id, id);
	dev = pnp_alloc_dev(&isapnp_protocol, number, id);
	if (!dev)
		return NULL;
	dev->card = card;
	dev->capabilities |= PNP_CONFIGURABLE | PNP_READ | PNP_WRITE | PNP_DISABLE;
	pnp_add_card_device(card, dev);
	return dev;
}

// A card's logical devices and their options. Returns 1 when the end item was read, 0 when
// the data ended otherwise.
static int isapnp_create_device(struct pnp_card *card, unsigned short size)
{
	int number = 0, skip = 0, priority, compat = 0;
	unsigned char type, tmp[17];
	unsigned int option_flags;
	struct pnp_dev *dev;
	u32 eisa_id;
	char id[8];

	dev = isapnp_parse_device(card, size, number++);
	if (!dev)
		return 1;
	option_flags = 0;
	for (;;) {
		if (isapnp_read_tag(&type, &size) < 0)
			return 1;
		// After a device item of unusable size, the items that follow would land on the previous
		// device. They are passed over until another device or the end item comes.
		if (skip && type != 0x2 && type != 0xf)
			goto skip_item;
		switch (type) {
		case 0x2: // logical device identifier
			if (size >= 5 && size <= 6) {
				dev = isapnp_parse_device(card, size, number++);
				if (!dev)
					return 1;
				size = 0;
				skip = 0;
				option_flags = 0;
				compat = 0;
			} else {
				skip = 1;
			}
			break;
		case 0x3: // compatible identifier
			// At most four compatible identifiers are taken per device; further ones keep their
			// size and are skipped below.
			if (size == 4 && compat < 4) {
				isapnp_peek(tmp, 4);
				eisa_id = tmp[0] | tmp[1] << 8 | tmp[2] << 16 | (u32)tmp[3] << 24;
				pnp_eisa_id_to_string(eisa_id, id);
				pnp_add_id(dev, id);
				compat++;
				size = 0;
			}
			break;
		case 0x4: // IRQ
			if (size < 2 || size > 3)
				goto skip_item;
			{
				struct pnp_irq_mask map = {};

				isapnp_peek(tmp, size);
				map.bits[0] = tmp[0] | tmp[1] << 8;
				pnp_register_irq_resource(dev, option_flags, map.bits,
							  size == 3 ? tmp[2] : IORESOURCE_IRQ_HIGHEDGE);
				size = 0;
			}
			break;
		case 0x5: // DMA
			if (size != 2)
				goto skip_item;
			isapnp_peek(tmp, size);
			pnp_register_dma_resource(dev, option_flags, tmp[0], tmp[1]);
			size = 0;
			break;
		case 0x6: // start of dependent set
			if (size > 1)
				goto skip_item;
			priority = PNP_RES_PRIORITY_ACCEPTABLE;
			if (size > 0) {
				isapnp_peek(tmp, size);
				priority = tmp[0];
				size = 0;
			}
			// The options that follow belong to this set until the next start item or the end
			// item, which puts option_flags back to 0 for independent options.
			option_flags = pnp_new_dependent_set(dev, priority);
			break;
		case 0x7: // end of dependent sets
			if (size != 0)
				goto skip_item;
			option_flags = 0;
			break;
		case 0x8: // I/O range
			if (size != 7)
				goto skip_item;
			isapnp_peek(tmp, size);
			// The bytes 01 00 02 80 02 20 10 describe bases from 0x200 to 0x280 in steps of 0x20,
			// 0x10 ports long, with 16-bit decoding.
			pnp_register_port_resource(dev, option_flags, (tmp[2] << 8) | tmp[1],
						   (tmp[4] << 8) | tmp[3], tmp[5], tmp[6],
						   tmp[0] ? IORESOURCE_IO_16BIT_ADDR : 0);
			size = 0;
			break;
		case 0x9: // fixed I/O
			if (size != 3)
				goto skip_item;
			isapnp_peek(tmp, size);
			// A fixed range has the same minimum and maximum base, and no alignment.
			pnp_register_port_resource(dev, option_flags, (tmp[1] << 8) | tmp[0],
						   (tmp[1] << 8) | tmp[0], 0, tmp[2],
						   IORESOURCE_IO_FIXED);
			size = 0;
			break;
		case 0x0e: // vendor
			break;
		case 0x0f: // end, with the checksum byte
			if (size > 0)
				isapnp_skip_bytes(size);
			return 1;
		case 0x81: // 24-bit memory
			if (size != 9)
				goto skip_item;
			isapnp_peek(tmp, size);
			// Bases and length come in units of 256 bytes, so 0x0d00 becomes 0xd0000. The
			// alignment is passed on unshifted.
			pnp_register_mem_resource(dev, option_flags, ((tmp[2] << 8) | tmp[1]) << 8,
						  ((tmp[4] << 8) | tmp[3]) << 8,
						  (tmp[6] << 8) | tmp[5],
						  ((tmp[8] << 8) | tmp[7]) << 8, tmp[0]);
			size = 0;
			break;
		case 0x82: // ANSI identifier string
			if (dev->name[0] == '\0') {
				unsigned int n = size < PNP_NAME_LEN - 1 ? size : PNP_NAME_LEN - 1;

				isapnp_peek((unsigned char *)dev->name, n);
				dev->name[n] = '\0';
				// What did not fit into the name stays in size and is skipped below.
				size -= n;
				// Trailing blanks are padding.
				while (n > 0 && dev->name[n - 1] == ' ')
					dev->name[--n] = '\0';
			}
			break;
		case 0x83: // Unicode string
		case 0x84: // vendor
			break;
		case 0x85: // 32-bit memory
			if (size != 17)
				goto skip_item;
			isapnp_peek(tmp, size);
			pnp_register_mem_resource(dev, option_flags,
						  tmp[1] | tmp[2] << 8 | tmp[3] << 16 | (u32)tmp[4] << 24,
						  tmp[5] | tmp[6] << 8 | tmp[7] << 16 | (u32)tmp[8] << 24,
						  tmp[9] | tmp[10] << 8 | tmp[11] << 16 | (u32)tmp[12] << 24,
						  tmp[13] | tmp[14] << 8 | tmp[15] << 16 | (u32)tmp[16] << 24,
						  tmp[0]);
			size = 0;
			break;
		case 0x86: // 32-bit fixed memory
			if (size != 9)
				goto skip_item;
			isapnp_peek(tmp, size);
			pnp_register_mem_resource(dev, option_flags,
						  tmp[1] | tmp[2] << 8 | tmp[3] << 16 | (u32)tmp[4] << 24,
						  tmp[1] | tmp[2] << 8 | tmp[3] << 16 | (u32)tmp[4] << 24,
						  0,
						  tmp[5] | tmp[6] << 8 | tmp[7] << 16 | (u32)tmp[8] << 24,
						  tmp[0]);
			size = 0;
			break;
		default:
			dev_err(&dev->dev, "unknown tag %#x (card %i), ignored\n", type, card->number);
		}
skip_item:
		// Here size is the number of bytes of the item not yet read. A case that reads its data
		// must lower size to match, or the next tag would be taken from the wrong place.
		if (size > 0)
			isapnp_skip_bytes(size);
	}
}

static void isapnp_parse_resource_map(struct pnp_card *card)
{
	unsigned char type, tmp[17];
	unsigned short size;

	for (;;) {
		if (isapnp_read_tag(&type, &size) < 0)
			return;
		switch (type) {
		case 0x1: // version
			if (size != 2)
				goto skip_item;
			isapnp_peek(tmp, 2);
			card->pnpver = tmp[0];
			card->productver = tmp[1];
			size = 0;
			break;
		case 0x2: // the first logical device
			if (size >= 5 && size <= 6) {
				// From the first device item on, isapnp_create_device reads the rest of the stream
				// itself, so only items before it describe the card as a whole.
				if (isapnp_create_device(card, size) == 1)
					return;
				size = 0;
			}
			break;
		case 0xe: // vendor
			break;
		case 0xf: // end, with the checksum byte
			if (size > 0)
				isapnp_skip_bytes(size);
			return;
		case 0x82: // ANSI identifier string
			if (card->name[0] == '\0') {
				unsigned int n = size < PNP_NAME_LEN - 1 ? size : PNP_NAME_LEN - 1;

				isapnp_peek((unsigned char *)card->name, n);
				card->name[n] = '\0';
				size -= n;
				while (n > 0 && card->name[n - 1] == ' ')
					card->name[--n] = '\0';
			}
			break;
		case 0x83:
		case 0x84:
			break;
		default:
			dev_err(&card->dev, "unknown tag %#x, ignored\n", type);
		}
skip_item:
		if (size > 0)
			isapnp_skip_bytes(size);
	}
}

int isapnp_build_device_list(void)
{
	unsigned char header[9];
	struct pnp_card *card;
	u32 eisa_id;
	char id[8];
	int csn;

	isapnp_wait();
	isapnp_key();
	for (csn = 1; csn <= isapnp_csn_count; csn++) {
		isapnp_wake(csn);
		// Four identifier bytes, four serial bytes and one more that is not used, but must be read
		// to bring the stream to the first tag.
		isapnp_peek(header, 9);
		eisa_id = header[0] | header[1] << 8 | header[2] << 16 | (u32)header[3] << 24;
		pnp_eisa_id_to_string(eisa_id, id);
		card = pnp_alloc_card(&isapnp_protocol, csn, id);
		if (!card)
			continue;
		card->serial = (u32)header[7] << 24 | header[6] << 16 | header[5] << 8 | header[4];
		// Cleared after the header, so that the sum covers the resource data alone. With the
		// checksum byte of the end item included, intact data adds up to 0.
		isapnp_checksum_value = 0x00;
		isapnp_parse_resource_map(card);
		if (isapnp_checksum_value != 0x00)
			dev_err(&card->dev, "invalid checksum %#x\n", isapnp_checksum_value);
		card->checksum = isapnp_checksum_value;
		pnp_add_card(card);
	}
	isapnp_wait();
	return 0;
}

// ---- register access for drivers and the protocol ----

int isapnp_present(void)
{
	struct pnp_card *card;

	pnp_for_each_card(card) {
		if (card->protocol == &isapnp_protocol)
			return 1;
	}
	return 0;
}

// On success the mutex is held and the card is awake, so isapnp_cfg_end must follow on every path.
// On -EINVAL nothing was locked and it must not be called. A negative logdev wakes the card
// without selecting a device.
int isapnp_cfg_begin(int csn, int logdev)
{
	if (csn < 1 || csn > isapnp_csn_count || logdev > 10)
		return -EINVAL;
	mutex_lock(&isapnp_cfg_mutex);
	isapnp_wait();
	isapnp_key();
	isapnp_wake(csn);
	if (logdev >= 0)
		isapnp_device(logdev);
	return 0;
}

int isapnp_cfg_end(void)
{
	isapnp_wait();
	mutex_unlock(&isapnp_cfg_mutex);
	return 0;
}

static int isapnp_get_resources(struct pnp_dev *dev)
{
	int i, ret;

	pnp_init_resources(dev);
	ret = isapnp_cfg_begin(dev->card->number, dev->number);
	if (ret)
		return ret;
	dev->active = isapnp_read_byte(0x30);
	// The current settings are read only from an active device, but the exit still goes through
	// isapnp_cfg_end to release the mutex.
	if (!dev->active)
		goto out;
	for (i = 0; i < 8; i++) {
		// Eight port registers of two bytes each, from 0x60 on. A zero base means unused and is
		// still added as a disabled entry, so that positions keep matching the registers.
		int v = isapnp_read_word(0x60 + (i << 1));

		pnp_add_io_resource(dev, v, v, v ? 0 : PNP_RES_DISABLED);
	}
	for (i = 0; i < 4; i++) {
		// The register holds address bits 23 to 8: 0x0d00 stands for 0xd0000. The descriptors are
		// eight registers apart.
		resource_size_t v = (resource_size_t)isapnp_read_word(0x40 + (i << 3)) << 8;

		pnp_add_mem_resource(dev, v, v, v ? 0 : PNP_RES_DISABLED);
	}
	for (i = 0; i < 2; i++) {
		// The first byte of the pair is the line number and the second its type, so the shift
		// keeps only the number.
		int v = isapnp_read_word(0x70 + (i << 1)) >> 8;

		pnp_add_irq_resource(dev, v, v ? 0 : PNP_RES_DISABLED);
	}
	for (i = 0; i < 2; i++) {
		int v = isapnp_read_byte(0x74 + i);

		// Channel 4 is the cascade between the DMA controllers and so serves as the mark for no
		// channel.
		pnp_add_dma_resource(dev, v, v == 4 ? PNP_RES_DISABLED : 0);
	}
out:
	isapnp_cfg_end();
	return 0;
}

static int isapnp_set_resources(struct pnp_dev *dev)
{
	struct resource *res;
	int tmp, ret;

	ret = isapnp_cfg_begin(dev->card->number, dev->number);
	if (ret)
		return ret;
	dev->active = 1;
	// The index of a resource among those of its type picks its register: the second port goes to
	// 0x62. Entries that are not enabled leave their register untouched.
	for (tmp = 0; tmp < 8; tmp++) {
		res = pnp_get_resource(dev, RES_FLAG_IO, tmp);
		if (pnp_resource_enabled(res))
			isapnp_write_word(0x60 + (tmp << 1), res->start);
	}
	for (tmp = 0; tmp < 2; tmp++) {
		res = pnp_get_resource(dev, RES_FLAG_IRQ, tmp);
		if (pnp_resource_enabled(res)) {
			int irq = res->start;

			// Line 2 is the cascade; on the bus it appears as 9.
			if (irq == 2)
				irq = 9;
			isapnp_write_byte(0x70 + (tmp << 1), irq);
		}
	}
	for (tmp = 0; tmp < 2; tmp++) {
		res = pnp_get_resource(dev, PNP_RES_DMA, tmp);
		if (pnp_resource_enabled(res))
			isapnp_write_byte(0x74 + tmp, res->start);
	}
	for (tmp = 0; tmp < 4; tmp++) {
		res = pnp_get_resource(dev, RES_FLAG_MEM, tmp);
		if (pnp_resource_enabled(res))
			isapnp_write_word(0x40 + (tmp << 3), (res->start >> 8) & 0xffff);
	}
	// Comes last, so that the device starts decoding only after all its registers are written.
	isapnp_activate(dev->number);
	isapnp_cfg_end();
	return 0;
}

static int isapnp_disable_resources(struct pnp_dev *dev)
{
	// Refuses an inactive device before the mutex is taken.
	if (!dev->active)
		return -EINVAL;
	if (isapnp_cfg_begin(dev->card->number, dev->number))
		return -EINVAL;
	isapnp_deactivate(dev->number);
	dev->active = 0;
	isapnp_cfg_end();
	return 0;
}

struct pnp_protocol isapnp_protocol = {
	.protocol_list = {},
	.name = "ISA Plug and Play",
	.get = isapnp_get_resources,
	.set = isapnp_set_resources,
	.disable = isapnp_disable_resources,
};

// Returns 0 when isapnp_rdp is outside the usable range, 1 when the port was claimed and sent to
// the cards, and -EBUSY when another user holds it.
int isapnp_given_rdp(void)
{
	if (isapnp_rdp < 0x203 || isapnp_rdp > 0x3ff)
		return 0;
	// The cards decode only ports whose low two bits are set.
	isapnp_rdp |= 0x03;
	if (!request_region(isapnp_rdp, 1, "isapnp read")) {
		printk(KERN_ERR "isapnp: Read Data Register 0x%x already used\n", isapnp_rdp);
		return -EBUSY;
	}
	isapnp_set_rdp();
	return 1;
}

static int __init isapnp_init(void)
{
	int cards;
	struct pnp_card *card;
	struct pnp_dev *dev;

	if (isapnp_disable) {
		printk(KERN_INFO "isapnp: ISA Plug & Play support disabled\n");
		return 0;
	}
	if (!request_region(ISAPNP_WRITE_DATA, 1, "isapnp write")) {
		printk(KERN_ERR "isapnp: Write Data Register 0x%x already used\n",
		       ISAPNP_WRITE_DATA);
		return -EBUSY;
	}
	if (pnp_register_protocol(&isapnp_protocol) < 0) {
		release_region(ISAPNP_WRITE_DATA, 1);
		return -EBUSY;
	}
	printk(KERN_INFO "isapnp: Scanning for PnP cards...\n");
	if (isapnp_given_rdp() < 0) {
		release_region(ISAPNP_WRITE_DATA, 1);
		return -EBUSY;
	}
	if (isapnp_rdp < 0x203 || isapnp_rdp > 0x3ff) {
		cards = isapnp_isolate();
		if (cards < 0 || (isapnp_rdp < 0x203 || isapnp_rdp > 0x3ff)) {
			release_region(ISAPNP_WRITE_DATA, 1);
			isapnp_release_rdp();
			printk(KERN_INFO "isapnp: No Plug & Play device found\n");
			return 0;
		}
		// The port stays claimed under the name drivers see.
		isapnp_release_rdp();
		request_region(isapnp_rdp, 1, "isapnp read");
	}
	isapnp_build_device_list();
	cards = 0;
	list_for_each_entry(card, &isapnp_protocol.cards, protocol_list) {
		cards++;
		if (isapnp_verbose) {
			dev_info(&card->dev, "card '%s'\n", card->name[0] ? card->name : "unknown");
			if (isapnp_verbose < 2)
				continue;
			card_for_each_dev(card, dev)
				dev_info(&card->dev, "device '%s'\n", dev->name[0] ? dev->name : "unknown");
		}
	}
	if (cards)
		printk(KERN_INFO "isapnp: %i Plug & Play card%s detected total\n", cards,
		       cards > 1 ? "s" : "");
	else
		printk(KERN_INFO "isapnp: No Plug & Play card found\n");
	isapnp_proc_init();
	return 0;
}
device_initcall(isapnp_init);

static int __init isapnp_setup_disable(char *)
{
	isapnp_disable = 1;
	return 1;
}
__setup("noisapnp", isapnp_setup_disable);

// isapnp=rdp[,reset[,verbose]]
int isapnp_setup(char *str)
{
	int n = get_option(&str, &isapnp_rdp);

	// get_option returns 2 when a comma follows the number, so each further value is read only if
	// it was given: "0x273,0,2" sets all three, while "0x273" leaves reset and verbose at their
	// defaults.
	if (n == 2 && get_option(&str, &isapnp_reset) == 2)
		get_option(&str, &isapnp_verbose);
	return 1;
}
__setup("isapnp=", isapnp_setup);
