// Room violations of put and push stop the kernel with the over-run or under-run report; each
// runs in a boot of its own (net/boot-tests.cmake).
#include <norvo/skbuff.h>
#include <norvo/ktest.h>

static void put_past_end(struct ktest *t)
{
	struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);

	KTEST_ASSERT(t, skb);
	skb_reserve(skb, 16);
	printk("ktest: putting %d bytes at tail room %d\n", skb_tailroom(skb) + 1, skb_tailroom(skb));
	skb_put(skb, skb_tailroom(skb) + 1);
	KTEST_EXPECT(t, false);
}

static void push_before_head(struct ktest *t)
{
	struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);

	KTEST_ASSERT(t, skb);
	skb_reserve(skb, 16);
	skb_put(skb, 10);
	skb_push(skb, 17);
	KTEST_EXPECT(t, false);
}

KTEST_SUITE(crash_skb_over, KTEST_CASE(put_past_end));
KTEST_SUITE(crash_skb_under, KTEST_CASE(push_before_head));
