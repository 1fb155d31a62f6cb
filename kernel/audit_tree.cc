// Directory-tree rules.
#include "audit.h"
#include "audit_rule.h"
#include <norvo/errno.h>

extern "C" {

// STAND-IN: directory trees are not built; with no tree group their rules are refused as a
// watch's are without the watch group.
int audit_make_tree(struct audit_krule *, char *, u32)
{
	return -EOPNOTSUPP;
}

const char *audit_tree_path(struct audit_tree *)
{
	return "";
}

// No tree is tagged, so nothing is ever left to trim.
void audit_trim_trees(void)
{
}

// Trees cannot be tagged: there is no notification group to follow them with.
int audit_tag_tree(char *, char *)
{
	return -EOPNOTSUPP;
}
}
