// A location in the namespace: a mount and a dentry in it. An owned path holds a reference on
// both (path_get/path_put).
#pragma once

struct dentry;
struct vfsmount;

struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};

extern "C" {
void path_get(const struct path *path);
void path_put(const struct path *path);
}

static inline bool path_equal(const struct path *a, const struct path *b)
{
	return a->mnt == b->mnt && a->dentry == b->dentry;
}
