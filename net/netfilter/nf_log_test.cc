// Logging back-ends: registration per family and kind, bindings through the API and the
// net.netfilter.nf_log settings, /proc/net/netfilter/nf_log, which back-end a packet reaches,
// removal of a bound back-end, module references, and the line buffer.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_log.h>
#include "nf_fixture.h"
#include "../../fs/proc/proc_fixture.h"

#define PROC_MNT "/proc-nflog-test"
#define NF_LOG_FILE PROC_MNT "/net/netfilter/nf_log"
#define NF_LOG_SETTING PROC_MNT "/sys/net/netfilter/nf_log/2"

// Which back-end was called last, and with what.
static struct {
	const struct nf_logger *logger;
	int calls;
	u8 pf;
	unsigned int hooknum;
	const struct nf_loginfo *li;
	char prefix[NF_LOG_PREFIXLEN + 8];
} seen;

static void fx_record(const struct nf_logger *logger, u8 pf, unsigned int hooknum,
		      const struct nf_loginfo *li, const char *prefix)
{
	seen.logger = logger;
	seen.calls++;
	seen.pf = pf;
	seen.hooknum = hooknum;
	seen.li = li;
	// The prefix is bounded by the caller; a longer one shows here.
	strlcpy(seen.prefix, prefix, sizeof(seen.prefix));
}

// One back-end function per logger, so that the call shows which one was reached.
#define FX_LOGGER_ARGS                                                                       \
	struct net *, u8 pf, unsigned int hooknum, const struct sk_buff *,                    \
		const struct net_device *, const struct net_device *, const struct nf_loginfo *li, \
		const char *prefix
#define FX_LOGGER(var, name, type)                                                           \
	static void var##_fn(FX_LOGGER_ARGS);                                                \
	static struct nf_logger var = { name, type, var##_fn, NULL };                        \
	static void var##_fn(FX_LOGGER_ARGS)                                                 \
	{                                                                                    \
		fx_record(&var, pf, hooknum, li, prefix);                                    \
	}

FX_LOGGER(tlog, "tlog", NF_LOG_TYPE_LOG)
FX_LOGGER(tulog, "tulog", NF_LOG_TYPE_ULOG)
FX_LOGGER(tall, "tall", NF_LOG_TYPE_LOG)
FX_LOGGER(tlog2, "tlog2", NF_LOG_TYPE_LOG)

static void seen_reset(void)
{
	memset(&seen, 0, sizeof(seen));
}

static const struct nf_loginfo li_log = { .type = NF_LOG_TYPE_LOG };
static const struct nf_loginfo li_ulog = { .type = NF_LOG_TYPE_ULOG };

// Logs one packet of family pf with the given information; how many back-end calls it made.
static int fx_log(u8 pf, const struct nf_loginfo *li, const char *text = "x")
{
	int before = seen.calls;

	nf_log_packet(&init_net, pf, 1, NULL, NULL, NULL, li, "%s", text);
	return seen.calls - before;
}

static void registration(struct ktest *t)
{
	enum op { REG, UNREG, LOGS };
	static const struct {
		const char *name;
		enum op op;
		u8 pf;
		struct nf_logger *logger;
		int want; // result, or back-end calls for LOGS
	} steps[] = {
		{ "family 13", REG, NFPROTO_NUMPROTO, &tlog, -EINVAL },
		{ "IPv4, log kind", REG, NFPROTO_IPV4, &tlog, 0 },
		{ "IPv4, log kind again", REG, NFPROTO_IPV4, &tlog2, -EEXIST },
		{ "IPv4, user-space kind", REG, NFPROTO_IPV4, &tulog, 0 },
		{ "every family while IPv4 has one", REG, NFPROTO_UNSPEC, &tall, -EEXIST },
		{ "so ARP has no log back-end", LOGS, NFPROTO_ARP, NULL, 0 },
		{ "IPv4 has it", LOGS, NFPROTO_IPV4, &tlog, 1 },
		{ "IPv4's goes", UNREG, NFPROTO_IPV4, &tlog, 0 },
		{ "every family now", REG, NFPROTO_UNSPEC, &tall, 0 },
		{ "ARP has it", LOGS, NFPROTO_ARP, &tall, 1 },
		{ "DECnet has it", LOGS, NFPROTO_DECNET, &tall, 1 },
		{ "IPv4 taken by it", REG, NFPROTO_IPV4, &tlog, -EEXIST },
		{ "every family's goes", UNREG, NFPROTO_UNSPEC, &tall, 0 },
		{ "none left", LOGS, NFPROTO_IPV4, NULL, 0 },
	};

	seen_reset();
	for (const auto &s : steps) {
		int got = 0;

		switch (s.op) {
		case REG:
			got = nf_log_register(s.pf, s.logger);
			break;
		case UNREG:
			nf_log_unregister(s.logger);
			break;
		case LOGS:
			seen.logger = NULL;
			got = fx_log(s.pf, &li_log);
			if (s.logger)
				KTEST_EXPECT_MSG(t, seen.logger == s.logger, "%s: other back-end",
						 s.name);
			break;
		}
		KTEST_EXPECT_MSG(t, got == s.want, "%s: %d", s.name, got);
	}
	nf_log_unregister(&tulog);
	KTEST_EXPECT_EQ(t, fx_log(NFPROTO_IPV4, &li_ulog), 0);
}

static bool fx_proc(struct ktest *t)
{
	long err = proc_fixture_mount(PROC_MNT);

	KTEST_EXPECT_EQ(t, err, 0L);
	return err == 0;
}

static void proc_file_and_setting(struct ktest *t)
{
	static const struct {
		const char *write;
		long ret; // of the write
		const char *reads;
		const char *line; // family 2's line in the /proc file
	} steps[] = {
		{ NULL, 0, "NONE\n", " 2 NONE (tlog,tulog)\n" },
		{ "tlogXYZ", 7, "tlog\n", " 2 tlog (tlog,tulog)\n" },
		{ "NONE", 4, "NONE\n", " 2 NONE (tlog,tulog)\n" },
		{ "nosuch", -ENOENT, "NONE\n", " 2 NONE (tlog,tulog)\n" },
		{ "TULOG\n", 6, "tulog\n", " 2 tulog (tlog,tulog)\n" },
		{ "NONE\n", 5, "NONE\n", " 2 NONE (tlog,tulog)\n" },
	};
	static char text[1024], want[1024], line[64];

	if (!fx_proc(t))
		return;
	KTEST_ASSERT(t, nf_log_register(NFPROTO_IPV4, &tlog) == 0);
	KTEST_ASSERT(t, nf_log_register(NFPROTO_IPV4, &tulog) == 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(NF_LOG_FILE) & 0777, 0444u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(NF_LOG_SETTING) & 0777, 0644u);

	for (const auto &s : steps) {
		if (s.write) {
			long ret = ktest_write_file(NF_LOG_SETTING, s.write, strlen(s.write));
			KTEST_EXPECT_MSG(t, ret == s.ret, "write %s: %ld", s.write, ret);
		}
		KTEST_EXPECT_GT(t, ktest_read_file(NF_LOG_SETTING, line, sizeof(line)), 0L);
		KTEST_EXPECT_STREQ(t, line, s.reads);
		KTEST_EXPECT_GT(t, ktest_read_file(NF_LOG_FILE, text, sizeof(text)), 0L);
		// Every other family: unbound, nothing registered.
		size_t off = 0;
		for (int pf = 0; pf < NFPROTO_NUMPROTO; pf++) {
			if (pf == NFPROTO_IPV4)
				off += (size_t)snprintf(want + off, sizeof(want) - off, "%s", s.line);
			else
				off += (size_t)snprintf(want + off, sizeof(want) - off, "%2d NONE ()\n",
							pf);
		}
		KTEST_EXPECT_STREQ(t, text, want);
	}
	nf_log_unregister(&tulog);
	nf_log_unregister(&tlog);
	proc_fixture_unmount(PROC_MNT);
}

// The back-end a packet reaches: the kind's when the rule gives information, else the binding.
static void packet_reaches(struct ktest *t)
{
	static char longtext[300];

	KTEST_ASSERT(t, nf_log_register(NFPROTO_IPV4, &tlog) == 0);
	KTEST_ASSERT(t, nf_log_register(NFPROTO_IPV4, &tulog) == 0);
	seen_reset();

	// Nothing bound: only rules with information log.
	KTEST_EXPECT_EQ(t, fx_log(NFPROTO_IPV4, NULL), 0);
	KTEST_EXPECT_EQ(t, fx_log(NFPROTO_IPV4, &li_ulog, "rule 7"), 1);
	KTEST_EXPECT(t, seen.logger == &tulog && seen.li == &li_ulog && seen.pf == NFPROTO_IPV4);
	KTEST_EXPECT_STREQ(t, seen.prefix, "rule 7");

	// Bound by name; a name no back-end of the family has is refused.
	KTEST_EXPECT_EQ(t, nf_log_bind_pf(&init_net, NFPROTO_IPV4, &tlog), 0);
	KTEST_EXPECT_EQ(t, nf_log_bind_pf(&init_net, NFPROTO_ARP, &tlog), -ENOENT);
	KTEST_EXPECT_EQ(t, nf_log_bind_pf(&init_net, NFPROTO_NUMPROTO, &tlog), -EINVAL);
	KTEST_EXPECT_EQ(t, fx_log(NFPROTO_IPV4, NULL), 1);
	KTEST_EXPECT(t, seen.logger == &tlog && seen.li == NULL);
	nf_log_trace(&init_net, NFPROTO_IPV4, 3, NULL, NULL, NULL, "trace %d", 1);
	KTEST_EXPECT(t, seen.calls == 3 && seen.hooknum == 3 && seen.logger == &tlog);
	KTEST_EXPECT_STREQ(t, seen.prefix, "trace 1");

	// A long prefix is cut to the prefix size.
	memset(longtext, 'p', sizeof(longtext) - 1);
	KTEST_EXPECT_EQ(t, fx_log(NFPROTO_IPV4, NULL, longtext), 1);
	KTEST_EXPECT_EQ(t, strlen(seen.prefix), (size_t)NF_LOG_PREFIXLEN - 1);

	// Out-of-range families and kinds from a rule log nothing.
	static const struct nf_loginfo li_bad = { .type = NF_LOG_TYPE_MAX };
	KTEST_EXPECT_EQ(t, fx_log(NFPROTO_NUMPROTO, NULL), 0);
	KTEST_EXPECT_EQ(t, fx_log(NFPROTO_IPV4, &li_bad), 0);

	// nf_log_set binds only where nothing is bound; unset clears.
	nf_log_set(&init_net, NFPROTO_IPV4, &tulog);
	KTEST_EXPECT(t, fx_log(NFPROTO_IPV4, NULL) == 1 && seen.logger == &tlog);
	nf_log_unbind_pf(&init_net, NFPROTO_IPV4);
	KTEST_EXPECT_EQ(t, fx_log(NFPROTO_IPV4, NULL), 0);
	nf_log_set(&init_net, NFPROTO_IPV4, &tulog);
	KTEST_EXPECT(t, fx_log(NFPROTO_IPV4, NULL) == 1 && seen.logger == &tulog);
	nf_log_unset(&init_net, &tulog);
	KTEST_EXPECT_EQ(t, fx_log(NFPROTO_IPV4, NULL), 0);

	// Removing a bound back-end removes the binding: nothing calls into it afterwards.
	KTEST_EXPECT_EQ(t, nf_log_bind_pf(&init_net, NFPROTO_IPV4, &tlog), 0);
	nf_log_unregister(&tlog);
	KTEST_EXPECT_EQ(t, fx_log(NFPROTO_IPV4, NULL), 0);
	nf_log_unregister(&tulog);
}

static void module_references(struct ktest *t)
{
	KTEST_ASSERT(t, nf_log_register(NFPROTO_IPV4, &tlog) == 0);
	KTEST_EXPECT_EQ(t, nf_logger_find_get(NFPROTO_IPV4, NF_LOG_TYPE_LOG), 0);
	nf_logger_put(NFPROTO_IPV4, NF_LOG_TYPE_LOG);
	// No back-end of that kind, even after asking for its module.
	KTEST_EXPECT_EQ(t, nf_logger_find_get(NFPROTO_IPV4, NF_LOG_TYPE_ULOG), -ENOENT);
	KTEST_EXPECT_EQ(t, nf_logger_find_get(NFPROTO_NUMPROTO, NF_LOG_TYPE_LOG), -EINVAL);
	KTEST_EXPECT_EQ(t, nf_logger_find_get(NFPROTO_IPV4, NF_LOG_TYPE_MAX), -EINVAL);
	nf_log_unregister(&tlog);
}

static void line_buffer(struct ktest *t)
{
	static char fill[1100];
	struct ktest_log log;

	memset(fill, 'x', sizeof(fill) - 1);
	ktest_log_start(&log);
	struct nf_log_buf *m = nf_log_buf_open();
	KTEST_ASSERT(t, m);
	KTEST_EXPECT_EQ(t, nf_log_buf_add(m, "nflog-%s ", "start"), 0);
	KTEST_EXPECT_EQ(t, m->count, 12u);
	// 1018 characters at most, then the buffer counts as full.
	KTEST_EXPECT_EQ(t, nf_log_buf_add(m, "%s", fill), -1);
	KTEST_EXPECT_EQ(t, m->count, (unsigned int)S_SIZE);
	KTEST_EXPECT_EQ(t, strlen(m->buf), (size_t)S_SIZE - 1);
	KTEST_EXPECT_EQ(t, nf_log_buf_add(m, "more"), -1);
	nf_log_buf_close(m);

	// Reported once, however often it happens. (The full line itself is longer than the log
	// reader takes.)
	ktest_log_rewind(&log);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "netfilter please increase S_SIZE"), 1);

	// An ordinary line.
	ktest_log_start(&log);
	m = nf_log_buf_open();
	KTEST_ASSERT(t, m);
	KTEST_EXPECT_EQ(t, nf_log_buf_add(m, "nflog-short %d", 5), 0);
	nf_log_buf_close(m);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "nflog-short 5"), 1);
}

KTEST_SUITE(nf_log,
	KTEST_CASE(registration),
	KTEST_CASE(proc_file_and_setting),
	KTEST_CASE(packet_reaches),
	KTEST_CASE(module_references),
	KTEST_CASE(line_buffer));
