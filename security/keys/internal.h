// What the files of the key subsystem share among themselves and nobody else needs.
#pragma once
#include <norvo/key-type.h>
#include <norvo/cred.h>

struct task_struct;

// Keyring search flags.
#define KEYRING_SEARCH_NO_STATE_CHECK 0x0001
#define KEYRING_SEARCH_DO_STATE_CHECK 0x0002
#define KEYRING_SEARCH_NO_UPDATE_TIME 0x0004
#define KEYRING_SEARCH_NO_CHECK_PERM 0x0008
#define KEYRING_SEARCH_DETECT_TOO_DEEP 0x0010
#define KEYRING_SEARCH_SKIP_EXPIRED 0x0020

// The starting keyring plus this many levels of nested ones are searched.
#define KEYRING_SEARCH_MAX_DEPTH 6

struct keyring_search_context {
	struct keyring_index_key index_key;
	const struct cred *cred;
	struct key_match_data match_data;
	unsigned flags;
	int (*iterator)(const void *object, void *iterator_data);
	int skipped_ret;
	bool possessed;
	key_ref_t result;
	time64_t now;
};

// lookup_user_key flags.
#define KEY_LOOKUP_CREATE 0x01
#define KEY_LOOKUP_PARTIAL 0x02
#define KEY_LOOKUP_FOR_UNLINK 0x04

// The special IDs.
#define KEY_SPEC_THREAD_KEYRING -1
#define KEY_SPEC_PROCESS_KEYRING -2
#define KEY_SPEC_SESSION_KEYRING -3
#define KEY_SPEC_USER_KEYRING -4
#define KEY_SPEC_USER_SESSION_KEYRING -5
#define KEY_SPEC_GROUP_KEYRING -6
#define KEY_SPEC_REQKEY_AUTH_KEY -7
#define KEY_SPEC_REQUESTOR_KEYRING -8

// request_key default destinations (jit_keyring).
#define KEY_REQKEY_DEFL_NO_CHANGE -1
#define KEY_REQKEY_DEFL_DEFAULT 0
#define KEY_REQKEY_DEFL_THREAD_KEYRING 1
#define KEY_REQKEY_DEFL_PROCESS_KEYRING 2
#define KEY_REQKEY_DEFL_SESSION_KEYRING 3
#define KEY_REQKEY_DEFL_USER_KEYRING 4
#define KEY_REQKEY_DEFL_USER_SESSION_KEYRING 5
#define KEY_REQKEY_DEFL_GROUP_KEYRING 6
#define KEY_REQKEY_DEFL_REQUESTOR_KEYRING 7

// Negative keys made by a failed construction last this long.
#define KEY_NEGATIVE_TIMEOUT 60

#define KEY_FLAG(bit) (1UL << (bit))

struct request_key_auth {
	struct key *target_key;
	struct key *dest_keyring;
	const struct cred *cred;
	void *callout_info;
	size_t callout_len;
	pid_t pid;
};

extern "C" {
extern struct key_type key_type_request_key_auth;
extern struct rw_semaphore key_types_sem;
extern struct list_head key_types_list;
extern struct work_struct key_gc_work;

struct key_user *key_user_lookup(kuid_t uid);
void key_user_put(struct key_user *user);
unsigned key_user_maxkeys(const struct key_user *user);
unsigned key_user_maxbytes(const struct key_user *user);
int key_quota_charge_check(const struct key_user *user, unsigned nkeys, unsigned nbytes);
time64_t key_now(void);
bool key_default_cmp(const struct key *key, const struct key_match_data *match_data);
int key_task_permission_bits(const key_ref_t key_ref, const struct cred *cred, unsigned perm);

key_ref_t keyring_search_aux(key_ref_t keyring_ref, struct keyring_search_context *ctx);
key_ref_t search_my_process_keyrings(struct keyring_search_context *ctx);
key_ref_t search_process_keyrings(struct keyring_search_context *ctx);
key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, unsigned perm);
bool lookup_user_key_possessed(const struct key *key, const struct key_match_data *match_data);
int install_user_keyrings(void);
long join_session_keyring(const char *name);
void keyring_gc(struct key *keyring, time64_t limit);
void keyring_name_lists_init(void);
bool key_is_dead(const struct key *key, time64_t limit);

int __key_link_begin(struct key *keyring, const struct keyring_index_key *index_key,
		     struct assoc_array_edit **_edit);
int __key_link_check_live_key(struct key *keyring, struct key *key);
void __key_link(struct key *key, struct assoc_array_edit **_edit);
void __key_link_end(struct key *keyring, const struct keyring_index_key *index_key,
		    struct assoc_array_edit *edit);
key_ref_t find_key_to_update(key_ref_t keyring_ref, const struct keyring_index_key *index_key);

void key_schedule_gc(time64_t gc_at);
void key_schedule_gc_links(void);
void key_gc_keytype(struct key_type *ktype);
void key_gc_init(void);
void key_free(struct key *key);

struct key *request_key_and_link(struct key_type *type, const char *description,
				 const void *callout_info, size_t callout_len, void *aux,
				 struct key *dest_keyring, unsigned long flags);
struct key *request_key_auth_new(struct key *target, const void *callout_info,
				 size_t callout_len, struct key *dest_keyring);
struct key *key_get_instantiation_authkey(key_serial_t target_id);
long keyctl_change_reqkey_auth(struct key *authkey);
}

static inline bool key_flag(const struct key *key, int bit)
{
	return READ_ONCE(key->flags) & KEY_FLAG(bit);
}
