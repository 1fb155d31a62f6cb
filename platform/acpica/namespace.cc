// The namespace: a tree of nodes named by four characters, children in definition order. The
// tree and each node's attachments (data, notify and address-space handlers) change under
// aml_lock; walks drop it around their callbacks and take the next node only after retaking it.
// Nodes a running method made are temporary: walks skip them, the method deletes them.
#include "aml.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>

// The aml_ functions in this file don't take the lock themselves, so their callers must hold it
// wherever the tree can change.
DEFINE_MUTEX(aml_lock);
struct aml_node *aml_root;
struct aml_obj *aml_global_lock;
// Read only when make_root builds the tree, so a change after the first successful
// acpi_initialize_subsystem has no effect on whether _OSI exists.
u8 acpi_gbl_create_osi_method = 1;

static struct aml_node *node_alloc(u32 name, u8 type, u16 owner)
{
	struct aml_node *n = (struct aml_node *)kzalloc(sizeof(*n), GFP_KERNEL);

	if (n) {
		n->magic = AML_NODE_MAGIC;
		n->name = name;
		n->type = type;
		n->owner = owner;
	}
	return n;
}

// Packs the first character into the lowest byte, so "_SB_" becomes 0x5F42535F. aml_node_path and
// acpi_get_name copy the number back out as raw bytes, which gives the right order on a
// little-endian machine.
static u32 name4(const char *s)
{
	return (u32)(u8)s[0] | (u32)(u8)s[1] << 8 | (u32)(u8)s[2] << 16 | (u32)(u8)s[3] << 24;
}

// ACPI_ROOT_OBJECT is a marker and not a pointer to a node, so it has to be compared before
// anything is read through the handle. It yields NULL while the tree has not been built.
struct aml_node *aml_node_from_handle(acpi_handle h)
{
	struct aml_node *n = (struct aml_node *)h;

	if (h == ACPI_ROOT_OBJECT)
		return aml_root;
	if (!n || n->magic != AML_NODE_MAGIC)
		return NULL;
	return n;
}

// Looks at direct children only and returns the node as stored, so a caller that wants what an
// alias stands for must pass the result to aml_resolve_alias.
struct aml_node *aml_child(struct aml_node *parent, u32 name)
{
	for (struct aml_node *c = parent->child; c; c = c->peer)
		if (c->name == name)
			return c;
	return NULL;
}

struct aml_node *aml_resolve_alias(struct aml_node *n)
{
	// Aliases cannot name aliases in a well-formed table; the bound stops a loop in a bad one.
	for (int i = 0; n && n->type == ACPI_TYPE_LOCAL_ALIAS && i < 8; i++)
		n = n->obj ? n->obj->alias.target : NULL;
	// Still being an alias after eight hops counts as unresolved and gives NULL, as does an alias
	// without an object.
	return n && n->type == ACPI_TYPE_LOCAL_ALIAS ? NULL : n;
}

static bool name_seg_ok(const u8 *s)
{
	for (int i = 0; i < 4; i++) {
		u8 c = s[i];
		// Digits are refused in the first position only: "PCI0" passes, "0PCI" does not, and
		// neither does lower case.
		if (!((c >= 'A' && c <= 'Z') || c == '_' || (i && c >= '0' && c <= '9')))
			return false;
	}
	return true;
}

// Splits a NameString into its prefix and segments. Returns false for a malformed one.
struct parsed_path {
	bool root;
	u32 up;
	u32 nsegs;
	const u8 *segs;
};

// Works on the encoded form, where the lead byte after the prefix gives the number of segments.
// For '\', 0x2e, "_SB_PCI0" the length is 10, the prefix and lead byte take 2, and the 8 left
// match two segments of 4. The result points into the caller's bytes, so these must outlive pp.
static bool parse_path(const u8 *path, u32 len, struct parsed_path *pp)
{
	u32 i = 0;

	pp->root = false;
	pp->up = 0;
	if (i < len && path[i] == '\\') {
		pp->root = true;
		i++;
	} else {
		while (i < len && path[i] == '^') {
			pp->up++;
			i++;
		}
	}
	if (i >= len)
		return false;
	// A zero byte stands for no segments at all, so the path names its starting point: the root,
	// the scope, or an ancestor reached by '^'.
	if (path[i] == 0x00) {
		pp->nsegs = 0;
		i++;
	} else if (path[i] == 0x2e) {
		pp->nsegs = 2;
		i++;
	} else if (path[i] == 0x2f) {
		if (i + 1 >= len)
			return false;
		pp->nsegs = path[i + 1];
		i += 2;
	} else {
		// A single segment has no lead byte, so i stays put and the byte just examined is the
		// first character of the name.
		pp->nsegs = 1;
	}
	// The length must match exactly, which catches both a truncated path and trailing bytes before
	// any segment is read.
	if (len - i != pp->nsegs * 4)
		return false;
	pp->segs = path + i;
	for (u32 k = 0; k < pp->nsegs; k++)
		if (!name_seg_ok(pp->segs + 4 * k))
			return false;
	return true;
}

static struct aml_node *path_start(struct aml_node *scope, const struct parsed_path *pp)
{
	struct aml_node *n = pp->root ? aml_root : scope;

	// Climbing past the root leaves n NULL. aml_lookup then finds nothing and aml_create reports
	// AE_NOT_FOUND.
	for (u32 k = 0; n && k < pp->up; k++)
		n = n->parent;
	return n;
}

struct aml_node *aml_lookup(struct aml_node *scope, const u8 *path, u32 len)
{
	struct parsed_path pp;
	struct aml_node *n;

	if (!parse_path(path, len, &pp))
		return NULL;
	n = path_start(scope, &pp);
	if (!n)
		return NULL;
	if (pp.nsegs == 0)
		return n;
	// A single name without prefix is searched for in the scope and then each enclosing one.
	if (pp.nsegs == 1 && !pp.root && !pp.up) {
		u32 name = name4((const char *)pp.segs);

		for (; n; n = n->parent) {
			struct aml_node *c = aml_child(n, name);
			// The nearest match ends the search even if it is an alias that leads nowhere; an
			// outer node of the same name is not tried.
			if (c)
				return aml_resolve_alias(c);
		}
		return NULL;
	}
	for (u32 k = 0; n && k < pp.nsegs; k++) {
		n = aml_child(n, name4((const char *)pp.segs + 4 * k));
		// Aliases on the way are resolved here because the next segment must be sought below the
		// real node. The last segment is left to the return statement.
		if (n && k + 1 < pp.nsegs)
			n = aml_resolve_alias(n);
	}
	return aml_resolve_alias(n);
}

// On a duplicate, out receives the existing node along with AE_ALREADY_EXISTS, so the caller can
// choose to reuse it. A new node starts without an object; the caller attaches one.
acpi_status aml_create_name(struct aml_node *parent, u32 name, u8 type, u16 owner,
			    struct aml_node **out)
{
	struct aml_node *n, **tail;

	if (aml_child(parent, name)) {
		*out = aml_child(parent, name);
		return AE_ALREADY_EXISTS;
	}
	n = node_alloc(name, type, owner);
	if (!n)
		return AE_NO_MEMORY;
	n->parent = parent;
	// Appending at the tail is what keeps children in definition order, which the walks and
	// acpi_get_next_object then follow.
	for (tail = &parent->child; *tail; tail = &(*tail)->peer)
		;
	*tail = n;
	*out = n;
	return AE_OK;
}

acpi_status aml_create(struct aml_node *scope, const u8 *path, u32 len, u8 type, u16 owner,
		       struct aml_node **out)
{
	struct parsed_path pp;
	struct aml_node *n;

	*out = NULL;
	if (!parse_path(path, len, &pp) || pp.nsegs == 0)
		return AE_BAD_PATHNAME;
	// Unlike aml_lookup, a single name is never searched for upwards: it is created in the scope
	// itself. The segments before the last must exist already, since only the last one is made.
	n = path_start(scope, &pp);
	for (u32 k = 0; n && k + 1 < pp.nsegs; k++)
		n = aml_resolve_alias(aml_child(n, name4((const char *)pp.segs + 4 * k)));
	if (!n)
		return AE_NOT_FOUND;
	return aml_create_name(n, name4((const char *)pp.segs + 4 * (pp.nsegs - 1)), type, owner,
			       out);
}

static void unlink_node(struct aml_node *n)
{
	struct aml_node **pp = &n->parent->child;

	while (*pp && *pp != n)
		pp = &(*pp)->peer;
	if (*pp)
		*pp = n->peer;
}

// Deletes a node and everything below it. Handlers and data go with it: the owners of data are
// told through their handler, as they would be on detach.
void aml_delete_node(struct aml_node *n)
{
	// Each call unlinks the child it deletes, which moves n->child on to the next one and lets the
	// loop end.
	while (n->child)
		aml_delete_node(n->child);
	if (n->parent)
		unlink_node(n);
	while (n->data) {
		struct aml_data *d = n->data;
		// The entry leaves the list before its handler runs, so the handler never finds it still
		// attached. The node's memory is still valid at that point, but its children are gone and
		// it is out of its parent's list.
		n->data = d->next;
		d->handler(n, d->data);
		kfree(d);
	}
	while (n->notify) {
		struct aml_notify *h = n->notify;
		n->notify = h->next;
		kfree(h);
	}
	while (n->handlers) {
		struct aml_space_handler *h = n->handlers;
		n->handlers = h->next;
		kfree(h);
	}
	// The region object can outlive the node if something else holds a count on it, so its pointer
	// back to the node has to be cleared first.
	if (n->obj && n->obj->type == ACPI_TYPE_REGION)
		n->obj->region.node = NULL;
	aml_put(n->obj);
	n->magic = 0;
	kfree(n);
}

static void delete_owned(struct aml_node *parent, u16 owner)
{
	struct aml_node *c = parent->child, *next;

	for (; c; c = next) {
		// The next sibling is read beforehand because aml_delete_node frees c. A matching node
		// takes its whole subtree with it, whoever owns the nodes below; otherwise the search goes
		// on among its children.
		next = c->peer;
		if (c->owner == owner)
			aml_delete_node(c);
		else
			delete_owned(c, owner);
	}
}

void aml_delete_owner(u16 owner)
{
	// AML_OWNER_NONE marks the predefined nodes, so it is refused here. The root itself is never a
	// candidate, as the search starts at its children.
	if (aml_root && owner != AML_OWNER_NONE)
		delete_owned(aml_root, owner);
}

u32 aml_node_path(struct aml_node *n, char *buf, u32 size)
{
	u32 depth = 0, len;

	for (struct aml_node *p = n; p && p != aml_root; p = p->parent)
		depth++;
	// Each level takes five characters, a separator and four of name: "\_SB_.PCI0" has depth 2 and
	// length 10. The root alone is "\", length 1. The returned length leaves out the terminating
	// zero, so a call with size 0 tells how much to allocate.
	len = depth ? depth * 5 : 1;
	if (size < len + 1) {
		if (size)
			buf[0] = 0;
		return len;
	}
	buf[len] = 0;
	buf[0] = '\\';
	// Filled from the last segment back to the first, since nodes link only to their parents.
	// Segment i starts at (i - 1) * 5, and the first one keeps the backslash as its separator.
	for (u32 i = depth; n && n != aml_root; n = n->parent, i--) {
		char *seg = buf + (i - 1) * 5;
		if (i > 1)
			seg[0] = '.';
		memcpy(seg + 1, &n->name, 4);
	}
	return len;
}

// ---- predefined objects ---------------------------------------------------------------------

static acpi_status predefine(const char *name, u8 type, struct aml_obj *obj)
{
	struct aml_node *n;
	acpi_status s = aml_create_name(aml_root, name4(name), type, AML_OWNER_NONE, &n);

	if (s == AE_OK)
		n->obj = obj;
	else
		aml_put(obj);
	return s;
}

static acpi_status make_root(void)
{
	struct aml_obj *osi, *gl;
	acpi_status s;

	// The root has no parent, and that NULL is what stops upward searches and climbs.
	aml_root = node_alloc(name4("\\___"), ACPI_TYPE_DEVICE, AML_OWNER_NONE);
	if (!aml_root)
		return AE_NO_MEMORY;
	s = predefine("_GPE", ACPI_TYPE_LOCAL_SCOPE, NULL);
	if (!s)
		s = predefine("_PR_", ACPI_TYPE_LOCAL_SCOPE, NULL);
	if (!s)
		s = predefine("_SB_", ACPI_TYPE_DEVICE, NULL);
	if (!s)
		s = predefine("_SI_", ACPI_TYPE_LOCAL_SCOPE, NULL);
	if (!s)
		s = predefine("_TZ_", ACPI_TYPE_DEVICE, NULL);
	if (!s)
		s = predefine("_REV", ACPI_TYPE_INTEGER, aml_int_new(2));
	// The length is given by hand and must follow the string: 20 characters without the
	// terminating zero.
	if (!s)
		s = predefine("_OS_", ACPI_TYPE_STRING, aml_str_new("Microsoft Windows NT", 20));
	gl = aml_obj_new(ACPI_TYPE_MUTEX);
	if (!gl || acpi_os_create_semaphore(1, 1, &gl->mutex.sem)) {
		kfree(gl);
		return AE_NO_MEMORY;
	}
	if (!s) {
		s = predefine("_GL_", ACPI_TYPE_MUTEX, gl);
		if (!s)
			aml_global_lock = gl;
	} else {
		aml_put(gl);
	}
	if (s || !acpi_gbl_create_osi_method)
		return s;
	osi = aml_obj_new(ACPI_TYPE_METHOD);
	if (!osi)
		return AE_NO_MEMORY;
	osi->method.argc = 1;
	// A native method runs a C function in place of AML.
	osi->method.native = aml_osi_method;
	return predefine("_OSI", ACPI_TYPE_METHOD, osi);
}

acpi_status acpi_initialize_subsystem(void)
{
	acpi_status s = AE_OK;

	mutex_lock(&aml_lock);
	// A repeated call finds the root in place and changes nothing.
	if (!aml_root)
		s = make_root();
	mutex_unlock(&aml_lock);
	return s;
}

// ---- the interface ------------------------------------------------------------------------

// An ASCII path as the kernel writes it ("\_SB.PCI0", "^_STA", "_HID") in AML's NameString
// encoding; segments shorter than four characters are padded with '_'.
static bool text_to_namestring(const char *text, u8 *out, u32 size, u32 *len)
{
	u32 i = 0, n = 0, nsegs = 0;
	u8 segs[4 * 32];

	if (*text == '\\') {
		out[n++] = '\\';
		text++;
	}
	while (*text == '^' && n < 32) {
		out[n++] = '^';
		text++;
	}
	while (*text) {
		u32 k = 0;

		if (nsegs == 32)
			return false;
		// Stopping at 5 is enough to tell a segment that is too long from one of exactly four
		// characters. A k of 0 means an empty segment, as in "A..B".
		while (text[k] && text[k] != '.' && k < 5)
			k++;
		if (k == 0 || k > 4)
			return false;
		for (i = 0; i < 4; i++)
			segs[4 * nsegs + i] = i < k ? (u8)text[i] : '_';
		nsegs++;
		text += k;
		// Steps over the dot and refuses a path that ends in one.
		if (*text == '.' && !*++text)
			return false;
	}
	if (n + 2 + 4 * nsegs > size)
		return false;
	// The lead byte mirrors parse_path: "\_SB.PCI0" becomes '\', 0x2e, "_SB_PCI0", 10 bytes in
	// all. A single segment gets none. Characters are not checked here; parse_path does that when
	// the path reaches aml_lookup.
	if (nsegs == 0)
		out[n++] = 0x00;
	else if (nsegs == 2)
		out[n++] = 0x2e;
	else if (nsegs > 2) {
		out[n++] = 0x2f;
		out[n++] = (u8)nsegs;
	}
	memcpy(out + n, segs, 4 * nsegs);
	*len = n + 4 * nsegs;
	return true;
}

// The node a (handle, pathname) pair names, under aml_lock. An absolute or prefixed path or
// one of several segments is taken from the handle without search; a single name is searched
// for upwards only from inside AML, so here it must be the handle's own child.
struct aml_node *aml_find(acpi_handle parent, const char *pathname)
{
	struct aml_node *scope = parent ? aml_node_from_handle(parent) : NULL;
	// The longest result is 33 prefix bytes, 2 lead bytes and 32 segments of 4, 163 in all, which
	// fits in these 168.
	u8 path[4 * 32 + 40];
	u32 len;

	if (!aml_root)
		return NULL;
	if (!pathname || !*pathname)
		return scope;
	if (!text_to_namestring(pathname, path, sizeof(path), &len))
		return NULL;
	// An absolute path ignores the handle, so the parent may be NULL here.
	if (path[0] == '\\')
		return aml_lookup(aml_root, path, len);
	if (!scope)
		return NULL;
	if (len == 4)
		return aml_resolve_alias(aml_child(scope, name4((const char *)path)));
	return aml_lookup(scope, path, len);
}

acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *ret_handle)
{
	struct aml_node *n;

	if (!ret_handle || !pathname)
		return AE_BAD_PARAMETER;
	if (parent && !aml_node_from_handle(parent))
		return AE_BAD_PARAMETER;
	// A relative path needs a handle to start from, so a NULL parent is accepted only with a
	// leading backslash.
	if (pathname && pathname[0] != '\\' && !parent)
		return AE_BAD_PARAMETER;
	mutex_lock(&aml_lock);
	n = aml_find(parent, pathname);
	mutex_unlock(&aml_lock);
	if (!n)
		return AE_NOT_FOUND;
	*ret_handle = n;
	return AE_OK;
}

acpi_status acpi_get_parent(acpi_handle object, acpi_handle *out_handle)
{
	struct aml_node *n = aml_node_from_handle(object);

	if (!n || !out_handle)
		return AE_BAD_PARAMETER;
	// Only the root has no parent, and this status tells it apart from a bad handle.
	if (!n->parent)
		return AE_NULL_ENTRY;
	*out_handle = n->parent;
	return AE_OK;
}

acpi_status acpi_get_type(acpi_handle object, acpi_object_type *out_type)
{
	struct aml_node *n = aml_node_from_handle(object);

	if (!n || !out_type)
		return AE_BAD_PARAMETER;
	*out_type = n == aml_root ? ACPI_TYPE_ANY : n->type;
	return AE_OK;
}

// With either allocate marker the buffer is made here and becomes the caller's to free. A buffer
// that is too small gets the needed size in length, so the caller can enlarge it and call again.
static acpi_status fill_buffer(struct acpi_buffer *b, acpi_size need, void **where)
{
	if (b->length == ACPI_ALLOCATE_BUFFER || b->length == ACPI_ALLOCATE_LOCAL_BUFFER) {
		b->pointer = kzalloc(need, GFP_KERNEL);
		if (!b->pointer)
			return AE_NO_MEMORY;
		b->length = need;
	} else if (b->length < need || !b->pointer) {
		b->length = need;
		return AE_BUFFER_OVERFLOW;
	} else {
		b->length = need;
	}
	*where = b->pointer;
	return AE_OK;
}

acpi_status aml_fill_buffer(struct acpi_buffer *b, acpi_size need, void **where)
{
	return fill_buffer(b, need, where);
}

acpi_status acpi_get_name(acpi_handle object, u32 name_type, struct acpi_buffer *ret)
{
	struct aml_node *n = aml_node_from_handle(object);
	acpi_status s;
	void *p;

	if (!n || !ret || name_type > ACPI_SINGLE_NAME)
		return AE_BAD_PARAMETER;
	mutex_lock(&aml_lock);
	if (name_type == ACPI_SINGLE_NAME) {
		s = fill_buffer(ret, 5, &p);
		if (!s) {
			memcpy(p, n == aml_root ? "\\___" : (const char *)&n->name, 4);
			((char *)p)[4] = 0;
		}
	} else {
		// The first call only measures. Both calls run under one hold of the lock, so the path
		// cannot change length between them.
		u32 len = aml_node_path(n, NULL, 0);
		s = fill_buffer(ret, len + 1, &p);
		if (!s)
			aml_node_path(n, (char *)p, len + 1);
	}
	mutex_unlock(&aml_lock);
	return s;
}

// Steps through the direct children of parent: start with a NULL child, then pass back each handle
// returned until AE_NOT_FOUND. A child that belongs to another parent is refused.
acpi_status acpi_get_next_object(acpi_object_type type, acpi_handle parent, acpi_handle child,
				 acpi_handle *out_handle)
{
	struct aml_node *p = aml_node_from_handle(parent ? parent : ACPI_ROOT_OBJECT);
	struct aml_node *c = child ? aml_node_from_handle(child) : NULL;
	acpi_status s = AE_NOT_FOUND;

	if (!p || (child && (!c || c->parent != p)))
		return AE_BAD_PARAMETER;
	mutex_lock(&aml_lock);
	for (c = c ? c->peer : p->child; c; c = c->peer) {
		if ((c->flags & AML_NODE_TEMPORARY) || (type != ACPI_TYPE_ANY && c->type != type))
			continue;
		if (out_handle)
			*out_handle = c;
		s = AE_OK;
		break;
	}
	mutex_unlock(&aml_lock);
	return s;
}

static struct aml_node *next_visible(struct aml_node *n)
{
	while (n && (n->flags & AML_NODE_TEMPORARY))
		n = n->peer;
	return n;
}

// Depth-first, parent before children. The lock is dropped around each callback, so the next
// node is only looked at after it returns; the node being visited is a permanent one, which
// only a table unload removes.
acpi_status acpi_walk_namespace(acpi_object_type type, acpi_handle start_object, u32 max_depth,
				acpi_walk_callback descending_callback,
				acpi_walk_callback ascending_callback, void *context,
				void **return_value)
{
	struct aml_node *start = aml_node_from_handle(start_object), *n;
	acpi_status s = AE_OK;
	// Children of the start node are level 1; the start node itself is never passed to a callback.
	u32 level = 1;

	if (!start || !max_depth || type > ACPI_TYPE_LOCAL_SCOPE ||
	    (!descending_callback && !ascending_callback))
		return AE_BAD_PARAMETER;
	mutex_lock(&aml_lock);
	n = next_visible(start->child);
	while (n) {
		bool descend = true;

		if (type == ACPI_TYPE_ANY || n->type == type) {
			if (descending_callback) {
				mutex_unlock(&aml_lock);
				s = descending_callback(n, level, context, return_value);
				mutex_lock(&aml_lock);
				// AE_CTRL_DEPTH skips the children of this node only. AE_CTRL_TERMINATE ends the
				// whole walk with AE_OK, while other nonzero statuses end it and reach the caller.
				if (s == AE_CTRL_DEPTH) {
					descend = false;
					s = AE_OK;
				} else if (s == AE_CTRL_TERMINATE) {
					s = AE_OK;
					break;
				} else if (s) {
					break;
				}
			}
		}
		if (descend && level < max_depth && next_visible(n->child)) {
			n = next_visible(n->child);
			level++;
			continue;
		}
		// Up until a node has a next sibling, calling the ascending callback on the way.
		for (;;) {
			// If the start node has children A and B, and A has a child A1, the calls are:
			// descending A, descending A1, ascending A1, ascending A, descending B, ascending B. A
			// node whose type does not match is passed over, but its children are still visited.
			if (ascending_callback && (type == ACPI_TYPE_ANY || n->type == type)) {
				mutex_unlock(&aml_lock);
				s = ascending_callback(n, level, context, return_value);
				mutex_lock(&aml_lock);
				if (s == AE_CTRL_TERMINATE) {
					s = AE_OK;
					goto out;
				}
				if (s && s != AE_CTRL_DEPTH)
					goto out;
				s = AE_OK;
			}
			if (next_visible(n->peer)) {
				n = next_visible(n->peer);
				break;
			}
			// No sibling is left, so the parent is finished too; the next turn gives it its
			// ascending call. Reaching the start node ends the walk.
			n = n->parent;
			level--;
			if (n == start || !n) {
				n = NULL;
				break;
			}
		}
	}
out:
	mutex_unlock(&aml_lock);
	return s;
}

// ---- attached data --------------------------------------------------------------------------

acpi_status acpi_attach_data(acpi_handle object, acpi_object_handler handler, void *data)
{
	struct aml_node *n = aml_node_from_handle(object);
	struct aml_data *d;
	acpi_status s = AE_OK;

	if (!n || !handler || !data)
		return AE_BAD_PARAMETER;
	mutex_lock(&aml_lock);
	// The handler is the key: a node holds at most one entry for each handler, and the same
	// handler must be given to fetch or detach the data.
	for (d = n->data; d; d = d->next)
		if (d->handler == handler)
			break;
	if (d) {
		s = AE_ALREADY_EXISTS;
	} else {
		d = (struct aml_data *)kzalloc(sizeof(*d), GFP_KERNEL);
		if (!d) {
			s = AE_NO_MEMORY;
		} else {
			d->handler = handler;
			d->data = data;
			d->next = n->data;
			n->data = d;
		}
	}
	mutex_unlock(&aml_lock);
	return s;
}

acpi_status acpi_detach_data(acpi_handle object, acpi_object_handler handler)
{
	struct aml_node *n = aml_node_from_handle(object);
	acpi_status s = AE_NOT_EXIST;

	if (!n || !handler)
		return AE_BAD_PARAMETER;
	mutex_lock(&aml_lock);
	for (struct aml_data **pp = &n->data; *pp; pp = &(*pp)->next) {
		if ((*pp)->handler == handler) {
			struct aml_data *d = *pp;
			*pp = d->next;
			// Only the list entry is freed. The handler is not called, so the data stays with the
			// caller, unlike when aml_delete_node removes the node.
			kfree(d);
			s = AE_OK;
			break;
		}
	}
	mutex_unlock(&aml_lock);
	return s;
}

acpi_status acpi_get_data_full(acpi_handle object, acpi_object_handler handler, void **data,
			       void (*callback)(void *))
{
	struct aml_node *n = aml_node_from_handle(object);
	acpi_status s = AE_NOT_FOUND;

	if (!n || !handler || !data)
		return AE_BAD_PARAMETER;
	mutex_lock(&aml_lock);
	for (struct aml_data *d = n->data; d; d = d->next) {
		if (d->handler == handler) {
			*data = d->data;
			// Runs with aml_lock held, so the callback can take a reference before another thread
			// detaches the data. It must not call anything that takes the lock again.
			if (callback)
				callback(d->data);
			s = AE_OK;
			break;
		}
	}
	mutex_unlock(&aml_lock);
	return s;
}

acpi_status acpi_get_data(acpi_handle object, acpi_object_handler handler, void **data)
{
	return acpi_get_data_full(object, handler, data, NULL);
}
