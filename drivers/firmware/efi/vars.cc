// The kernel's single access point to the firmware's variable store: the registered back-end,
// the lock that serialises every variable call, the clients' cached-variable lists, the checks
// of well-known variables before a write, and the enumeration of every variable.
//
// Names, data and the answers of GetNextVariableName are firmware or user input: a name that
// is not terminated within what the firmware said it wrote is refused, never read past.
#include <norvo/efi.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <norvo/hexdump.h>
#include <norvo/workqueue.h>

// Passes variable reads, writes, deletes and enumeration to the operations of one registered
// back-end and turns firmware status codes into errno values. The variable calls dereference this
// pointer without a test, so efivars_register comes first. The back-end's spinlock covers both the
// firmware calls and the clients' entry lists. efivar_entry_find and the functions with leading
// underscores expect the caller to hold it, for example through efivar_entry_iter_begin. Of the
// writers here, only efivar_entry_set_get_size runs efivar_validate first.
static struct efivars *__efivars;

static void efivar_work_none(struct work_struct *) {}

// A client that rescans the store sets the function; none of this system's code does.
DECLARE_WORK(efivar_work, efivar_work_none);
bool efivar_wq_enabled = true;

static inline struct efivars *efivars(void)
{
	return __efivars;
}

// ---- validation of well-known variables ---------------------------------------------------

static bool validate_device_path(efi_char16_t *, int, u8 *buffer, unsigned long len)
{
	unsigned long offset = 0;

	// len is unsigned, so without this test len - 4 would wrap for a short buffer and the loop
	// would read past it.
	if (len < 4)
		return false;
	while (offset <= len - 4) {
		u8 type = buffer[offset];
		u8 subtype = buffer[offset + 1];
		u16 length = (u16)(buffer[offset + 2] | (buffer[offset + 3] << 8));

		// A node's length includes its own four header bytes. A length of 0 would leave offset in
		// place for ever, and one beyond the remaining bytes would lead outside the buffer.
		if (length < 4 || length > len - offset)
			return false;
		// Only this end node makes a path valid; bytes after it are not looked at.
		if ((type == 0x7f || type == 0xff) && subtype == 0xff)
			return true;
		offset += length;
		if (offset > len || len - offset < 4)
			return false;
	}
	return false;
}

static bool validate_boot_order(efi_char16_t *, int, u8 *, unsigned long len)
{
	// The values in the list are not checked. Zero is even, so the zero-size write that deletes
	// the variable passes.
	return (len % 2) == 0;
}

// match is the index of the '*', so for Boot0001 the digits are units 4 to 7. Names without four
// hexadecimal digits there, such as BootCurrent, pass unchecked. The data holds four attribute
// bytes, a 16-bit path length at byte 4, the description from byte 6, then the device path.
static bool validate_load_option(efi_char16_t *var_name, int match, u8 *buffer, unsigned long len)
{
	u16 filepathlength;
	unsigned long i, desclength = 0, namelen;

	namelen = 0;
	while (namelen < EFI_VAR_NAME_LEN / sizeof(efi_char16_t) && var_name[namelen])
		namelen++;
	// Only the numbered options (four hexadecimal digits) carry a load option.
	for (i = (unsigned long)match; i < (unsigned long)match + 4; i++) {
		if (i >= namelen || var_name[i] > 127 || hex_to_bin((char)(var_name[i] & 0xff)) < 0)
			return true;
	}
	// A name that goes on after the digits is no option at all.
	if (namelen > (unsigned long)match + 4)
		return false;
	if (len < 8)
		return false;
	filepathlength = (u16)(buffer[4] | (buffer[5] << 8));
	// The description: UTF-16 up to and including its terminator.
	for (i = 0; i < (len - 6) / 2; i++) {
		if (!(buffer[6 + 2 * i] | buffer[6 + 2 * i + 1]))
			break;
		desclength += 2;
	}
	// Adds the terminator. If none was found, this pushes the sum beyond len and the option is
	// refused. With len 18, description A and path length 8, the sum is 4 + 8 + 6 = 18, and the
	// path starts at byte 10.
	desclength += 2;
	if (desclength + filepathlength + 6 > len)
		return false;
	return validate_device_path(var_name, match, buffer + desclength + 6, filepathlength);
}

static bool validate_uint16(efi_char16_t *, int, u8 *, unsigned long len)
{
	return len == 2;
}

static bool validate_ascii_string(efi_char16_t *, int, u8 *buffer, unsigned long len)
{
	for (unsigned long i = 0; i < len; i++) {
		if (buffer[i] > 127)
			return false;
		if (buffer[i] == 0)
			return true;
	}
	return false;
}

struct variable_validate {
	const char *name;
	bool (*validate)(efi_char16_t *var_name, int match, u8 *data, unsigned long len);
};

// The first matching row decides, so exact names stand before the patterns: with Boot* first,
// BootOrder would fail the digit test and pass unchecked. The walk ends at the null function.
static const struct variable_validate variable_validate[] = {
	{ "BootNext", validate_uint16 },
	{ "BootOrder", validate_boot_order },
	{ "DriverOrder", validate_boot_order },
	{ "Boot*", validate_load_option },
	{ "Driver*", validate_load_option },
	{ "ConIn", validate_device_path },
	{ "ConInDev", validate_device_path },
	{ "ConOut", validate_device_path },
	{ "ConOutDev", validate_device_path },
	{ "ErrOut", validate_device_path },
	{ "ErrOutDev", validate_device_path },
	{ "Timeout", validate_uint16 },
	{ "Lang", validate_ascii_string },
	{ "PlatformLang", validate_ascii_string },
	{ "", nullptr },
};

bool efivar_validate(efi_char16_t *var_name, u8 *data, unsigned long len)
{
	for (int i = 0; variable_validate[i].validate; i++) {
		const char *name = variable_validate[i].name;

		// The pattern is shorter than the name buffer: the walk ends at its NUL at the latest.
		for (int match = 0;; match++) {
			char c = name[match];
			efi_char16_t u = var_name[match];

			// All protected names are plain ASCII.
			if (u > 127)
				return true;
			if (c == '*')
				return variable_validate[i].validate(var_name, match, data, len);
			// The cast is exact because larger units returned above; otherwise 0x0142 would
			// compare equal to 'B'. A name that merely starts with the pattern's letters fails
			// here: for Language against Lang, 'u' meets the NUL.
			if (c != (char)u)
				break;
			if (!c)
				return variable_validate[i].validate(var_name, match, data, len);
		}
	}
	return true;
}

// ---- status codes, names, space ---------------------------------------------------------

int efi_status_to_err(efi_status_t status)
{
	switch (status) {
	case EFI_SUCCESS:
		return 0;
	case EFI_DEVICE_ERROR:
		return -EIO;
	case EFI_WRITE_PROTECTED:
		return -EROFS;
	case EFI_OUT_OF_RESOURCES:
		return -ENOSPC;
	case EFI_NOT_FOUND:
		return -ENOENT;
	case EFI_SECURITY_VIOLATION:
		return -EACCES;
	// Catches EFI_BUFFER_TOO_SMALL and EFI_UNSUPPORTED too, so a caller that gives those a meaning
	// must test the raw status before translating it.
	default:
		return -EINVAL;
	}
}

// Bytes before the first NUL, looking at no more than the name buffer holds.
static unsigned long ucs2_strsize(const efi_char16_t *data, unsigned long maxlength)
{
	unsigned long length = 0;

	while (length < maxlength && data[length])
		length++;
	return length * sizeof(efi_char16_t);
}

static bool variable_matches(const efi_char16_t *a, const efi_char16_t *b)
{
	unsigned long la = ucs2_strsize(a, EFI_VAR_NAME_LEN / 2);
	unsigned long lb = ucs2_strsize(b, EFI_VAR_NAME_LEN / 2);

	return la == lb && !memcmp(a, b, la);
}

static bool variable_is_present(efi_char16_t *variable_name, efi_guid_t *vendor,
				struct list_head *head)
{
	struct efivar_entry *entry;

	if (!head)
		return false;
	list_for_each_entry(entry, head, list) {
		if (variable_matches(entry->var.VariableName, variable_name) &&
		    !efi_guidcmp(entry->var.VendorGuid, *vendor))
			return true;
	}
	return false;
}

static efi_status_t check_var_size(u32 attributes, unsigned long size)
{
	const struct efivar_operations *fops = __efivars->ops;

	// This answer means that no space check exists, not that space is short. efivar_entry_set then
	// writes anyway, while efivar_entry_set_get_size applies its own limit.
	if (!fops->query_variable_store)
		return EFI_UNSUPPORTED;
	return fops->query_variable_store(attributes, size);
}

// ---- registration -----------------------------------------------------------------------

int efivars_register(struct efivars *efivars, const struct efivar_operations *ops,
		     struct kobject *kobject)
{
	spin_lock_init(&efivars->lock);
	efivars->ops = ops;
	efivars->kobject = kobject;
	// Set last, once the lock and operations are in place. The structure is kept by pointer, so it
	// must outlive its registration.
	__efivars = efivars;
	return 0;
}

int efivars_unregister(struct efivars *efivars)
{
	if (!__efivars) {
		printk(KERN_ERR "efivars not registered\n");
		return -EINVAL;
	}
	if (__efivars != efivars)
		return -EINVAL;
	__efivars = nullptr;
	return 0;
}

struct kobject *efivars_kobject(void)
{
	if (!__efivars)
		return nullptr;
	return __efivars->kobject;
}

void efivar_run_worker(void)
{
	if (efivar_wq_enabled)
		schedule_work(&efivar_work);
}

// ---- enumeration ------------------------------------------------------------------------

// The firmware's answer counts the terminator; a name without one within what was reported is
// an error, not a name.
static long var_name_strnsize(const efi_char16_t *variable_name, unsigned long variable_name_size)
{
	unsigned long len = variable_name_size / sizeof(efi_char16_t);

	for (unsigned long i = 0; i < len; i++)
		if (!variable_name[i])
			return (long)((i + 1) * sizeof(efi_char16_t));
	return -1;
}

static void dup_variable_bug(const efi_char16_t *str16, const efi_guid_t *vendor_guid,
			     unsigned long len16)
{
	char str8[EFI_VAR_NAME_LEN / 2 + 1];
	unsigned long i, n = len16 / sizeof(efi_char16_t);
	const u8 *g = vendor_guid->b;

	// Stops efivar_run_worker from queueing further rescans.
	efivar_wq_enabled = false;
	if (n > sizeof(str8) - 1)
		n = sizeof(str8) - 1;
	for (i = 0; i < n && str16[i]; i++)
		str8[i] = (char)(str16[i] & 0xff);
	str8[i] = 0;
	// The first three GUID fields are stored little-endian, hence the reversed byte indexes; the
	// last eight bytes print in order.
	printk(KERN_WARNING "efivars: duplicate variable: %s-%02x%02x%02x%02x-%02x%02x-%02x%02x-"
	       "%02x%02x-%02x%02x%02x%02x%02x%02x\n", str8, g[3], g[2], g[1], g[0], g[5], g[4],
	       g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

// Calls func for each name until the firmware has no more or func returns non-zero, which becomes
// the result. With atomic the lock stays held across func, which then must not sleep or call
// efivar_entry_add; otherwise it is dropped meanwhile. With duplicates, a name already on head
// ends the walk with a warning and 0, which catches repeats only if func adds its names to head.
int efivar_init(int (*func)(efi_char16_t *, efi_guid_t, unsigned long, void *), void *data,
		bool atomic, bool duplicates, struct list_head *head)
{
	const struct efivar_operations *ops = __efivars->ops;
	unsigned long variable_name_size = EFI_VAR_NAME_LEN;
	efi_char16_t *variable_name;
	efi_status_t status;
	efi_guid_t vendor_guid;
	int err = 0;

	// GFP_KERNEL may sleep, so the buffer is allocated before the lock is taken. Its zeroed, empty
	// name asks the firmware for the first variable.
	variable_name = (efi_char16_t *)kzalloc(variable_name_size, GFP_KERNEL);
	if (!variable_name) {
		printk(KERN_ERR "efivars: Memory allocation failed.\n");
		return -ENOMEM;
	}
	spin_lock_irq(&__efivars->lock);
	do {
		// Reset each time, because the firmware stores the last name's size here. The name buffer
		// is the walk's position, so func must leave it unchanged.
		variable_name_size = EFI_VAR_NAME_LEN;
		status = ops->get_next_variable(&variable_name_size, variable_name, &vendor_guid);
		switch (status) {
		case EFI_SUCCESS: {
			long size;

			if (!atomic)
				spin_unlock_irq(&__efivars->lock);
			// The reported size bounds the terminator search below, so it must not exceed the
			// buffer.
			if (variable_name_size > EFI_VAR_NAME_LEN)
				variable_name_size = EFI_VAR_NAME_LEN;
			size = var_name_strnsize(variable_name, variable_name_size);
			if (size < 0) {
				printk(KERN_WARNING "efivars: get_next_variable: unterminated name\n");
				err = -EINVAL;
				status = EFI_NOT_FOUND;
			} else if (duplicates &&
				   variable_is_present(variable_name, &vendor_guid, head)) {
				dup_variable_bug(variable_name, &vendor_guid, (unsigned long)size);
				status = EFI_NOT_FOUND;
			} else {
				err = func(variable_name, vendor_guid, (unsigned long)size, data);
				if (err)
					status = EFI_NOT_FOUND;
			}
			if (!atomic)
				spin_lock_irq(&__efivars->lock);
			break;
		}
		case EFI_NOT_FOUND:
			break;
		// err is still 0 here, so a firmware failure ends the walk without an error for the
		// caller.
		default:
			printk(KERN_WARNING "efivars: get_next_variable: status=%lx\n", status);
			status = EFI_NOT_FOUND;
			break;
		}
	} while (status != EFI_NOT_FOUND);
	spin_unlock_irq(&__efivars->lock);
	kfree(variable_name);
	return err;
}

// ---- the clients' lists -----------------------------------------------------------------

void efivar_entry_add(struct efivar_entry *entry, struct list_head *head)
{
	spin_lock_irq(&__efivars->lock);
	list_add(&entry->list, head);
	spin_unlock_irq(&__efivars->lock);
}

void efivar_entry_remove(struct efivar_entry *entry)
{
	spin_lock_irq(&__efivars->lock);
	list_del(&entry->list);
	spin_unlock_irq(&__efivars->lock);
}

// Entered with the lock held and left with it released, so callers must not unlock again.
static void efivar_entry_list_del_unlock(struct efivar_entry *entry)
{
	list_del(&entry->list);
	spin_unlock_irq(&__efivars->lock);
}

// A write of no data with attributes 0 deletes the variable. The caller holds the lock, the entry
// stays on its list, and a missing variable gives -ENOENT, unlike in efivar_entry_delete.
int __efivar_entry_delete(struct efivar_entry *entry)
{
	const struct efivar_operations *ops = __efivars->ops;
	efi_status_t status;

	status = ops->set_variable(entry->var.VariableName, &entry->var.VendorGuid, 0, 0,
				   nullptr);
	return efi_status_to_err(status);
}

int efivar_entry_delete(struct efivar_entry *entry)
{
	const struct efivar_operations *ops = __efivars->ops;
	efi_status_t status;

	spin_lock_irq(&__efivars->lock);
	status = ops->set_variable(entry->var.VariableName, &entry->var.VendorGuid, 0, 0,
				   nullptr);
	// A variable already gone counts as deleted, so its stale entry is unlinked as well. Freeing
	// the entry is left to the caller.
	if (!(status == EFI_SUCCESS || status == EFI_NOT_FOUND)) {
		spin_unlock_irq(&__efivars->lock);
		return efi_status_to_err(status);
	}
	efivar_entry_list_del_unlock(entry);
	return 0;
}

int efivar_entry_set(struct efivar_entry *entry, u32 attributes, unsigned long size, void *data,
		     struct list_head *head)
{
	const struct efivar_operations *ops = __efivars->ops;
	efi_status_t status;
	efi_char16_t *name = entry->var.VariableName;
	efi_guid_t vendor = entry->var.VendorGuid;

	spin_lock_irq(&__efivars->lock);
	// Search and write share one hold of the lock, so no other client can add the name in between.
	// The search also finds the entry itself, so overwriting a listed entry needs a null head.
	if (head && efivar_entry_find(name, vendor, head, false)) {
		spin_unlock_irq(&__efivars->lock);
		return -EEXIST;
	}
	// The name takes space too: BootNext with 2 data bytes asks for 2 + 16 = 18.
	status = check_var_size(attributes, size + ucs2_strsize(name, EFI_VAR_NAME_LEN / 2));
	if (status == EFI_SUCCESS || status == EFI_UNSUPPORTED)
		status = ops->set_variable(name, &vendor, attributes, size, data);
	spin_unlock_irq(&__efivars->lock);
	return efi_status_to_err(status);
}

// For a writer that must not wait (a crash-time store): a busy lock is an answer.
int efivar_entry_set_safe(efi_char16_t *name, efi_guid_t vendor, u32 attributes, bool block,
			  unsigned long size, void *data)
{
	const struct efivar_operations *ops = __efivars->ops;
	unsigned long flags;
	efi_status_t status;

	if (!ops->query_variable_store)
		return -ENOSYS;
	if (!block && ops->set_variable_nonblocking) {
		if (!spin_trylock_irqsave(&__efivars->lock, flags))
			return -EBUSY;
		status = check_var_size(attributes, size + ucs2_strsize(name, EFI_VAR_NAME_LEN / 2));
		// Any status but success, whatever its cause, is reported as -ENOSPC.
		if (status != EFI_SUCCESS) {
			spin_unlock_irqrestore(&__efivars->lock, flags);
			return -ENOSPC;
		}
		status = ops->set_variable_nonblocking(name, &vendor, attributes, size, data);
		spin_unlock_irqrestore(&__efivars->lock, flags);
		return efi_status_to_err(status);
	}
	if (!block) {
		if (!spin_trylock_irqsave(&__efivars->lock, flags))
			return -EBUSY;
	} else {
		// Saves the interrupt state, unlike the _irq calls elsewhere, so a caller that arrives
		// with interrupts off gets them back that way.
		spin_lock_irqsave(&__efivars->lock, flags);
	}
	status = check_var_size(attributes, size + ucs2_strsize(name, EFI_VAR_NAME_LEN / 2));
	if (status != EFI_SUCCESS) {
		spin_unlock_irqrestore(&__efivars->lock, flags);
		return -ENOSPC;
	}
	status = ops->set_variable(name, &vendor, attributes, size, data);
	spin_unlock_irqrestore(&__efivars->lock, flags);
	return efi_status_to_err(status);
}

struct efivar_entry *efivar_entry_find(efi_char16_t *name, efi_guid_t guid,
				       struct list_head *head, bool remove)
{
	struct efivar_entry *entry, *n;
	bool found = false;

	list_for_each_entry_safe(entry, n, head, list) {
		if (variable_matches(entry->var.VariableName, name) &&
		    !efi_guidcmp(entry->var.VendorGuid, guid)) {
			found = true;
			break;
		}
	}
	if (!found)
		return nullptr;
	if (remove) {
		// An entry being scanned is only marked; it is still linked when returned, so it must not
		// be freed yet.
		if (entry->scanning)
			entry->deleting = true;
		else
			list_del(&entry->list);
	}
	return entry;
}

int efivar_entry_size(struct efivar_entry *entry, unsigned long *size)
{
	const struct efivar_operations *ops = __efivars->ops;
	efi_status_t status;

	*size = 0;
	spin_lock_irq(&__efivars->lock);
	// Size 0 without a buffer makes the firmware answer EFI_BUFFER_TOO_SMALL and store the needed
	// size, which is why that status counts as success below.
	status = ops->get_variable(entry->var.VariableName, &entry->var.VendorGuid, nullptr, size,
				   nullptr);
	spin_unlock_irq(&__efivars->lock);
	if (status != EFI_BUFFER_TOO_SMALL)
		return efi_status_to_err(status);
	return 0;
}

// size is the buffer's capacity going in and the data's length coming out. The caller holds the
// lock.
int __efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size,
		       void *data)
{
	const struct efivar_operations *ops = __efivars->ops;
	efi_status_t status;

	status = ops->get_variable(entry->var.VariableName, &entry->var.VendorGuid, attributes,
				   size, data);
	return efi_status_to_err(status);
}

int efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size,
		     void *data)
{
	int err;

	spin_lock_irq(&__efivars->lock);
	err = __efivar_entry_get(entry, attributes, size, data);
	spin_unlock_irq(&__efivars->lock);
	return err;
}

// Writes validated data and reports in size what the variable holds afterwards. set tells whether
// the write took place, which the return value alone does not: a write that deletes gives -ENOENT
// with set true, and the entry is then off its list but not freed.
int efivar_entry_set_get_size(struct efivar_entry *entry, u32 attributes, unsigned long *size,
			      void *data, bool *set)
{
	const struct efivar_operations *ops = __efivars->ops;
	efi_char16_t *name = entry->var.VariableName;
	efi_guid_t *vendor = &entry->var.VendorGuid;
	efi_status_t status;
	int err;

	*set = false;
	if (!efivar_validate(name, (u8 *)data, *size))
		return -EINVAL;
	spin_lock_irq(&__efivars->lock);
	status = check_var_size(attributes, *size + ucs2_strsize(name, EFI_VAR_NAME_LEN / 2));
	if (status != EFI_SUCCESS) {
		if (status != EFI_UNSUPPORTED) {
			err = efi_status_to_err(status);
			goto out;
		}
		if (*size > 65536) {
			err = -ENOSPC;
			goto out;
		}
	}
	status = ops->set_variable(name, vendor, attributes, *size, data);
	if (status != EFI_SUCCESS) {
		err = efi_status_to_err(status);
		goto out;
	}
	*set = true;
	// What the write did: an append or overwrite changes the size, some writes delete.
	*size = 0;
	status = ops->get_variable(entry->var.VariableName, &entry->var.VendorGuid, nullptr, size,
				   nullptr);
	if (status == EFI_NOT_FOUND)
		efivar_entry_list_del_unlock(entry);
	else
		spin_unlock_irq(&__efivars->lock);
	if (status && status != EFI_BUFFER_TOO_SMALL)
		return efi_status_to_err(status);
	return 0;

out:
	spin_unlock_irq(&__efivars->lock);
	return err;
}

void efivar_entry_iter_begin(void)
{
	// Until efivar_entry_iter_end, interrupts are off and the lock is held, so the code between
	// must not sleep or use calls that take the lock themselves, such as efivar_entry_get.
	spin_lock_irq(&__efivars->lock);
}

void efivar_entry_iter_end(void)
{
	spin_unlock_irq(&__efivars->lock);
}

// Calls func on each entry until one returns non-zero. prev is an optional cursor: with *prev null
// the walk starts at the head, otherwise after *prev, which must still be linked. With A, B, C, D
// and a stop at B, the next call visits C and D.
int __efivar_entry_iter(int (*func)(struct efivar_entry *, void *), struct list_head *head,
			void *data, struct efivar_entry **prev)
{
	struct efivar_entry *entry, *n;
	int err = 0;

	if (!prev || !*prev) {
		// The next entry is read ahead, so func may unlink the one it is given.
		list_for_each_entry_safe(entry, n, head, list) {
			err = func(entry, data);
			if (err)
				break;
		}
		if (prev)
			*prev = entry;
		return err;
	}
	list_for_each_entry_safe_continue((*prev), n, head, list) {
		err = func(*prev, data);
		if (err)
			break;
	}
	return err;
}

int efivar_entry_iter(int (*func)(struct efivar_entry *, void *), struct list_head *head,
		      void *data)
{
	int err;

	efivar_entry_iter_begin();
	// Without a cursor the walk starts at the head each time, and func runs under the lock.
	err = __efivar_entry_iter(func, head, data, nullptr);
	efivar_entry_iter_end();
	return err;
}
