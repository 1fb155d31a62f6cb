// Dynamic debug: the tables of call-site records (one per module), the query language that
// selects sites and changes their flags, the prefix of printed messages (plain, device and
// network-interface), the debugfs control file that lists and changes sites, and start-up.
//
// ddebug_lock serialises query application and every change of the table list. The sites read
// their flags without it.
#define pr_fmt(fmt) "dynamic_debug:%s: " fmt, __func__
#define MODULE_PARAM_PREFIX "dynamic_debug."

#include <norvo/sched.h>
#include <norvo/dynamic_debug.h>
#include <norvo/bug.h>
#include <norvo/ctype.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/kstrtox.h>
#include <norvo/list.h>
#include <norvo/moduleparam.h>
#include <norvo/parser.h>
#include <norvo/preempt.h>
#include <norvo/mutex.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/string_helpers.h>
#include <norvo/debugfs.h>
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <norvo/uaccess.h>
#include <norvo/err.h>
#include <norvo/device.h>
#include <norvo/netdevice.h>

struct ddebug_table {
	struct list_head link;
	const char *mod_name; // own copy
	unsigned int num_ddebugs;
	struct _ddebug *ddebugs;
};

struct ddebug_query {
	const char *filename;
	const char *module;
	const char *function;
	const char *format;
	unsigned int first_lineno, last_lineno; // 0: no bound
};

static LIST_HEAD(ddebug_tables);

static DEFINE_MUTEX(ddebug_lock);

static int verbose;
module_param(verbose, int, 0644);

#define vpr_info(fmt, ...)                              \
	do {                                            \
		if (verbose)                            \
			pr_info(fmt, ##__VA_ARGS__);    \
	} while (0)

static const struct {
	unsigned int flag;
	char opt_char;
} opt_array[] = {
	{ _DPRINTK_FLAGS_PRINT, 'p' },
	{ _DPRINTK_FLAGS_INCL_MODNAME, 'm' },
	{ _DPRINTK_FLAGS_INCL_FUNCNAME, 'f' },
	{ _DPRINTK_FLAGS_INCL_LINENO, 'l' },
	{ _DPRINTK_FLAGS_INCL_TID, 't' },
	{ _DPRINTK_FLAGS_NONE, '_' },
};

// The flag letters of a site, "_" when none is set.
static char *ddebug_describe_flags(const struct _ddebug *dp, char *buf, size_t maxlen)
{
	char *p = buf;

	BUG_ON(maxlen < 6);
	for (unsigned int i = 0; i < ARRAY_SIZE(opt_array); i++)
		if (opt_array[i].flag && (dp->flags & opt_array[i].flag))
			*p++ = opt_array[i].opt_char;
	if (p == buf)
		*p++ = '_';
	*p = '\0';
	return buf;
}

// The file name without the build's source-tree prefix (everything this file's own name has in
// front of "lib/dynamic_debug.cc").
static const char *trim_prefix(const char *path)
{
	size_t skip = strlen(__FILE__) - strlen("lib/dynamic_debug.cc");

	if (strncmp(path, __FILE__, skip))
		skip = 0;
	return path + skip;
}

static const char *ddebug_basename(const char *path)
{
	const char *tail = strrchr(path, '/');

	return tail ? tail + 1 : path;
}

// Applies the flag change to every site the query selects; returns how many it selected.
static int ddebug_change(const struct ddebug_query *query, unsigned int flags, unsigned int mask)
{
	struct ddebug_table *dt;
	unsigned int nfound = 0;
	char flagbuf[10];

	mutex_lock(&ddebug_lock);
	list_for_each_entry(dt, &ddebug_tables, link) {
		if (query->module && !match_wildcard(query->module, dt->mod_name))
			continue;

		for (unsigned int i = 0; i < dt->num_ddebugs; i++) {
			struct _ddebug *dp = &dt->ddebugs[i];
			unsigned int newflags;

			if (query->filename && !match_wildcard(query->filename, dp->filename) &&
			    !match_wildcard(query->filename, ddebug_basename(dp->filename)) &&
			    !match_wildcard(query->filename, trim_prefix(dp->filename)))
				continue;
			if (query->function && !match_wildcard(query->function, dp->function))
				continue;
			if (query->format && !strstr(dp->format, query->format))
				continue;
			if (query->first_lineno && dp->lineno < query->first_lineno)
				continue;
			if (query->last_lineno && dp->lineno > query->last_lineno)
				continue;

			nfound++;
			newflags = (dp->flags & mask) | flags;
			if (newflags == dp->flags)
				continue;
			dp->flags = newflags;
			vpr_info("changed %s:%d [%s]%s =%s\n", trim_prefix(dp->filename), dp->lineno,
				 dt->mod_name, dp->function,
				 ddebug_describe_flags(dp, flagbuf, sizeof(flagbuf)));
		}
	}
	mutex_unlock(&ddebug_lock);

	if (!nfound)
		vpr_info("no matches for query\n");
	return nfound;
}

// Splits buf into at most maxwords words in place: blank-separated, or quoted with ' or " (the
// quotes dropped); '#' at the start of a word ends the query. The word count, or -EINVAL.
static int ddebug_tokenize(char *buf, char *words[], int maxwords)
{
	int nwords = 0;

	while (*buf) {
		char *end;

		buf = skip_spaces(buf);
		if (!*buf)
			break;
		if (*buf == '#')
			break;

		if (*buf == '"' || *buf == '\'') {
			int quote = *buf++;

			for (end = buf; *end && *end != quote; end++)
				;
			if (!*end) {
				pr_err("unclosed quote: %s\n", buf);
				return -EINVAL;
			}
		} else {
			for (end = buf; *end && !isspace(*end); end++)
				;
		}

		if (nwords == maxwords) {
			pr_err("too many words, legal max <=%d\n", maxwords);
			return -EINVAL;
		}
		words[nwords++] = buf;
		if (!*end)
			break;
		*end = '\0';
		buf = end + 1;
	}
	return nwords;
}

// A line number; empty means 0 (no bound).
static int parse_lineno(const char *str, unsigned int *val)
{
	if (*str == '\0') {
		*val = 0;
		return 0;
	}
	if (kstrtouint(str, 10, val) < 0) {
		pr_err("bad line-number: %s\n", str);
		return -EINVAL;
	}
	return 0;
}

static int check_set(const char **dest, const char *src, const char *name)
{
	int rc = 0;

	if (*dest) {
		rc = -EINVAL;
		pr_err("match-spec:%s val:%s overridden by %s\n", name, *dest, src);
	}
	*dest = src;
	return rc;
}

// The keyword-value pairs of a query. A module given by a parameter counts as an earlier "module"
// keyword. "line" is remembered as given, so that a second "line" is refused even when the first
// one set no bound.
static int ddebug_parse_query(char *words[], int nwords, struct ddebug_query *query,
			      const char *modname)
{
	bool line_seen = false;
	int rc = 0;

	if (nwords % 2 != 0) {
		pr_err("expecting pairs of match-spec <value>\n");
		return -EINVAL;
	}
	memset(query, 0, sizeof(*query));

	if (modname)
		query->module = modname;

	for (int i = 0; i < nwords; i += 2) {
		if (!strcmp(words[i], "func")) {
			rc = check_set(&query->function, words[i + 1], "func");
		} else if (!strcmp(words[i], "file")) {
			rc = check_set(&query->filename, words[i + 1], "file");
		} else if (!strcmp(words[i], "module")) {
			rc = check_set(&query->module, words[i + 1], "module");
		} else if (!strcmp(words[i], "format")) {
			string_unescape_inplace(words[i + 1],
						UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_SPECIAL);
			rc = check_set(&query->format, words[i + 1], "format");
		} else if (!strcmp(words[i], "line")) {
			char *first = words[i + 1];
			char *last = strchr(first, '-');

			if (line_seen) {
				pr_err("match-spec: line used 2x\n");
				return -EINVAL;
			}
			line_seen = true;
			if (last)
				*last++ = '\0';
			if (parse_lineno(first, &query->first_lineno) < 0)
				return -EINVAL;
			if (last) {
				if (parse_lineno(last, &query->last_lineno) < 0)
					return -EINVAL;
				if (query->last_lineno && query->last_lineno < query->first_lineno) {
					pr_err("last-line:%d < 1st-line:%d\n", query->last_lineno,
					       query->first_lineno);
					return -EINVAL;
				}
			} else {
				query->last_lineno = query->first_lineno;
			}
		} else {
			pr_err("unknown keyword \"%s\"\n", words[i]);
			return -EINVAL;
		}
		if (rc)
			return rc;
	}
	return 0;
}

// The flag word: an operator, then letters. '=' sets, '+' adds, '-' clears.
static int ddebug_parse_flags(const char *str, unsigned int *flagsp, unsigned int *maskp)
{
	unsigned int flags = 0;
	int op;

	switch (*str) {
	case '+':
	case '-':
	case '=':
		op = *str++;
		break;
	default:
		pr_err("bad flag-op %c, at start of %s\n", *str, str);
		return -EINVAL;
	}
	vpr_info("op='%c'\n", op);

	for (; *str; ++str) {
		int i;

		for (i = ARRAY_SIZE(opt_array) - 1; i >= 0; i--) {
			if (*str == opt_array[i].opt_char) {
				flags |= opt_array[i].flag;
				break;
			}
		}
		if (i < 0) {
			pr_err("unknown flag '%c' in \"%s\"\n", *str, str);
			return -EINVAL;
		}
	}
	vpr_info("flags=0x%x\n", flags);

	switch (op) {
	case '=':
		*maskp = 0;
		*flagsp = flags;
		break;
	case '+':
		*maskp = ~0U;
		*flagsp = flags;
		break;
	case '-':
		*maskp = ~flags;
		*flagsp = 0;
		break;
	}
	return 0;
}

#define DDEBUG_MAXWORDS 9

static int ddebug_exec_query(char *query_string, const char *modname)
{
	unsigned int flags = 0, mask = 0;
	struct ddebug_query query;
	char *words[DDEBUG_MAXWORDS];
	int nwords;

	nwords = ddebug_tokenize(query_string, words, DDEBUG_MAXWORDS);
	if (nwords <= 0) {
		pr_err("tokenize failed\n");
		return -EINVAL;
	}
	// The flag word is the last one, so that the rest comes in pairs.
	if (ddebug_parse_flags(words[nwords - 1], &flags, &mask)) {
		pr_err("flags parse failed\n");
		return -EINVAL;
	}
	if (ddebug_parse_query(words, nwords - 1, &query, modname)) {
		pr_err("query parse failed\n");
		return -EINVAL;
	}
	return ddebug_change(&query, flags, mask);
}

int ddebug_exec_queries(char *query, const char *modname)
{
	int i, errs = 0, exitcode = 0, rc, nfound = 0;
	char *split;

	for (i = 0; query; query = split) {
		split = strpbrk(query, ";\n");
		if (split)
			*split++ = '\0';

		query = skip_spaces(query);
		if (!*query || *query == '#')
			continue;

		vpr_info("query %d: \"%s\"\n", i, query);

		rc = ddebug_exec_query(query, modname);
		if (rc < 0) {
			errs++;
			exitcode = rc;
		} else {
			nfound += rc;
		}
		i++;
	}
	vpr_info("processed %d queries, with %d matches, %d errs\n", i, nfound, errs);

	if (exitcode)
		return exitcode;
	return nfound;
}

// ---- printing ------------------------------------------------------------------------------

#define PREFIX_SIZE 64

static int remaining(int wrote)
{
	return wrote < PREFIX_SIZE ? PREFIX_SIZE - wrote : 0;
}

static char *dynamic_emit_prefix(const struct _ddebug *desc, char *buf)
{
	int pos_after_tid;
	int pos = 0;

	*buf = '\0';
	if (desc->flags & _DPRINTK_FLAGS_INCL_TID) {
		if (in_interrupt())
			pos += snprintf(buf + pos, remaining(pos), "<intr> ");
		else
			pos += snprintf(buf + pos, remaining(pos), "[%d] ", task_pid_vnr(current));
	}
	pos_after_tid = pos;
	if (desc->flags & _DPRINTK_FLAGS_INCL_MODNAME)
		pos += snprintf(buf + pos, remaining(pos), "%s:", desc->modname);
	if (desc->flags & _DPRINTK_FLAGS_INCL_FUNCNAME)
		pos += snprintf(buf + pos, remaining(pos), "%s:", desc->function);
	if (desc->flags & _DPRINTK_FLAGS_INCL_LINENO)
		pos += snprintf(buf + pos, remaining(pos), "%d:", desc->lineno);
	if (pos - pos_after_tid)
		pos += snprintf(buf + pos, remaining(pos), " ");
	if (pos >= PREFIX_SIZE)
		buf[PREFIX_SIZE - 1] = '\0';
	return buf;
}

void __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...)
{
	struct va_format vaf;
	char buf[PREFIX_SIZE];
	va_list args;

	BUG_ON(!descriptor);
	BUG_ON(!fmt);

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk(KERN_DEBUG "%s%pV", dynamic_emit_prefix(descriptor, buf), &vaf);
	va_end(args);
}

void __dynamic_dev_dbg(struct _ddebug *descriptor, const struct device *dev, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	BUG_ON(!descriptor);
	BUG_ON(!fmt);

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	if (!dev) {
		printk(KERN_DEBUG "(NULL device *): %pV", &vaf);
	} else {
		char buf[PREFIX_SIZE];

		dev_printk_emit(LOGLEVEL_DEBUG, dev, "%s%s %s: %pV",
				dynamic_emit_prefix(descriptor, buf), dev_driver_string(dev),
				dev_name(dev), &vaf);
	}
	va_end(args);
}

void __dynamic_netdev_dbg(struct _ddebug *descriptor, const struct net_device *dev,
			  const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	BUG_ON(!descriptor);
	BUG_ON(!fmt);

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	if (dev && dev->dev.parent) {
		char buf[PREFIX_SIZE];

		// Through the parent's log, so that the message carries the parent's dictionary.
		dev_printk_emit(LOGLEVEL_DEBUG, dev->dev.parent, "%s%s %s %s%s: %pV",
				dynamic_emit_prefix(descriptor, buf),
				dev_driver_string(dev->dev.parent), dev_name(dev->dev.parent),
				netdev_name(dev), netdev_reg_state(dev), &vaf);
	} else if (dev) {
		printk(KERN_DEBUG "%s%s: %pV", netdev_name(dev), netdev_reg_state(dev), &vaf);
	} else {
		printk(KERN_DEBUG "(NULL net_device): %pV", &vaf);
	}
	va_end(args);
}

// ---- tables --------------------------------------------------------------------------------

int ddebug_add_module(struct _ddebug *tab, unsigned int n, const char *name)
{
	struct ddebug_table *dt;
	const char *new_name;

	dt = (struct ddebug_table *)kzalloc(sizeof(*dt), GFP_KERNEL);
	if (!dt)
		return -ENOMEM;
	new_name = kstrdup_const(name, GFP_KERNEL);
	if (!new_name) {
		kfree(dt);
		return -ENOMEM;
	}
	dt->mod_name = new_name;
	dt->num_ddebugs = n;
	dt->ddebugs = tab;

	mutex_lock(&ddebug_lock);
	list_add_tail(&dt->link, &ddebug_tables);
	mutex_unlock(&ddebug_lock);

	vpr_info("%u debug prints in module %s\n", n, dt->mod_name);
	return 0;
}

static void ddebug_table_free(struct ddebug_table *dt)
{
	list_del_init(&dt->link);
	kfree_const(dt->mod_name);
	kfree(dt);
}

int ddebug_remove_module(const char *mod_name)
{
	struct ddebug_table *dt, *nextdt;
	int ret = -ENOENT;

	vpr_info("removing module \"%s\"\n", mod_name);

	mutex_lock(&ddebug_lock);
	list_for_each_entry_safe(dt, nextdt, &ddebug_tables, link) {
		if (!strcmp(dt->mod_name, mod_name)) {
			ddebug_table_free(dt);
			ret = 0;
		}
	}
	mutex_unlock(&ddebug_lock);
	return ret;
}

static void ddebug_remove_all_tables(void)
{
	mutex_lock(&ddebug_lock);
	while (!list_empty(&ddebug_tables)) {
		struct ddebug_table *dt = list_entry(ddebug_tables.next, struct ddebug_table, link);
		ddebug_table_free(dt);
	}
	mutex_unlock(&ddebug_lock);
}

// "dyndbg" or "<module>.dyndbg": the value (or "+p" when there is none) runs as query text for
// that module. Any other parameter is on_err; a failing query is not, so that it never stops a
// module from loading.
static int ddebug_dyndbg_param_cb(char *param, char *val, const char *modname, int on_err)
{
	char default_query[] = "+p";
	char *sep;

	sep = strchr(param, '.');
	if (sep) {
		*sep = '\0';
		modname = param;
		param = sep + 1;
	}
	if (strcmp(param, "dyndbg"))
		return on_err;

	ddebug_exec_queries(val ? val : default_query, modname);
	return 0;
}

static int ddebug_dyndbg_boot_param_cb(char *param, char *val, const char *unused)
{
	(void)unused;
	vpr_info("%s=\"%s\"\n", param, val);
	return ddebug_dyndbg_param_cb(param, val, NULL, 0);
}

int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *module)
{
	vpr_info("module: %s %s=\"%s\"\n", module, param, val);
	return ddebug_dyndbg_param_cb(param, val, module, -ENOENT);
}

// ---- start-up ------------------------------------------------------------------------------

#define DDEBUG_STRING_SIZE 1024
static char ddebug_setup_string[DDEBUG_STRING_SIZE];

static int __init ddebug_setup_query(char *str)
{
	if (strlen(str) >= DDEBUG_STRING_SIZE) {
		pr_warn("ddebug boot param string too large\n");
		return 0;
	}
	strlcpy(ddebug_setup_string, str, DDEBUG_STRING_SIZE);
	return 1;
}
__setup("ddebug_query=", ddebug_setup_query);

// ---- the control file ----------------------------------------------------------------------

// Set once start-up has made the tables: without them the control file has nothing to show.
static int ddebug_init_success;

#define USER_BUF_PAGE 4096

struct ddebug_iter {
	struct ddebug_table *table;
	unsigned int idx;
};

// The site at the iterator, moving on past empty tables; NULL at the end of the list.
static struct _ddebug *ddebug_iter_settle(struct ddebug_iter *iter)
{
	while (iter->table && iter->idx >= iter->table->num_ddebugs) {
		if (list_is_last(&iter->table->link, &ddebug_tables)) {
			iter->table = NULL;
			return NULL;
		}
		iter->table = list_entry(iter->table->link.next, struct ddebug_table, link);
		iter->idx = 0;
	}
	return iter->table ? &iter->table->ddebugs[iter->idx] : NULL;
}

static struct _ddebug *ddebug_iter_first(struct ddebug_iter *iter)
{
	iter->idx = 0;
	iter->table = list_empty(&ddebug_tables) ?
			      NULL :
			      list_entry(ddebug_tables.next, struct ddebug_table, link);
	return ddebug_iter_settle(iter);
}

static struct _ddebug *ddebug_iter_next(struct ddebug_iter *iter)
{
	if (!iter->table)
		return NULL;
	iter->idx++;
	return ddebug_iter_settle(iter);
}

// Position 0 is the header; position n the n-th site. The lock is held until stop, so that a
// read call sees the tables as one consistent list.
static void *ddebug_proc_start(struct seq_file *m, loff_t *pos)
{
	struct ddebug_iter *iter = (struct ddebug_iter *)m->private_;
	struct _ddebug *dp;
	loff_t n = *pos;

	mutex_lock(&ddebug_lock);
	if (!n)
		return SEQ_START_TOKEN;
	if (n < 0)
		return NULL;
	dp = ddebug_iter_first(iter);
	while (dp && --n > 0)
		dp = ddebug_iter_next(iter);
	return dp;
}

static void *ddebug_proc_next(struct seq_file *m, void *p, loff_t *pos)
{
	struct ddebug_iter *iter = (struct ddebug_iter *)m->private_;
	struct _ddebug *dp;

	if (p == SEQ_START_TOKEN)
		dp = ddebug_iter_first(iter);
	else
		dp = ddebug_iter_next(iter);
	++*pos;
	return dp;
}

static int ddebug_proc_show(struct seq_file *m, void *p)
{
	struct ddebug_iter *iter = (struct ddebug_iter *)m->private_;
	struct _ddebug *dp = (struct _ddebug *)p;
	char flagsbuf[10];

	if (p == SEQ_START_TOKEN) {
		seq_puts(m, "# filename:lineno [module]function flags format\n");
		return 0;
	}
	seq_printf(m, "%s:%u [%s]%s =%s \"", trim_prefix(dp->filename), (unsigned int)dp->lineno,
		   iter->table->mod_name, dp->function,
		   ddebug_describe_flags(dp, flagsbuf, sizeof(flagsbuf)));
	// One site per line, whatever its format holds.
	seq_escape(m, dp->format, "\t\r\n\"");
	seq_puts(m, "\"\n");
	return 0;
}

static void ddebug_proc_stop(struct seq_file *, void *)
{
	mutex_unlock(&ddebug_lock);
}

static const struct seq_operations ddebug_proc_seqops = {
	.start = ddebug_proc_start,
	.stop = ddebug_proc_stop,
	.next = ddebug_proc_next,
	.show = ddebug_proc_show,
};

static int ddebug_proc_open(struct inode *, struct file *file)
{
	return seq_open_private(file, &ddebug_proc_seqops, sizeof(struct ddebug_iter));
}

// Outside input: the text is bounded and copied (with its NUL) before the parser sees it.
static ssize_t ddebug_proc_write(struct file *, const char __user *ubuf, size_t len, loff_t *offp)
{
	char *tmpbuf;
	int ret;

	if (len == 0)
		return 0;
	if (len > USER_BUF_PAGE - 1) {
		pr_warn("expected <%d bytes into control\n", USER_BUF_PAGE);
		return -E2BIG;
	}
	tmpbuf = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!tmpbuf)
		return -ENOMEM;
	if (copy_from_user(tmpbuf, ubuf, len)) {
		kfree(tmpbuf);
		return -EFAULT;
	}
	tmpbuf[len] = '\0';
	ret = ddebug_exec_queries(tmpbuf, NULL);
	kfree(tmpbuf);
	if (ret < 0)
		return ret;
	*offp += (loff_t)len;
	return (ssize_t)len;
}

static const struct file_operations ddebug_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = ddebug_proc_write,
	.open = ddebug_proc_open,
	.release = seq_release_private,
};

static int __init dynamic_debug_init_debugfs(void)
{
	struct dentry *dir, *file;

	if (!ddebug_init_success)
		return -ENODEV;
	dir = debugfs_create_dir("dynamic_debug", NULL);
	if (IS_ERR_OR_NULL(dir))
		return -ENOMEM;
	file = debugfs_create_file("control", 0644, dir, NULL, &ddebug_proc_fops);
	if (IS_ERR_OR_NULL(file)) {
		debugfs_remove(dir);
		return -ENOMEM;
	}
	return 0;
}
fs_initcall(dynamic_debug_init_debugfs);

// The image's records, grouped by module: one table per run of equal modname.
static int __init dynamic_debug_init(void)
{
	struct _ddebug *iter, *iter_start;
	const char *modname;
	int ret, n = 0, entries = 0, modct = 0;
	size_t verbose_bytes = 0;
	char *cmdline;

	if (__stop___verbose - __start___verbose == 0) {
		pr_warn("_ddebug table is empty in a CONFIG_DYNAMIC_DEBUG build\n");
		return 1;
	}
	iter = iter_start = __start___verbose;
	modname = iter->modname;
	for (; iter < __stop___verbose; iter++) {
		entries++;
		verbose_bytes += strlen(iter->modname) + strlen(iter->function) +
				 strlen(iter->filename) + strlen(iter->format);
		if (strcmp(modname, iter->modname)) {
			modct++;
			ret = ddebug_add_module(iter_start, n, modname);
			if (ret)
				goto out_err;
			n = 0;
			modname = iter->modname;
			iter_start = iter;
		}
		n++;
	}
	modct++;
	ret = ddebug_add_module(iter_start, n, modname);
	if (ret)
		goto out_err;

	vpr_info("%d modules, %d entries and %d bytes in ddebug tables, %d bytes in (readonly) "
		 "verbose section\n",
		 modct, entries, (int)(modct * sizeof(struct ddebug_table)),
		 (int)(verbose_bytes + (__stop___verbose - __start___verbose) * sizeof(struct _ddebug)));

	// The deprecated form first; the tables stay even if its queries fail.
	if (ddebug_setup_string[0] != '\0') {
		pr_warn("ddebug_query param name is deprecated, change it to dyndbg\n");
		ret = ddebug_exec_queries(ddebug_setup_string, NULL);
		if (ret < 0)
			pr_warn("Invalid ddebug boot param %s\n", ddebug_setup_string);
		else
			pr_info("%d changes by ddebug_query\n", ret);
	}

		ddebug_init_success = 1;

	// Every "dyndbg" and "<module>.dyndbg" argument of the command line.
	cmdline = kstrdup(saved_command_line, GFP_KERNEL);
	if (cmdline) {
		parse_args("dyndbg params", cmdline, NULL, 0, 0, 0, ddebug_dyndbg_boot_param_cb);
		kfree(cmdline);
	}
	return 0;

out_err:
	ddebug_remove_all_tables();
	return 0;
}
early_initcall(dynamic_debug_init);
