// Kernel and module parameters: named, typed variables set from the boot command line or a
// module's load arguments, and readable (or writable) at run time when their mode allows.
//
// A built-in parameter is a `kernel_param` in the "__param" section, between __start___param and
// __stop___param. Its name is the component's name, a dot and the parameter's name (a file sets
// MODULE_PARAM_PREFIX before including this header); one without a dot belongs to "kernel".
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

struct kernel_param;

// May be given without a value ("name" alone).
#define KERNEL_PARAM_OPS_FL_NOARG (1 << 0)

struct kernel_param_ops {
	unsigned int flags;
	int (*set)(const char *val, const struct kernel_param *kp);
	// Writes into a page-sized buffer; returns the length written.
	int (*get)(char *buffer, const struct kernel_param *kp);
	void (*free)(void *arg);
};

// Setting it taints the kernel.
#define KERNEL_PARAM_FL_UNSAFE (1 << 0)

struct kparam_string {
	unsigned int maxlen; // including the NUL
	char *string;
};

struct kparam_array {
	unsigned int max;
	unsigned int elemsize;
	unsigned int *num; // count of elements set; may be NULL
	const struct kernel_param_ops *ops;
	void *elem;
};

struct kernel_param {
	const char *name;
	const struct kernel_param_ops *ops;
	u16 perm;
	s8 level; // the start-up stage that sets it; -1 for the general boot parameters
	u8 flags;
	union {
		void *arg;
		const struct kparam_string *str;
		const struct kparam_array *arr;
	};
};

#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

#define __module_param_call(prefix, pname, ops_, arg_, perm_, level_, flags_)                    \
	static const char __param_str_##pname[] = prefix #pname;                                \
	static const struct kernel_param __param_##pname __used __section("__param")           \
		__aligned(sizeof(void *)) = { .name = __param_str_##pname, .ops = (ops_),       \
					      .perm = (perm_), .level = (level_),               \
					      .flags = (flags_), .arg = (void *)(arg_) }

#define __module_param_call_str(prefix, pname, ops_, str_, perm_)                                 \
	static const char __param_str_##pname[] = prefix #pname;                                \
	static const struct kernel_param __param_##pname __used __section("__param")           \
		__aligned(sizeof(void *)) = { .name = __param_str_##pname, .ops = (ops_),       \
					      .perm = (perm_), .level = -1, .flags = 0,         \
					      .str = (str_) }

#define __module_param_call_arr(prefix, pname, ops_, arr_, perm_)                                 \
	static const char __param_str_##pname[] = prefix #pname;                                \
	static const struct kernel_param __param_##pname __used __section("__param")           \
		__aligned(sizeof(void *)) = { .name = __param_str_##pname, .ops = (ops_),       \
					      .perm = (perm_), .level = -1, .flags = 0,         \
					      .arr = (arr_) }

// The variable must have the C type that the parameter type stands for.
#define param_check_type(name, p, T) static_assert(__is_same(__typeof__(*(p)), T), #name " has the wrong type")
#define param_check_byte(name, p) param_check_type(name, p, unsigned char)
#define param_check_short(name, p) param_check_type(name, p, short)
#define param_check_ushort(name, p) param_check_type(name, p, unsigned short)
#define param_check_int(name, p) param_check_type(name, p, int)
#define param_check_uint(name, p) param_check_type(name, p, unsigned int)
#define param_check_long(name, p) param_check_type(name, p, long)
#define param_check_ulong(name, p) param_check_type(name, p, unsigned long)
#define param_check_ullong(name, p) param_check_type(name, p, unsigned long long)
#define param_check_charp(name, p) param_check_type(name, p, char *)
#define param_check_bool(name, p) param_check_type(name, p, bool)
#define param_check_invbool(name, p) param_check_type(name, p, bool)
#define param_check_bint(name, p) param_check_type(name, p, int)

#define module_param_cb(name, ops, arg, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)
#define module_param_cb_unsafe(name, ops, arg, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, KERNEL_PARAM_FL_UNSAFE)

#define module_param_named(name, value, type, perm) \
	param_check_##type(name, &(value));         \
	module_param_cb(name, &param_ops_##type, &value, perm)
#define module_param_named_unsafe(name, value, type, perm) \
	param_check_##type(name, &(value));                \
	module_param_cb_unsafe(name, &param_ops_##type, &value, perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define module_param_unsafe(name, type, perm) module_param_named_unsafe(name, name, type, perm)

// Parameters set by one initcall level: parsed again before that level's functions run.
#define __level_param_cb(name, ops, arg, perm, level) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, level, 0)
#define core_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 1)
#define postcore_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 2)
#define arch_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 3)
#define subsys_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 4)
#define fs_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 5)
#define device_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 6)
#define late_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 7)

// A parameter of the kernel itself: no component prefix.
#define core_param(name, var, type, perm) \
	param_check_##type(name, &(var));  \
	__module_param_call("", name, &param_ops_##type, &var, perm, -1, 0)
#define core_param_unsafe(name, var, type, perm) \
	param_check_##type(name, &(var));         \
	__module_param_call("", name, &param_ops_##type, &var, perm, -1, KERNEL_PARAM_FL_UNSAFE)

// A fixed-size string buffer, copied into.
#define module_param_string(name, string, len, perm)                                      \
	static const struct kparam_string __param_string_##name = { len, string };        \
	__module_param_call_str(MODULE_PARAM_PREFIX, name, &param_ops_string,             \
				&__param_string_##name, perm)

// An array of comma-separated values; nump (may be NULL) receives the count.
#define module_param_array_named(name, array, type, nump, perm)                                 \
	param_check_##type(name, &(array)[0]);                                                \
	static const struct kparam_array __param_arr_##name = {                               \
		sizeof(array) / sizeof((array)[0]), sizeof((array)[0]), nump, &param_ops_##type, \
		array                                                                          \
	};                                                                                     \
	__module_param_call_arr(MODULE_PARAM_PREFIX, name, &param_array_ops, &__param_arr_##name, perm)
#define module_param_array(name, type, nump, perm) module_param_array_named(name, name, type, nump, perm)

extern "C" {
extern const struct kernel_param __start___param[], __stop___param[];

char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
		 s16 level_min, s16 level_max,
		 int (*unknown)(char *param, char *val, const char *doing));
bool parameq(const char *name1, const char *name2);
bool parameqn(const char *name1, const char *name2, size_t n);
void destroy_params(const struct kernel_param *params, unsigned num);
void kernel_param_lock(void);
void kernel_param_unlock(void);

// What a parameter's sysfs file does when it is read or written: the text (with a newline) of
// the value, or the setter's verdict on the written text.
ssize_t param_attr_show(const struct kernel_param *kp, char *buf);
ssize_t param_attr_store(const struct kernel_param *kp, const char *buf, size_t len);

extern const struct kernel_param_ops param_ops_byte;
extern const struct kernel_param_ops param_ops_short;
extern const struct kernel_param_ops param_ops_ushort;
extern const struct kernel_param_ops param_ops_int;
extern const struct kernel_param_ops param_ops_uint;
extern const struct kernel_param_ops param_ops_long;
extern const struct kernel_param_ops param_ops_ulong;
extern const struct kernel_param_ops param_ops_ullong;
extern const struct kernel_param_ops param_ops_charp;
extern const struct kernel_param_ops param_ops_bool;
extern const struct kernel_param_ops param_ops_invbool;
extern const struct kernel_param_ops param_ops_bint;
extern const struct kernel_param_ops param_ops_string;
extern const struct kernel_param_ops param_array_ops;

int param_set_byte(const char *val, const struct kernel_param *kp);
int param_get_byte(char *buffer, const struct kernel_param *kp);
int param_set_short(const char *val, const struct kernel_param *kp);
int param_get_short(char *buffer, const struct kernel_param *kp);
int param_set_ushort(const char *val, const struct kernel_param *kp);
int param_get_ushort(char *buffer, const struct kernel_param *kp);
int param_set_int(const char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
int param_set_long(const char *val, const struct kernel_param *kp);
int param_get_long(char *buffer, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
int param_set_ullong(const char *val, const struct kernel_param *kp);
int param_get_ullong(char *buffer, const struct kernel_param *kp);
int param_set_charp(const char *val, const struct kernel_param *kp);
int param_get_charp(char *buffer, const struct kernel_param *kp);
void param_free_charp(void *arg);
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);
int param_set_invbool(const char *val, const struct kernel_param *kp);
int param_get_invbool(char *buffer, const struct kernel_param *kp);
int param_set_bint(const char *val, const struct kernel_param *kp);
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);
}
