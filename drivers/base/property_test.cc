// Device properties from a property set: reads of each width, wrong types and sizes, the
// element count without a buffer, strings, and devices without a usable node.
#include <norvo/ktest.h>
#include <norvo/device.h>
#include <norvo/property.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>

static const u8 bytes[] = { 1, 2, 3 };
static const u16 halves[] = { 0x1234, 0x5678 };
static const u32 words[] = { 0xdeadbeef };
static const u64 quads[] = { 0x0123456789abcdefULL, 42 };
static const char *const names[] = { "first", "second" };

static struct property_entry entries[] = {
	{ "bytes", DEV_PROP_U8, 3, bytes },
	{ "halves", DEV_PROP_U16, 2, halves },
	{ "word", DEV_PROP_U32, 1, words },
	{ "quads", DEV_PROP_U64, 2, quads },
	{ "names", DEV_PROP_STRING, 2, names },
	{ NULL, DEV_PROP_U8, 0, NULL },
};

// A device with the set attached, as board code would.
static void with_set(struct device *dev, struct property_set *pset)
{
	memset(dev, 0, sizeof(*dev));
	pset->properties = entries;
	device_add_property_set(dev, pset);
}

static void array_reads(struct ktest *t)
{
	struct device dev;
	struct property_set pset = {};
	union {
		u8 b[4];
		u16 h[3];
		u32 w[2];
		u64 q[3];
		const char *s[3];
	} out;
	static const struct {
		const char *name;
		enum dev_prop_type type;
		size_t count;
		bool buffer;
		int ret;
	} cases[] = {
		{ "bytes", DEV_PROP_U8, 3, true, 0 },
		{ "bytes", DEV_PROP_U8, 1, true, 0 },
		{ "bytes", DEV_PROP_U8, 4, true, -EOVERFLOW },
		{ "bytes", DEV_PROP_U8, 0, false, 3 },
		{ "halves", DEV_PROP_U16, 2, true, 0 },
		{ "halves", DEV_PROP_U16, 3, true, -EOVERFLOW },
		{ "halves", DEV_PROP_U16, 0, false, 2 },
		{ "halves", DEV_PROP_U32, 1, true, -EPROTO },
		{ "word", DEV_PROP_U32, 1, true, 0 },
		{ "word", DEV_PROP_U64, 1, true, -EPROTO },
		{ "quads", DEV_PROP_U64, 2, true, 0 },
		{ "quads", DEV_PROP_U8, 0, false, -EPROTO },
		{ "names", DEV_PROP_STRING, 1, true, 0 },
		{ "names", DEV_PROP_STRING, 0, false, 2 },
		{ "missing", DEV_PROP_U32, 1, true, -ENODATA },
	};

	with_set(&dev, &pset);
	KTEST_EXPECT_EQ(t, pset.fwnode.type, FWNODE_PDATA);
	KTEST_EXPECT(t, dev.fwnode == &pset.fwnode);
	for (const auto &c : cases) {
		void *buf = c.buffer ? &out : NULL;
		int ret = -1;

		memset(&out, 0xa5, sizeof(out));
		switch (c.type) {
		case DEV_PROP_U8:
			ret = device_property_read_u8_array(&dev, c.name, (u8 *)buf, c.count);
			break;
		case DEV_PROP_U16:
			ret = device_property_read_u16_array(&dev, c.name, (u16 *)buf, c.count);
			break;
		case DEV_PROP_U32:
			ret = device_property_read_u32_array(&dev, c.name, (u32 *)buf, c.count);
			break;
		case DEV_PROP_U64:
			ret = device_property_read_u64_array(&dev, c.name, (u64 *)buf, c.count);
			break;
		default:
			ret = device_property_read_string_array(&dev, c.name, (const char **)buf,
								c.count);
			break;
		}
		KTEST_EXPECT_EQ(t, ret, c.ret);
		if (ret < 0)
			KTEST_EXPECT_EQ(t, out.b[0], 0xa5);
	}

	// Exactly the asked elements, of the right width.
	KTEST_EXPECT_EQ(t, device_property_read_u16_array(&dev, "halves", out.h, 2), 0);
	KTEST_EXPECT_EQ(t, out.h[0], 0x1234);
	KTEST_EXPECT_EQ(t, out.h[1], 0x5678);
	KTEST_EXPECT_EQ(t, out.h[2], 0xa5a5);
	KTEST_EXPECT_EQ(t, device_property_read_u64(&dev, "quads", &out.q[0]), 0);
	KTEST_EXPECT_EQ(t, out.q[0], 0x0123456789abcdefULL);
	KTEST_EXPECT_EQ(t, device_property_read_u32(&dev, "word", &out.w[0]), 0);
	KTEST_EXPECT_EQ(t, out.w[0], 0xdeadbeefU);
	KTEST_EXPECT_EQ(t, device_property_read_u8(&dev, "bytes", &out.b[0]), 0);
	KTEST_EXPECT_EQ(t, out.b[0], 1);
}

static void strings_and_presence(struct ktest *t)
{
	struct device dev;
	struct property_set pset = {};
	const char *s = NULL;

	with_set(&dev, &pset);
	// A single-string read is an ACPI read: a property set answers only the array form.
	KTEST_EXPECT_EQ(t, device_property_read_string(&dev, "names", &s), -ENXIO);
	KTEST_EXPECT_EQ(t, device_property_read_string_array(&dev, "names", &s, 1), 0);
	KTEST_EXPECT_STREQ(t, s, "first");
	KTEST_EXPECT(t, device_property_present(&dev, "word"));
	KTEST_EXPECT(t, !device_property_present(&dev, "absent"));
	KTEST_EXPECT(t, device_get_next_child_node(&dev, NULL) == NULL);
	KTEST_EXPECT_EQ(t, device_get_child_node_count(&dev), 0u);
}

static void nodes_that_hold_nothing(struct ktest *t)
{
	struct device dev = {};
	struct fwnode_handle primary = { FWNODE_ACPI, NULL };
	struct property_set pset = {};
	u32 v;

	// No node at all.
	KTEST_EXPECT_EQ(t, device_property_read_u32(&dev, "word", &v), -ENODATA);
	KTEST_EXPECT(t, !device_property_present(&dev, "word"));

	// A property set behind a primary node is not consulted: reads go to the primary.
	dev.fwnode = &primary;
	pset.properties = entries;
	device_add_property_set(&dev, &pset);
	KTEST_EXPECT(t, dev.fwnode == &primary);
	KTEST_EXPECT(t, primary.secondary == &pset.fwnode);
	KTEST_EXPECT(t, IS_ERR(pset.fwnode.secondary));
	KTEST_EXPECT_EQ(t, device_property_read_u32(&dev, "word", &v), -ENODATA);
	KTEST_EXPECT_EQ(t, fwnode_property_read_u32_array(&pset.fwnode, "word", &v, 1), 0);

	// Taking the primary away leaves the set in its place.
	set_primary_fwnode(&dev, NULL);
	KTEST_EXPECT(t, dev.fwnode == &pset.fwnode);
	KTEST_EXPECT_EQ(t, device_property_read_u32(&dev, "word", &v), 0);
	KTEST_EXPECT_EQ(t, v, 0xdeadbeefU);
	device_add_property_set(&dev, NULL);
	KTEST_EXPECT(t, dev.fwnode == &pset.fwnode);
}

KTEST_SUITE(property, KTEST_CASE(array_reads), KTEST_CASE(strings_and_presence),
	    KTEST_CASE(nodes_that_hold_nothing));
