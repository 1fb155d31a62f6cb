// Host check of the kernel's instruction decoder against the disassembler: decodes every
// instruction that "objdump -d" lists in the executable sections of a kernel image and compares
// the lengths. The decoder is the kernel's own source (arch/x86/lib/insn.cc and the generated
// tables), built for the host.
//
// Usage: insn_check OBJDUMP IMAGE START:END...
//        insn_check --sweep|--sweep64 OBJDUMP
// Only instructions between the symbols START and END of each pair are compared: the executable
// sections also hold data (the linker script puts tables and strings beside the code), which the
// disassembler shows as instructions all the same. Data objects the symbol table names inside
// those ranges are skipped as well.
// The sweep reaches the opcodes the kernel does not use: every opcode of the one-byte map and the
// three escape maps, bare, under 66, F3 and F2, and under two- and three-byte VEX with each pp,
// each with every ModRM reg value in a memory and a register form, laid out one per slot for
// "objdump -D" of the raw bytes; --sweep64 decodes them as 64-bit code, with REX.W lead-ins too.
// Exit status 0 when every length agrees, 1 on a difference (the first few are printed), 2 when
// the image or the disassembly cannot be read.
#include <asm/insn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int max_reports = 10;

struct section {
	std::string name;
	uint32_t addr, size;
	const uint8_t *data;
	unsigned index;
};

// A data object inside an executable section: [start, end).
struct object {
	uint32_t start, end;
};

template <typename T> T get(const std::vector<uint8_t> &f, size_t off)
{
	T v;
	std::memcpy(&v, f.data() + off, sizeof(v));
	return v;
}

// The executable sections of an ELF32 little-endian image, with their bytes in the file.
bool read_sections(const std::vector<uint8_t> &f, std::vector<section> &out)
{
	if (f.size() < 52 || std::memcmp(f.data(), "\x7f" "ELF\x01\x01", 6) != 0)
		return false;
	uint32_t shoff = get<uint32_t>(f, 32);
	uint16_t shentsize = get<uint16_t>(f, 46), shnum = get<uint16_t>(f, 48),
		 shstrndx = get<uint16_t>(f, 50);
	if (shentsize < 40 || shstrndx >= shnum || shoff + (uint64_t)shnum * shentsize > f.size())
		return false;
	uint32_t strtab = get<uint32_t>(f, shoff + shstrndx * shentsize + 16);
	for (unsigned i = 0; i < shnum; i++) {
		size_t sh = shoff + i * shentsize;
		uint32_t type = get<uint32_t>(f, sh + 4), flags = get<uint32_t>(f, sh + 8);
		const uint32_t SHT_PROGBITS = 1, SHF_EXECINSTR = 4;
		if (type != SHT_PROGBITS || !(flags & SHF_EXECINSTR))
			continue;
		section s;
		uint32_t name = get<uint32_t>(f, sh), off = get<uint32_t>(f, sh + 16);
		s.addr = get<uint32_t>(f, sh + 12);
		s.size = get<uint32_t>(f, sh + 20);
		if (strtab + name >= f.size() || off + (uint64_t)s.size > f.size())
			return false;
		s.name = (const char *)f.data() + strtab + name;
		s.data = f.data() + off;
		s.index = i;
		out.push_back(s);
	}
	return !out.empty();
}

// The symbol table: the values of all symbols by name, and the data objects that it places in executable sections (strings and tables that
// the linker script puts beside code): the disassembler reads them as instructions too. An
// object without a size extends to the next symbol of its section.
bool read_symbols(const std::vector<uint8_t> &f, const std::vector<section> &secs,
		  std::vector<object> &out, std::map<std::string, uint32_t> &named)
{
	uint32_t shoff = get<uint32_t>(f, 32);
	uint16_t shentsize = get<uint16_t>(f, 46), shnum = get<uint16_t>(f, 48);
	struct sym {
		uint32_t value, size;
		unsigned shndx;
		bool data;
	};
	std::vector<sym> syms;
	for (unsigned i = 0; i < shnum; i++) {
		size_t sh = shoff + i * shentsize;
		const uint32_t SHT_SYMTAB = 2, STT_OBJECT = 1;
		if (get<uint32_t>(f, sh + 4) != SHT_SYMTAB)
			continue;
		uint32_t off = get<uint32_t>(f, sh + 16), size = get<uint32_t>(f, sh + 20);
		uint32_t link = get<uint32_t>(f, sh + 24);
		if (off + (uint64_t)size > f.size() || link >= shnum)
			return false;
		size_t strsh = shoff + link * shentsize;
		uint32_t stroff = get<uint32_t>(f, strsh + 16), strsize = get<uint32_t>(f, strsh + 20);
		if (stroff + (uint64_t)strsize > f.size())
			return false;
		for (uint32_t e = off; e + 16 <= off + size; e += 16) {
			uint16_t shndx = get<uint16_t>(f, e + 14);
			uint32_t name = get<uint32_t>(f, e);
			if (name < strsize)
				named[std::string((const char *)f.data() + stroff + name,
						  strnlen((const char *)f.data() + stroff + name,
							  strsize - name))] = get<uint32_t>(f, e + 4);
			for (const section &s : secs)
				if (s.index == shndx)
					syms.push_back({ get<uint32_t>(f, e + 4), get<uint32_t>(f, e + 8),
							 shndx, (f[e + 12] & 0xf) == STT_OBJECT });
		}
	}
	for (const sym &o : syms) {
		if (!o.data)
			continue;
		uint32_t end = o.value + o.size;
		if (!o.size) {
			end = UINT32_MAX;
			for (const sym &n : syms)
				if (n.shndx == o.shndx && n.value > o.value && n.value < end)
					end = n.value;
		}
		out.push_back({ o.value, end });
	}
	return true;
}

bool in_object(const std::vector<object> &objs, uint32_t addr, uint32_t len)
{
	for (const object &o : objs)
		if (addr < o.end && o.start < addr + len)
			return true;
	return false;
}

const section *find_section(const std::vector<section> &secs, uint32_t addr)
{
	for (const section &s : secs)
		if (addr >= s.addr && addr - s.addr < s.size)
			return &s;
	return nullptr;
}

// One line of "objdump -d -w": "c1000000:\t8b 44 24 08 \tmov ..."; false for any other line.
bool parse_insn_line(const char *line, uint32_t &addr, std::vector<uint8_t> &bytes,
		     std::string &text)
{
	char *end;
	while (*line == ' ')
		line++;
	unsigned long a = std::strtoul(line, &end, 16);
	if (end == line || end[0] != ':' || end[1] != '\t')
		return false;
	addr = (uint32_t)a;
	const char *p = end + 2;
	bytes.clear();
	while (*p && *p != '\t' && *p != '\n') {
		if (*p == ' ') {
			p++;
			continue;
		}
		unsigned long b = std::strtoul(p, &end, 16);
		if (end != p + 2)
			return false;
		bytes.push_back((uint8_t)b);
		p = end;
	}
	text = *p == '\t' ? p + 1 : "";
	if (!text.empty() && text.back() == '\n')
		text.pop_back();
	return !bytes.empty();
}

constexpr int sweep_slot = 32;

// Encodings whose length the processor and the disassembler define differently from the table
// form the decoder follows, or that this processor lacks:
bool sweep_skipped(const std::vector<uint8_t> &c, size_t at)
{
	uint8_t op = c[at];
	bool mem = (c[at + 1] >> 6) != 3;
	// The lead-in bytes before the escape are prefixes only.
	bool map1 = at >= 1 && c[at - 1] == 0x0f;
	bool prefix_f3_f2 = at >= 2 && (c[0] == 0xf3 || c[0] == 0xf2);

	if (!map1)
		return false;
	// MOV to and from control and debug registers ignore ModRM mod: always a register form.
	if (op >= 0x20 && op <= 0x23 && mem)
		return true;
	// The test registers of the 386 and 486.
	if (op == 0x24 || op == 0x26)
		return true;
	// PMOVMSKB has no F3 or F2 form; the disassembler prints the prefix as ignored.
	return op == 0xd7 && prefix_f3_f2;
}

std::vector<uint8_t> sweep_blob(bool x86_64)
{
	// Not opcodes of their own: prefixes and escapes, FWAIT (which the disassembler joins to
	// the next instruction), and C4/C5, which are VEX before a register ModRM.
	static const uint8_t legacy[] = { 0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0x66, 0x67, 0xf0,
					  0xf2, 0xf3, 0x0f, 0x9b, 0xc4, 0xc5 };
	std::vector<uint8_t> blob;
	// Lead-ins: none, 66, F3, F2; then VEX: two-byte for map 1 and three-byte for maps 1-3,
	// each with pp 0-3 (vvvv unused, L and W clear).
	std::vector<std::vector<uint8_t>> leads = { {}, { 0x66 }, { 0xf3 }, { 0xf2 } };
	if (x86_64) {
		// REX.W, and REX.W after 66: W wins.
		leads.push_back({ 0x48 });
		leads.push_back({ 0x66, 0x48 });
	}
	for (int pp = 0; pp < 4; pp++) {
		leads.push_back({ 0xc5, (uint8_t)(0xf8 | pp) });
		for (int m = 1; m <= 3; m++)
			leads.push_back({ 0xc4, (uint8_t)(0xe0 | m), (uint8_t)(0x78 | pp) });
	}
	for (const auto &lead : leads) {
		bool vex = !lead.empty() && (lead[0] & 0xfe) == 0xc4;
		// VEX names its map itself; otherwise the escape bytes do.
		for (int map = 0; map < (vex ? 1 : 4); map++) {
			for (int op = 0; op < 256; op++) {
				std::vector<uint8_t> c = lead;
				if (!vex && map == 0 && std::memchr(legacy, op, sizeof(legacy)))
					continue;
				// REX, in 64-bit code, is a prefix too.
				if (!vex && map == 0 && x86_64 && (op & 0xf0) == 0x40)
					continue;
				if (!vex && map == 1 && (op == 0x38 || op == 0x3a))
					continue;
				if (!vex && map >= 1)
					c.push_back(0x0f);
				if (!vex && map >= 2)
					c.push_back(map == 2 ? 0x38 : 0x3a);
				size_t at = c.size();
				c.push_back((uint8_t)op);
				for (int form = 0; form < 16; form++) {
					std::vector<uint8_t> e = c;
					int reg = form & 7;
					if (form < 8) {
						// [esp+8]: ModRM, SIB and a byte displacement
						e.push_back((uint8_t)(0x44 | reg << 3));
						e.push_back(0x24);
						e.push_back(0x08);
					} else {
						e.push_back((uint8_t)(0xc1 | reg << 3));
					}
					for (int i = 1; i <= 8; i++)
						e.push_back((uint8_t)(0x11 * i));
					if (!vex && sweep_skipped(e, at))
						continue;
					// One-byte NOPs after the bytes used: whatever the disassembler
					// makes of the unused ones ends before the next slot.
					e.resize(sweep_slot, 0x90);
					blob.insert(blob.end(), e.begin(), e.end());
				}
			}
		}
	}
	return blob;
}

// Lines of the disassembly by address.
std::map<uint32_t, std::pair<std::vector<uint8_t>, std::string>> disassemble(const std::string &cmd)
{
	std::map<uint32_t, std::pair<std::vector<uint8_t>, std::string>> lines;
	FILE *dis = popen(cmd.c_str(), "r");
	if (!dis)
		return lines;
	char line[4096];
	uint32_t addr;
	std::vector<uint8_t> bytes;
	std::string text;
	while (std::fgets(line, sizeof(line), dis))
		if (parse_insn_line(line, addr, bytes, text))
			lines[addr] = { bytes, text };
	if (pclose(dis) != 0)
		lines.clear();
	return lines;
}

int sweep(const char *objdump, bool x86_64)
{
	std::vector<uint8_t> blob = sweep_blob(x86_64);
	char path[] = "/tmp/insn-sweep-XXXXXX";
	int fd = mkstemp(path);
	FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
	if (!f || std::fwrite(blob.data(), 1, blob.size(), f) != blob.size() || std::fclose(f)) {
		std::perror("insn-sweep");
		return 2;
	}
	auto lines = disassemble(std::string(objdump) + (x86_64 ? " -D -b binary -m i386:x86-64" : " -D -b binary -m i386") +
				 " -z -w --insn-width=16 " +
				 path);
	std::remove(path);
	if (lines.empty()) {
		std::fprintf(stderr, "%s: no disassembly\n", objdump);
		return 2;
	}

	unsigned long compared = 0, differ = 0, invalid = 0;
	for (uint32_t a = 0; a < blob.size(); a += sweep_slot) {
		auto it = lines.find(a);
		if (it == lines.end()) {
			std::printf("%08x: the disassembly lost the slot\n", a);
			return 2;
		}
		size_t len = it->second.first.size();
		std::string text = it->second.second;
		// A prefix that does not apply stands on a line of its own.
		while (text == "data16" || text == "repz" || text == "repnz") {
			auto next = lines.find(a + len);
			if (next == lines.end())
				break;
			len += next->second.first.size();
			text += " " + next->second.second;
		}
		if (text.find("(bad)") != std::string::npos) {
			invalid++;
			continue;
		}
		struct insn insn;
		insn_init(&insn, &blob[a], sweep_slot, x86_64);
		insn_get_length(&insn);
		compared++;
		if (insn.length == len)
			continue;
		if (differ++ < max_reports) {
			std::printf("sweep:");
			for (int i = 0; i < 6; i++)
				std::printf(" %02x", blob[a + i]);
			std::printf(" ...  objdump %zu bytes (%s), decoder %d\n", len, text.c_str(),
				    (int)insn.length);
		}
	}
	std::printf("%lu encodings compared, %lu differ, %lu invalid to the disassembler\n", compared,
		    differ, invalid);
	return differ ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && !std::strcmp(argv[1], "--sweep"))
		return sweep(argv[2], false);
	if (argc == 3 && !std::strcmp(argv[1], "--sweep64"))
		return sweep(argv[2], true);
	if (argc < 4) {
		std::fprintf(stderr, "usage: %s OBJDUMP IMAGE START:END...\n", argv[0]);
		return 2;
	}
	std::vector<uint8_t> image;
	FILE *f = std::fopen(argv[2], "rb");
	if (!f) {
		std::perror(argv[2]);
		return 2;
	}
	uint8_t buf[65536];
	size_t n;
	while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
		image.insert(image.end(), buf, buf + n);
	std::fclose(f);

	std::vector<section> secs;
	if (!read_sections(image, secs)) {
		std::fprintf(stderr, "%s: not an ELF32 image with executable sections\n", argv[2]);
		return 2;
	}

	std::vector<object> objs, code;
	std::map<std::string, uint32_t> named;
	if (!read_symbols(image, secs, objs, named)) {
		std::fprintf(stderr, "%s: unreadable symbol table\n", argv[2]);
		return 2;
	}
	for (int i = 3; i < argc; i++) {
		std::string range = argv[i];
		size_t colon = range.find(':');
		auto start = named.find(range.substr(0, colon));
		auto end = colon == std::string::npos ? named.end() : named.find(range.substr(colon + 1));
		if (start == named.end() || end == named.end() || end->second < start->second) {
			std::fprintf(stderr, "%s: no code range %s\n", argv[2], argv[i]);
			return 2;
		}
		code.push_back({ start->second, end->second });
	}

	// -z: runs of zero bytes are instructions too, not an elision; -w with a wide byte column:
	// one line per instruction however long.
	std::string cmd = std::string(argv[1]) + " -d -z -w --insn-width=16";
	for (const section &s : secs)
		cmd += " -j '" + s.name + "'";
	cmd += " '" + std::string(argv[2]) + "'";
	FILE *dis = popen(cmd.c_str(), "r");
	if (!dis) {
		std::perror(argv[1]);
		return 2;
	}

	char line[4096];
	std::vector<uint8_t> bytes;
	std::string text;
	unsigned long compared = 0, differ = 0, unreadable = 0, skipped = 0;
	while (std::fgets(line, sizeof(line), dis)) {
		uint32_t addr;
		if (!parse_insn_line(line, addr, bytes, text))
			continue;
		const section *s = find_section(secs, addr);
		if (!s || std::memcmp(s->data + (addr - s->addr), bytes.data(),
				      std::min<size_t>(bytes.size(), s->size - (addr - s->addr)))) {
			// The disassembly does not match the file: the check itself is broken.
			if (unreadable++ < max_reports)
				std::printf("%08x: bytes not found in the image's sections\n", addr);
			continue;
		}

		bool in_code = false;
		for (const object &c : code)
			if (addr >= c.start && addr + bytes.size() <= c.end)
				in_code = true;
		if (!in_code || in_object(objs, addr, (uint32_t)bytes.size())) {
			skipped++;
			continue;
		}

		const uint8_t *p = s->data + (addr - s->addr);
		int left = (int)(s->size - (addr - s->addr));
		struct insn insn;
		insn_init(&insn, p, left, 0);
		insn_get_length(&insn);
		int len = insn.length;
		// The disassembler shows FWAIT and the x87 instruction after it as one ("finit" for
		// 9b db e3); to the processor, and to the decoder, they are two.
		if (len == 1 && p[0] == 0x9b && bytes.size() > 1) {
			insn_init(&insn, p + 1, left - 1, 0);
			insn_get_length(&insn);
			len = insn.length ? 1 + insn.length : 0;
		}
		compared++;
		if (len == (int)bytes.size())
			continue;
		if (differ++ < max_reports) {
			std::printf("%s %08x:", s->name.c_str(), addr);
			for (uint8_t b : bytes)
				std::printf(" %02x", b);
			std::printf("  objdump %zu bytes (%s), decoder %s%d\n", bytes.size(),
				    text.c_str(), insn.length ? "" : "incomplete, ",
				    (int)insn.length);
		}
	}
	int status = pclose(dis);
	if (status != 0) {
		std::fprintf(stderr, "%s failed (status %d)\n", cmd.c_str(), status);
		return 2;
	}
	std::printf("%lu instructions compared, %lu differ, %lu outside the code skipped\n",
		    compared, differ, skipped);
	if (!compared || unreadable)
		return 2;
	return differ ? 1 : 0;
}
