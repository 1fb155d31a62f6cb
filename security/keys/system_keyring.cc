// The system trusted keyring ".system_keyring": made at start-up and filled with the X.509
// certificates the build put into the image (the key that signs its modules). Only keys that are
// trusted may be linked into it, so nothing user space adds ever vouches for a module.
//
// The pointer is written once at start-up, before anything can search the ring, and only read
// afterwards; the ring's contents are guarded by the keyring code.
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/bitops.h>
#include <norvo/key.h>
#include <keys/system_keyring.h>

struct key *system_trusted_keyring;

// The build's DER certificates, one after another (the image's certificate list).
extern "C" const u8 system_certificate_list[];
extern "C" const unsigned long system_certificate_list_size;

static int __init system_trusted_keyring_init(void)
{
	struct key *ring = keyring_alloc(".system_keyring", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
					 current_cred(),
					 (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW |
						 KEY_USR_READ | KEY_USR_SEARCH,
					 KEY_ALLOC_NOT_IN_QUOTA, NULL);
	if (IS_ERR(ring)) {
		// Without the ring every signed module counts as unsigned; the kernel still runs.
		pr_err("Could not make the system trusted keyring (%ld)\n", PTR_ERR(ring));
		return 0;
	}
	set_bit(KEY_FLAG_TRUSTED_ONLY, &ring->flags);
	system_trusted_keyring = ring;
	return 0;
}
// Before the certificate parser's level: a certificate added later consults the ring.
fs_initcall(system_trusted_keyring_init);

// Length of the DER element at p (tag 0x30 with a long-form length of one or two bytes), or 0 when
// it is not one or runs past end.
static size_t der_certificate_size(const u8 *p, const u8 *end)
{
	size_t avail = end - p, len;

	if (avail < 4 || p[0] != 0x30)
		return 0;
	if (p[1] == 0x81) {
		len = 3 + p[2];
	} else if (p[1] == 0x82) {
		len = 4 + ((size_t)p[2] << 8 | p[3]);
	} else {
		return 0;
	}
	return len <= avail ? len : 0;
}

static int __init load_system_certificate_list(void)
{
	const u8 *p = system_certificate_list, *end = p + system_certificate_list_size;

	if (!system_trusted_keyring)
		return 0;
	while (p < end) {
		size_t plen = der_certificate_size(p, end);
		if (!plen) {
			pr_err("Problem parsing in-kernel X.509 certificate list\n");
			break;
		}
		key_ref_t key = key_create_or_update(make_key_ref(system_trusted_keyring, 1),
						     "asymmetric", NULL, p, plen,
						     (KEY_POS_ALL & ~KEY_POS_SETATTR) |
							     KEY_USR_VIEW | KEY_USR_READ,
						     KEY_ALLOC_NOT_IN_QUOTA | KEY_ALLOC_TRUSTED);
		if (IS_ERR(key)) {
			pr_err("Problem loading in-kernel X.509 certificate (%ld)\n", PTR_ERR(key));
		} else {
			set_bit(KEY_FLAG_BUILTIN, &key_ref_to_ptr(key)->flags);
			pr_notice("Loaded X.509 cert '%s'\n", key_ref_to_ptr(key)->description);
			key_ref_put(key);
		}
		p += plen;
	}
	return 0;
}
// After the "asymmetric" type and its certificate parser are registered.
late_initcall(load_system_certificate_list);
