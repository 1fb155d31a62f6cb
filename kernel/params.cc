// Kernel and module parameters: the command-line tokenizer (quotes, name=value, "--", '-' equal
// to '_', levels), the standard types' set and get operations, arrays and strings, and what a
// parameter's sysfs file does when read or written.
//
// Locking: `param_lock` serialises every set and get, from the command line, module loading and
// sysfs alike; setters may sleep under it. `kmalloced_params_lock` guards the list of copied
// strings on its own, because destroy_params frees them without param_lock.
#include <norvo/moduleparam.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/ctype.h>
#include <norvo/kstrtox.h>
#include <norvo/panic.h>
#include <asm/page.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/list.h>
#include <norvo/slab.h>
#include <norvo/memblock.h>
#include <asm/irqflags.h>
#include <norvo/export.h>

static DEFINE_MUTEX(param_lock);

void kernel_param_lock(void)
{
	mutex_lock(&param_lock);
}

void kernel_param_unlock(void)
{
	mutex_unlock(&param_lock);
}

static char dash2underscore(char c)
{
	return c == '-' ? '_' : c;
}

bool parameqn(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
	return true;
}

bool parameq(const char *a, const char *b)
{
	return parameqn(a, b, strlen(a) + 1);
}

static void param_check_unsafe(const struct kernel_param *kp)
{
	if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
		pr_warn("Setting dangerous option %s - tainting kernel\n", kp->name);
		add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	}
}

static int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params,
		     unsigned num_params, s16 min_level, s16 max_level,
		     int (*handle_unknown)(char *param, char *val, const char *doing))
{
	for (unsigned i = 0; i < num_params; i++) {
		const struct kernel_param *kp = &params[i];
		if (!parameq(param, kp->name))
			continue;
		if (kp->level < min_level || kp->level > max_level)
			return 0;
		if (!val && !(kp->ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		kernel_param_lock();
		param_check_unsafe(kp);
		int err = kp->ops->set(val, kp);
		kernel_param_unlock();
		return err;
	}
	if (handle_unknown) {
		pr_debug("doing %s: %s='%s'\n", doing, param, val);
		return handle_unknown(param, val, doing);
	}
	pr_debug("Unknown argument '%s'\n", param);
	return -ENOENT;
}

// Cuts the next argument out of args: its name, and its value or NULL when it has no '='.
// Double quotes group blanks into the argument and are dropped around the argument or the value.
static char *next_arg(char *args, char **param, char **val)
{
	unsigned int i, equals = 0;
	bool in_quote = false, quoted = false;

	if (*args == '"') {
		args++;
		in_quote = true;
		quoted = true;
	}
	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		if (equals == 0 && args[i] == '=')
			equals = i;
		else if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = NULL;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	char *next;
	if (args[i]) {
		args[i] = '\0';
		next = args + i + 1;
	} else {
		next = args + i;
	}
	return skip_spaces(next);
}

// A failing argument is reported and parsing goes on: one bad word on the command line must not
// cost every word after it, nor the first program's arguments after "--". The first error is
// returned at the end, unless "--" was reached: then the rest of the text is.
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
		 s16 min_level, s16 max_level,
		 int (*unknown)(char *param, char *val, const char *doing))
{
	char *param, *val;
	int err = 0;

	args = skip_spaces(args);
	if (*args)
		pr_debug("doing %s, parsing ARGS: '%s'\n", doing, args);

	while (*args) {
		args = next_arg(args, &param, &val);
		if (!val && !strcmp(param, "--"))
			return args;

		bool irq_was_disabled = irqs_disabled();
		int ret = parse_one(param, val, doing, params, num, min_level, max_level, unknown);
		if (irq_was_disabled && !irqs_disabled())
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

		switch (ret) {
		case 0:
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
			break;
		}
		if (!err)
			err = ret;
	}
	return err ? (char *)ERR_PTR(err) : NULL;
}

// Getters write into a page: every one is bounded by it.
#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                                      \
	int param_set_##name(const char *val, const struct kernel_param *kp)                   \
	{                                                                                     \
		return strtolfn(val, 0, (type *)kp->arg);                                     \
	}                                                                                     \
	int param_get_##name(char *buffer, const struct kernel_param *kp)                      \
	{                                                                                     \
		return scnprintf(buffer, PAGE_SIZE, format, *((type *)kp->arg));              \
	}                                                                                     \
	const struct kernel_param_ops param_ops_##name = {                                     \
		.flags = 0,                                                                   \
		.set = param_set_##name,                                                      \
		.get = param_get_##name,                                                      \
		.free = NULL,                                                                 \
	}

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8);
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16);
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16);
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint);
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint);
// What module_param(name, int, ...) and its kin refer to from a module.
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_uint);
STANDARD_PARAM_DEF(long, long, "%li", kstrtol);
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul);
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull);

#define MAX_CHARP_LEN 1024

// A string value copied once the allocator is up. Copies are kept on kmalloced_params so that a
// later set or free of the same parameter can tell its own copies from command-line text, which
// is never freed.
struct kmalloced_param {
	struct list_head list;
	char val[];
};
static LIST_HEAD(kmalloced_params);
static DEFINE_SPINLOCK(kmalloced_params_lock);

static char *kmalloc_parameter(size_t size)
{
	struct kmalloced_param *p =
		(struct kmalloced_param *)kmalloc(sizeof(*p) + size, GFP_KERNEL);

	if (!p)
		return NULL;
	spin_lock(&kmalloced_params_lock);
	list_add(&p->list, &kmalloced_params);
	spin_unlock(&kmalloced_params_lock);
	return p->val;
}

static void maybe_kfree_parameter(void *param)
{
	struct kmalloced_param *p, *found = NULL;

	spin_lock(&kmalloced_params_lock);
	list_for_each_entry(p, &kmalloced_params, list) {
		if (p->val == param) {
			list_del(&p->list);
			found = p;
			break;
		}
	}
	spin_unlock(&kmalloced_params_lock);
	kfree(found);
}

// Before the allocator exists the variable points at the value text itself, which lives as long
// as the command line does. Afterwards the text may be a sysfs write's or a module's load
// arguments, gone when the call returns: it is copied. The old copy is released first; should
// the new one fail, the variable is left NULL rather than pointing at freed memory.
int param_set_charp(const char *val, const struct kernel_param *kp)
{
	char **arg = (char **)kp->arg;
	size_t len = strlen(val);

	if (len > MAX_CHARP_LEN) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	maybe_kfree_parameter(*arg);
	if (!slab_is_available()) {
		*arg = (char *)val;
		return 0;
	}
	*arg = kmalloc_parameter(len + 1);
	if (!*arg)
		return -ENOMEM;
	memcpy(*arg, val, len + 1);
	return 0;
}

int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%s", *((char **)kp->arg));
}

void param_free_charp(void *arg)
{
	maybe_kfree_parameter(*(char **)arg);
}

const struct kernel_param_ops param_ops_charp = {
	.flags = 0,
	.set = param_set_charp,
	.get = param_get_charp,
	.free = param_free_charp,
};
EXPORT_SYMBOL(param_ops_charp);

int param_set_bool(const char *val, const struct kernel_param *kp)
{
	// The name alone means "on".
	if (!val)
		val = "1";
	return strtobool(val, (bool *)kp->arg);
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%c", *(bool *)kp->arg ? 'Y' : 'N');
}

const struct kernel_param_ops param_ops_bool = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = param_set_bool,
	.get = param_get_bool,
	.free = NULL,
};
EXPORT_SYMBOL(param_ops_bool);

int param_set_invbool(const char *val, const struct kernel_param *kp)
{
	bool boolval;
	struct kernel_param dummy = *kp;

	dummy.arg = &boolval;
	int ret = param_set_bool(val, &dummy);
	if (ret == 0)
		*(bool *)kp->arg = !boolval;
	return ret;
}

int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%c", *(bool *)kp->arg ? 'N' : 'Y');
}

const struct kernel_param_ops param_ops_invbool = {
	.flags = 0,
	.set = param_set_invbool,
	.get = param_get_invbool,
	.free = NULL,
};

int param_set_bint(const char *val, const struct kernel_param *kp)
{
	bool v;
	struct kernel_param boolkp = *kp;

	boolkp.arg = &v;
	int ret = param_set_bool(val, &boolkp);
	if (ret == 0)
		*(int *)kp->arg = v;
	return ret;
}

const struct kernel_param_ops param_ops_bint = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = param_set_bint,
	.get = param_get_int,
	.free = NULL,
};

// Elements are set in place: a failing element leaves the ones before it changed. The text (the
// caller's private copy) is cut at each ',' for the element setters, which may keep pointers
// into it.
static int param_array(const char *name, char *val, unsigned int min, unsigned int max,
		       void *elem, int elemsize, int (*set)(const char *, const struct kernel_param *),
		       s8 level, unsigned int *num)
{
	struct kernel_param kp = {};
	char save;

	kp.name = name;
	kp.arg = elem;
	kp.level = level;

	*num = 0;
	do {
		if (*num == max) {
			pr_err("%s: can only take %i arguments\n", name, max);
			return -EINVAL;
		}
		size_t len = strcspn(val, ",");
		save = val[len];
		val[len] = '\0';
		int ret = set(val, &kp);
		if (ret != 0)
			return ret;
		kp.arg = (char *)kp.arg + elemsize;
		val += len + 1;
		(*num)++;
	} while (save == ',');

	if (*num < min) {
		pr_err("%s: needs at least %i arguments\n", name, min);
		return -EINVAL;
	}
	return 0;
}

// The text comes as const (a sysfs write, a module's arguments, a constant) and is never written:
// the elements are cut from a copy. A string element set before the allocator exists points into
// its piece, so a copy made then comes from boot memory and is kept for good, like the command
// line it stands for (boot memory is asked only while the slab allocator is not up, long before
// init memory goes). Afterwards the setters copy what they keep, and the copy is freed.
static int param_array_set(const char *val, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	const bool early = !slab_is_available();
	unsigned int temp_num;
	size_t size;
	char *copy;
	int ret;

	if (!val)
		return -EINVAL;
	size = strlen(val) + 1;
	if (early)
		copy = (char *)memblock_virt_alloc_nopanic(size, 0);
	else
		copy = (char *)kmalloc(size, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	memcpy(copy, val, size);
	ret = param_array(kp->name, copy, 1, arr->max, arr->elem, arr->elemsize, arr->ops->set,
			  kp->level, arr->num ? arr->num : &temp_num);
	if (!early)
		kfree(copy);
	return ret;
}

// An element getter writes as if it had a whole page: each renders here first, and only what
// still fits in the caller's page is copied on. Serialised by param_lock like every get.
static char param_array_scratch[PAGE_SIZE];

static int param_array_get(char *buffer, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	struct kernel_param p = *kp;
	unsigned int n = arr->num ? *arr->num : arr->max;
	size_t off = 0;

	for (unsigned int i = 0; i < n; i++) {
		if (i && off < PAGE_SIZE - 1)
			buffer[off++] = ',';
		p.arg = (char *)arr->elem + arr->elemsize * i;
		int ret = arr->ops->get(param_array_scratch, &p);
		if (ret < 0)
			return ret;
		size_t len = min((size_t)ret, PAGE_SIZE - 1 - off);
		memcpy(buffer + off, param_array_scratch, len);
		off += len;
	}
	buffer[off] = '\0';
	return off;
}

static void param_array_free(void *arg)
{
	const struct kparam_array *arr = (const struct kparam_array *)arg;

	if (!arr->ops->free)
		return;
	for (unsigned int i = 0; i < (arr->num ? *arr->num : arr->max); i++)
		arr->ops->free((char *)arr->elem + arr->elemsize * i);
}

const struct kernel_param_ops param_array_ops = {
	.flags = 0,
	.set = param_array_set,
	.get = param_array_get,
	.free = param_array_free,
};

int param_set_copystring(const char *val, const struct kernel_param *kp)
{
	const struct kparam_string *kps = kp->str;

	if (strlen(val) + 1 > kps->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(kps->string, val);
	return 0;
}

// The buffer may be larger than the page the text goes into.
int param_get_string(char *buffer, const struct kernel_param *kp)
{
	const struct kparam_string *kps = kp->str;
	size_t bound = min((size_t)kps->maxlen, (size_t)PAGE_SIZE);

	strlcpy(buffer, kps->string, bound);
	return strnlen(buffer, bound);
}

const struct kernel_param_ops param_ops_string = {
	.flags = 0,
	.set = param_set_copystring,
	.get = param_get_string,
	.free = NULL,
};

void destroy_params(const struct kernel_param *params, unsigned num)
{
	for (unsigned i = 0; i < num; i++)
		if (params[i].ops->free)
			params[i].ops->free(params[i].arg);
}

ssize_t param_attr_show(const struct kernel_param *kp, char *buf)
{
	if (!kp->ops->get)
		return -EPERM;
	kernel_param_lock();
	int count = kp->ops->get(buf, kp);
	kernel_param_unlock();
	if (count > 0) {
		// The getter leaves at least the NUL's byte of the page: the newline takes it.
		buf[count] = '\n';
		count++;
	}
	return count;
}

ssize_t param_attr_store(const struct kernel_param *kp, const char *buf, size_t len)
{
	if (!kp->ops->set)
		return -EPERM;
	kernel_param_lock();
	param_check_unsafe(kp);
	int err = kp->ops->set(buf, kp);
	kernel_param_unlock();
	if (!err)
		return len;
	return err;
}
