// Keys: small reference-counted records of data that the kernel and programs use to authenticate,
// encrypt and cache, named by a positive serial number. A keyring is a key whose payload is a set
// of links to other keys. A reference handed around as key_ref_t carries in bit 0 whether the
// holder possesses the key (reached it through its own keyrings); possessor rights add to the
// owner, group and other rights.
//
// Each key's `sem` guards its payload (written around update, revoke and destruction, read
// around reads); the serial tree is guarded by key_serial_lock; the usage count is atomic.
#pragma once
#include <norvo/types.h>
#include <norvo/atomic.h>
#include <norvo/list.h>
#include <norvo/rbtree.h>
#include <norvo/rwsem.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/uidgid.h>
#include <norvo/time64.h>
#include <norvo/assoc_array.h>

typedef int32_t key_serial_t;
typedef uint32_t key_perm_t;

struct key;
struct key_type;
struct cred;
struct task_struct;
struct seq_file;
struct callback_head;

// Permission mask: four bytes, possessor, user (owner), group and other, high to low.
#define KEY_POS_VIEW 0x01000000
#define KEY_POS_READ 0x02000000
#define KEY_POS_WRITE 0x04000000
#define KEY_POS_SEARCH 0x08000000
#define KEY_POS_LINK 0x10000000
#define KEY_POS_SETATTR 0x20000000
#define KEY_POS_ALL 0x3f000000

#define KEY_USR_VIEW 0x00010000
#define KEY_USR_READ 0x00020000
#define KEY_USR_WRITE 0x00040000
#define KEY_USR_SEARCH 0x00080000
#define KEY_USR_LINK 0x00100000
#define KEY_USR_SETATTR 0x00200000
#define KEY_USR_ALL 0x003f0000

#define KEY_GRP_VIEW 0x00000100
#define KEY_GRP_READ 0x00000200
#define KEY_GRP_WRITE 0x00000400
#define KEY_GRP_SEARCH 0x00000800
#define KEY_GRP_LINK 0x00001000
#define KEY_GRP_SETATTR 0x00002000
#define KEY_GRP_ALL 0x00003f00

#define KEY_OTH_VIEW 0x00000001
#define KEY_OTH_READ 0x00000002
#define KEY_OTH_WRITE 0x00000004
#define KEY_OTH_SEARCH 0x00000008
#define KEY_OTH_LINK 0x00000010
#define KEY_OTH_SETATTR 0x00000020
#define KEY_OTH_ALL 0x0000003f

// A permission request names bits of one byte.
#define KEY_NEED_VIEW 0x01
#define KEY_NEED_READ 0x02
#define KEY_NEED_WRITE 0x04
#define KEY_NEED_SEARCH 0x08
#define KEY_NEED_LINK 0x10
#define KEY_NEED_SETATTR 0x20
#define KEY_NEED_ALL 0x3f

// The undefined permission: key_create_or_update computes the default.
#define KEY_PERM_UNDEF 0xffffffff

// State bits of key::flags.
#define KEY_FLAG_INSTANTIATED 0
#define KEY_FLAG_DEAD 1
#define KEY_FLAG_REVOKED 2
#define KEY_FLAG_IN_QUOTA 3
#define KEY_FLAG_USER_CONSTRUCT 4
#define KEY_FLAG_NEGATIVE 5
#define KEY_FLAG_ROOT_CAN_CLEAR 6
#define KEY_FLAG_INVALIDATED 7
#define KEY_FLAG_TRUSTED 8
#define KEY_FLAG_TRUSTED_ONLY 9
#define KEY_FLAG_BUILTIN 10
#define KEY_FLAG_ROOT_CAN_INVAL 11

// key_alloc flags.
#define KEY_ALLOC_QUOTA_OVERRUN 0x0001
#define KEY_ALLOC_NOT_IN_QUOTA 0x0002
#define KEY_ALLOC_TRUSTED 0x0004
#define KEY_ALLOC_IN_QUOTA 0x0000

// A key pointer with the possession bit in bit 0.
typedef struct __key_reference_with_attributes *key_ref_t;

static inline key_ref_t make_key_ref(const struct key *key, bool possession)
{
	return (key_ref_t)((unsigned long)key | (possession ? 1UL : 0UL));
}
static inline struct key *key_ref_to_ptr(const key_ref_t key_ref)
{
	return (struct key *)((unsigned long)key_ref & ~1UL);
}
static inline bool is_key_possessed(const key_ref_t key_ref)
{
	return (unsigned long)key_ref & 1UL;
}

// The identity of a key within a keyring.
struct keyring_index_key {
	struct key_type *type;
	const char *description;
	size_t desc_len;
};

union key_payload {
	void *rcu_data0;
	void *data[2];
};

// The per-user quota record; in key_user_tree by uid.
struct key_user {
	struct rb_node node;
	struct mutex cons_lock; // serialises construction for this user
	spinlock_t lock;	 // guards the quota fields below
	atomic_t usage;
	atomic_t nkeys;	 // keys owned
	atomic_t nikeys; // instantiated keys owned
	kuid_t uid;
	int qnkeys;		 // (lock) keys charged
	unsigned qnbytes;	 // (lock) bytes charged
};

struct key {
	atomic_t usage;
	key_serial_t serial;
	union {
		struct list_head graveyard_link;
		struct rb_node serial_node;
	};
	struct rw_semaphore sem;
	struct key_user *user;
	void *security;
	union {
		time64_t expiry;
		time64_t revoked_at;
	};
	time64_t last_used_at;
	kuid_t uid;
	kgid_t gid;
	key_perm_t perm;
	unsigned short quotalen;
	unsigned short datalen;
	unsigned long flags;
	union {
		struct keyring_index_key index_key;
		struct {
			struct key_type *type;
			char *description;
		};
	};
	union {
		struct list_head link; // a named keyring's place on its name list
		unsigned long x[2];
		void *p[2];
		int reject_error;
	} type_data;
	union {
		union key_payload payload;
		struct assoc_array keys;
	};
};

extern "C" {
extern struct key_type key_type_keyring;

// Global key state, shared between the files of security/keys.
extern struct rb_root key_serial_tree;
extern spinlock_t key_serial_lock;
extern struct rb_root key_user_tree;
extern spinlock_t key_user_lock;
extern struct key_user root_key_user;
extern struct mutex key_construction_mutex;
extern unsigned key_quota_maxkeys;
extern unsigned key_quota_maxbytes;
extern unsigned key_quota_root_maxkeys;
extern unsigned key_quota_root_maxbytes;
extern unsigned key_gc_delay;

void key_init(void);

struct key *key_alloc(struct key_type *type, const char *desc, kuid_t uid, kgid_t gid,
		      const struct cred *cred, key_perm_t perm, unsigned long flags);
void key_revoke(struct key *key);
void key_invalidate(struct key *key);
void key_put(struct key *key);
struct key *key_lookup(key_serial_t id);
int key_validate(const struct key *key);
void key_set_timeout(struct key *key, unsigned timeout);
int key_payload_reserve(struct key *key, size_t datalen);

int key_instantiate_and_link(struct key *key, const void *data, size_t datalen,
			     struct key *keyring, struct key *authkey);
int key_reject_and_link(struct key *key, unsigned timeout, unsigned error, struct key *keyring,
			struct key *authkey);
static inline int key_negate_and_link(struct key *key, unsigned timeout, struct key *keyring,
				      struct key *authkey)
{
	return key_reject_and_link(key, timeout, 126 /* ENOKEY */, keyring, authkey);
}

key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description,
			       const void *payload, size_t plen, key_perm_t perm,
			       unsigned long flags);
int key_update(key_ref_t key_ref, const void *payload, size_t plen);
int key_task_permission(const key_ref_t key_ref, const struct cred *cred, unsigned perm);

struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid,
			  const struct cred *cred, key_perm_t perm, unsigned long flags,
			  struct key *dest);
key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description);
struct key *find_keyring_by_name(const char *name, bool skip_perm_check);
int keyring_clear(struct key *keyring);
int key_link(struct key *keyring, struct key *key);
int key_unlink(struct key *keyring, struct key *key);

struct key *request_key(struct key_type *type, const char *description,
			const char *callout_info);
struct key *request_key_with_auxdata(struct key_type *type, const char *description,
				     const void *callout_info, size_t callout_len, void *aux);
struct key *request_key_async(struct key_type *type, const char *description,
			      const void *callout_info, size_t callout_len);
struct key *request_key_async_with_auxdata(struct key_type *type, const char *description,
					   const void *callout_info, size_t callout_len,
					   void *aux);
int wait_for_key_construction(struct key *key, bool intr);

// Process keyrings.
int install_thread_keyring_to_cred(struct cred *cred);
int install_process_keyring_to_cred(struct cred *cred);
int install_session_keyring_to_cred(struct cred *cred, struct key *keyring);
void key_fsuid_changed(struct task_struct *task);
void key_fsgid_changed(struct task_struct *task);
void key_change_session_keyring(struct callback_head *work);
}

static inline struct key *__key_get(struct key *key)
{
	atomic_inc(&key->usage);
	return key;
}
static inline struct key *key_get(struct key *key)
{
	return key ? __key_get(key) : key;
}
static inline void key_ref_put(key_ref_t key_ref)
{
	key_put(key_ref_to_ptr(key_ref));
}
static inline key_serial_t key_serial(const struct key *key)
{
	return key ? key->serial : 0;
}
static inline bool key_is_instantiated(const struct key *key)
{
	return (READ_ONCE(key->flags) & (1UL << KEY_FLAG_INSTANTIATED)) &&
	       !(READ_ONCE(key->flags) & (1UL << KEY_FLAG_NEGATIVE));
}
