"""A reader of the raw per-CPU trace pipes, from nothing but what tracefs describes: the page
layout of events/header_page, the record header of events/header_event and each event's format
file (its fields, and a print format of plain conversions it can follow). It prints one line per
record: the CPU, the time in seconds with microseconds, the task's pid, the event and its text
(or its fields by name where the print format needs more than a field read and a conversion).

    trace_raw.py [--tracefs DIR | --dat FILE] [--compare FILE]

--dat reads the same from a file of trace-cmd record, which keeps the pages as the pipes gave
them and the texts it read from tracefs.

With --compare, FILE is what a text report of the same records says, one line per record as
"comm-pid [cpu] flags time: event: text" (the "trace" file, or trace-cmd report): the reader
then says whether both hold the same records with the same CPUs, times, pids, events and texts:
"agree N records, M texts" or the first differences.

It uses the interpreter's start-up modules and struct alone, so that a small image can carry it."""
import errno, os, struct, sys

PAGE_SIZE = 4096
# The compressed record header's kinds (events/header_event gives their numbers).
PADDING, TIME_EXTEND, TIME_STAMP = 29, 30, 31


def parse_fields(text):
    """name -> (type, offset, size, signed) of each "field:" line of a format file."""
    out = {}
    for line in text.split("\n"):
        line = line.strip()
        if not line.startswith("field:"):
            continue
        parts = dict(p.strip().split(":", 1) for p in line.split(";") if ":" in p)
        decl = parts["field"].strip()
        typ, _, name = decl.rpartition(" ")
        if "[" in name:
            name, dim = name.split("[", 1)
            typ = typ + "[" + dim
        out[name] = (typ.strip(), int(parts["offset"]), int(parts["size"]),
                     parts.get("signed", "0").strip() == "1")
    return out


def header_numbers(text):
    """The kinds of events/header_event: padding, time extend and the largest data length."""
    kinds = {}
    for line in text.split("\n"):
        if "type ==" in line:
            name, _, num = line.partition(": type ==")
            kinds[name.strip()] = int(num)
    return kinds


def split_print(text):
    """The print format's text (its escapes undone) and its arguments, split at the commas
    outside brackets and strings."""
    text = text.strip()
    assert text.startswith('"')
    i, fmt = 1, []
    while text[i] != '"':
        if text[i] == "\\":
            i += 1
            fmt.append({"n": "\n", "t": "\t", '"': '"', "\\": "\\"}.get(text[i], "\\" + text[i]))
        else:
            fmt.append(text[i])
        i += 1
    args, depth, cur, quoted = [], 0, "", False
    for ch in text[i + 1:].lstrip(" ,") + ",":
        if ch == '"':
            quoted = not quoted
        if ch == "," and depth == 0 and not quoted:
            if cur.strip():
                args.append(cur.strip())
            cur = ""
            continue
        if not quoted:
            depth += ch in "([{"
            depth -= ch in ")]}"
        cur += ch
    return "".join(fmt), args


def conversions(fmt):
    """The print format cut into literal text and conversions (flags, width, precision,
    length, kind)."""
    out, i, lit = [], 0, ""
    while i < len(fmt):
        if fmt[i] != "%":
            lit += fmt[i]
            i += 1
            continue
        j = i + 1
        flags = ""
        while j < len(fmt) and fmt[j] in "-#0 +":
            flags += fmt[j]
            j += 1
        width = ""
        while j < len(fmt) and fmt[j].isdigit():
            width += fmt[j]
            j += 1
        prec = ""
        if j < len(fmt) and fmt[j] == ".":
            j += 1
            while j < len(fmt) and fmt[j].isdigit():
                prec += fmt[j]
                j += 1
        length = ""
        while j < len(fmt) and fmt[j] in "hlz":
            length += fmt[j]
            j += 1
        kind = fmt[j] if j < len(fmt) else ""
        if kind == "%":
            lit += "%"
        else:
            out.append(lit)
            lit = ""
            out.append((flags, width, prec, length, kind))
            # A pointer with a letter after it is one of the kernel's own forms.
            if kind == "p" and j + 1 < len(fmt) and fmt[j + 1].isalnum():
                out.append(None)
        i = j + 1
    out.append(lit)
    return out


class Event:
    def __init__(self, text):
        head = {}
        for line in text.split("\n"):
            key, sep, value = line.partition(": ")
            if sep and key in ("name", "ID", "print fmt"):
                head[key] = value
        self.name = head["name"]
        self.id = int(head["ID"])
        self.fields = parse_fields(text)
        self.pieces, self.args = [], []
        if "print fmt" in head:
            fmt, self.args = split_print(head["print fmt"])
            self.pieces = conversions(fmt)

    def value(self, rec, name, index=0):
        typ, off, size, signed = self.fields[name]
        if typ.startswith("__data_loc"):
            loc = struct.unpack_from("<I", rec, off)[0]
            start, length = loc & 0xFFFF, loc >> 16
            return rec[start:start + length].split(b"\0")[0].decode("latin-1")
        if "[" in typ:
            count = int(typ.split("[", 1)[1].rstrip("]"))
            if typ.startswith("char"):
                return rec[off:off + size].split(b"\0")[0].decode("latin-1")
            size //= count
            off += size * index
        code = {1: "b", 2: "h", 4: "i", 8: "q"}[size]
        return struct.unpack_from("<" + (code if signed else code.upper()), rec, off)[0]

    def arg(self, rec, arg):
        if arg.startswith("REC->"):
            name, index = arg[5:], 0
            if name.endswith("]") and "[" in name:
                name, index = name[:-1].split("[", 1)
                index = int(index)
            if name.isidentifier() and name in self.fields:
                return self.value(rec, name, index)
        if arg.startswith("__get_str(") and arg.endswith(")") and arg[10:-1] in self.fields:
            return self.value(rec, arg[10:-1])
        raise KeyError(arg)

    def text(self, rec):
        """The record's line as its print format gives it, or None where it cannot follow it."""
        out, args = [], iter(self.args)
        try:
            for piece in self.pieces:
                if piece is None:
                    return None
                if isinstance(piece, str):
                    out.append(piece)
                    continue
                flags, width, prec, length, kind = piece
                v = self.arg(rec, next(args))
                spec = "%" + flags + width + ("." + prec if prec else "")
                if kind == "s":
                    out.append((spec + "s") % v)
                elif kind == "p":
                    # As trace-cmd prints them, through the C library.
                    out.append("0x%x" % (v & 0xFFFFFFFF) if v else "(nil)")
                elif kind in "diuxXc":
                    bits = {"hh": 8, "h": 16, "ll": 64}.get(length, 32)
                    v &= (1 << bits) - 1
                    if kind in "di" and v >> (bits - 1):
                        v -= 1 << bits
                    if v == 0:
                        spec = spec.replace("#", "")  # C's %#x of 0 is "0"
                    if kind == "c":
                        out.append((spec + "c") % chr(v))
                    else:
                        out.append((spec + ("d" if kind == "u" else kind)) % v)
                else:
                    return None
            if next(args, None) is not None:
                return None
        except (KeyError, StopIteration, struct.error, TypeError, ValueError, OverflowError):
            return None
        return "".join(out)

    def fields_text(self, rec):
        return " ".join("%s=%s" % (n, self.value(rec, n)) for n in self.fields
                        if not n.startswith("common_"))


def read(path):
    with open(path) as f:
        return f.read()


def raw_pages(path):
    """The whole of one CPU's raw pipe, without waiting for more, page by page."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        while True:
            try:
                page = os.read(fd, PAGE_SIZE)
            except OSError as e:
                if e.errno == errno.EAGAIN:
                    return
                raise
            if not page:
                return
            yield page
    finally:
        os.close(fd)


class Layout:
    def __init__(self, header_page, header_event):
        page = parse_fields(header_page)
        self.ts_off = page["timestamp"][1]
        self.commit_off, self.commit_size = page["commit"][1], page["commit"][2]
        self.data_off = page["data"][1]
        kinds = header_numbers(header_event)
        self.padding = kinds.get("padding", PADDING)
        self.extend = kinds.get("time_extend", TIME_EXTEND)

    def records(self, page):
        """(time in ns, record bytes) of one page."""
        ts = struct.unpack_from("<Q", page, self.ts_off)[0]
        commit = struct.unpack_from("<I" if self.commit_size == 4 else "<Q", page,
                                    self.commit_off)[0]
        # The two top bits say that events were lost before the page.
        end = self.data_off + (commit & 0x3FFFFFFF)
        pos = self.data_off
        while pos + 4 <= end:
            word = struct.unpack_from("<I", page, pos)[0]
            type_len, delta = word & 0x1F, word >> 5
            if type_len == self.padding:
                ts += delta
                if delta == 0:  # the rest of the page is unused
                    return
                pos += 4 + struct.unpack_from("<I", page, pos + 4)[0]
                continue
            if type_len == self.extend:
                ts += delta + (struct.unpack_from("<I", page, pos + 4)[0] << 27)
                pos += 8
                continue
            if type_len == TIME_STAMP:
                pos += 16
                continue
            ts += delta
            if type_len == 0:
                length = struct.unpack_from("<I", page, pos + 4)[0] - 4
                start = pos + 8
            else:
                length = type_len * 4
                start = pos + 4
            yield ts, page[start:start + length]
            pos = start + length


def tracefs_source(tracefs):
    """The page layout, the format texts and each CPU's pages, from tracefs itself."""
    layout = Layout(read(os.path.join(tracefs, "events/header_page")),
                    read(os.path.join(tracefs, "events/header_event")))
    formats = []
    root = os.path.join(tracefs, "events")
    for system in sorted(os.listdir(root)):
        sdir = os.path.join(root, system)
        if not os.path.isdir(sdir):
            continue
        for name in sorted(os.listdir(sdir)):
            path = os.path.join(sdir, name, "format")
            if os.path.exists(path):
                formats.append(read(path))
    per_cpu = os.path.join(tracefs, "per_cpu")
    cpus = sorted(int(d[3:]) for d in os.listdir(per_cpu) if d.startswith("cpu"))
    pages = [(cpu, raw_pages(os.path.join(per_cpu, "cpu%d" % cpu, "trace_pipe_raw")))
             for cpu in cpus]
    return layout, formats, pages


class DatFile:
    """trace-cmd's file (version 6): the copies of header_page, header_event and the format
    files it took from tracefs, then each CPU's pages as the raw pipe gave them."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.b = f.read()
        self.pos = 0
        if self.take(10) != b"\x17\x08\x44tracing":
            raise ValueError("not a trace-cmd file")
        version = self.cstr()
        if version != "6":
            raise ValueError("trace-cmd file version %s" % version)
        endian, long_size = self.take(1)[0], self.take(1)[0]
        if endian != 0 or long_size != 4:
            raise ValueError("not a little-endian 32-bit trace")
        self.page_size = self.u(4)
        assert self.cstr() == "header_page"
        header_page = self.text(self.u(8))
        assert self.cstr() == "header_event"
        header_event = self.text(self.u(8))
        self.layout = Layout(header_page, header_event)
        self.formats = [self.text(self.u(8)) for _ in range(self.u(4))]
        for _ in range(self.u(4)):
            self.cstr()
            self.formats += [self.text(self.u(8)) for _ in range(self.u(4))]
        self.take(self.u(4))  # kernel symbols
        self.take(self.u(4))  # printk formats
        self.take(self.u(8))  # saved command names
        ncpus = self.u(4)
        while True:
            tag = self.take(10)
            if tag == b"options  \0":
                while True:
                    option = self.u(2)
                    if option == 0:
                        break
                    self.take(self.u(4))
                continue
            if tag != b"flyrecord\0":
                raise ValueError("no flyrecord section")
            break
        self.cpus = [(self.u(8), self.u(8)) for _ in range(ncpus)]

    def take(self, n):
        out = self.b[self.pos:self.pos + n]
        self.pos += n
        return out

    def u(self, n):
        return int.from_bytes(self.take(n), "little")

    def cstr(self):
        end = self.b.index(b"\0", self.pos)
        out = self.b[self.pos:end].decode()
        self.pos = end + 1
        return out

    def text(self, n):
        return self.take(n).decode("latin-1")

    def source(self):
        def pages(off, size):
            for at in range(off, off + size, self.page_size):
                yield self.b[at:at + self.page_size]
        return self.layout, self.formats, [(cpu, pages(off, size))
                                            for cpu, (off, size) in enumerate(self.cpus)]


def decode(source):
    """(cpu, ns, pid, event, text, whether the text is the print format's) of every record."""
    layout, formats, pages = source
    events = {}
    for text in formats:
        ev = Event(text)
        events[ev.id] = ev
    out = []
    for cpu, cpu_pages in pages:
        for page in cpu_pages:
            for ts, rec in layout.records(page):
                if len(rec) < 8:
                    continue
                etype = struct.unpack_from("<H", rec, 0)[0]
                pid = struct.unpack_from("<i", rec, 4)[0]
                ev = events.get(etype)
                if ev is None:
                    out.append((cpu, ts, pid, "type%d" % etype, "", False))
                    continue
                text = ev.text(rec)
                out.append((cpu, ts, pid, ev.name, ev.fields_text(rec) if text is None else text,
                            text is not None))
    return out


def stamp(ns):
    """Seconds and microseconds, rounded to the nearest microsecond as trace-cmd shows them."""
    return "%d.%06d" % divmod((ns + 500) // 1000, 1000000)


def report_line(line):
    """(cpu, time, pid, event, text) of one report line, or None for the other lines."""
    head, sep, rest = line.partition(": ")
    if not sep or "[" not in head:
        return None
    name, sep, text = rest.partition(": ")
    if not sep and rest.endswith(":"):
        name, text = rest[:-1], ""
    left, _, right = head.partition("[")
    cpu, _, tail = right.partition("]")
    words = tail.split()
    comm_pid = left.strip()
    if not words or "-" not in comm_pid or not cpu.strip().isdigit():
        return None
    pid = comm_pid.rsplit("-", 1)[1]
    if not pid.isdigit():
        return None
    return int(cpu), words[-1], int(pid), name.strip(), text.strip()


def compare(decoded, report):
    """The differences between the report's records and the decoded ones, the count of records
    and of texts compared. A record's text is compared where the reader could follow its format;
    its CPU, time, pid and event always."""
    want = [r for r in (report_line(l) for l in report.split("\n")) if r]
    got = [(cpu, stamp(ts), pid, name, text, ok) for cpu, ts, pid, name, text, ok in decoded]
    # Each CPU's records come in the same order both ways; the report merges the CPUs.
    want.sort(key=lambda r: r[0])
    got.sort(key=lambda r: r[0])
    bad, texts = [], 0
    if len(want) != len(got):
        bad.append("the report has %d records, the raw pipes %d" % (len(want), len(got)))
    for w, g in zip(want, got):
        if w[:4] != g[:4] or (g[5] and w[4] != g[4].rstrip("\n")):
            bad.append("report: %s / raw: %s" % (w, g[:5]))
            if len(bad) > 5:
                break
        texts += g[5]
    return bad, len(got), texts


def main(argv):
    tracefs, dat, against = "/sys/kernel/tracing", None, None
    while argv:
        opt = argv.pop(0)
        if opt == "--tracefs":
            tracefs = argv.pop(0)
        elif opt == "--dat":
            dat = argv.pop(0)
        elif opt == "--compare":
            against = argv.pop(0)
        else:
            print(__doc__)
            return 2
    decoded = decode(DatFile(dat).source() if dat else tracefs_source(tracefs))
    if against is None:
        for cpu, ts, pid, name, text, _ok in decoded:
            print("[%03d] %s %d %s: %s" % (cpu, stamp(ts), pid, name, text))
        return 0
    bad, n, texts = compare(decoded, read(against))
    if bad:
        print("\n".join(bad))
        return 1
    print("agree %d records, %d texts" % (n, texts))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
