// Asynchronous calls: slow start-up steps run in parallel, waited for in cookie order.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

struct async_domain {
	struct list_head pending;
	unsigned registered : 1;
};

// A registered domain's calls are also waited for by async_synchronize_full().
#define ASYNC_DOMAIN(name) struct async_domain name = { LIST_HEAD_INIT(name.pending), 1 }
#define ASYNC_DOMAIN_EXCLUSIVE(name) struct async_domain name = { LIST_HEAD_INIT(name.pending), 0 }

extern "C" {
async_cookie_t async_schedule(async_func_t func, void *data);
async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain);
void async_unregister_domain(struct async_domain *domain);
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
bool current_is_async(void);
}
