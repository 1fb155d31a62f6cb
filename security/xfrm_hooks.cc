// IPsec label hooks with no security module loaded: labels are never created, so there is
// nothing to copy or free, and every consent and match question is answered yes.
#include <norvo/security.h>
#include <norvo/export.h>

int security_xfrm_policy_clone(struct xfrm_sec_ctx *, struct xfrm_sec_ctx **new_ctxp)
{
	*new_ctxp = nullptr;
	return 0;
}
EXPORT_SYMBOL(security_xfrm_policy_clone);

void security_xfrm_policy_free(struct xfrm_sec_ctx *)
{
}
EXPORT_SYMBOL(security_xfrm_policy_free);

int security_xfrm_policy_delete(struct xfrm_sec_ctx *)
{
	return 0;
}
EXPORT_SYMBOL(security_xfrm_policy_delete);

int security_xfrm_state_alloc_acquire(struct xfrm_state *, struct xfrm_sec_ctx *, u32)
{
	return 0;
}
EXPORT_SYMBOL(security_xfrm_state_alloc_acquire);

int security_xfrm_state_delete(struct xfrm_state *)
{
	return 0;
}
EXPORT_SYMBOL(security_xfrm_state_delete);

void security_xfrm_state_free(struct xfrm_state *)
{
}
EXPORT_SYMBOL(security_xfrm_state_free);

int security_xfrm_policy_lookup(struct xfrm_sec_ctx *, u32, u8)
{
	return 0;
}

int security_xfrm_state_pol_flow_match(struct xfrm_state *, struct xfrm_policy *,
				       const struct flowi *)
{
	return 1;
}

int security_xfrm_decode_session(struct sk_buff *, u32 *secid)
{
	if (secid)
		*secid = 0;
	return 0;
}
