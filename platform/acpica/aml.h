// The interpreter layer's private declarations: namespace nodes, interpreter objects and the
// executor's state. Everything here is reached under aml_lock (one interpreter lock, as AML has
// no finer locking of its own), which the executor drops only around waits (Sleep, Acquire,
// Wait) and around callbacks into the kernel.
#pragma once
#include <acpi/acpixf.h>
#include <acpi/acpiosxf.h>
#include <acpi/acrestyp.h>
#include <norvo/mutex.h>

struct aml_node;
struct aml_obj;

// Bounds on what firmware bytes can make the interpreter do. Each is far above what real tables
// need and low enough that the kernel stack and the CPU survive a hostile table.
#define AML_MAX_NESTING 40        // terms inside terms, method bodies included
#define AML_MAX_CALL_DEPTH 16     // methods calling methods
#define AML_MAX_WHILE_LOOPS 0xFFFF // iterations of one While
#define AML_MAX_LOOPS_TOTAL 0x100000 // iterations of all Whiles of one evaluation
#define AML_MAX_BUFFER 65536      // bytes of one buffer or string
#define AML_MAX_PACKAGE 4096      // elements of one package
#define AML_MAX_PACKAGE_DEPTH 32  // packages inside packages
#define AML_MAX_SLEEP_MS 2000     // one Sleep
#define AML_MAX_TABLES 64
// Stack the executor leaves to what it calls (allocation, printing, handlers, interrupts).
#define AML_STACK_RESERVE 2048

enum aml_ref_kind : u8 {
	AML_REF_NODE = 0,     // RefOf a named object
	AML_REF_PKG = 1,      // Index into a package: target->pkg.elems[index]
	AML_REF_BUF = 2,      // Index into a buffer or string: one byte
	AML_REF_NAMEPATH = 3, // a package element naming an object, resolved when read
	AML_REF_SLOT = 4,     // RefOf a Local or Arg of a live frame
	AML_REF_DEBUG = 5,
};

enum aml_field_kind : u8 { AML_FIELD_REGION = 0, AML_FIELD_INDEX = 1, AML_FIELD_BANK = 2 };

// An interpreter object. Reference-counted: a node, a Local, a package element or a pending
// result each hold one reference. Strings keep a NUL after their `len` bytes.
struct aml_obj {
	u8 type;
	u8 flags;
	u32 refs;
	union {
		u64 integer;
		struct {
			u32 len;
			char *ptr;
		} str;
		struct {
			u32 len;
			u8 *ptr;
		} buf;
		struct {
			u32 count;
			struct aml_obj **elems; // NULL element: uninitialised
		} pkg;
		struct {
			const u8 *aml;
			u32 len;
			u8 argc;
			u8 serialized;
			u8 sync_level;
			u8 rev1; // from a revision-1 table: 32-bit integers
			u16 owner;
			struct aml_obj *mutex; // serialisation, made on first call
			acpi_status (*native)(struct aml_obj **args, struct aml_obj **ret);
		} method;
		struct {
			acpi_semaphore sem;
			u8 sync_level;
			u8 saved_sync; // the thread's level before it took this
			u16 depth;     // recursive acquisitions by the owner
			void *owner;   // the aml_thread holding it
			struct aml_obj *next_held;
		} mutex;
		struct {
			acpi_semaphore sem;
		} event;
		struct {
			u8 space;
			u64 address;
			u64 length;
			struct aml_node *node;
			void *context;        // what the handler's set-up gave
			struct aml_space_handler *active; // the handler set-up ran for
		} region;
		struct {
			u8 kind;
			u8 access; // access width in bytes
			u8 update; // 0 preserve, 1 write as ones, 2 write as zeros
			u8 lock;
			u32 bit_offset;
			u32 bit_length;
			struct aml_node *region; // region fields and bank fields
			struct aml_node *index;  // index fields: the index register
			struct aml_node *data;   // index fields: the data register
			struct aml_node *bank;   // bank fields: the bank register
			u64 bank_value;
		} field;
		struct {
			struct aml_obj *buffer;
			u32 bit_offset;
			u32 bit_length;
		} bfield;
		struct {
			u8 kind;
			u32 index;
			struct aml_node *node;   // NODE; NAMEPATH: the scope of the path
			struct aml_obj *target;  // PKG, BUF: the container; NAMEPATH: the path string
			struct aml_obj **slot;   // SLOT
		} ref;
		struct {
			u32 proc_id;
			u32 pblk_address;
			u32 pblk_length;
		} proc;
		struct {
			u32 system_level;
			u32 resource_order;
		} power;
		struct {
			struct aml_node *target;
		} alias;
	};
};

struct aml_data {
	struct aml_data *next;
	acpi_object_handler handler;
	void *data;
};

struct aml_notify {
	struct aml_notify *next;
	u32 type; // ACPI_SYSTEM_NOTIFY, ACPI_DEVICE_NOTIFY or both
	acpi_notify_handler handler;
	void *context;
};

struct aml_space_handler {
	struct aml_space_handler *next;
	u8 space;
	acpi_adr_space_handler handler;
	acpi_adr_space_setup setup;
	void *context;
};

#define AML_NODE_MAGIC 0x4e4f4445u
#define AML_NODE_TEMPORARY 0x01 // made by a running method, gone when it returns
#define AML_OWNER_NONE 0

struct aml_node {
	u32 magic;
	u32 name; // four characters, first in the low byte
	u8 type;
	u8 flags;
	u16 owner; // the table that made it
	struct aml_node *parent, *child, *peer;
	struct aml_node *next_temp; // a method's temporary nodes
	struct aml_obj *obj;
	struct aml_data *data;
	struct aml_notify *notify;
	struct aml_space_handler *handlers;
};

// One evaluation requested from outside: what AML ties to the executing thread.
struct aml_thread {
	u32 nesting;
	u32 calls;
	u32 loops;
	u8 sync_level;
	struct aml_obj *held; // mutexes held, most recent first
};

// One method invocation, or the loading of a table's top level.
struct aml_frame {
	struct aml_thread *th;
	struct aml_node *scope;
	struct aml_node *method; // NULL while loading a table
	struct aml_obj *args[7];
	struct aml_obj *locals[8];
	struct aml_obj *ret;
	struct aml_node *temps;
	const u8 *base; // the start of the byte stream, for reports
	u16 owner;
	bool rev1;
	bool loading;
};

struct aml_cursor {
	const u8 *p, *end;
};

extern "C" {
extern struct mutex aml_lock;
extern struct aml_node *aml_root;
// \_GL_: whoever holds it also holds the firmware's lock in the FACS.
extern struct aml_obj *aml_global_lock;
// The FACS half of the global lock (events.cc): AE_TIME when the firmware keeps it past the
// time-out (ms; 0 tries once).
acpi_status aml_hw_global_lock_acquire(u16 timeout);
void aml_hw_global_lock_release(void);

// Reports of firmware faults: "ACPI Error: [Firmware Bug]: ..." at error level.
void aml_firmware_bug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- objects (object.cc) ----
struct aml_obj *aml_obj_new(u8 type);
struct aml_obj *aml_int_new(u64 v);
struct aml_obj *aml_str_new(const char *s, u32 len);
struct aml_obj *aml_buf_new(const u8 *b, u32 len);
struct aml_obj *aml_pkg_new(u32 count);
static inline struct aml_obj *aml_get(struct aml_obj *o)
{
	if (o)
		o->refs++;
	return o;
}
void aml_put(struct aml_obj *o);
// A copy that shares nothing writable with the original (data objects deep, others shared).
struct aml_obj *aml_copy(struct aml_obj *o);
acpi_status aml_to_integer(struct aml_obj *o, bool rev1, u64 *v, bool explicit_conv);
acpi_status aml_to_buffer(struct aml_obj *o, bool rev1, struct aml_obj **out);
acpi_status aml_to_string(struct aml_obj *o, bool rev1, struct aml_obj **out);
acpi_status aml_to_hexstring(struct aml_obj *o, bool rev1, struct aml_obj **out);
acpi_status aml_to_decstring(struct aml_obj *o, bool rev1, struct aml_obj **out);
// Converts to the type of a target: INTEGER, STRING or BUFFER.
acpi_status aml_convert(struct aml_obj *o, u8 type, bool rev1, struct aml_obj **out);

// ---- namespace (namespace.cc) ----
struct aml_node *aml_node_from_handle(acpi_handle h);
struct aml_node *aml_child(struct aml_node *parent, u32 name);
// Looks a NameString up from `scope`: single names search the enclosing scopes as AML asks.
struct aml_node *aml_lookup(struct aml_node *scope, const u8 *path, u32 len);
// Creates the node a definition names; AE_ALREADY_EXISTS if it is there.
acpi_status aml_create(struct aml_node *scope, const u8 *path, u32 len, u8 type, u16 owner,
		       struct aml_node **out);
acpi_status aml_create_name(struct aml_node *parent, u32 name, u8 type, u16 owner,
			    struct aml_node **out);
void aml_delete_node(struct aml_node *n);
void aml_delete_owner(u16 owner);
// "\_SB_.PCI0" into buf (at least 5 * depth + 2 bytes); returns the length.
u32 aml_node_path(struct aml_node *n, char *buf, u32 size);
struct aml_node *aml_resolve_alias(struct aml_node *n);

// ---- executor (exec.cc) ----
acpi_status aml_run_table(const u8 *aml, u32 len, u16 owner, bool rev1);
// Calls a method with referenced arguments; *ret (if given) gets the result or NULL.
acpi_status aml_call(struct aml_thread *th, struct aml_node *method, struct aml_obj **args,
		     u32 argc, struct aml_obj **ret);
// The value of a node as a read gives it (fields read, methods run).
acpi_status aml_node_value(struct aml_thread *th, struct aml_node *n, struct aml_obj **out);
void aml_thread_end(struct aml_thread *th);

// ---- regions and fields (region.cc) ----
acpi_status aml_field_read(struct aml_thread *th, struct aml_obj *field, bool rev1,
			   struct aml_obj **out);
acpi_status aml_field_write(struct aml_thread *th, struct aml_obj *field, struct aml_obj *value,
			    bool rev1);
acpi_status aml_region_access(struct aml_node *region, u32 function, u64 offset, u32 bits,
			      u64 *value);
void aml_region_run_reg(struct aml_node *device, u8 space, u32 connect);

// ---- evaluation services (evaluate.cc) ----
acpi_status aml_external_to_obj(const union acpi_object *ext, struct aml_obj **out);
acpi_status aml_obj_to_external(struct aml_obj *o, struct acpi_buffer *buf);
acpi_status aml_osi_method(struct aml_obj **args, struct aml_obj **ret);
void aml_queue_notify(struct aml_node *n, u32 value);
struct aml_node *aml_find(acpi_handle parent, const char *pathname);
acpi_status aml_fill_buffer(struct acpi_buffer *b, acpi_size need, void **where);
u8 aml_object_type(struct aml_node *n);

// ---- resource templates (resource.cc) ----
// Decodes a resource template and calls back with each descriptor, as acpi_walk_resources.
acpi_status aml_walk_template(const u8 *buf, u32 len, acpi_walk_resource_callback callback,
			      void *context);
// Encodes decoded records (`len` bytes of them, an end-tag record last) back into a template,
// end tag included; *out is the caller's to kfree.
acpi_status aml_encode_template(const void *records, u32 len, u8 **out, u32 *out_len);
}
