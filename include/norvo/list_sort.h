// Stable merge sort of a list_head list.
#pragma once
#include <norvo/list.h>

extern "C" {
// cmp returns > 0 when a must come after b, <= 0 otherwise; equal elements keep their order.
void list_sort(void *priv, struct list_head *head,
	       int (*cmp)(void *priv, struct list_head *a, struct list_head *b));
}
