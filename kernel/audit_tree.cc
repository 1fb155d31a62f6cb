// Directory-tree rules.
#include "audit.h"
#include <norvo/errno.h>

extern "C" {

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
