// The event sets of the system calls and the network core: their format files, the lines their
// records print as, the system-call flag switched with the points, the points fired from the
// entry path's hooks, and a datagram to a closed port on loopback seen dropped.
#include <trace/events/syscalls.h>
#include <trace/events/skb.h>
#include <trace/events/net.h>
#include <trace/events/napi.h>
#include <trace/events/sock.h>
#include <trace/events/udp.h>
#include <trace/events/regmap.h>
#include <trace/events/power.h>
#include <trace/events/rpm.h>
#include <trace/events/writeback.h>
#include <norvo/fcntl.h>
#include <norvo/regmap.h>
#include <norvo/pm_runtime.h>
#include <norvo/err.h>
#include <norvo/ktest.h>
#include <norvo/kallsyms.h>
#include <norvo/sched.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/sigframe.h>
#include <norvo/ptrace.h>
#include <norvo/net.h>
#include <norvo/netdevice.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include "trace_ktest.h"

// Checks trace events from two sides: the layout text that tracefs shows for them, and the text
// that a fired point leaves behind. The format case reads files below a private mount. The others
// make sure the ring buffers are ready, switch on the events they need, fire points by hand or run
// real kernel code, then take records out of the global top buffer and compare the printed lines.
// Taking a record out removes it, so one pass over the buffer decides what a case can still see.
// The top buffer, the scratch text and the fixtures are file-wide, so a case resets the buffer
// before it measures and switches its events off again.
#define SETS_ROOT "/ktest-tsets"

// Handed by address to the mount helper. At file scope its value lasts from one call to the next,
// which a local could not do.
static bool sets_mounted;

// A UDP socket of the initial namespace, made as the kernel makes its own.
static struct socket *sets_udp_socket(struct ktest *t)
{
	// The trailing 1 marks the socket as the kernel's own rather than a user task's.
	struct socket *sock = nullptr;
	int err = __sock_create(&init_net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock, 1);

	KTEST_EXPECT_EQ(t, err, 0);
	// The expectation above notes a failure but does not end the case, so the caller gets null and
	// has to assert on it. A socket that is returned belongs to the caller, who gives it back with
	// sock_release.
	return err ? nullptr : sock;
}

// Loopback is down in the test image: a case that sends over it brings it up for its run.
namespace {
// A scope guard: the constructor raises loopback if it was down, and the destructor undoes just
// that. The object must stay in scope until the packet has been received, not merely sent, because
// the receive also needs the device up.
struct sets_lo_up {
	// The state found by the constructor; the destructor has no other way to tell its own change
	// from a device that was up before.
	bool was_up;

	sets_lo_up()
	{
		// Device flags may be changed only under the rtnl lock. Reading the old state under the
		// same lock keeps it in step with the change that follows.
		rtnl_lock();
		was_up = init_net.loopback_dev->flags & IFF_UP;
		// A device that is already up is not touched, so the matching destructor has nothing to
		// undo.
		if (!was_up)
			dev_change_flags(init_net.loopback_dev, init_net.loopback_dev->flags | IFF_UP);
		rtnl_unlock();
	}
	~sets_lo_up()
	{
		// Loopback was up before this object existed, so taking it down here would pull it from
		// under whoever raised it.
		if (was_up)
			return;
		rtnl_lock();
		// Clears just IFF_UP from the flags as they are now, so other flags changed in the
		// meantime survive.
		dev_change_flags(init_net.loopback_dev, init_net.loopback_dev->flags & ~IFF_UP);
		rtnl_unlock();
	}
};
}  // namespace
// Shared scratch text: set_format_files reads whole files into it and system_lines builds its
// result in it. A pointer returned by system_lines therefore holds good only until the next use of
// either.
static char sets_text[4096];

// ---- format files

// One class: its events (blank-separated) share the fields and the print format.
struct set_format {
	// Used twice: compared with the system of the registered class, and as the directory name
	// below events/.
	const char *system;
	// Names are parted by exactly one blank, with none at the end, because set_format_files steps
	// over a single blank after each name.
	const char *events;
	// The field lines that follow the common ones. Their offsets begin at 8, right behind the
	// common header.
	const char *fields;
	// The text after "print fmt: ", including the format's own quotes and the argument list,
	// without the final newline, which set_format_files adds.
	const char *print;
};

// The sizes are those of a 32-bit build: pointers and longs take 4 bytes, and a u64 is aligned to
// 4, which is why mperf sits at 20 and not at 24. Gaps are padding, as with vlan_tagged at 20 and
// the u16 after it at 22. A __data_loc field is a 4-byte reference to a string stored later in the
// record. Flag values appear as plain numbers in the print text, so renumbering a flag or moving a
// field changes a row here.
static const struct set_format set_formats[] = {
	{ "raw_syscalls", "sys_enter",
	  "\tfield:long id;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:unsigned long args[6];\toffset:12;\tsize:24;\tsigned:0;\n",
	  "\"NR %ld (%lx, %lx, %lx, %lx, %lx, %lx)\", REC->id, REC->args[0], REC->args[1], "
	  "REC->args[2], REC->args[3], REC->args[4], REC->args[5]" },
	{ "raw_syscalls", "sys_exit",
	  "\tfield:long id;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:long ret;\toffset:12;\tsize:4;\tsigned:1;\n",
	  "\"NR %ld = %ld\", REC->id, REC->ret" },
	{ "skb", "kfree_skb",
	  "\tfield:void * skbaddr;\toffset:8;\tsize:4;\tsigned:0;\n"
	  "\tfield:void * location;\toffset:12;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned short protocol;\toffset:16;\tsize:2;\tsigned:0;\n",
	  "\"skbaddr=%p protocol=%u location=%p\", REC->skbaddr, REC->protocol, REC->location" },
	{ "skb", "consume_skb", "\tfield:void * skbaddr;\toffset:8;\tsize:4;\tsigned:0;\n",
	  "\"skbaddr=%p\", REC->skbaddr" },
	{ "skb", "skb_copy_datagram_iovec",
	  "\tfield:const void * skbaddr;\toffset:8;\tsize:4;\tsigned:0;\n"
	  "\tfield:int len;\toffset:12;\tsize:4;\tsigned:1;\n",
	  "\"skbaddr=%p len=%d\", REC->skbaddr, REC->len" },
	{ "net", "net_dev_start_xmit",
	  "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:u16 queue_mapping;\toffset:12;\tsize:2;\tsigned:0;\n"
	  "\tfield:const void * skbaddr;\toffset:16;\tsize:4;\tsigned:0;\n"
	  "\tfield:bool vlan_tagged;\toffset:20;\tsize:1;\tsigned:0;\n"
	  "\tfield:u16 vlan_proto;\toffset:22;\tsize:2;\tsigned:0;\n"
	  "\tfield:u16 vlan_tci;\toffset:24;\tsize:2;\tsigned:0;\n"
	  "\tfield:u16 protocol;\toffset:26;\tsize:2;\tsigned:0;\n"
	  "\tfield:u8 ip_summed;\toffset:28;\tsize:1;\tsigned:0;\n"
	  "\tfield:unsigned int len;\toffset:32;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned int data_len;\toffset:36;\tsize:4;\tsigned:0;\n"
	  "\tfield:int network_offset;\toffset:40;\tsize:4;\tsigned:1;\n"
	  "\tfield:bool transport_offset_valid;\toffset:44;\tsize:1;\tsigned:0;\n"
	  "\tfield:int transport_offset;\toffset:48;\tsize:4;\tsigned:1;\n"
	  "\tfield:u8 tx_flags;\toffset:52;\tsize:1;\tsigned:0;\n"
	  "\tfield:u16 gso_size;\toffset:54;\tsize:2;\tsigned:0;\n"
	  "\tfield:u16 gso_segs;\toffset:56;\tsize:2;\tsigned:0;\n"
	  "\tfield:u16 gso_type;\toffset:58;\tsize:2;\tsigned:0;\n",
	  "\"dev=%s queue_mapping=%u skbaddr=%p vlan_tagged=%d vlan_proto=0x%04x vlan_tci=0x%04x "
	  "protocol=0x%04x ip_summed=%d len=%u data_len=%u network_offset=%d "
	  "transport_offset_valid=%d transport_offset=%d tx_flags=%d gso_size=%d gso_segs=%d "
	  "gso_type=%#x\", __get_str(name), REC->queue_mapping, REC->skbaddr, REC->vlan_tagged, "
	  "REC->vlan_proto, REC->vlan_tci, REC->protocol, REC->ip_summed, REC->len, REC->data_len, "
	  "REC->network_offset, REC->transport_offset_valid, REC->transport_offset, REC->tx_flags, "
	  "REC->gso_size, REC->gso_segs, REC->gso_type" },
	{ "net", "net_dev_xmit",
	  "\tfield:void * skbaddr;\toffset:8;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned int len;\toffset:12;\tsize:4;\tsigned:0;\n"
	  "\tfield:int rc;\toffset:16;\tsize:4;\tsigned:1;\n"
	  "\tfield:__data_loc char[] name;\toffset:20;\tsize:4;\tsigned:1;\n",
	  "\"dev=%s skbaddr=%p len=%u rc=%d\", __get_str(name), REC->skbaddr, REC->len, REC->rc" },
	{ "net", "net_dev_queue netif_receive_skb netif_rx",
	  "\tfield:void * skbaddr;\toffset:8;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned int len;\toffset:12;\tsize:4;\tsigned:0;\n"
	  "\tfield:__data_loc char[] name;\toffset:16;\tsize:4;\tsigned:1;\n",
	  "\"dev=%s skbaddr=%p len=%u\", __get_str(name), REC->skbaddr, REC->len" },
	{ "net",
	  "napi_gro_frags_entry napi_gro_receive_entry netif_receive_skb_entry netif_rx_entry "
	  "netif_rx_ni_entry",
	  "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:unsigned int napi_id;\toffset:12;\tsize:4;\tsigned:0;\n"
	  "\tfield:u16 queue_mapping;\toffset:16;\tsize:2;\tsigned:0;\n"
	  "\tfield:const void * skbaddr;\toffset:20;\tsize:4;\tsigned:0;\n"
	  "\tfield:bool vlan_tagged;\toffset:24;\tsize:1;\tsigned:0;\n"
	  "\tfield:u16 vlan_proto;\toffset:26;\tsize:2;\tsigned:0;\n"
	  "\tfield:u16 vlan_tci;\toffset:28;\tsize:2;\tsigned:0;\n"
	  "\tfield:u16 protocol;\toffset:30;\tsize:2;\tsigned:0;\n"
	  "\tfield:u8 ip_summed;\toffset:32;\tsize:1;\tsigned:0;\n"
	  "\tfield:u32 hash;\toffset:36;\tsize:4;\tsigned:0;\n"
	  "\tfield:bool l4_hash;\toffset:40;\tsize:1;\tsigned:0;\n"
	  "\tfield:unsigned int len;\toffset:44;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned int data_len;\toffset:48;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned int truesize;\toffset:52;\tsize:4;\tsigned:0;\n"
	  "\tfield:bool mac_header_valid;\toffset:56;\tsize:1;\tsigned:0;\n"
	  "\tfield:int mac_header;\toffset:60;\tsize:4;\tsigned:1;\n"
	  "\tfield:unsigned char nr_frags;\toffset:64;\tsize:1;\tsigned:0;\n"
	  "\tfield:u16 gso_size;\toffset:66;\tsize:2;\tsigned:0;\n"
	  "\tfield:u16 gso_type;\toffset:68;\tsize:2;\tsigned:0;\n",
	  "\"dev=%s napi_id=%#x queue_mapping=%u skbaddr=%p vlan_tagged=%d vlan_proto=0x%04x "
	  "vlan_tci=0x%04x protocol=0x%04x ip_summed=%d hash=0x%08x l4_hash=%d len=%u data_len=%u "
	  "truesize=%u mac_header_valid=%d mac_header=%d nr_frags=%d gso_size=%d gso_type=%#x\", "
	  "__get_str(name), REC->napi_id, REC->queue_mapping, REC->skbaddr, REC->vlan_tagged, "
	  "REC->vlan_proto, REC->vlan_tci, REC->protocol, REC->ip_summed, REC->hash, REC->l4_hash, "
	  "REC->len, REC->data_len, REC->truesize, REC->mac_header_valid, REC->mac_header, "
	  "REC->nr_frags, REC->gso_size, REC->gso_type" },
	{ "napi", "napi_poll",
	  "\tfield:struct napi_struct * napi;\toffset:8;\tsize:4;\tsigned:0;\n"
	  "\tfield:__data_loc char[] dev_name;\toffset:12;\tsize:4;\tsigned:1;\n",
	  "\"napi poll on napi struct %p for device %s\", REC->napi, __get_str(dev_name)" },
	{ "sock", "sock_rcvqueue_full",
	  "\tfield:int rmem_alloc;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:unsigned int truesize;\toffset:12;\tsize:4;\tsigned:0;\n"
	  "\tfield:int sk_rcvbuf;\toffset:16;\tsize:4;\tsigned:1;\n",
	  "\"rmem_alloc=%d truesize=%u sk_rcvbuf=%d\", REC->rmem_alloc, REC->truesize, "
	  "REC->sk_rcvbuf" },
	{ "sock", "sock_exceed_buf_limit",
	  "\tfield:char name[32];\toffset:8;\tsize:32;\tsigned:1;\n"
	  "\tfield:long * sysctl_mem;\toffset:40;\tsize:4;\tsigned:0;\n"
	  "\tfield:long allocated;\toffset:44;\tsize:4;\tsigned:1;\n"
	  "\tfield:int sysctl_rmem;\toffset:48;\tsize:4;\tsigned:1;\n"
	  "\tfield:int rmem_alloc;\toffset:52;\tsize:4;\tsigned:1;\n",
	  "\"proto:%s sysctl_mem=%ld,%ld,%ld allocated=%ld sysctl_rmem=%d rmem_alloc=%d\", "
	  "REC->name, REC->sysctl_mem[0], REC->sysctl_mem[1], REC->sysctl_mem[2], REC->allocated, "
	  "REC->sysctl_rmem, REC->rmem_alloc" },
	{ "regmap", "regmap_reg_write regmap_reg_read regmap_reg_read_cache",
	  "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:unsigned int reg;\toffset:12;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned int val;\toffset:16;\tsize:4;\tsigned:0;\n",
	  "\"%s reg=%x val=%x\", __get_str(name), REC->reg, REC->val" },
	{ "regmap",
	  "regmap_hw_read_start regmap_hw_read_done regmap_hw_write_start regmap_hw_write_done "
	  "regmap_async_write_start",
	  "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:unsigned int reg;\toffset:12;\tsize:4;\tsigned:0;\n"
	  "\tfield:int count;\toffset:16;\tsize:4;\tsigned:1;\n",
	  "\"%s reg=%x count=%d\", __get_str(name), REC->reg, REC->count" },
	{ "regmap", "regcache_sync",
	  "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:__data_loc char[] status;\toffset:12;\tsize:4;\tsigned:1;\n"
	  "\tfield:__data_loc char[] type;\toffset:16;\tsize:4;\tsigned:1;\n",
	  "\"%s type=%s status=%s\", __get_str(name), __get_str(type), __get_str(status)" },
	{ "regmap", "regmap_cache_only regmap_cache_bypass",
	  "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:int flag;\toffset:12;\tsize:4;\tsigned:1;\n",
	  "\"%s flag=%d\", __get_str(name), REC->flag" },
	{ "regmap", "regmap_async_io_complete regmap_async_complete_start regmap_async_complete_done",
	  "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:1;\n",
	  "\"%s\", __get_str(name)" },
	{ "regmap", "regcache_drop_region",
	  "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:unsigned int from;\toffset:12;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned int to;\toffset:16;\tsize:4;\tsigned:0;\n",
	  "\"%s %u-%u\", __get_str(name), REC->from, REC->to" },
	{ "power", "cpu_idle cpu_frequency",
	  "\tfield:u32 state;\toffset:8;\tsize:4;\tsigned:0;\n"
	  "\tfield:u32 cpu_id;\toffset:12;\tsize:4;\tsigned:0;\n",
	  "\"state=%lu cpu_id=%lu\", (unsigned long)REC->state, (unsigned long)REC->cpu_id" },
	{ "power", "pstate_sample",
	  "\tfield:u32 core_busy;\toffset:8;\tsize:4;\tsigned:0;\n"
	  "\tfield:u32 scaled_busy;\toffset:12;\tsize:4;\tsigned:0;\n"
	  "\tfield:u32 state;\toffset:16;\tsize:4;\tsigned:0;\n"
	  "\tfield:u64 mperf;\toffset:20;\tsize:8;\tsigned:0;\n"
	  "\tfield:u64 aperf;\toffset:28;\tsize:8;\tsigned:0;\n"
	  "\tfield:u32 freq;\toffset:36;\tsize:4;\tsigned:0;\n",
	  "\"core_busy=%lu scaled=%lu state=%lu mperf=%llu aperf=%llu freq=%lu \", (unsigned "
	  "long)REC->core_busy, (unsigned long)REC->scaled_busy, (unsigned long)REC->state, "
	  "(unsigned long long)REC->mperf, (unsigned long long)REC->aperf, (unsigned "
	  "long)REC->freq" },
	{ "power", "device_pm_callback_start",
	  "\tfield:__data_loc char[] device;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:__data_loc char[] driver;\toffset:12;\tsize:4;\tsigned:1;\n"
	  "\tfield:__data_loc char[] parent;\toffset:16;\tsize:4;\tsigned:1;\n"
	  "\tfield:__data_loc char[] pm_ops;\toffset:20;\tsize:4;\tsigned:1;\n"
	  "\tfield:int event;\toffset:24;\tsize:4;\tsigned:1;\n",
	  "\"%s %s, parent: %s, %s[%s]\", __get_str(driver), __get_str(device), "
	  "__get_str(parent), __get_str(pm_ops), __print_symbolic(REC->event, { 0x0002, "
	  "\"suspend\" }, { 0x0010, \"resume\" }, { 0x0001, \"freeze\" }, { 0x0008, \"quiesce\" "
	  "}, { 0x0004, \"hibernate\" }, { 0x0020, \"thaw\" }, { 0x0040, \"restore\" }, { "
	  "0x0080, \"recover\" })" },
	{ "power", "device_pm_callback_end",
	  "\tfield:__data_loc char[] device;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:__data_loc char[] driver;\toffset:12;\tsize:4;\tsigned:1;\n"
	  "\tfield:int error;\toffset:16;\tsize:4;\tsigned:1;\n",
	  "\"%s %s, err=%d\", __get_str(driver), __get_str(device), REC->error" },
	{ "power", "suspend_resume",
	  "\tfield:const char * action;\toffset:8;\tsize:4;\tsigned:0;\n"
	  "\tfield:int val;\toffset:12;\tsize:4;\tsigned:1;\n"
	  "\tfield:bool start;\toffset:16;\tsize:1;\tsigned:0;\n",
	  "\"%s[%u] %s\", REC->action, (unsigned int)REC->val, (REC->start) ? \"begin\" : \"end\"" },
	{ "power", "wakeup_source_activate wakeup_source_deactivate",
	  "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:u64 state;\toffset:12;\tsize:8;\tsigned:0;\n",
	  "\"%s state=0x%lx\", __get_str(name), (unsigned long)REC->state" },
	{ "power", "clock_enable clock_disable clock_set_rate",
	  "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:u64 state;\toffset:12;\tsize:8;\tsigned:0;\n"
	  "\tfield:u64 cpu_id;\toffset:20;\tsize:8;\tsigned:0;\n",
	  "\"%s state=%lu cpu_id=%lu\", __get_str(name), (unsigned long)REC->state, (unsigned "
	  "long)REC->cpu_id" },
	{ "power", "power_domain_target",
	  "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:u64 state;\toffset:12;\tsize:8;\tsigned:0;\n"
	  "\tfield:u64 cpu_id;\toffset:20;\tsize:8;\tsigned:0;\n",
	  "\"%s state=%lu cpu_id=%lu\", __get_str(name), (unsigned long)REC->state, (unsigned "
	  "long)REC->cpu_id" },
	{ "power", "pm_qos_add_request pm_qos_update_request pm_qos_remove_request",
	  "\tfield:int pm_qos_class;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:s32 value;\toffset:12;\tsize:4;\tsigned:1;\n",
	  "\"pm_qos_class=%s value=%d\", __print_symbolic(REC->pm_qos_class, { 1, "
	  "\"CPU_DMA_LATENCY\" }, { 2, \"NETWORK_LATENCY\" }, { 3, \"NETWORK_THROUGHPUT\" }), "
	  "REC->value" },
	{ "power", "pm_qos_update_request_timeout",
	  "\tfield:int pm_qos_class;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:s32 value;\toffset:12;\tsize:4;\tsigned:1;\n"
	  "\tfield:unsigned long timeout_us;\toffset:16;\tsize:4;\tsigned:0;\n",
	  "\"pm_qos_class=%s value=%d, timeout_us=%ld\", __print_symbolic(REC->pm_qos_class, { "
	  "1, \"CPU_DMA_LATENCY\" }, { 2, \"NETWORK_LATENCY\" }, { 3, \"NETWORK_THROUGHPUT\" }), "
	  "REC->value, REC->timeout_us" },
	{ "power", "pm_qos_update_target",
	  "\tfield:enum pm_qos_req_action action;\toffset:8;\tsize:4;\tsigned:0;\n"
	  "\tfield:int prev_value;\toffset:12;\tsize:4;\tsigned:1;\n"
	  "\tfield:int curr_value;\toffset:16;\tsize:4;\tsigned:1;\n",
	  "\"action=%s prev_value=%d curr_value=%d\", __print_symbolic(REC->action, { 0, "
	  "\"ADD_REQ\" }, { 1, \"UPDATE_REQ\" }, { 2, \"REMOVE_REQ\" }), REC->prev_value, "
	  "REC->curr_value" },
	{ "power", "pm_qos_update_flags",
	  "\tfield:enum pm_qos_req_action action;\toffset:8;\tsize:4;\tsigned:0;\n"
	  "\tfield:int prev_value;\toffset:12;\tsize:4;\tsigned:1;\n"
	  "\tfield:int curr_value;\toffset:16;\tsize:4;\tsigned:1;\n",
	  "\"action=%s prev_value=0x%x curr_value=0x%x\", __print_symbolic(REC->action, { 0, "
	  "\"ADD_REQ\" }, { 1, \"UPDATE_REQ\" }, { 2, \"REMOVE_REQ\" }), REC->prev_value, "
	  "REC->curr_value" },
	{ "power", "dev_pm_qos_add_request dev_pm_qos_update_request dev_pm_qos_remove_request",
	  "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:enum dev_pm_qos_req_type type;\toffset:12;\tsize:4;\tsigned:0;\n"
	  "\tfield:s32 new_value;\toffset:16;\tsize:4;\tsigned:1;\n",
	  "\"device=%s type=%s new_value=%d\", __get_str(name), __print_symbolic(REC->type, { 1, "
	  "\"DEV_PM_QOS_RESUME_LATENCY\" }, { 3, \"DEV_PM_QOS_FLAGS\" }), REC->new_value" },
	{ "rpm", "rpm_suspend rpm_resume rpm_idle",
	  "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:int flags;\toffset:12;\tsize:4;\tsigned:1;\n"
	  "\tfield:int usage_count;\toffset:16;\tsize:4;\tsigned:1;\n"
	  "\tfield:int disable_depth;\toffset:20;\tsize:4;\tsigned:1;\n"
	  "\tfield:int runtime_auto;\toffset:24;\tsize:4;\tsigned:1;\n"
	  "\tfield:int request_pending;\toffset:28;\tsize:4;\tsigned:1;\n"
	  "\tfield:int irq_safe;\toffset:32;\tsize:4;\tsigned:1;\n"
	  "\tfield:int child_count;\toffset:36;\tsize:4;\tsigned:1;\n",
	  "\"%s flags-%x cnt-%-2d dep-%-2d auto-%-1d p-%-1d irq-%-1d child-%d\", "
	  "__get_str(name), REC->flags, REC->usage_count, REC->disable_depth, REC->runtime_auto, "
	  "REC->request_pending, REC->irq_safe, REC->child_count" },
	{ "rpm", "rpm_return_int",
	  "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:unsigned long ip;\toffset:12;\tsize:4;\tsigned:0;\n"
	  "\tfield:int ret;\toffset:16;\tsize:4;\tsigned:1;\n",
	  "\"%pS:%s ret=%d\", (void *)REC->ip, __get_str(name), REC->ret" },
	{ "writeback", "writeback_dirty_page",
	  "\tfield:char name[32];\toffset:8;\tsize:32;\tsigned:1;\n"
	  "\tfield:unsigned long ino;\toffset:40;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long index;\toffset:44;\tsize:4;\tsigned:0;\n",
	  "\"bdi %s: ino=%lu index=%lu\", REC->name, REC->ino, REC->index" },
	{ "writeback", "writeback_mark_inode_dirty writeback_dirty_inode_start writeback_dirty_inode",
	  "\tfield:char name[32];\toffset:8;\tsize:32;\tsigned:1;\n"
	  "\tfield:unsigned long ino;\toffset:40;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long state;\toffset:44;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long flags;\toffset:48;\tsize:4;\tsigned:0;\n",
	  "\"bdi %s: ino=%lu state=%s flags=%s\", REC->name, REC->ino, __print_flags(REC->state, "
	  "\"|\", { 1, \"I_DIRTY_SYNC\" }, { 2, \"I_DIRTY_DATASYNC\" }, { 4, \"I_DIRTY_PAGES\" }, "
	  "{ 8, \"I_NEW\" }, { 16, \"I_WILL_FREE\" }, { 32, \"I_FREEING\" }, { 64, \"I_CLEAR\" }, "
	  "{ 128, \"I_SYNC\" }, { 2048, \"I_DIRTY_TIME\" }, { 4096, \"I_DIRTY_TIME_EXPIRED\" }, { "
	  "256, \"I_REFERENCED\" }), __print_flags(REC->flags, \"|\", { 1, \"I_DIRTY_SYNC\" }, { "
	  "2, \"I_DIRTY_DATASYNC\" }, { 4, \"I_DIRTY_PAGES\" }, { 8, \"I_NEW\" }, { 16, "
	  "\"I_WILL_FREE\" }, { 32, \"I_FREEING\" }, { 64, \"I_CLEAR\" }, { 128, \"I_SYNC\" }, { "
	  "2048, \"I_DIRTY_TIME\" }, { 4096, \"I_DIRTY_TIME_EXPIRED\" }, { 256, \"I_REFERENCED\" })" },
	{ "writeback", "writeback_write_inode_start writeback_write_inode",
	  "\tfield:char name[32];\toffset:8;\tsize:32;\tsigned:1;\n"
	  "\tfield:unsigned long ino;\toffset:40;\tsize:4;\tsigned:0;\n"
	  "\tfield:int sync_mode;\toffset:44;\tsize:4;\tsigned:1;\n",
	  "\"bdi %s: ino=%lu sync_mode=%d\", REC->name, REC->ino, REC->sync_mode" },
	{ "writeback", "writeback_queue writeback_exec writeback_start writeback_written writeback_wait",
	  "\tfield:char name[32];\toffset:8;\tsize:32;\tsigned:1;\n"
	  "\tfield:long nr_pages;\toffset:40;\tsize:4;\tsigned:1;\n"
	  "\tfield:dev_t sb_dev;\toffset:44;\tsize:4;\tsigned:0;\n"
	  "\tfield:int sync_mode;\toffset:48;\tsize:4;\tsigned:1;\n"
	  "\tfield:int for_kupdate;\toffset:52;\tsize:4;\tsigned:1;\n"
	  "\tfield:int range_cyclic;\toffset:56;\tsize:4;\tsigned:1;\n"
	  "\tfield:int for_background;\toffset:60;\tsize:4;\tsigned:1;\n"
	  "\tfield:int reason;\toffset:64;\tsize:4;\tsigned:1;\n",
	  "\"bdi %s: sb_dev %d:%d nr_pages=%ld sync_mode=%d kupdate=%d range_cyclic=%d "
	  "background=%d reason=%s\", REC->name, ((unsigned int)((REC->sb_dev) >> 20)), ((unsigned "
	  "int)((REC->sb_dev) & ((1U << 20) - 1))), REC->nr_pages, REC->sync_mode, "
	  "REC->for_kupdate, REC->range_cyclic, REC->for_background, __print_symbolic(REC->reason, "
	  "{ 0, \"background\" }, { 1, \"try_to_free_pages\" }, { 2, \"sync\" }, { 3, \"periodic\" "
	  "}, { 4, \"laptop_timer\" }, { 5, \"free_more_memory\" }, { 6, \"fs_free_space\" }, { 7, "
	  "\"forker_thread\" })" },
	{ "writeback", "writeback_pages_written",
	  "\tfield:long pages;\toffset:8;\tsize:4;\tsigned:1;\n",
	  "\"%ld\", REC->pages" },
	{ "writeback", "writeback_nowork writeback_wake_background writeback_bdi_register",
	  "\tfield:char name[32];\toffset:8;\tsize:32;\tsigned:1;\n",
	  "\"bdi %s\", REC->name" },
	{ "writeback", "wbc_writepage",
	  "\tfield:char name[32];\toffset:8;\tsize:32;\tsigned:1;\n"
	  "\tfield:long nr_to_write;\toffset:40;\tsize:4;\tsigned:1;\n"
	  "\tfield:long pages_skipped;\toffset:44;\tsize:4;\tsigned:1;\n"
	  "\tfield:int sync_mode;\toffset:48;\tsize:4;\tsigned:1;\n"
	  "\tfield:int for_kupdate;\toffset:52;\tsize:4;\tsigned:1;\n"
	  "\tfield:int for_background;\toffset:56;\tsize:4;\tsigned:1;\n"
	  "\tfield:int for_reclaim;\toffset:60;\tsize:4;\tsigned:1;\n"
	  "\tfield:int range_cyclic;\toffset:64;\tsize:4;\tsigned:1;\n"
	  "\tfield:long range_start;\toffset:68;\tsize:4;\tsigned:1;\n"
	  "\tfield:long range_end;\toffset:72;\tsize:4;\tsigned:1;\n",
	  "\"bdi %s: towrt=%ld skip=%ld mode=%d kupd=%d bgrd=%d reclm=%d cyclic=%d start=0x%lx "
	  "end=0x%lx\", REC->name, REC->nr_to_write, REC->pages_skipped, REC->sync_mode, "
	  "REC->for_kupdate, REC->for_background, REC->for_reclaim, REC->range_cyclic, "
	  "REC->range_start, REC->range_end" },
	{ "writeback", "writeback_queue_io",
	  "\tfield:char name[32];\toffset:8;\tsize:32;\tsigned:1;\n"
	  "\tfield:unsigned long older;\toffset:40;\tsize:4;\tsigned:0;\n"
	  "\tfield:long age;\toffset:44;\tsize:4;\tsigned:1;\n"
	  "\tfield:int moved;\toffset:48;\tsize:4;\tsigned:1;\n"
	  "\tfield:int reason;\toffset:52;\tsize:4;\tsigned:1;\n",
	  "\"bdi %s: older=%lu age=%ld enqueue=%d reason=%s\", REC->name, REC->older, REC->age, "
	  "REC->moved, __print_symbolic(REC->reason, { 0, \"background\" }, { 1, "
	  "\"try_to_free_pages\" }, { 2, \"sync\" }, { 3, \"periodic\" }, { 4, \"laptop_timer\" }, "
	  "{ 5, \"free_more_memory\" }, { 6, \"fs_free_space\" }, { 7, \"forker_thread\" })" },
	{ "writeback", "global_dirty_state",
	  "\tfield:unsigned long nr_dirty;\toffset:8;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long nr_writeback;\toffset:12;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long nr_unstable;\toffset:16;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long background_thresh;\toffset:20;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long dirty_thresh;\toffset:24;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long dirty_limit;\toffset:28;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long nr_dirtied;\toffset:32;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long nr_written;\toffset:36;\tsize:4;\tsigned:0;\n",
	  "\"dirty=%lu writeback=%lu unstable=%lu bg_thresh=%lu thresh=%lu limit=%lu dirtied=%lu "
	  "written=%lu\", REC->nr_dirty, REC->nr_writeback, REC->nr_unstable, "
	  "REC->background_thresh, REC->dirty_thresh, REC->dirty_limit, REC->nr_dirtied, "
	  "REC->nr_written" },
	{ "writeback", "bdi_dirty_ratelimit",
	  "\tfield:char bdi[32];\toffset:8;\tsize:32;\tsigned:1;\n"
	  "\tfield:unsigned long write_bw;\toffset:40;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long avg_write_bw;\toffset:44;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long dirty_rate;\toffset:48;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long dirty_ratelimit;\toffset:52;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long task_ratelimit;\toffset:56;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long balanced_dirty_ratelimit;\toffset:60;\tsize:4;\tsigned:0;\n",
	  "\"bdi %s: write_bw=%lu awrite_bw=%lu dirty_rate=%lu dirty_ratelimit=%lu "
	  "task_ratelimit=%lu balanced_dirty_ratelimit=%lu\", REC->bdi, REC->write_bw, "
	  "REC->avg_write_bw, REC->dirty_rate, REC->dirty_ratelimit, REC->task_ratelimit, "
	  "REC->balanced_dirty_ratelimit" },
	{ "writeback", "balance_dirty_pages",
	  "\tfield:char bdi[32];\toffset:8;\tsize:32;\tsigned:1;\n"
	  "\tfield:unsigned long limit;\toffset:40;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long setpoint;\toffset:44;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long dirty;\toffset:48;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long bdi_setpoint;\toffset:52;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long bdi_dirty;\toffset:56;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long dirty_ratelimit;\toffset:60;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long task_ratelimit;\toffset:64;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned int dirtied;\toffset:68;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned int dirtied_pause;\toffset:72;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long paused;\toffset:76;\tsize:4;\tsigned:0;\n"
	  "\tfield:long pause;\toffset:80;\tsize:4;\tsigned:1;\n"
	  "\tfield:unsigned long period;\toffset:84;\tsize:4;\tsigned:0;\n"
	  "\tfield:long think;\toffset:88;\tsize:4;\tsigned:1;\n",
	  "\"bdi %s: limit=%lu setpoint=%lu dirty=%lu bdi_setpoint=%lu bdi_dirty=%lu "
	  "dirty_ratelimit=%lu task_ratelimit=%lu dirtied=%u dirtied_pause=%u paused=%lu pause=%ld "
	  "period=%lu think=%ld\", REC->bdi, REC->limit, REC->setpoint, REC->dirty, "
	  "REC->bdi_setpoint, REC->bdi_dirty, REC->dirty_ratelimit, REC->task_ratelimit, "
	  "REC->dirtied, REC->dirtied_pause, REC->paused, REC->pause, REC->period, REC->think" },
	{ "writeback", "writeback_sb_inodes_requeue",
	  "\tfield:char name[32];\toffset:8;\tsize:32;\tsigned:1;\n"
	  "\tfield:unsigned long ino;\toffset:40;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long state;\toffset:44;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long dirtied_when;\toffset:48;\tsize:4;\tsigned:0;\n",
	  "\"bdi %s: ino=%lu state=%s dirtied_when=%lu age=%lu\", REC->name, REC->ino, "
	  "__print_flags(REC->state, \"|\", { 1, \"I_DIRTY_SYNC\" }, { 2, \"I_DIRTY_DATASYNC\" }, "
	  "{ 4, \"I_DIRTY_PAGES\" }, { 8, \"I_NEW\" }, { 16, \"I_WILL_FREE\" }, { 32, "
	  "\"I_FREEING\" }, { 64, \"I_CLEAR\" }, { 128, \"I_SYNC\" }, { 2048, \"I_DIRTY_TIME\" }, "
	  "{ 4096, \"I_DIRTY_TIME_EXPIRED\" }, { 256, \"I_REFERENCED\" }), REC->dirtied_when, "
	  "(jiffies - REC->dirtied_when) / 250" },
	{ "writeback", "writeback_congestion_wait writeback_wait_iff_congested",
	  "\tfield:unsigned int usec_timeout;\toffset:8;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned int usec_delayed;\toffset:12;\tsize:4;\tsigned:0;\n",
	  "\"usec_timeout=%u usec_delayed=%u\", REC->usec_timeout, REC->usec_delayed" },
	{ "writeback", "writeback_single_inode_start writeback_single_inode",
	  "\tfield:char name[32];\toffset:8;\tsize:32;\tsigned:1;\n"
	  "\tfield:unsigned long ino;\toffset:40;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long state;\toffset:44;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long dirtied_when;\toffset:48;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long writeback_index;\toffset:52;\tsize:4;\tsigned:0;\n"
	  "\tfield:long nr_to_write;\toffset:56;\tsize:4;\tsigned:1;\n"
	  "\tfield:unsigned long wrote;\toffset:60;\tsize:4;\tsigned:0;\n",
	  "\"bdi %s: ino=%lu state=%s dirtied_when=%lu age=%lu index=%lu to_write=%ld wrote=%lu\", "
	  "REC->name, REC->ino, __print_flags(REC->state, \"|\", { 1, \"I_DIRTY_SYNC\" }, { 2, "
	  "\"I_DIRTY_DATASYNC\" }, { 4, \"I_DIRTY_PAGES\" }, { 8, \"I_NEW\" }, { 16, "
	  "\"I_WILL_FREE\" }, { 32, \"I_FREEING\" }, { 64, \"I_CLEAR\" }, { 128, \"I_SYNC\" }, { "
	  "2048, \"I_DIRTY_TIME\" }, { 4096, \"I_DIRTY_TIME_EXPIRED\" }, { 256, \"I_REFERENCED\" "
	  "}), REC->dirtied_when, (jiffies - REC->dirtied_when) / 250, REC->writeback_index, "
	  "REC->nr_to_write, REC->wrote" },
	{ "writeback", "writeback_lazytime writeback_lazytime_iput writeback_dirty_inode_enqueue",
	  "\tfield:dev_t dev;\toffset:8;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long ino;\toffset:12;\tsize:4;\tsigned:0;\n"
	  "\tfield:unsigned long state;\toffset:16;\tsize:4;\tsigned:0;\n"
	  "\tfield:__u16 mode;\toffset:20;\tsize:2;\tsigned:0;\n"
	  "\tfield:unsigned long dirtied_when;\toffset:24;\tsize:4;\tsigned:0;\n",
	  "\"dev %d,%d ino %lu dirtied %lu state %s mode 0%o\", ((unsigned int)((REC->dev) >> "
	  "20)), ((unsigned int)((REC->dev) & ((1U << 20) - 1))), REC->ino, REC->dirtied_when, "
	  "__print_flags(REC->state, \"|\", { 1, \"I_DIRTY_SYNC\" }, { 2, \"I_DIRTY_DATASYNC\" }, "
	  "{ 4, \"I_DIRTY_PAGES\" }, { 8, \"I_NEW\" }, { 16, \"I_WILL_FREE\" }, { 32, "
	  "\"I_FREEING\" }, { 64, \"I_CLEAR\" }, { 128, \"I_SYNC\" }, { 2048, \"I_DIRTY_TIME\" }, "
	  "{ 4096, \"I_DIRTY_TIME_EXPIRED\" }, { 256, \"I_REFERENCED\" }), REC->mode" },
	{ "udp", "udp_fail_queue_rcv_skb",
	  "\tfield:int rc;\toffset:8;\tsize:4;\tsigned:1;\n"
	  "\tfield:__u16 lport;\toffset:12;\tsize:2;\tsigned:0;\n",
	  "\"rc=%d port=%hu\", REC->rc, REC->lport" },
};

// Each event's format file as user space reads it, byte for byte, and its class's system.
static void set_format_files(struct ktest *t)
{
	// Later lines pass sizeof(expect) as the limit, so this has to remain an array and not become
	// a pointer.
	KTEST_BIG(char, expect, 4096);
	char path[128], name[48];

	// Without the mount there are no files to compare, so the case ends here.
	if (!trace_ktest_mount(t, SETS_ROOT, &sets_mounted))
		return;
	for (const auto &f : set_formats) {
		// The loop header has no step because the names differ in length. For "cpu_idle
		// cpu_frequency" the first pass finds n = 8 and moves p by 9, the second finds n = 13 and
		// moves p by 13 onto the terminator, which ends the loop.
		for (const char *p = f.events; *p;) {
			size_t n = strcspn(p, " ");
			// Strictly less, so that the terminator written at name[n] still fits into the 48
			// bytes.
			KTEST_ASSERT(t, n < sizeof(name));
			memcpy(name, p, n);
			name[n] = 0;
			// The comparison adds 1 for a blank and 0 at the end of the list, so p never passes
			// the terminator. Moving p before the lookup matters too: the continue below would
			// otherwise meet the same name again for ever.
			p += n + (p[n] == ' ');
			struct ftrace_event_call *call = trace_ktest_call(name);
			KTEST_EXPECT_MSG(t, call, "%s not registered", name);
			// An event that is missing is reported and passed over, so the remaining names of the
			// row are still checked; everything below reads through call.
			if (!call)
				continue;
			KTEST_EXPECT_STREQ(t, call->class_->system, f.system);
			// The ID is taken from the registered call and not from the table, because event
			// numbers are handed out at run time and differ between builds.
			snprintf(expect, sizeof(expect), "name: %s\nID: %d\nformat:\n%s%s\nprint fmt: %s\n",
				 name, call->event.type, TRACE_KTEST_COMMON_FIELDS, f.fields, f.print);
			// The root is joined to the literal at compile time, giving for example
			// /ktest-tsets/events/skb/kfree_skb/format.
			snprintf(path, sizeof(path), SETS_ROOT "/events/%s/%s/format", f.system, name);
			long got = ktest_read_file(path, sets_text, sizeof(sets_text));
			// Checked before the text because this message names the event, which the plain string
			// comparison below does not do. The cast keeps the comparison signed, so a negative
			// result stays negative.
			KTEST_EXPECT_MSG(t, got == (long)strlen(expect), "%s: %ld bytes", name, got);
			KTEST_EXPECT_STREQ(t, sets_text, expect);
		}
	}
}

// ---- records and their lines

static void sets_enable(const char *system, const char *const *events, int n, int on)
{
	// Held over both the lookup and the switch, so that the event file found cannot be removed
	// before it is used.
	mutex_lock(&event_mutex);
	for (int i = 0; i < n; i++) {
		struct ftrace_event_file *file = find_event_file(&global_trace, system, events[i]);
		// A name that is not found is passed over in silence. The case notices it later, when the
		// expected record or line does not turn up.
		if (file)
			trace_event_enable_disable(file, on, 0);
	}
	mutex_unlock(&event_mutex);
}

// Read afresh at each use, so that no caller keeps a buffer pointer of its own.
static struct ring_buffer *sets_buffer(void)
{
	return global_trace.trace_buffer.buffer;
}

// Takes records out of the top buffer until one of call's type (true), or it is empty.
static bool sets_next_of(struct trace_ktest_out *o, struct ftrace_event_call *call)
{
	// Records of other types met on the way are thrown away for good. When two types are wanted
	// from one run, they must be asked for in the order they were written: sys_enter first, then
	// sys_exit.
	while (trace_ktest_consume(sets_buffer(), o->rec.bytes, sizeof(o->rec.bytes))) {
		// On a match the record stays in o->rec, which is where the caller's trace_ktest_line or
		// cast picks it up.
		if (o->rec.ent.type == call->event.type)
			return true;
	}
	// The buffer is now empty, and o->rec does not hold a record of the wanted type.
	return false;
}

static const char *const net_events[] = { "net_dev_start_xmit", "net_dev_xmit", "net_dev_queue",
					  "netif_rx", "napi_gro_receive_entry" };
// kfree_skb must stay first: closed_port_drop_on_loopback passes this list with a count of 1 to
// switch on that event alone.
static const char *const skb_events[] = { "kfree_skb", "consume_skb", "skb_copy_datagram_iovec" };
static const char *const sock_events[] = { "sock_rcvqueue_full", "sock_exceed_buf_limit" };
static const char *const napi_events[] = { "napi_poll" };
static const char *const udp_events[] = { "udp_fail_queue_rcv_skb" };

// Each group takes and drops the event lock by itself, so the groups do not change at one instant.
// The same lists serve for on and off, which keeps the two calls balanced.
static void sets_enable_net(int on)
{
	sets_enable("net", net_events, ARRAY_SIZE(net_events), on);
	sets_enable("skb", skb_events, ARRAY_SIZE(skb_events), on);
	sets_enable("sock", sock_events, ARRAY_SIZE(sock_events), on);
	sets_enable("napi", napi_events, ARRAY_SIZE(napi_events), on);
	sets_enable("udp", udp_events, ARRAY_SIZE(udp_events), on);
}

// The fixture of the network lines: one buffer, a protocol with limits of its own, a NAPI
// context with and without a device.
static struct sk_buff *sets_skb;
// Borrowed from the socket that net_records_print_their_lines makes; it is good until that case
// releases the socket. It lives at file scope because the firing functions take no arguments.
static struct sock *sets_sk;
// Printed through a pointer kept in the record. One table row changes the middle value to 25 and
// the case sets it back to 20 at its end.
static long sets_mem[3] = { 10, 20, 30 };
// Just the first value shows up in the expected line, as sysctl_rmem=4096.
static int sets_rmem[3] = { 4096, 8192, 16384 };
// Starts zeroed; the case fills in the name and the two limit pointers, which is what the
// socket-limit row prints.
static struct proto sets_proto;
// Without a device, except during the one firing that lends it loopback.
static struct napi_struct sets_napi;
// Holds one expanded template. Every call of set_line_expected overwrites it.
static char sets_line[640];

// The line each firing prints; %p stands for the buffer, %q for the second pointer of the case.
struct set_line {
	// Names the registered event whose record is awaited. Several rows may name the same event, as
	// the two for napi_poll do.
	const char *event;
	// A plain function pointer, so the lambdas in the table may not capture anything and reach the
	// fixture through the file's static objects.
	void (*fire)(void);
	// Ends in a newline, as the printed line does, and begins with the event name and a colon.
	const char *line;
};

// The rows run in this order on one shared buffer, so a row has to leave the buffer as it found
// it. Numbers are expected in host order: protocol 0x0800 prints as 2048 with %u. The tag's
// present bit shows up as vlan_tagged=1 and is left out of vlan_tci, which therefore reads 0x0005.
static const struct set_line set_lines[] = {
	{ "kfree_skb", [] { trace_kfree_skb(sets_skb, (void *)0xc1234567); },
	  "kfree_skb: skbaddr=%p protocol=2048 location=c1234567\n" },
	{ "consume_skb", [] { trace_consume_skb(sets_skb); }, "consume_skb: skbaddr=%p\n" },
	{ "skb_copy_datagram_iovec", [] { trace_skb_copy_datagram_iovec(sets_skb, 42); },
	  "skb_copy_datagram_iovec: skbaddr=%p len=42\n" },
	// Without a device.
	{ "net_dev_queue", [] { trace_net_dev_queue(sets_skb); },
	  "net_dev_queue: dev=(null) skbaddr=%p len=34\n" },
	{ "net_dev_xmit", [] { trace_net_dev_xmit(sets_skb, -16, init_net.loopback_dev, 99); },
	  "net_dev_xmit: dev=lo skbaddr=%p len=99 rc=-16\n" },
	{ "net_dev_start_xmit", [] { trace_net_dev_start_xmit(sets_skb, nullptr); },
	  "net_dev_start_xmit: dev=(null) queue_mapping=3 skbaddr=%p vlan_tagged=1 "
	  "vlan_proto=0x8100 vlan_tci=0x0005 protocol=0x0800 ip_summed=0 len=34 data_len=0 "
	  "network_offset=0 transport_offset_valid=1 transport_offset=20 tx_flags=0 gso_size=0 "
	  "gso_segs=0 gso_type=0x1\n" },
	{ "napi_gro_receive_entry", [] { trace_napi_gro_receive_entry(sets_skb); },
	  "napi_gro_receive_entry: dev=(null) napi_id=0x10 queue_mapping=3 skbaddr=%p "
	  "vlan_tagged=1 vlan_proto=0x8100 vlan_tci=0x0005 protocol=0x0800 ip_summed=0 "
	  "hash=0x0000abcd l4_hash=1 len=34 data_len=0 truesize=%u mac_header_valid=1 "
	  "mac_header=-14 nr_frags=0 gso_size=0 gso_type=0x1\n" },
	{ "napi_poll", [] { trace_napi_poll(&sets_napi); },
	  "napi_poll: napi poll on napi struct %q for device (no_device)\n" },
	{ "napi_poll",
	  [] {
		  // The device is lent for a single firing. The record stores the name as a string, not
		  // the pointer, so the line still says lo after the pointer has been cleared.
		  sets_napi.dev = init_net.loopback_dev;
		  trace_napi_poll(&sets_napi);
		  // Puts the context back to having no device, the state the row before this one needs if
		  // the table is run again.
		  sets_napi.dev = nullptr;
	  },
	  "napi_poll: napi poll on napi struct %q for device lo\n" },
	{ "sock_rcvqueue_full", [] { trace_sock_rcvqueue_full(sets_sk, sets_skb); },
	  "sock_rcvqueue_full: rmem_alloc=0 truesize=%u sk_rcvbuf=%d\n" },
	// The limits are those of the moment the line is made.
	{ "sock_exceed_buf_limit",
	  [] {
		  trace_sock_exceed_buf_limit(sets_sk, &sets_proto, 77);
		  // The record holds the address of sets_mem and not its three numbers, as the format
		  // table shows with long * sysctl_mem. Changing the middle value after the firing thus
		  // turns the printed 20 into 25, while allocated=77 was copied and stays.
		  sets_mem[1] = 25;
	  },
	  "sock_exceed_buf_limit: proto:ktest-proto sysctl_mem=10,25,30 allocated=77 "
	  "sysctl_rmem=4096 rmem_alloc=0\n" },
	{ "udp_fail_queue_rcv_skb", [] { trace_udp_fail_queue_rcv_skb(-12, sets_sk); },
	  "udp_fail_queue_rcv_skb: rc=-12 port=4242\n" },
};

// Fills %p (the buffer), %q (the NAPI context), %u (the buffer's true size) and %d (the sock's
// receive limit) of a table line.
static const char *set_line_expected(const char *tmpl)
{
	// The next free place in sets_line; it also tells snprintf how much room is left.
	size_t o = 0;

	// Keeps 32 bytes free before each step, enough for one inserted pointer or number and the
	// final terminator. A template that expands beyond 608 characters would be cut there and fail
	// the comparison.
	for (const char *p = tmpl; *p && o + 32 < sizeof(sets_line); p++) {
		if (*p != '%') {
			sets_line[o++] = *p;
			continue;
		}
		// Steps onto the letter after the percent sign; the loop's own step then moves past it. A
		// letter without a case adds nothing to the line.
		switch (*++p) {
		case 'p':
			// Uses the kernel's own %p, like the event's print format, so both sides agree on
			// digits and width.
			o += snprintf(sets_line + o, sizeof(sets_line) - o, "%p", sets_skb);
			break;
		case 'q':
			o += snprintf(sets_line + o, sizeof(sets_line) - o, "%p", &sets_napi);
			break;
		case 'u':
			// The true size includes the allocator's rounding and the bookkeeping structures, so
			// it is read from the buffer rather than written into the table.
			o += snprintf(sets_line + o, sizeof(sets_line) - o, "%u", sets_skb->truesize);
			break;
		case 'd':
			// The receive limit comes from the system's defaults, so a fixed number would tie the
			// table to one setting.
			o += snprintf(sets_line + o, sizeof(sets_line) - o, "%d", sets_sk->sk_rcvbuf);
			break;
		}
	}
	sets_line[o] = 0;
	// Points into the static line, so it must be compared or copied before the next call.
	return sets_line;
}

// Builds a buffer with known header offsets and a bound socket, then runs the table: reset, fire,
// take the first record of the row's type, print it and compare. At the end one point is fired
// with the events off to show that nothing is recorded.
static void net_records_print_their_lines(struct ktest *t)
{
	struct trace_ktest_out *o = trace_ktest_out_new();
	KTEST_ASSERT(t, o);
	struct socket *sock = sets_udp_socket(t);
	KTEST_ASSERT(t, sock);
	// Zeroed, so the address part means any local address and just the family and port need
	// filling in.
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	// This is the port that the row for udp_fail_queue_rcv_skb prints, in host order, as
	// port=4242.
	sin.sin_port = htons(4242);
	KTEST_EXPECT_EQ(t, kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin)), 0);
	// Must be set before the first row runs, since rows hand it to their points and the expected
	// text reads its receive limit.
	sets_sk = sock->sk;
	strlcpy(sets_proto.name, "ktest-proto", sizeof(sets_proto.name));
	sets_proto.sysctl_mem = sets_mem;
	sets_proto.sysctl_rmem = sets_rmem;

	// 34 bytes from the link-layer header on, the network header at their start.
	sets_skb = alloc_skb(128, GFP_KERNEL);
	KTEST_ASSERT(t, sets_skb);
	// With 16 bytes reserved, data starts at 16 and the link-layer header is noted there. Pulling
	// 14 of the 48 bytes moves data to 30 and leaves len=34. The network header is then at 30 and
	// the transport header at 50, so the lines show mac_header=-14, network_offset=0 and
	// transport_offset=20.
	skb_reserve(sets_skb, 16);
	skb_put(sets_skb, 48);
	// Has to come before the pull: it records the current data position, and after the pull that
	// would already be the network header.
	skb_reset_mac_header(sets_skb);
	skb_pull(sets_skb, 14);
	skb_reset_network_header(sets_skb);
	// The offset counts from the current data pointer, so this depends on the pull having been
	// done.
	skb_set_transport_header(sets_skb, 20);
	// Stored in network order like a received packet's; the expected lines show it converted back
	// to 0x0800.
	sets_skb->protocol = htons(0x0800);
	sets_skb->vlan_proto = htons(0x8100);
	// The present bit makes the buffer count as tagged; without it vlan_tagged would print 0.
	sets_skb->vlan_tci = VLAN_TAG_PRESENT | 5;
	sets_skb->queue_mapping = 3;
	sets_skb->napi_id = 0x10;
	sets_skb->hash = 0xabcd;
	sets_skb->l4_hash = 1;
	// Set by hand while the segment size stays 0, so the lines show gso_type=0x1 next to
	// gso_size=0.
	skb_shinfo(sets_skb)->gso_type = 1;

	// Grows the ring buffers from their small boot size if that has not been done yet. It returns
	// 0 on success and has to come before events are switched on.
	KTEST_ASSERT(t, tracing_update_buffers() == 0);
	sets_enable_net(1);
	for (const auto &l : set_lines) {
		// Empties the buffer for each row, so that a record left by an earlier row, such as the
		// first napi_poll, cannot be taken for this one.
		tracing_reset_online_cpus(&global_trace.trace_buffer);
		l.fire();
		struct ftrace_event_call *call = trace_ktest_call(l.event);
		// sets_next_of reads the type through call, so a missing event has to end the case here.
		KTEST_ASSERT(t, call);
		// Other enabled events may have written records in between; they are passed over until the
		// type matches.
		KTEST_EXPECT_MSG(t, sets_next_of(o, call), "%s: no record", l.event);
		KTEST_EXPECT_STREQ(t, trace_ktest_line(o), set_line_expected(l.line));
	}
	sets_enable_net(0);
	// Undoes the change made by the socket-limit row, so that a further run starts from 10, 20, 30
	// again.
	sets_mem[1] = 20;
	// Off: nothing is recorded.
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	// Calling the point frees nothing, it only reports; the buffer is still owned here and is
	// freed further down.
	trace_kfree_skb(sets_skb, nullptr);
	KTEST_EXPECT(t, !sets_next_of(o, trace_ktest_call("kfree_skb")));
	// The points fired above took no reference away, so this drops the single one from alloc_skb.
	// From here on sets_skb must not be used until the next run sets it.
	kfree_skb(sets_skb);
	// Also ends the life of the sock behind sets_sk.
	sock_release(sock);
}

// The record of a drop, as the generated event lays it out.
struct sets_kfree_skb_rec {
	// The common header, 8 bytes long; its type field is what sets_next_of compares.
	struct trace_entry ent;
	void *skbaddr;
	// An address inside the function that dropped the buffer, not that function's start.
	void *location;
	// Already in host order, so it can be compared with 2048 directly.
	unsigned short protocol;
};
// 8 for the header, two pointers of 4, 2 for the protocol and 2 of padding make 20. If the build's
// layout changed, the cast in the drop case would read the wrong bytes, and this stops the compile
// instead.
static_assert(sizeof(struct sets_kfree_skb_rec) == 20, "the format's record size");

// A datagram to a port nobody has on loopback is dropped by UDP's receive, as an IPv4 packet.
static void closed_port_drop_on_loopback(struct ktest *t)
{
	struct trace_ktest_out *o = trace_ktest_out_new();
	KTEST_ASSERT(t, o);
	struct ftrace_event_call *call = trace_ktest_call("kfree_skb");
	KTEST_ASSERT(t, call);
	// Lives until the function returns, so loopback goes down again only after the socket has been
	// released.
	sets_lo_up lo;
	struct socket *sock = sets_udp_socket(t);
	KTEST_ASSERT(t, sock);

	KTEST_ASSERT(t, tracing_update_buffers() == 0);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	// The count of 1 selects kfree_skb, the first name of the list. Normal frees and copies would
	// just fill the buffer with records nobody reads here.
	sets_enable("skb", skb_events, 1, 1);
	struct sockaddr_in to = {};
	to.sin_family = AF_INET;
	// The case relies on no socket being bound to this port; with a listener the datagram would be
	// queued and not dropped.
	to.sin_port = htons(9);
	to.sin_addr.s_addr = htonl(0x7f000001);
	// The six letters are followed by two zero bytes, and all eight are sent.
	char payload[8] = "closed";
	struct kvec vec = { payload, sizeof(payload) };
	struct msghdr msg = {};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	// Sending succeeds although nobody listens, because UDP reports what it handed over and not
	// what was delivered. The drop can thus be seen in the trace but not in this result.
	KTEST_EXPECT_EQ(t, kernel_sendmsg(sock, &msg, &vec, 1, sizeof(payload)),
			(int)sizeof(payload));

	// The receive runs in a softirq, on this CPU or another: a second at most.
	bool seen = false;
	// kallsyms_lookup may write the symbol name here and expects room for KSYM_NAME_LEN bytes.
	char where[KSYM_NAME_LEN];
	unsigned long deadline = jiffies + HZ;
	// time_before compares by signed difference, so the wait also works when jiffies wraps around.
	while (!seen && time_before(jiffies, deadline)) {
		// Unrelated drops may come first, so the buffer is drained until the right one appears.
		// Stopping at the match leaves that record in o->rec for the line printed at the end.
		while (!seen && sets_next_of(o, call)) {
			// A view into o->rec.bytes, valid until the next record is taken out.
			auto *rec = (struct sets_kfree_skb_rec *)o->rec.bytes;
			unsigned long size, off;
			char *mod;
			// Turns the address into the name of the function that contains it, so the test does
			// not depend on where in that function the drop happens. The result is null for an
			// address with no symbol.
			const char *fn = kallsyms_lookup((unsigned long)rec->location, &size, &off, &mod,
							 where);
			seen = fn && !strcmp(fn, "__udp4_lib_rcv") && rec->protocol == 2048;
		}
		// Sleeps just when the buffer had nothing suitable, which gives the receiving softirq time
		// without delaying a run that has already succeeded.
		if (!seen)
			msleep(10);
	}
	// Switched off before the checks, so the event does not stay on whatever they find.
	sets_enable("skb", skb_events, 1, 0);
	KTEST_EXPECT_MSG(t, seen, "no drop by __udp4_lib_rcv with protocol=2048");
	// Without a match o->rec may hold any record, so the line is examined only after a hit.
	if (seen)
		KTEST_EXPECT(t, strstr(trace_ktest_line(o), " protocol=2048 location="));
	sock_release(sock);
}

// ---- register maps

// A bus that keeps 16 one-byte registers: a write message is the address and the values.
static u8 rm_regs[16];

// Byte 0 is the first register and the values start at byte 1. The message {2, 0x5a} has count 2,
// so i = 1 writes 0x5a to index 2 + 1 - 1 = 2. Values that would land past register 15 are
// dropped, and the call still reports success.
static int rm_bus_write(void *, const void *data, size_t count)
{
	const u8 *b = (const u8 *)data;

	for (size_t i = 1; i < count && b[0] + i - 1 < sizeof(rm_regs); i++)
		rm_regs[b[0] + i - 1] = b[i];
	return 0;
}

// Copies consecutive registers starting at the address in the first byte of reg_buf. The size of
// the address is ignored, which fits the 8 register bits the test configures. Bytes beyond
// register 15 are left as they were.
static int rm_bus_read(void *, const void *reg_buf, size_t, void *val_buf, size_t val_size)
{
	unsigned int reg = *(const u8 *)reg_buf;

	for (size_t i = 0; i < val_size && reg + i < sizeof(rm_regs); i++)
		((u8 *)val_buf)[i] = rm_regs[reg + i];
	return 0;
}

// The context argument of both callbacks is unused, which is why the map can be made with a null
// context.
static const struct regmap_bus rm_bus = {
	.write = rm_bus_write,
	.read = rm_bus_read,
};

// The lines of the top buffer's records of one system, in order, as one text; with one CPU
// given, of that CPU's records only.
static const char *system_lines(struct trace_ktest_out *o, const char *system)
{
	// Length of the text so far, and the place where the next line goes.
	size_t n = 0;

	// With no matching record the result is an empty string and not the text of the previous use.
	sets_text[0] = 0;
	while (trace_ktest_consume(sets_buffer(), o->rec.bytes, sizeof(o->rec.bytes))) {
		struct ftrace_event_call *call = nullptr;
		struct trace_event *ev;

		// The lookup walks the table of registered events, which must not change while it is
		// searched.
		trace_event_read_lock();
		ev = ftrace_find_event(o->rec.ent.type);
		// The event is a member embedded in its call, so the call's address follows from the
		// event's.
		if (ev)
			call = container_of(ev, struct ftrace_event_call, event);
		trace_event_read_unlock();
		// The record has already been taken out at this point, so lines of another system are
		// lost. A second call for that system would find the buffer empty.
		if (!call || strcmp(call->class_->system, system))
			continue;
		// strlcpy returns the full length of its source even when it had to cut, so n can reach or
		// pass the size of the buffer.
		n += strlcpy(sets_text + n, trace_ktest_line(o), sizeof(sets_text) - n);
		// Ends the loop before sizeof(sets_text) - n could wrap to a huge unsigned size. The text
		// is then cut but still terminated.
		if (n >= sizeof(sets_text))
			break;
	}
	return sets_text;
}

// A map's writes, reads, cache modes, sync and drop, each reported where it happens.
static void regmap_operations_reported(struct ktest *t)
{
	struct trace_ktest_out *o = trace_ktest_out_new();
	KTEST_ASSERT(t, o);
	struct regmap_config cfg = {};
	cfg.name = "ktest-rm";
	// One address byte and one value byte, the message form that the bus callbacks take apart.
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	// The highest valid register, matching the 16 entries of rm_regs.
	cfg.max_register = 15;
	// Makes the read of register 2 come from the cache, and supplies the type=rbtree in the sync
	// lines.
	cfg.cache_type = REGCACHE_RBTREE;
	memset(rm_regs, 0, sizeof(rm_regs));
	// Put into the device behind the map's back, so the cache does not know it and only a read
	// that reaches the bus can return it.
	rm_regs[3] = 0x33;
	// There is no device to take a name from, so the lines carry the name from the configuration.
	struct regmap *map = regmap_init(nullptr, &rm_bus, nullptr, &cfg);
	KTEST_ASSERT(t, !IS_ERR(map));
	KTEST_ASSERT(t, tracing_update_buffers() == 0);
	// A null event name selects the whole system, so a report that the expected text does not list
	// would be noticed as well.
	KTEST_EXPECT_EQ(t, trace_set_clr_event("regmap", nullptr, 1), 0);
	// Comes after the switch, so the text starts with the first operation below.
	tracing_reset_online_cpus(&global_trace.trace_buffer);

	unsigned int v = 0;
	KTEST_EXPECT_EQ(t, regmap_write(map, 2, 0x5a), 0);
	// Answered from the cache filled by the write before it: the expected text has
	// regmap_reg_read_cache and no transfer.
	KTEST_EXPECT_EQ(t, regmap_read(map, 2, &v), 0);
	// While this is on, reads and writes go straight to the bus and leave the cache alone.
	regcache_cache_bypass(map, true);
	KTEST_EXPECT_EQ(t, regmap_read(map, 3, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x33u);
	// Bypass must be off before cache-only goes on, as the two modes contradict each other.
	regcache_cache_bypass(map, false);
	regcache_cache_only(map, true);
	// Reported, though the value stays in the cache until the sync: no transfer.
	KTEST_EXPECT_EQ(t, regmap_write(map, 4, 1), 0);
	// The sync has to reach the bus, so writes must no longer be held back.
	regcache_cache_only(map, false);
	// Writes both cached registers, 2 and 4, although 2 already has its value in the device.
	// Register 3 is not among them because it was read past the cache.
	KTEST_EXPECT_EQ(t, regcache_sync(map), 0);
	// Both ends are included, so this covers 2, 3 and 4 and prints as 2-4.
	KTEST_EXPECT_EQ(t, regcache_drop_region(map, 2, 4), 0);
	// Fired by hand, since no operation above starts an asynchronous write.
	trace_regmap_async_complete_start(map);
	KTEST_EXPECT_EQ(t, trace_set_clr_event("regmap", nullptr, 0), 0);
	// Compared as one text, so the order of the reports and the absence of extra ones are checked
	// along with their contents.
	KTEST_EXPECT_STREQ(t, system_lines(o, "regmap"),
			   "regmap_reg_write: ktest-rm reg=2 val=5a\n"
			   "regmap_hw_write_start: ktest-rm reg=2 count=1\n"
			   "regmap_hw_write_done: ktest-rm reg=2 count=1\n"
			   "regmap_reg_read_cache: ktest-rm reg=2 val=5a\n"
			   "regmap_cache_bypass: ktest-rm flag=1\n"
			   "regmap_hw_read_start: ktest-rm reg=3 count=1\n"
			   "regmap_hw_read_done: ktest-rm reg=3 count=1\n"
			   "regmap_reg_read: ktest-rm reg=3 val=33\n"
			   "regmap_cache_bypass: ktest-rm flag=0\n"
			   "regmap_cache_only: ktest-rm flag=1\n"
			   "regmap_reg_write: ktest-rm reg=4 val=1\n"
			   "regmap_cache_only: ktest-rm flag=0\n"
			   "regcache_sync: ktest-rm type=rbtree status=start\n"
			   "regmap_hw_write_start: ktest-rm reg=2 count=1\n"
			   "regmap_hw_write_done: ktest-rm reg=2 count=1\n"
			   "regmap_hw_write_start: ktest-rm reg=4 count=1\n"
			   "regmap_hw_write_done: ktest-rm reg=4 count=1\n"
			   "regcache_sync: ktest-rm type=rbtree status=stop\n"
			   "regcache_drop_region: ktest-rm 2-4\n"
			   "regmap_async_complete_start: ktest-rm\n");
	// The value held back under cache-only arrived with the sync.
	KTEST_EXPECT_EQ(t, rm_regs[4], 1);
	regmap_exit(map);
}

// ---- power management

static void rpm_fixture_caller(void) {}

// The device is static: nothing to free when its last reference goes.
static void pm_dev_release(struct device *) {}

// A device without parent, driver or description; the phases' texts; the flag words of a
// request; a caller's location as a symbol.
static void power_records_print_their_lines(struct ktest *t)
{
	static const char *const power[] = { "device_pm_callback_start", "device_pm_callback_end",
					     "suspend_resume", "pm_qos_update_flags",
					     "pm_qos_update_request_timeout" };
	static const char *const rpm[] = { "rpm_resume", "rpm_return_int" };
	static struct device dev;
	static char expect[512];
	struct trace_ktest_out *o = trace_ktest_out_new();
	KTEST_ASSERT(t, o);
	// The object is static and may have been used by an earlier run, while device_initialize
	// expects one that is not yet initialised.
	memset(&dev, 0, sizeof(dev));
	// The driver core calls this when the last reference goes and warns about a device that has
	// none.
	dev.release = pm_dev_release;
	// Sets the reference count without registering the device. It also leaves run-time power
	// management disabled once, which the rpm line shows as dep-1.
	device_initialize(&dev);
	KTEST_ASSERT(t, dev_set_name(&dev, "ktest-pm") == 0);
	KTEST_ASSERT(t, tracing_update_buffers() == 0);
	sets_enable("power", power, ARRAY_SIZE(power), 1);
	sets_enable("rpm", rpm, ARRAY_SIZE(rpm), 1);
	tracing_reset_online_cpus(&global_trace.trace_buffer);

	// The null description prints as "none ", the blank being part of the text, which gives "none
	// [suspend]".
	trace_device_pm_callback_start(&dev, nullptr, PM_EVENT_SUSPEND);
	trace_device_pm_callback_end(&dev, -5);
	// The record keeps the pointer to this text and not a copy, so the string has to exist until
	// the line is printed; a literal does.
	trace_suspend_resume("dpm_suspend", 2, true);
	trace_suspend_resume("dpm_suspend", 2, false);
	trace_pm_qos_update_flags(PM_QOS_UPDATE_REQ, 1, 3);
	trace_pm_qos_update_request_timeout(PM_QOS_NETWORK_LATENCY, 5, 100);
	// This firing and the next lie in the buffer among the power records, so the power pass below
	// discards them.
	trace_rpm_resume(&dev, 4);
	trace_rpm_return_int(&dev, (unsigned long)rpm_fixture_caller, 1);
	sets_enable("power", power, ARRAY_SIZE(power), 0);
	sets_enable("rpm", rpm, ARRAY_SIZE(rpm), 0);

	// The driver's name is empty, and the format's blank after it still prints, which is why two
	// blanks stand before ktest-pm.
	KTEST_EXPECT_STREQ(t, system_lines(o, "power"),
			   "device_pm_callback_start:  ktest-pm, parent: none, none [suspend]\n"
			   "device_pm_callback_end:  ktest-pm, err=-5\n"
			   "suspend_resume: dpm_suspend[2] begin\n"
			   "suspend_resume: dpm_suspend[2] end\n"
			   "pm_qos_update_flags: action=UPDATE_REQ prev_value=0x1 curr_value=0x3\n"
			   "pm_qos_update_request_timeout: pm_qos_class=NETWORK_LATENCY value=5, "
			   "timeout_us=100\n");
	// The power lines were taken out with the others: the rpm ones are read again.
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	sets_enable("rpm", rpm, ARRAY_SIZE(rpm), 1);
	trace_rpm_resume(&dev, 4);
	trace_rpm_return_int(&dev, (unsigned long)rpm_fixture_caller, 1);
	sets_enable("rpm", rpm, ARRAY_SIZE(rpm), 0);
	// The symbol's offset and size depend on the build, so the expected text is made with the same
	// %pS. In "cnt-0  dep-1  auto-1" the double blanks come from %-2d padding a single digit,
	// followed by the format's own blank.
	snprintf(expect, sizeof(expect),
		 "rpm_resume: ktest-pm flags-4 cnt-0  dep-1  auto-1 p-0 irq-0 child-0\n"
		 "rpm_return_int: %pS:ktest-pm ret=1\n", (void *)rpm_fixture_caller);
	KTEST_EXPECT_STREQ(t, system_lines(o, "rpm"), expect);
	// Drops the last reference, which also frees the name that dev_set_name allocated.
	put_device(&dev);
}

// The idle loop reports each idle state entered and left, outside RCU's idle section.
static void idle_loop_reports_cpu_idle(struct ktest *t)
{
	static const char *const idle[] = { "cpu_idle" };
	struct trace_ktest_out *o = trace_ktest_out_new();
	KTEST_ASSERT(t, o);
	KTEST_ASSERT(t, tracing_update_buffers() == 0);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	sets_enable("power", idle, 1, 1);
	// Nothing is fired by hand: the sleep gives a CPU the chance to go idle and be woken again
	// while the event is on.
	msleep(20);
	sets_enable("power", idle, 1, 0);
	const char *lines = system_lines(o, "power");
	// The CPU number is left open because it depends on where the idle loop ran.
	KTEST_EXPECT_MSG(t, strstr(lines, "cpu_idle: state=1 cpu_id="), "%.200s", lines);
	// 4294967295 is -1 in an unsigned 32-bit field, the value reported on leaving an idle state.
	KTEST_EXPECT(t, strstr(lines, "cpu_idle: state=4294967295 cpu_id="));
}

// ---- write-back

static void wb_dev_release(struct device *) {}

// A device whose name fills the field, a pass without an age limit, an inode with two state
// bits; then the dirtying of a real inode, through the write-back code.
static void writeback_records_print_their_lines(struct ktest *t)
{
	static const char *const wb[] = { "writeback_nowork", "writeback_queue_io",
					  "writeback_lazytime", "writeback_mark_inode_dirty" };
	// These objects are static and therefore start zeroed; only the members that the fired points
	// read are filled in.
	static struct device dev;
	static struct backing_dev_info bdi;
	static struct bdi_writeback bwb;
	static struct super_block sb;
	// Its constant members make a plain object impossible: zeroed memory of its size.
	alignas(struct inode) static u8 inode_mem[sizeof(struct inode)];
	// Gives the zeroed bytes the inode's type. No inode constructor or file system sets it up, so
	// it serves for reading members and must not be handed to real inode code.
	auto &inode = *(struct inode *)inode_mem;
	static char expect[256];
	// Apart from the reason everything stays zero, so there is no age limit and the line reads
	// older=0 age=-1.
	struct wb_writeback_work work = {};
	struct trace_ktest_out *o = trace_ktest_out_new();
	KTEST_ASSERT(t, o);

	memset(&dev, 0, sizeof(dev));
	dev.release = wb_dev_release;
	device_initialize(&dev);
	// The name has 36 characters and the record's field 32 bytes, so 31 characters and the
	// terminator remain and the line ends in "-chara".
	KTEST_ASSERT(t, dev_set_name(&dev, "ktest-a-device-name-of-40-characters") == 0);
	bdi.dev = &dev;
	bwb.bdi = &bdi;
	work.reason = WB_REASON_FORKER_THREAD;
	// The major number sits above the low 20 bits, so 8 and 1 are stored as 8388609 and printed as
	// "8,1" by the shift and mask in the format.
	sb.s_dev = MKDEV(8, 1);
	inode.i_sb = &sb;
	inode.i_ino = 12;
	// Two bits, 128 and 2048, printed with a bar between them as I_SYNC|I_DIRTY_TIME.
	inode.i_state = I_SYNC | I_DIRTY_TIME;
	// The file type bits belong to the mode, so the octal output is 0100644 and not just 0644.
	inode.i_mode = S_IFREG | 0644;
	inode.dirtied_when = 77;

	KTEST_ASSERT(t, tracing_update_buffers() == 0);
	sets_enable("writeback", wb, ARRAY_SIZE(wb), 1);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	trace_writeback_nowork(&bdi);
	trace_writeback_queue_io(&bwb, &work, 3);
	trace_writeback_lazytime(&inode);
	// The events stay on after this; the second half needs writeback_mark_inode_dirty.
	KTEST_EXPECT_STREQ(t, system_lines(o, "writeback"),
			   "writeback_nowork: bdi ktest-a-device-name-of-40-chara\n"
			   "writeback_queue_io: bdi ktest-a-device-name-of-40-chara: older=0 age=-1 "
			   "enqueue=3 reason=forker_thread\n"
			   "writeback_lazytime: dev 8,1 ino 12 dirtied 77 state I_SYNC|I_DIRTY_TIME "
			   "mode 0100644\n");

	// A file of the root file system, which has no device to write back to.
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	struct file *f = filp_open("/ktest-wb-file", O_CREAT | O_RDWR, 0600);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *real = file_inode(f);
	// Kept from before the marking, so that the end of the case can show the bit was not already
	// set.
	unsigned long state = real->i_state;
	__mark_inode_dirty(real, I_DIRTY_SYNC);
	sets_enable("writeback", wb, ARRAY_SIZE(wb), 0);
	// Only the beginning of the line is fixed: the inode number is known at run time alone, and
	// the state depends on what the file system has set.
	snprintf(expect, sizeof(expect), "writeback_mark_inode_dirty: bdi (unknown): ino=%lu state=",
		 real->i_ino);
	const char *lines = system_lines(o, "writeback");
	KTEST_EXPECT_MSG(t, !strncmp(lines, expect, strlen(expect)), "%.160s", lines);
	// Looked for with the newline, so the flags must consist of this one bit and nothing after it.
	KTEST_EXPECT_MSG(t, strstr(lines, " flags=I_DIRTY_SYNC\n"), "%.160s", lines);
	KTEST_EXPECT_EQ(t, state & I_DIRTY_SYNC, 0UL);
	filp_close(f, nullptr);
	// Removes the file so that a later run creates it anew. The system call takes a user-space
	// string, hence the helper around the path.
	sys_unlink(ktest_user_str("/ktest-wb-file"));
	put_device(&dev);
}

// ---- system calls

static bool every_thread_flagged(bool on)
{
	// p walks the thread group leaders and th the threads of each group.
	struct task_struct *p, *th;
	bool all = true;

	// Keeps tasks from being added to or removed from the lists during the walk.
	read_lock(&tasklist_lock);
	for_each_process(p) {
		th = p;
		do {
			// True as the overall answer means that all visited threads agree with on. With a
			// mixture the answer is false for both values of on, so asking for false is stricter
			// than negating the answer for true.
			all &= test_tsk_thread_flag(th, THREAD_SYSCALL_TRACEPOINT) == on;
		} while_each_thread(p, th);
	}
	read_unlock(&tasklist_lock);
	return all;
}

// Either point switches the flag of every thread on; it stays while one of them is on. With it,
// the entry path's hooks record the number and the six argument registers, then the result.
static void syscall_points_through_the_thread_flag(struct ktest *t)
{
	static const char *const enter[] = { "sys_enter" }, *const exit[] = { "sys_exit" };
	struct trace_ktest_out *o = trace_ktest_out_new();
	KTEST_ASSERT(t, o);
	struct ftrace_event_call *ecall = trace_ktest_call("sys_enter");
	struct ftrace_event_call *xcall = trace_ktest_call("sys_exit");
	KTEST_ASSERT(t, ecall && xcall);
	KTEST_ASSERT(t, tracing_update_buffers() == 0);
	// The starting point has to be all clear; if another user already had a point on, the later
	// checks could not tell whose doing the flag is.
	KTEST_ASSERT(t, every_thread_flagged(false));

	sets_enable("raw_syscalls", enter, 1, 1);
	KTEST_EXPECT(t, every_thread_flagged(true));
	sets_enable("raw_syscalls", exit, 1, 1);
	// Switching off the first point while the second is on must leave the flag in place, which the
	// next check confirms.
	sets_enable("raw_syscalls", enter, 1, 0);
	KTEST_EXPECT(t, every_thread_flagged(true));
	// Both points are needed from here on, one for each hook.
	sets_enable("raw_syscalls", enter, 1, 1);

	// This kernel thread's frame at the stack top is unused: a system call's, for the hooks.
	struct pt_regs *regs = current_pt_regs();
	// Everything written into the frame below is undone from this copy once both hooks have run.
	struct pt_regs saved = *regs;
	// The call number, read by both hooks. The six registers below hold the arguments in the order
	// of the 32-bit x86 system-call convention, ending with bp.
	regs->orig_ax = 20;
	regs->bx = 1;
	regs->cx = 2;
	regs->dx = 3;
	regs->si = 4;
	regs->di = 5;
	regs->bp = 0xdeadbeef;
	// Done after the preparations, so that records from before the two hooks are gone.
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	// The hook returns the number of the call to carry out, here unchanged.
	KTEST_EXPECT_EQ(t, syscall_trace_enter(regs), 20L);
	// The result register as a failing call would leave it. The event's field is a signed long, so
	// it prints as -2 and not as a large unsigned number.
	regs->ax = (unsigned long)-2;
	syscall_trace_leave(regs);
	*regs = saved;

	// sys_enter is taken first because looking for sys_exit first would discard it.
	KTEST_EXPECT(t, sets_next_of(o, ecall));
	KTEST_EXPECT_STREQ(t, trace_ktest_line(o), "sys_enter: NR 20 (1, 2, 3, 4, 5, deadbeef)\n");
	KTEST_EXPECT(t, sets_next_of(o, xcall));
	KTEST_EXPECT_STREQ(t, trace_ktest_line(o), "sys_exit: NR 20 = -2\n");

	sets_enable("raw_syscalls", enter, 1, 0);
	sets_enable("raw_syscalls", exit, 1, 0);
	// With both points off no thread may keep the flag, which also leaves the system as the case
	// found it.
	KTEST_EXPECT(t, every_thread_flagged(false));
}

// A device's run-time operations, each reported on entry with the device's state and the
// request's flags, and on exit with the operation's own location and its answer.
static void rpm_operations_reported(struct ktest *t)
{
	static struct device dev;
	static char want[160];
	struct trace_ktest_out *o = trace_ktest_out_new();
	KTEST_ASSERT(t, o);
	memset(&dev, 0, sizeof(dev));
	dev.release = pm_dev_release;
	device_initialize(&dev);
	KTEST_ASSERT(t, dev_set_name(&dev, "ktest-rpm") == 0);
	// The status may be set by hand only while run-time power management is disabled, so this
	// comes before the enable.
	KTEST_ASSERT(t, pm_runtime_set_active(&dev) == 0);
	// Takes the disable depth from 1 to 0, seen as dep-0 in the lines.
	pm_runtime_enable(&dev);
	// Raises the usage count to 1 without starting a resume. That count appears as cnt-1 and is
	// what makes the suspend below refuse.
	pm_runtime_get_noresume(&dev);
	KTEST_ASSERT(t, tracing_update_buffers() == 0);
	KTEST_EXPECT_EQ(t, trace_set_clr_event("rpm", nullptr, 1), 0);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	// Answers 1 because the device is already active, so no callback is needed.
	KTEST_EXPECT_EQ(t, __pm_runtime_resume(&dev, RPM_FLAG_NOWAIT), 1);
	// A device in use cannot be suspended; the answer -EAGAIN shows up in the trace as ret=-11.
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&dev), -EAGAIN);
	KTEST_EXPECT_EQ(t, trace_set_clr_event("rpm", nullptr, 0), 0);

	// head must begin the line and tail must end it. Between them the symbol's offset and size may
	// vary with the build, as in rpm_resume+0x1c/0x2f0. An empty tail matches any ending.
	static const struct {
		const char *head, *tail;
	} lines[] = {
		{ "rpm_resume: ktest-rpm flags-2 cnt-1  dep-0  auto-1 p-0 irq-0 child-0", "" },
		{ "rpm_return_int: rpm_resume+0x", ":ktest-rpm ret=1" },
		{ "rpm_suspend: ktest-rpm flags-0 cnt-1  dep-0  auto-1 p-0 irq-0 child-0", "" },
		{ "rpm_return_int: rpm_suspend+0x", ":ktest-rpm ret=-11" },
	};
	const char *text = system_lines(o, "rpm");
	for (const auto &l : lines) {
		const char *end = strchr(text, '\n');
		// The last line may lack a newline; the rest of the text then counts as the line.
		size_t len = end ? (size_t)(end - text) : strlen(text);

		// Copies one line without its newline. want has to hold the longest line, because the tail
		// is looked up at want + len.
		snprintf(want, sizeof(want), "%.*s", (int)len, text);
		// The length test stands before the tail comparison so that the subtraction cannot point
		// in front of the array. For the tail ":ktest-rpm ret=1", 16 characters long, shorter
		// lines fail there.
		KTEST_EXPECT_MSG(t, !strncmp(want, l.head, strlen(l.head)) &&
				    len >= strlen(l.tail) &&
				    !strcmp(want + len - strlen(l.tail), l.tail),
				 "line \"%s\", want \"%s...%s\"", want, l.head, l.tail);
		// Goes past the newline, or onto the terminator if there was none. Missing lines then read
		// as empty and fail on their head, without running past the text.
		text = end ? end + 1 : text + len;
	}
	// Anything left over would be an operation reported more often than expected.
	KTEST_EXPECT_STREQ(t, text, "");
	// Balances the count taken above without triggering an idle check, so no operation starts on a
	// device that is about to go.
	pm_runtime_put_noidle(&dev);
	pm_runtime_disable(&dev);
	put_device(&dev);
}

// A new case has to be listed here to run. The cases share the top buffer and the event switches,
// so it should reset the buffer before measuring and turn its events off before it ends.
KTEST_SUITE(trace_event_sets, KTEST_CASE(set_format_files),
	    KTEST_CASE(net_records_print_their_lines), KTEST_CASE(closed_port_drop_on_loopback),
	    KTEST_CASE(regmap_operations_reported), KTEST_CASE(power_records_print_their_lines),
	    KTEST_CASE(rpm_operations_reported),
	    KTEST_CASE(idle_loop_reports_cpu_idle), KTEST_CASE(writeback_records_print_their_lines),
	    KTEST_CASE(syscall_points_through_the_thread_flag));
