// What the executor's files share (exec.cc: the core, its operands, stores and control flow;
// define.cc: named and data objects; ops.cc: operators and synchronisation). Everything here
// runs under aml_lock, with the cursor bounding every read (see exec.cc).
#pragma once
#include "aml.h"

// T_NONE comes first and so is zero, which means a target cleared to zero bytes names no
// destination.
enum aml_target_kind : u8 { T_NONE, T_LOCAL, T_ARG, T_NODE, T_DEBUG, T_REF };

// The kind decides which of the other fields may be used, so test it before touching node or ref.
// Copying the struct copies the ref pointer without taking another count, so only one of the
// copies may give that count back.
struct aml_target {
	u8 kind;
	u8 n;
	// A plain pointer with no count behind it: aml_delete_node frees a node whoever still points
	// at it, so the node must stay in the tree for as long as the target is in use.
	struct aml_node *node;
	struct aml_obj *ref; // T_REF: a reference object the target holds a count of
};

extern "C" {
// Takes a start and an end pointer where its neighbours take a cursor, so the caller sets the
// bounds of the stretch to run.
acpi_status aml_term_list(struct aml_frame *f, const u8 *p, const u8 *end);
acpi_status aml_bad(struct aml_frame *f, const u8 *at, acpi_status s, const char *what);
struct aml_obj *aml_mk_int(struct aml_frame *f, u64 v);
u64 aml_ones(struct aml_frame *f);
bool aml_is_name_lead(u8 op);
acpi_status aml_pkg_length(struct aml_frame *f, struct aml_cursor *c, const u8 **end);
// The pointer and length pair is the form aml_lookup and aml_create take. They need the length of
// exactly one encoded name, prefix included, because parse_path refuses a path with bytes left
// over.
acpi_status aml_name_string(struct aml_frame *f, struct aml_cursor *c, const u8 **s, u32 *len);
acpi_status aml_read_bytes(struct aml_frame *f, struct aml_cursor *c, u32 n, u64 *v);
acpi_status aml_arg_obj(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **o);
acpi_status aml_arg_int(struct aml_frame *f, struct aml_cursor *c, u64 *v);
acpi_status aml_deref(struct aml_frame *f, struct aml_obj *ref, struct aml_obj **out);
acpi_status aml_parse_target(struct aml_frame *f, struct aml_cursor *c, struct aml_target *t,
		bool may_miss);
// A T_REF target owns a count on its object, so a path that drops the target without giving the
// count back leaks the object.
void aml_target_done(struct aml_target *t);
acpi_status aml_read_target(struct aml_frame *f, struct aml_target *t, struct aml_obj **out);
acpi_status aml_copy_error(struct aml_obj *o);
acpi_status aml_store(struct aml_frame *f, struct aml_target *t, struct aml_obj *val);
acpi_status aml_finish(struct aml_frame *f, struct aml_cursor *c, struct aml_obj *res,
		struct aml_obj **out);
// The aml_def_ functions hand back a status and no object, whereas the aml_data_ functions pass
// their result through out.
acpi_status aml_def_name(struct aml_frame *f, struct aml_cursor *c);
acpi_status aml_def_scope(struct aml_frame *f, struct aml_cursor *c, u8 op);
acpi_status aml_def_method(struct aml_frame *f, struct aml_cursor *c);
acpi_status aml_new_sem(struct aml_obj *o, u32 max, u32 initial);
acpi_status aml_def_sync(struct aml_frame *f, struct aml_cursor *c, bool mutex);
acpi_status aml_def_alias(struct aml_frame *f, struct aml_cursor *c);
acpi_status aml_def_region(struct aml_frame *f, struct aml_cursor *c);
acpi_status aml_def_field(struct aml_frame *f, struct aml_cursor *c, u8 op);
acpi_status aml_def_create_field(struct aml_frame *f, struct aml_cursor *c, u8 op, bool ext);
acpi_status aml_skip_external(struct aml_frame *f, struct aml_cursor *c);
acpi_status aml_data_string(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out);
acpi_status aml_data_buffer(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out);
acpi_status aml_data_package(struct aml_frame *f, struct aml_cursor *c, bool var,
		struct aml_obj **out);
acpi_status aml_op_binary(struct aml_frame *f, struct aml_cursor *c, u8 op, struct aml_obj **out);
acpi_status aml_op_divide(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out);
acpi_status aml_op_unary(struct aml_frame *f, struct aml_cursor *c, u8 op, struct aml_obj **out);
acpi_status aml_op_logical(struct aml_frame *f, struct aml_cursor *c, u8 op, bool negate,
		struct aml_obj **out);
acpi_status aml_op_concat(struct aml_frame *f, struct aml_cursor *c, bool res_template,
		struct aml_obj **out);
acpi_status aml_op_mid(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out);
acpi_status aml_op_convert(struct aml_frame *f, struct aml_cursor *c, u8 op, struct aml_obj **out);
acpi_status aml_op_index(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out);
acpi_status aml_op_match(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out);
acpi_status aml_op_ref(struct aml_frame *f, struct aml_cursor *c, u8 op, struct aml_obj **out);
acpi_status aml_op_derefof(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out);
acpi_status aml_op_incdec(struct aml_frame *f, struct aml_cursor *c, bool inc,
		struct aml_obj **out);
// Works on a thread and an object instead of a frame and a cursor, so it needs no AML being
// decoded. The timed_out flag is separate from the status, which lets a caller tell an expired
// wait from an error.
acpi_status aml_mutex_acquire(struct aml_thread *th, struct aml_obj *m, u16 timeout,
		const char *name, bool *timed_out);
acpi_status aml_mutex_release(struct aml_thread *th, struct aml_obj *m, const char *name);
acpi_status aml_op_sync(struct aml_frame *f, struct aml_cursor *c, u8 op, struct aml_obj **out);
acpi_status aml_op_notify(struct aml_frame *f, struct aml_cursor *c);
}
