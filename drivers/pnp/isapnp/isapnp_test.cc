// ISA Plug and Play against a model of one card on the three ports: the initiation key, the
// serial isolation and its checksum, the card select number, the card's resource data read
// into a card with two logical devices, and the protocol programming and reading a device.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bitops.h>
#include <norvo/uaccess.h>
#include "isapnp.h"

namespace {

// Models one card as a state machine behind three port functions and runs the ISA PnP driver
// against it, from the initiation key to programming and reading a logical device. The port
// functions take no context, so they work on the global card pointer, which a case sets before it
// installs model_ops and clears after it has taken them out. Driver calls reach model_addr(),
// which latches a register, and model_data() or model_read(), which act on it according to the
// state. The cases also change driver globals such as isapnp_rdp, so they save them first and put
// them back at the end.
enum { WAIT_FOR_KEY, SLEEP, ISOLATION, CONFIG };

// bitpos counts the 72 serial bits and second tells which of the two reads of a bit is due. pos
// runs over the 9 serial bytes and then over data, which belongs to the caller and has to outlive
// the model. cfg has one row of registers per logical device.
struct card_model {
	int state;
	int key_pos;
	u8 key[32];
	u8 reg, csn, logdev;
	u16 rdp;
	u8 serial[9];
	int bitpos;
	bool second;
	const u8 *data;
	int len, pos;
	u8 cfg[2][256];
};

card_model *card;

void model_addr(u8 v)
{
	if (card->state == WAIT_FOR_KEY) {
		// A wrong byte restarts the match but still counts as the first key byte if it equals
		// key[0]: 0x6a, 0x6a, 0xb5 leaves key_pos at 2.
		if (v == card->key[card->key_pos])
			card->key_pos++;
		else
			card->key_pos = v == card->key[0];
		if (card->key_pos == 32) {
			card->state = SLEEP;
			card->key_pos = 0;
		}
		return;
	}
	card->reg = v;
}

void model_data(u8 v)
{
	if (card->state == WAIT_FOR_KEY)
		return;
	switch (card->reg) {
	case 0x00:
		// The value carries the port without its two low bits, which are set here: 0x82 gives
		// 0x208 | 3 = 0x20b.
		card->rdp = (v << 2) | 3;
		break;
	case 0x02:
		if (v & 0x04)
			card->csn = 0;
		if (v & 0x02) {
			card->state = WAIT_FOR_KEY;
			card->key_pos = 0;
		}
		break;
	case 0x03:
		// A wake restarts the resource data and addresses cards by select number. Zero reaches
		// only a card that has none yet, so once this one is numbered the next wake with 0 puts it
		// to sleep and a further isolation round finds nobody.
		card->pos = 0;
		if (v != card->csn)
			card->state = SLEEP;
		else if (v == 0) {
			card->state = ISOLATION;
			card->bitpos = 0;
			card->second = false;
		} else {
			card->state = CONFIG;
		}
		break;
	case 0x06:
		if (card->state == ISOLATION) {
			card->csn = v;
			card->state = CONFIG;
		}
		break;
	case 0x07:
		// Masked to the two rows of cfg, so a larger number cannot index past them.
		card->logdev = v & 1;
		break;
	default:
		if (card->state == CONFIG)
			card->cfg[card->logdev][card->reg] = v;
	}
}

u8 model_read(u16 rdp)
{
	// A port no card drives reads as floating lines.
	if (rdp != card->rdp)
		return 0xff;
	if (card->reg == 0x01) {
		int bit;

		// Each serial bit, lowest first, takes two reads: 0x55 then 0xaa for a one, 0x00 twice for
		// a zero. The first byte, 0x52, so begins 0, 1, 0, 0. Only the second read advances
		// bitpos, and past bit 71 the lines float.
		if (card->state != ISOLATION || card->bitpos >= 72)
			return 0xff;
		bit = (card->serial[card->bitpos / 8] >> (card->bitpos % 8)) & 1;
		if (!card->second) {
			card->second = true;
			return bit ? 0x55 : 0x00;
		}
		card->second = false;
		card->bitpos++;
		return bit ? 0xaa : 0x00;
	}
	if (card->state != CONFIG)
		return 0xff;
	switch (card->reg) {
	case 0x05:
		// Resource data is ready at once, so a driver polling this status does not wait.
		return 1;
	case 0x04:
		// The 9 serial bytes come before the resource items, so pos 9 is data[0]. Beyond the end
		// the model answers 0 without advancing.
		if (card->pos < 9)
			return card->serial[card->pos++];
		if (card->pos - 9 < card->len)
			return card->data[card->pos++ - 9];
		return 0;
	}
	return card->cfg[card->logdev][card->reg];
}

const struct isapnp_port_ops model_ops = { model_addr, model_data, model_read };

// The card's resource data after its serial identifier; the end item's byte makes the sum 0.
const u8 resource_data[] = {
	0x0a, 0x10, 0x01,				// version 1.0, product 1
	0x82, 9, 0, 'T', 'e', 's', 't', ' ', 'C', 'a', 'r', 'd',
	0x15, 0x52, 0x74, 0x01, 0x01, 0x00,		// logical device TST0101
	0x22, 0x20, 0x00,				// IRQ 5
	0x30,						// dependent set, no priority byte
	0x47, 0x01, 0x20, 0x02, 0x80, 0x02, 0x20, 0x10,	// I/O 0x220-0x280 step 0x20
	0x38,
	0x15, 0x52, 0x74, 0x01, 0x02, 0x00,		// logical device TST0102
	0x1c, 0x41, 0xd0, 0xb0, 0x2f,			// compatible PNPb02f
	0x4b, 0x01, 0x02, 0x02,				// fixed I/O 0x201
	0x79, 0x00,					// end (checksum set below)
};

void model_init(card_model *m, u8 *data)
{
	u8 code = 0x6a, c = 0x6a;

	// Zeroing also sets the starting state: WAIT_FOR_KEY is 0, no select number is assigned and
	// the configuration registers are clear.
	memset(m, 0, sizeof(*m));
	for (int i = 0; i < 32; i++) {
		m->key[i] = code;
		// The key is a shift register fed with the exclusive or of its two low bits: 0x6a has bits
		// 0 and 1, so 0x80 joins 0x35 to make 0xb5, and 0xda follows.
		code = (code >> 1) | (((code & 1) ^ ((code >> 1) & 1)) << 7);
	}
	// Vendor TST0100, serial number 0x12345678, and the isolation checksum of those 64 bits.
	static const u8 id[8] = { 0x52, 0x74, 0x01, 0x00, 0x78, 0x56, 0x34, 0x12 };
	memcpy(m->serial, id, 8);
	for (int i = 0; i < 64; i++) {
		u8 bit = (id[i / 8] >> (i % 8)) & 1;

		// The checksum uses the same register and start value as the key, with each serial bit
		// mixed into the feedback, in the order in which model_read() sends them.
		c = ((((c ^ (c >> 1)) & 1) ^ bit) << 7) | (c >> 1);
	}
	m->serial[8] = c;
	memcpy(data, resource_data, sizeof(resource_data));
	u8 sum = 0;
	// The last byte is left out because it is the checksum itself; its negated sum brings the
	// total to 0 modulo 256, as a sum of 0x30 would give 0xd0.
	for (size_t i = 0; i + 1 < sizeof(resource_data); i++)
		sum += data[i];
	data[sizeof(resource_data) - 1] = (u8)-sum;
	m->data = data;
	m->len = sizeof(resource_data);
}

} // namespace

static void card_isolation(struct ktest *t)
{
	u8 *data = (u8 *)kmalloc(sizeof(resource_data), GFP_KERNEL);
	// Taken before isolation, which changes both globals.
	int saved_rdp = isapnp_rdp, saved_count = isapnp_csn_count;
	struct pnp_card *found = NULL, *c;
	struct ktest_log log;

	card = (card_model *)kmalloc(sizeof(*card), GFP_KERNEL);
	KTEST_ASSERT(t, card && data);
	model_init(card, data);
	isapnp_set_port_ops(&model_ops);
	ktest_log_start(&log);

	KTEST_EXPECT_EQ(t, isapnp_isolate(), 1);
	KTEST_EXPECT_EQ(t, card->csn, 1);
	KTEST_EXPECT_EQ(t, card->state, WAIT_FOR_KEY);
	KTEST_EXPECT_EQ(t, isapnp_rdp & 3, 3);
	KTEST_EXPECT_EQ(t, card->rdp, isapnp_rdp);
	KTEST_EXPECT_EQ(t, isapnp_build_device_list(), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "invalid checksum"), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "unknown tag"), 0);

	list_for_each_entry(c, &isapnp_protocol.cards, protocol_list)
		if (c->number == 1)
			found = c;
	KTEST_ASSERT(t, found);
	KTEST_EXPECT_STREQ(t, found->id->id, "TST0100");
	KTEST_EXPECT_STREQ(t, found->name, "Test Card");
	KTEST_EXPECT_EQ(t, found->pnpver, 0x10);
	KTEST_EXPECT_EQ(t, found->serial, 0x12345678u);
	KTEST_EXPECT_EQ(t, found->checksum, 0);

	struct pnp_dev *devs[2] = {}, *dev;
	int n = 0;
	card_for_each_dev(found, dev) {
		// Counting goes on past two while storing stops, so a third device fails the check below
		// instead of overrunning devs.
		if (n < 2)
			devs[n] = dev;
		n++;
	}
	KTEST_ASSERT(t, n == 2);
	KTEST_EXPECT_STREQ(t, devs[0]->id->id, "TST0101");
	char name[16];
	snprintf(name, sizeof(name), "%02x:01.00", isapnp_protocol.number);
	KTEST_EXPECT_STREQ(t, dev_name(&devs[0]->dev), name);
	KTEST_EXPECT_EQ(t, devs[0]->num_dependent_sets, 1u);
	KTEST_EXPECT_EQ(t, devs[0]->capabilities, 0x0f);
	struct pnp_option *opt = list_first_entry(&devs[0]->options, struct pnp_option, list);
	// The IRQ item stands before the dependent set, so it is the first option. Its mask bytes
	// 0x20, 0x00 have only bit 5 set, and without a flags byte the item means high edge.
	KTEST_EXPECT(t, opt->type == RES_FLAG_IRQ && test_bit(5, opt->u.irq.map));
	KTEST_EXPECT_EQ(t, opt->u.irq.flags, IORESOURCE_IRQ_HIGHEDGE);
	KTEST_EXPECT_STREQ(t, devs[1]->id->id, "TST0102");
	// The compatible identifier is chained behind the device's own.
	KTEST_EXPECT(t, devs[1]->id->next && !strcmp(devs[1]->id->next->id, "PNPb02f"));
	KTEST_EXPECT(t, pnp_possible_config(devs[1], RES_FLAG_IO, 0x201, 2));

	// Programming: line 2 is written as 9, the port high byte first, then activation.
	pnp_add_io_resource(devs[0], 0x240, 0x24f, 0);
	pnp_add_irq_resource(devs[0], 2, 0);
	KTEST_EXPECT_EQ(t, isapnp_protocol.set(devs[0]), 0);
	KTEST_EXPECT(t, card->cfg[0][0x60] == 0x02 && card->cfg[0][0x61] == 0x40);
	KTEST_EXPECT_EQ(t, card->cfg[0][0x70], 9);
	KTEST_EXPECT_EQ(t, card->cfg[0][0x30], 1);
	KTEST_EXPECT_EQ(t, card->cfg[1][0x30], 0);
	// Put straight into the model's registers, for get() to read back. Channel 4 stands for none,
	// so that slot exists but is not enabled.
	card->cfg[0][0x74] = 4;	// no DMA channel
	card->cfg[0][0x75] = 3;
	KTEST_EXPECT_EQ(t, isapnp_protocol.get(devs[0]), 0);
	struct resource *r = pnp_get_resource(devs[0], RES_FLAG_IO, 0);
	KTEST_EXPECT(t, r && r->start == 0x240 && pnp_resource_enabled(r));
	r = pnp_get_resource(devs[0], RES_FLAG_IO, 1);
	KTEST_EXPECT(t, r && !pnp_resource_enabled(r));
	r = pnp_get_resource(devs[0], PNP_RES_DMA, 0);
	KTEST_EXPECT(t, r && !pnp_resource_enabled(r));
	r = pnp_get_resource(devs[0], PNP_RES_DMA, 1);
	KTEST_EXPECT(t, r && r->start == 3 && pnp_resource_enabled(r));
	KTEST_EXPECT_EQ(t, isapnp_protocol.disable(devs[0]), 0);
	KTEST_EXPECT_EQ(t, card->cfg[0][0x30], 0);
	// The device is already inactive, so a second disable is refused.
	KTEST_EXPECT_EQ(t, isapnp_protocol.disable(devs[0]), -EINVAL);

	// Card select numbers outside the isolated ones never touch the ports.
	card->reg = 0x55;
	// With one card isolated, 0 and 2 are out of range, and so is logical device 11. A
	// configuration cycle that went ahead would send the key and then select registers, leaving
	// something other than 0x55 in reg.
	KTEST_EXPECT_EQ(t, isapnp_cfg_begin(0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, isapnp_cfg_begin(2, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, isapnp_cfg_begin(1, 11), -EINVAL);
	KTEST_EXPECT_EQ(t, card->reg, 0x55);

	// The port is released while isapnp_rdp still names it, and the model's functions are taken
	// out before card is freed, since they dereference it.
	pnp_remove_card(found);
	isapnp_release_rdp();
	isapnp_set_port_ops(NULL);
	isapnp_rdp = saved_rdp;
	isapnp_csn_count = saved_count;
	kfree(card);
	card = NULL;
	kfree(data);
}

static void no_card(struct ktest *t)
{
	// Nothing answers: every read-data port up to 0x3ff is tried, the probe area skipped.
	card_model *m = (card_model *)kzalloc(sizeof(*m), GFP_KERNEL);
	int saved_rdp = isapnp_rdp, saved_count = isapnp_csn_count;

	KTEST_ASSERT(t, m);
	card = m;
	// No port that isolation tries equals 0xffff, so model_read() answers 0xff.
	card->rdp = 0xffff;
	isapnp_set_port_ops(&model_ops);
	KTEST_EXPECT_EQ(t, isapnp_isolate(), -1);
	// A failed search leaves the port past the range, one more reason to restore it below.
	KTEST_EXPECT_GT(t, isapnp_rdp, 0x3ff);
	isapnp_release_rdp();
	isapnp_set_port_ops(NULL);
	isapnp_rdp = saved_rdp;
	isapnp_csn_count = saved_count;
	card = NULL;
	kfree(m);
}

// The model's card isolated and read, for the cases below; card_down() takes it away.
static struct pnp_card *card_up(u8 *data)
{
	struct pnp_card *c;

	card = (card_model *)kmalloc(sizeof(*card), GFP_KERNEL);
	if (!card)
		return NULL;
	model_init(card, data);
	isapnp_set_port_ops(&model_ops);
	if (isapnp_isolate() != 1 || isapnp_build_device_list())
		return NULL;
	list_for_each_entry(c, &isapnp_protocol.cards, protocol_list)
		if (c->number == 1)
			return c;
	return NULL;
}

// Undoes card_up(), also when c is NULL. The caller saves both globals before card_up(), as
// isolation overwrites them.
static void card_down(struct pnp_card *c, int saved_rdp, int saved_count)
{
	if (c)
		pnp_remove_card(c);
	isapnp_release_rdp();
	isapnp_set_port_ops(NULL);
	isapnp_rdp = saved_rdp;
	isapnp_csn_count = saved_count;
	kfree(card);
	card = NULL;
}

static void lookups(struct ktest *t)
{
	static const struct {
		u16 vendor, device;
		const char *text;
	} ids[] = {
		{ 0x7452, 0x0101, "TST0101" },
		{ 0x7452, 0x0201, "TST0102" },
		{ 0xd041, 0x0105, "PNP0501" },
		{ 0xd041, 0x2fb0, "PNPb02f" },
		{ 0x7452, 0x0001, "TST0100" },
	};
	// The numbers hold the identifier's bytes low byte first: 0x7452 is 0x52, 0x74, which packs T,
	// S, T in five bits each, and 0x0201 is 0x01, 0x02, printed as 0102.
	for (const auto &c : ids) {
		char buf[16];

		pnp_convert_id(buf, c.vendor, c.device);
		KTEST_EXPECT_STREQ(t, buf, c.text);
	}

	u8 *data = (u8 *)kmalloc(sizeof(resource_data), GFP_KERNEL);
	int saved_rdp = isapnp_rdp, saved_count = isapnp_csn_count;
	KTEST_ASSERT(t, data);
	struct pnp_card *found = card_up(data);
	KTEST_ASSERT(t, found);
	struct pnp_dev *dev0 = card_to_pnp_dev(found->devices.next);
	struct pnp_dev *dev1 = card_to_pnp_dev(dev0->card_list.next);

	KTEST_EXPECT_EQ(t, isapnp_present(), 1);
	KTEST_EXPECT(t, pnp_find_card(0x7452, 0x0001, NULL) == found);
	KTEST_EXPECT(t, !pnp_find_card(0x7452, 0x0001, found));
	// 0x0101 names a logical device, which a card search must not match.
	KTEST_EXPECT(t, !pnp_find_card(0x7452, 0x0101, NULL));
	// Any card: the walk reaches this one, then ends.
	struct pnp_card *any = NULL;
	int seen = 0;
	// Adds one only for the model's card, so a walk that returned to it would show as 2.
	while ((any = pnp_find_card(ISAPNP_ANY_ID, ISAPNP_ANY_ID, any)))
		seen += any == found;
	KTEST_EXPECT_EQ(t, seen, 1);

	KTEST_EXPECT(t, pnp_find_dev(found, 0x7452, 0x0201, NULL) == dev1);
	KTEST_EXPECT(t, pnp_find_dev(found, 0x7452, 0x0101, NULL) == dev0);
	KTEST_EXPECT(t, !pnp_find_dev(found, 0x7452, 0x0101, dev0));
	KTEST_EXPECT(t, pnp_find_dev(found, ISAPNP_ANY_ID, ISAPNP_ANY_ID, dev0) == dev1);
	KTEST_EXPECT(t, !pnp_find_dev(found, ISAPNP_ANY_ID, ISAPNP_ANY_ID, dev1));
	// Over all devices, by a compatible identifier.
	KTEST_EXPECT(t, pnp_find_dev(NULL, 0xd041, 0x2fb0, NULL) == dev1);
	KTEST_EXPECT(t, !pnp_find_dev(NULL, 0xd041, 0x2fb0, dev1));
	// A starting device on another card ends the search.
	struct pnp_card *other = (struct pnp_card *)kzalloc(sizeof(*other), GFP_KERNEL);
	KTEST_ASSERT(t, other);
	// kzalloc() leaves null links; an empty list must point to itself to be walked.
	INIT_LIST_HEAD(&other->devices);
	KTEST_EXPECT(t, !pnp_find_dev(other, ISAPNP_ANY_ID, ISAPNP_ANY_ID, dev0));
	kfree(other);

	card_down(found, saved_rdp, saved_count);
	KTEST_EXPECT_EQ(t, isapnp_present(), 0);
	kfree(data);
}

static void register_files(struct ktest *t)
{
	u8 *data = (u8 *)kmalloc(sizeof(resource_data), GFP_KERNEL);
	int saved_rdp = isapnp_rdp, saved_count = isapnp_csn_count;
	u8 *buf = (u8 *)kmalloc(300, GFP_KERNEL);

	KTEST_ASSERT(t, data && buf);
	struct pnp_card *found = card_up(data);
	KTEST_ASSERT(t, found);
	struct pnp_dev *dev1 = card_to_pnp_dev(found->devices.next->next);

	KTEST_EXPECT_EQ(t, isapnp_proc_init(), 0);
	KTEST_EXPECT(t, found->procdir && dev1->procent);
	// Gives each register a different value, so a read at a wrong offset shows.
	for (int i = 0; i < 256; i++)
		card->cfg[1][i] = i ^ 0xa5;

	static const struct {
		loff_t pos;
		size_t count;
		ssize_t got;
	} reads[] = {
		{ 200, 300, 56 },
		{ 0x06, 3, 3 },	// below 0x06 the model answers as the isolation would
		{ 0x60, 2, 2 },
		{ 255, 10, 1 },
		{ 256, 10, 0 },
		{ 1000, 1, 0 },
	};
	mm_segment_t old_fs = get_fs();
	// buf is kernel memory, which access_ok() and put_user() accept only under KERNEL_DS. Back
	// under USER_DS the same buffer is refused with -EINVAL.
	set_fs(KERNEL_DS);
	for (const auto &r : reads) {
		loff_t pos = r.pos;

		memset(buf, 0, 300);
		KTEST_EXPECT_EQ(t, isapnp_proc_read_dev(dev1, (char __user *)buf, r.count, &pos), r.got);
		KTEST_EXPECT_EQ(t, pos, r.got > 0 ? r.pos + r.got : r.pos);
		bool same = true;
		for (ssize_t i = 0; i < r.got; i++)
			same &= buf[i] == ((r.pos + i) ^ 0xa5);
		KTEST_EXPECT_MSG(t, same, "registers from %lld", (long long)r.pos);
	}
	set_fs(USER_DS);
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, isapnp_proc_read_dev(dev1, (char __user *)buf, 16, &pos), -EINVAL);
	set_fs(old_fs);
	// The card's registers were read between the key and wait-for-key.
	KTEST_EXPECT_EQ(t, card->state, WAIT_FOR_KEY);

	// Has to run while the card is still listed, because it finds the procdir and procent pointers
	// to clear through that list.
	isapnp_proc_done();
	card_down(found, saved_rdp, saved_count);
	kfree(buf);
	kfree(data);
}

static void parameters(struct ktest *t)
{
	static const struct {
		const char *arg;
		int rdp, reset, verbose;
	} cases[] = {
		{ "0x20b", 0x20b, 1, 1 },
		{ "0x210,0", 0x210, 0, 1 },
		{ "0x213,0,2", 0x213, 0, 2 },
		{ "0,1,0", 0, 1, 0 },
	};
	int saved_rdp = isapnp_rdp, saved_reset = isapnp_reset, saved_verbose = isapnp_verbose;

	for (const auto &c : cases) {
		char buf[24];

		// isapnp_setup() takes a writable string, so it gets a copy. The globals are preset each
		// round, so a field left out shows as 1: "0x210,0" leaves verbose alone.
		strlcpy(buf, c.arg, sizeof(buf));
		isapnp_rdp = 0;
		isapnp_reset = 1;
		isapnp_verbose = 1;
		KTEST_EXPECT_EQ(t, isapnp_setup(buf), 1);
		KTEST_EXPECT_MSG(t, isapnp_rdp == c.rdp && isapnp_reset == c.reset &&
				 isapnp_verbose == c.verbose, "%s", c.arg);
	}
	isapnp_rdp = saved_rdp;
	isapnp_reset = saved_reset;
	isapnp_verbose = saved_verbose;
}

static void given_port(struct ktest *t)
{
	static const struct {
		int given;	// the parameter's value
		int ret, port;	// the answer and the port then in use
	} cases[] = {
		{ 0x20b, 1, 0x20b },
		{ 0x210, 1, 0x213 },
		{ 0x30c, 1, 0x30f },
		{ 0x202, 0, 0x202 },	// not a read-data port: isolation chooses one
		{ 0x400, 0, 0x400 },
		{ 0x231, -EBUSY, 0x233 },	// held by someone else
	};
	int saved_rdp = isapnp_rdp;
	card_model *m = (card_model *)kzalloc(sizeof(*m), GFP_KERNEL);
	struct resource *holder = request_region(0x233, 1, "test holder");

	KTEST_ASSERT(t, m && holder);
	card = m;
	isapnp_set_port_ops(&model_ops);
	for (const auto &c : cases) {
		struct ktest_log log;

		isapnp_rdp = c.given;
		card->rdp = 0;
		// model_init() is not run here, so the model has no key sequence to match. In SLEEP it
		// latches addresses directly, and the port write reaches register 0: 0x213 goes out as
		// 0x84 and comes back as 0x213.
		card->state = SLEEP;
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, isapnp_given_rdp(), c.ret);
		KTEST_EXPECT_MSG(t, isapnp_rdp == c.port, "%#x became %#x", c.given, isapnp_rdp);
		if (c.ret == 1) {
			// Set in the cards, and held under the name drivers see.
			KTEST_EXPECT_EQ(t, card->rdp, c.port);
			struct resource *r = request_region(c.port, 1, "test");
			KTEST_EXPECT(t, !r);
			if (r)
				release_region(c.port, 1);
			// Drops the claim isapnp_given_rdp() made; the release above is only for a claim the
			// test itself got.
			release_region(c.port, 1);
		}
		if (c.ret < 0)
			KTEST_EXPECT_EQ(t, ktest_log_count(&log, "isapnp: Read Data Register 0x233 already used"), 1);
	}
	release_region(0x233, 1);
	isapnp_set_port_ops(NULL);
	isapnp_rdp = saved_rdp;
	card = NULL;
	kfree(m);
}

KTEST_SUITE(isapnp, KTEST_CASE(card_isolation), KTEST_CASE(no_card), KTEST_CASE(lookups),
	    KTEST_CASE(register_files), KTEST_CASE(parameters), KTEST_CASE(given_port));
