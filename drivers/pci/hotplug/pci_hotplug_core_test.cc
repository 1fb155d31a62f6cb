// The hot-plug core with a fake controller driver on the fake PCI bus: which control files a
// slot gets for the operations it has, what reads and writes of them reach, the refusals of
// registration and deregistration, the module link, and bus numbers for a hot-added bridge.
#define KBUILD_MODNAME "pci_hotplug_core_test"
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/pci_hotplug.h>
#include "../pci_fixture.h"

#define MNT "/kt-hpcore"
#define SLOTS MNT "/bus/pci/slots/"

// A fake driver's slot: what each operation was asked, and the answers it gives.
struct fake_hp {
	struct hotplug_slot slot;
	struct hotplug_slot_info info;
	struct hotplug_slot_ops ops;
	int enabled, disabled, released, tested;
	int attention_set;
	u8 power, attention, latch, adapter;
	int adapter_error;
};

#define to_fake(s) container_of(s, struct fake_hp, slot)

static int fake_enable(struct hotplug_slot *s)
{
	to_fake(s)->enabled++;
	return 0;
}
static int fake_disable(struct hotplug_slot *s)
{
	to_fake(s)->disabled++;
	return 0;
}
static int fake_set_attention(struct hotplug_slot *s, u8 v)
{
	to_fake(s)->attention_set = v;
	return 0;
}
static int fake_test(struct hotplug_slot *s, u32 v)
{
	to_fake(s)->tested = (int)v;
	return 0;
}
static int fake_get_power(struct hotplug_slot *s, u8 *v)
{
	*v = to_fake(s)->power;
	return 0;
}
static int fake_get_latch(struct hotplug_slot *s, u8 *v)
{
	*v = to_fake(s)->latch;
	return 0;
}
static int fake_get_adapter(struct hotplug_slot *s, u8 *v)
{
	*v = to_fake(s)->adapter;
	return to_fake(s)->adapter_error;
}
static void fake_release(struct hotplug_slot *s)
{
	to_fake(s)->released++;
}

static struct fake_hp *fake_hp_new(const struct hotplug_slot_ops *ops)
{
	struct fake_hp *hp = (struct fake_hp *)kzalloc(sizeof(*hp), GFP_KERNEL);

	if (!hp)
		return NULL;
	hp->ops = *ops;
	hp->slot.ops = &hp->ops;
	hp->slot.info = &hp->info;
	hp->slot.release = fake_release;
	return hp;
}

static long write_str(const char *path, const char *text)
{
	return ktest_write_file(path, text, strlen(text));
}

static const char *read_str(const char *path)
{
	static char buf[32];
	long n = ktest_read_file(path, buf, sizeof(buf));

	if (n < 0)
		snprintf(buf, sizeof(buf), "error %ld", n);
	return buf;
}

static void hp_files_follow_operations(struct ktest *t)
{
	static const struct {
		struct hotplug_slot_ops ops;
		// Expected modes of power, attention, latch, adapter, test (0: absent).
		u32 modes[5];
	} cases[] = {
		{ { .enable_slot = fake_enable }, { 0644, 0, 0, 0, 0 } },
		{ { .get_power_status = fake_get_power, .get_adapter_status = fake_get_adapter },
		  { 0644, 0, 0, 0444, 0 } },
		{ { .set_attention_status = fake_set_attention, .get_latch_status = fake_get_latch },
		  { 0, 0644, 0444, 0, 0 } },
		{ { .hardware_test = fake_test }, { 0, 0, 0, 0, 0644 } },
		{ {}, { 0, 0, 0, 0, 0 } },
	};
	static const char *const files[] = { "power", "attention", "latch", "adapter", "test" };
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	struct pci_bus *root = fake_pci_scan(fp);
	KTEST_ASSERT(t, root);
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		struct fake_hp *hp = fake_hp_new(&cases[i].ops);
		KTEST_ASSERT(t, hp);
		KTEST_EXPECT_EQ(t, pci_hp_register(&hp->slot, root, 2, "hpfiles"), 0);
		for (unsigned int f = 0; f < ARRAY_SIZE(files); f++) {
			char path[64];
			snprintf(path, sizeof(path), SLOTS "hpfiles/%s", files[f]);
			u32 mode = ktest_mode_of(path);
			KTEST_EXPECT_MSG(t, (mode & 0777) == cases[i].modes[f],
					 "case %u: %s has mode %o", i, files[f], mode & 0777);
		}
		// The slot's own files stay.
		KTEST_EXPECT_STREQ(t, read_str(SLOTS "hpfiles/address"), "007e:00:02\n");
		KTEST_EXPECT(t, hp->slot.pci_slot && hp->slot.pci_slot->hotplug == &hp->slot);
		KTEST_EXPECT_EQ(t, pci_hp_deregister(&hp->slot), 0);
		KTEST_EXPECT_EQ(t, hp->released, 1);
		KTEST_EXPECT_EQ(t, ktest_mode_of(SLOTS "hpfiles/address"), 0u);
		kfree(hp);
	}
	fake_pci_free(fp);
}

static void hp_reads_and_writes(struct ktest *t)
{
	static const struct hotplug_slot_ops ops = {
		.enable_slot = fake_enable, .disable_slot = fake_disable,
		.set_attention_status = fake_set_attention, .hardware_test = fake_test,
		.get_power_status = fake_get_power, .get_latch_status = fake_get_latch,
		.get_adapter_status = fake_get_adapter,
	};
	struct ktest_log log;
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	struct pci_bus *root = fake_pci_scan(fp);
	KTEST_ASSERT(t, root);
	struct fake_hp *hp = fake_hp_new(&ops);
	KTEST_ASSERT(t, hp);
	hp->power = 1;
	hp->latch = 0;
	hp->adapter = 1;
	// No attention getter: the info byte shows.
	hp->info.attention_status = 7;
	KTEST_ASSERT(t, pci_hp_register(&hp->slot, root, 3, "hprw") == 0);

	KTEST_EXPECT_STREQ(t, read_str(SLOTS "hprw/power"), "1\n");
	KTEST_EXPECT_STREQ(t, read_str(SLOTS "hprw/latch"), "0\n");
	KTEST_EXPECT_STREQ(t, read_str(SLOTS "hprw/adapter"), "1\n");
	KTEST_EXPECT_STREQ(t, read_str(SLOTS "hprw/attention"), "7\n");
	// A getter's error reaches the reader.
	hp->adapter_error = -EIO;
	KTEST_EXPECT_STREQ(t, read_str(SLOTS "hprw/adapter"), "error -5");
	hp->adapter_error = 0;
	// The change of info shows where no getter is.
	struct hotplug_slot_info info = { .attention_status = 2 };
	KTEST_EXPECT_EQ(t, pci_hp_change_slot_info(&hp->slot, &info), 0);
	KTEST_EXPECT_STREQ(t, read_str(SLOTS "hprw/attention"), "2\n");
	KTEST_EXPECT_EQ(t, pci_hp_change_slot_info(&hp->slot, NULL), -ENODEV);
	KTEST_EXPECT_EQ(t, pci_hp_change_slot_info(NULL, &info), -ENODEV);

	// Power writes: the low byte chooses; trailing text is ignored.
	KTEST_EXPECT_EQ(t, write_str(SLOTS "hprw/power", "1\n"), 2L);
	KTEST_EXPECT_EQ(t, hp->enabled, 1);
	KTEST_EXPECT_EQ(t, write_str(SLOTS "hprw/power", "256"), 3L);
	KTEST_EXPECT_EQ(t, hp->disabled, 1);
	KTEST_EXPECT_EQ(t, write_str(SLOTS "hprw/power", "0x1"), 3L); // "0": disable
	KTEST_EXPECT_EQ(t, hp->disabled, 2);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, write_str(SLOTS "hprw/power", "2"), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "pci_hotplug: Illegal value specified for power"), 1);
	KTEST_EXPECT_EQ(t, hp->enabled + hp->disabled, 3);

	KTEST_EXPECT_EQ(t, write_str(SLOTS "hprw/attention", "258"), 3L);
	KTEST_EXPECT_EQ(t, hp->attention_set, 2);
	KTEST_EXPECT_EQ(t, write_str(SLOTS "hprw/test", "70000"), 5L);
	KTEST_EXPECT_EQ(t, hp->tested, 70000);
	KTEST_EXPECT_EQ(t, pci_hp_deregister(&hp->slot), 0);
	kfree(hp);

	// Writing 1 to a slot without enable_slot does nothing and takes the bytes.
	static const struct hotplug_slot_ops only_disable = { .disable_slot = fake_disable };
	hp = fake_hp_new(&only_disable);
	KTEST_ASSERT(t, hp);
	KTEST_ASSERT(t, pci_hp_register(&hp->slot, root, 3, "hprw") == 0);
	KTEST_EXPECT_EQ(t, write_str(SLOTS "hprw/power", "1"), 1L);
	KTEST_EXPECT_EQ(t, hp->enabled + hp->disabled, 0);
	KTEST_EXPECT_EQ(t, pci_hp_deregister(&hp->slot), 0);
	kfree(hp);
	fake_pci_free(fp);
}

static void hp_register_refusals(struct ktest *t)
{
	static const struct hotplug_slot_ops ops = { .enable_slot = fake_enable };
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	struct pci_bus *root = fake_pci_scan(fp);
	KTEST_ASSERT(t, root);
	struct fake_hp *a = fake_hp_new(&ops), *b = fake_hp_new(&ops);
	KTEST_ASSERT(t, a && b);

	KTEST_EXPECT_EQ(t, pci_hp_register(NULL, root, 1, "x"), -ENODEV);
	a->slot.info = NULL;
	KTEST_EXPECT_EQ(t, pci_hp_register(&a->slot, root, 1, "x"), -EINVAL);
	a->slot.info = &a->info;
	a->slot.release = NULL;
	KTEST_EXPECT_EQ(t, pci_hp_register(&a->slot, root, 1, "x"), -EINVAL);
	a->slot.release = fake_release;
	// Never registered: nothing to deregister.
	KTEST_EXPECT_EQ(t, pci_hp_deregister(&a->slot), -ENODEV);
	KTEST_EXPECT_EQ(t, pci_hp_deregister(NULL), -ENODEV);
	KTEST_EXPECT(t, list_empty(&root->slots));

	KTEST_ASSERT(t, pci_hp_register(&a->slot, root, 1, "x") == 0);
	// A second driver for the same slot number: busy, and the first keeps it.
	KTEST_EXPECT_EQ(t, pci_hp_register(&b->slot, root, 1, "y"), -EBUSY);
	KTEST_EXPECT_STREQ(t, read_str(SLOTS "x/address"), "007e:00:01\n");
	// A slot that only carries another's name is not that one.
	b->slot.pci_slot = a->slot.pci_slot;
	KTEST_EXPECT_EQ(t, pci_hp_deregister(&b->slot), -ENODEV);
	KTEST_EXPECT_EQ(t, b->released, 0);
	KTEST_EXPECT_EQ(t, pci_hp_deregister(&a->slot), 0);
	KTEST_EXPECT_EQ(t, a->released, 1);
	KTEST_EXPECT(t, list_empty(&root->slots));
	kfree(a);
	kfree(b);
	fake_pci_free(fp);
}

// The module link names the registering module's directory in the module set; a module
// without one gets none.
static void hp_module_link(struct ktest *t)
{
	static const struct hotplug_slot_ops ops = { .enable_slot = fake_enable };
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	struct kobject *mod = kobject_create();
	KTEST_ASSERT(t, mod);
	mod->kset = module_kset;
	KTEST_ASSERT(t, kobject_add(mod, NULL, "%s", "kt_hp_mod") == 0);
	struct pci_bus *root = fake_pci_scan(fp);
	KTEST_ASSERT(t, root);
	struct fake_hp *hp = fake_hp_new(&ops);
	KTEST_ASSERT(t, hp);
	KTEST_ASSERT(t, __pci_hp_register(&hp->slot, root, 9, "hpmod", NULL, "kt_hp_mod") == 0);
	KTEST_EXPECT_STREQ(t, hp->ops.mod_name, "kt_hp_mod");
	KTEST_EXPECT(t, S_ISLNK(ktest_mode_of(SLOTS "hpmod/module")));
	KTEST_EXPECT(t, S_ISDIR(ktest_mode_of(SLOTS "hpmod/module/")));
	KTEST_EXPECT_EQ(t, pci_hp_deregister(&hp->slot), 0);
	kfree(hp);
	hp = fake_hp_new(&ops);
	KTEST_ASSERT(t, hp);
	KTEST_ASSERT(t, __pci_hp_register(&hp->slot, root, 9, "hpmod", NULL, "no_such_mod") == 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(SLOTS "hpmod/module"), 0u);
	KTEST_EXPECT_EQ(t, pci_hp_deregister(&hp->slot), 0);
	kfree(hp);
	kobject_put(mod);
	fake_pci_free(fp);
}

static void hp_add_bridge_bus_numbers(struct ktest *t)
{
	struct ktest_log log;
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	// Buses 1 and 2 are taken below the first bridge; the hot-added one gets 3.
	KTEST_ASSERT(t, fake_pci_add_bridge(fp, 0, PCI_DEVFN(1, 0), 1, 2, false));
	KTEST_ASSERT(t, fake_pci_add_bridge(fp, 1, PCI_DEVFN(0, 0), 2, 2, false));
	struct pci_bus *root = fake_pci_scan(fp);
	KTEST_ASSERT(t, root);
	KTEST_ASSERT(t, fake_pci_add_bridge(fp, 0, PCI_DEVFN(2, 0), 0, 0, false));
	struct pci_dev *br = pci_scan_single_device(root, PCI_DEVFN(2, 0));
	KTEST_ASSERT(t, br);
	KTEST_EXPECT_EQ(t, pci_hp_add_bridge(br), 0);
	KTEST_ASSERT(t, br->subordinate);
	KTEST_EXPECT_EQ(t, br->subordinate->number, 3);

	// With the parent's range used up, a further bridge gets none.
	KTEST_ASSERT(t, fake_pci_add_bridge(fp, 0, PCI_DEVFN(3, 0), 0, 0, false));
	struct pci_dev *br2 = pci_scan_single_device(root, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, br2);
	resource_size_t end = root->busn_res.end;
	root->busn_res.end = 3;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, pci_hp_add_bridge(br2), -1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "No bus number available for hot-added bridge 007e:00:03.0"), 1);
	KTEST_EXPECT(t, !br2->subordinate);
	root->busn_res.end = end;
	fake_pci_free(fp);
}

KTEST_SUITE(pci_hotplug_core, KTEST_CASE(hp_files_follow_operations), KTEST_CASE(hp_reads_and_writes),
	    KTEST_CASE(hp_register_refusals), KTEST_CASE(hp_module_link),
	    KTEST_CASE(hp_add_bridge_bus_numbers));
