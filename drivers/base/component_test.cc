// The component framework: a master binds only once all its components are there, binds them in
// order, unwinds a failing bind, comes down when one goes and up again when it returns, and the
// managed resources of each step are given back.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/component.h>
#include <norvo/devres.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>

static void kt_release(struct device *dev)
{
	kfree(dev);
}

static struct device *kt_device(const char *name)
{
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);

	if (dev) {
		device_initialize(dev);
		dev_set_name(dev, "%s", name);
		dev->release = kt_release;
	}
	return dev;
}

// What happened, in order: "M" master bind, "m" master unbind, "1".."3" component binds,
// "a".."c" component unbinds.
static char trace[64];
static int fail_component; // the component whose bind fails, 0 for none
static int master_actions, component_actions;

static void note(char c)
{
	size_t n = strlen(trace);

	if (n + 1 < sizeof(trace)) {
		trace[n] = c;
		trace[n + 1] = '\0';
	}
}

static void count_master_action(void *)
{
	master_actions++;
}

static void count_component_action(void *)
{
	component_actions++;
}

static int comp_bind(struct device *comp, struct device *master, void *data)
{
	int n = (int)comp->id;

	KTEST_EXPECT((struct ktest *)data, master != NULL);
	note((char)('0' + n));
	// Taken on both sides: each must come back when this component is unbound or fails.
	devm_add_action(comp, count_component_action, NULL);
	devm_add_action(master, count_master_action, NULL);
	return n == fail_component ? -EIO : 0;
}

static void comp_unbind(struct device *comp, struct device *, void *)
{
	note((char)('a' + comp->id - 1));
}

static const struct component_ops comp_ops = {
	.bind = comp_bind,
	.unbind = comp_unbind,
};

static struct ktest *current_test;

static int master_bind(struct device *master)
{
	note('M');
	devm_add_action(master, count_master_action, NULL);
	return component_bind_all(master, current_test);
}

static void master_unbind(struct device *master)
{
	note('m');
	component_unbind_all(master, current_test);
}

static const struct component_master_ops master_ops = {
	.add_components = NULL,
	.bind = master_bind,
	.unbind = master_unbind,
};

static int compare_dev(struct device *dev, void *data)
{
	return dev == data;
}

struct fixture {
	struct device *master, *comp[3];
};

static bool fixture_init(struct fixture *f)
{
	f->master = kt_device("kt-master");
	for (int i = 0; i < 3; i++) {
		char name[16];

		snprintf(name, sizeof(name), "kt-comp%d", i + 1);
		f->comp[i] = kt_device(name);
		if (f->comp[i])
			f->comp[i]->id = (u32)(i + 1);
	}
	return f->master && f->comp[0] && f->comp[1] && f->comp[2];
}

static int add_master(struct fixture *f)
{
	struct component_match *match = NULL;

	for (int i = 0; i < 3; i++)
		component_match_add(f->master, &match, compare_dev, f->comp[i]);
	return component_master_add_with_match(f->master, &master_ops, match);
}

static void fixture_exit(struct fixture *f)
{
	put_device(f->master);
	for (int i = 0; i < 3; i++)
		put_device(f->comp[i]);
}

static void binds_when_all_present(struct ktest *t)
{
	struct fixture f;

	current_test = t;
	KTEST_ASSERT(t, fixture_init(&f));
	fail_component = 0;
	master_actions = component_actions = 0;
	trace[0] = '\0';

	// Components may come before and after the master.
	KTEST_EXPECT_EQ(t, component_add(f.comp[1], &comp_ops), 0);
	KTEST_EXPECT_EQ(t, add_master(&f), 0);
	KTEST_EXPECT_EQ(t, component_add(f.comp[0], &comp_ops), 0);
	KTEST_EXPECT_STREQ(t, trace, "");
	KTEST_EXPECT_EQ(t, component_add(f.comp[2], &comp_ops), 0);
	// In match-table order, not registration order.
	KTEST_EXPECT_STREQ(t, trace, "M123");

	// One goes: the master comes down, its components unbind newest first, every resource the
	// binding took is given back.
	trace[0] = '\0';
	component_del(f.comp[1], &comp_ops);
	KTEST_EXPECT_STREQ(t, trace, "mcba");
	KTEST_EXPECT_EQ(t, component_actions, 3);
	KTEST_EXPECT_EQ(t, master_actions, 4);
	KTEST_EXPECT(t, list_empty(&f.comp[0]->devres_head));
	KTEST_EXPECT(t, list_empty(&f.comp[2]->devres_head));

	// It returns: up again.
	trace[0] = '\0';
	KTEST_EXPECT_EQ(t, component_add(f.comp[1], &comp_ops), 0);
	KTEST_EXPECT_STREQ(t, trace, "M123");

	trace[0] = '\0';
	component_master_del(f.master, &master_ops);
	KTEST_EXPECT_STREQ(t, trace, "mcba");
	for (int i = 0; i < 3; i++)
		component_del(f.comp[i], &comp_ops);
	KTEST_EXPECT_STREQ(t, trace, "mcba");
	// Only the match table is left on the master.
	KTEST_EXPECT_EQ(t, devres_release_all(f.master), 1);
	fixture_exit(&f);
}

static void failing_component_unwinds(struct ktest *t)
{
	struct fixture f;
	struct ktest_log log;

	current_test = t;
	KTEST_ASSERT(t, fixture_init(&f));
	fail_component = 2;
	master_actions = component_actions = 0;
	trace[0] = '\0';

	KTEST_EXPECT_EQ(t, add_master(&f), 0);
	KTEST_EXPECT_EQ(t, component_add(f.comp[0], &comp_ops), 0);
	KTEST_EXPECT_EQ(t, component_add(f.comp[1], &comp_ops), 0);
	ktest_log_start(&log);
	// The last one completes the set; the master's bind fails and so does this addition.
	KTEST_EXPECT_EQ(t, component_add(f.comp[2], &comp_ops), -EIO);
	KTEST_EXPECT_STREQ(t, trace, "M12a");
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "failed to bind kt-comp2"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "master bind failed: -5"), 1);
	// Both groups of the failed component, the first one's group and the master's outer group.
	KTEST_EXPECT_EQ(t, component_actions, 2);
	KTEST_EXPECT_EQ(t, master_actions, 3);
	KTEST_EXPECT(t, list_empty(&f.comp[0]->devres_head));
	KTEST_EXPECT(t, list_empty(&f.comp[1]->devres_head));

	// Once the fault is gone, re-adding the last component brings the master up.
	fail_component = 0;
	trace[0] = '\0';
	KTEST_EXPECT_EQ(t, component_add(f.comp[2], &comp_ops), 0);
	KTEST_EXPECT_STREQ(t, trace, "M123");

	component_master_del(f.master, &master_ops);
	for (int i = 0; i < 3; i++)
		component_del(f.comp[i], &comp_ops);
	KTEST_EXPECT_EQ(t, devres_release_all(f.master), 1);
	fixture_exit(&f);
}

static int add_first(struct device *, struct master *m)
{
	return component_master_add_child(m, compare_dev, nullptr);
}

static void refusals(struct ktest *t)
{
	static const struct component_master_ops both_ops = {
		.add_components = add_first,
		.bind = master_bind,
		.unbind = master_unbind,
	};
	struct fixture f;
	struct component_match *match = NULL;

	KTEST_ASSERT(t, fixture_init(&f));
	component_match_add(f.master, &match, compare_dev, f.comp[0]);
	KTEST_EXPECT_EQ(t, component_master_add_with_match(f.master, &both_ops, match), -EINVAL);
	// Neither a table nor claims of its own: nothing could ever complete it.
	KTEST_EXPECT_EQ(t, component_master_add(f.master, &master_ops), -EINVAL);

	// Deleting what was never added warns and does nothing else.
	KTEST_FAULT_BEGIN(t);
	component_del(f.comp[0], &comp_ops);
	KTEST_FAULT_END(t);
	devres_release_all(f.master);
	fixture_exit(&f);
}

// A table grows past its first capacity without losing entries.
static void match_table_grows(struct ktest *t)
{
	struct fixture f;
	struct component_match *match = NULL;
	struct device *many[20];

	current_test = t;
	KTEST_ASSERT(t, fixture_init(&f));
	for (int i = 0; i < 20; i++) {
		char name[16];

		snprintf(name, sizeof(name), "kt-many%d", i);
		many[i] = kt_device(name);
		KTEST_ASSERT(t, many[i] != NULL);
		many[i]->id = 1;
		component_match_add(f.master, &match, compare_dev, many[i]);
	}
	KTEST_ASSERT(t, !IS_ERR(match));
	fail_component = 0;
	trace[0] = '\0';
	KTEST_EXPECT_EQ(t, component_master_add_with_match(f.master, &master_ops, match), 0);
	for (int i = 0; i < 20; i++)
		KTEST_EXPECT_EQ(t, component_add(many[i], &comp_ops), 0);
	KTEST_EXPECT_EQ(t, (int)strlen(trace), 21);
	KTEST_EXPECT_EQ(t, trace[0], 'M');
	component_master_del(f.master, &master_ops);
	for (int i = 0; i < 20; i++) {
		component_del(many[i], &comp_ops);
		put_device(many[i]);
	}
	devres_release_all(f.master);
	fixture_exit(&f);
}

KTEST_SUITE(component, KTEST_CASE(binds_when_all_present), KTEST_CASE(failing_component_unwinds),
	    KTEST_CASE(refusals), KTEST_CASE(match_table_grows));
