#!/usr/bin/env python3
"""A small AML assembler: Python functions that build AML byte strings, for the interpreter's
test tables. A term is `bytes`; a Python int stands for the smallest integer constant that holds
it; a Python str stands for a name (a NameString: "\\_SB.PCI0", "^FOO", "_STA"); string
literals are Str("text"). DefinitionBlock() wraps terms into a table with a valid checksum."""
import struct

# ---- encodings --------------------------------------------------------------------------------


def pkg_length(n):
    """The PkgLength encoding of a body of n bytes: the length counts its own bytes too."""
    for extra in range(4):
        total = n + 1 + extra
        if extra == 0 and total < 0x40:
            return bytes([total])
        if extra and total < (1 << (4 + 8 * extra)):
            out = [(extra << 6) | (total & 0x0F)]
            for i in range(extra):
                out.append((total >> (4 + 8 * i)) & 0xFF)
            return bytes(out)
    raise ValueError("package too long: %d" % n)


def field_length(bits):
    """A field unit's bit count, in PkgLength form but without counting itself."""
    if bits < 0x40:
        return bytes([bits])
    for extra in range(1, 4):
        if bits < (1 << (4 + 8 * extra)):
            out = [(extra << 6) | (bits & 0x0F)]
            for i in range(extra):
                out.append((bits >> (4 + 8 * i)) & 0xFF)
            return bytes(out)
    raise ValueError("field too long")


def name_seg(s):
    if not 1 <= len(s) <= 4:
        raise ValueError("bad name segment %r" % s)
    return s.ljust(4, "_").encode()


def name_string(path):
    """A dotted path with an optional root or parent prefixes as a NameString."""
    prefix = b""
    while path.startswith("^"):
        prefix += b"^"
        path = path[1:]
    if path.startswith("\\"):
        prefix += b"\\"
        path = path[1:]
    segs = [name_seg(s) for s in path.split(".")] if path else []
    if not segs:
        return prefix + b"\x00"
    if len(segs) == 1:
        return prefix + segs[0]
    if len(segs) == 2:
        return prefix + b"\x2e" + segs[0] + segs[1]
    return prefix + b"\x2f" + bytes([len(segs)]) + b"".join(segs)


def term(t):
    if isinstance(t, bytes):
        return t
    if isinstance(t, bool):
        raise TypeError("use 0 or 1")
    if isinstance(t, int):
        return Integer(t)
    if isinstance(t, str):
        return name_string(t)
    raise TypeError("not a term: %r" % (t,))


def terms(ts):
    return b"".join(term(t) for t in ts)


def Integer(v):
    if v == 0:
        return b"\x00"
    if v == 1:
        return b"\x01"
    if v == 0xFFFFFFFFFFFFFFFF:
        return b"\xff"
    for op, size in ((0x0A, 1), (0x0B, 2), (0x0C, 4), (0x0E, 8)):
        if v < (1 << (8 * size)):
            return bytes([op]) + v.to_bytes(size, "little")
    raise ValueError("integer too large")


Ones = b"\xff"
Zero = b"\x00"
One = b"\x01"
Null = b"\x00"  # no target
Debug = b"\x5b\x31"
Revision = b"\x5b\x30"
Timer = b"\x5b\x33"
Noop = b"\xa3"
Break = b"\xa5"
Continue = b"\x9f"


def Local(n):
    return bytes([0x60 + n])


def Arg(n):
    return bytes([0x68 + n])


def Str(s):
    return b"\x0d" + s.encode() + b"\x00"


def Buffer(data=b"", size=None):
    body = term(len(data) if size is None else size) + bytes(data)
    return b"\x11" + pkg_length(len(body)) + body


def Package(*elems):
    body = bytes([len(elems)]) + terms(elems)
    return b"\x12" + pkg_length(len(body)) + body


def VarPackage(count, *elems):
    body = term(count) + terms(elems)
    return b"\x13" + pkg_length(len(body)) + body


def EisaId(s):
    """"PNP0A03" as the compressed 32-bit EISA id."""
    v = ((ord(s[0]) - 0x40) << 26) | ((ord(s[1]) - 0x40) << 21) | ((ord(s[2]) - 0x40) << 16)
    v |= int(s[3:], 16)
    return Integer(struct.unpack("<I", struct.pack(">I", v))[0])


# ---- named objects ------------------------------------------------------------------------


def _scoped(op, path, extra, body):
    inner = name_string(path) + extra + terms(body)
    return op + pkg_length(len(inner)) + inner


def Name(path, value):
    return b"\x08" + name_string(path) + term(value)


def Scope(path, *body):
    return _scoped(b"\x10", path, b"", body)


def Device(path, *body):
    return _scoped(b"\x5b\x82", path, b"", body)


def ThermalZone(path, *body):
    return _scoped(b"\x5b\x85", path, b"", body)


def Processor(path, proc_id, pblk, pblk_len, *body):
    return _scoped(b"\x5b\x83", path, struct.pack("<BIB", proc_id, pblk, pblk_len), body)


def PowerResource(path, level, order, *body):
    return _scoped(b"\x5b\x84", path, struct.pack("<BH", level, order), body)


def Method(path, argc, *body, serialized=False, sync=0):
    flags = argc | (0x08 if serialized else 0) | (sync << 4)
    return _scoped(b"\x14", path, bytes([flags]), body)


def Alias(src, dst):
    return b"\x06" + name_string(src) + name_string(dst)


def Mutex(path, sync):
    return b"\x5b\x01" + name_string(path) + bytes([sync])


def Event(path):
    return b"\x5b\x02" + name_string(path)


def External(path, type_=0, argc=0):
    return b"\x15" + name_string(path) + bytes([type_, argc])


SystemMemory, SystemIO, PCI_Config = 0, 1, 2
AnyAcc, ByteAcc, WordAcc, DWordAcc, QWordAcc = 0, 1, 2, 3, 4
Preserve, WriteAsOnes, WriteAsZeros = 0, 1, 2


def OperationRegion(path, space, offset, length):
    return b"\x5b\x80" + name_string(path) + bytes([space]) + term(offset) + term(length)


def _field_list(units):
    """Units: (name, bits) pairs, ("", bits) for reserved space, ("access", type) to change."""
    out = b""
    for name, v in units:
        if name == "access":
            out += b"\x01" + bytes([v, 0])
        elif name == "":
            out += b"\x00" + field_length(v)
        else:
            out += name_seg(name) + field_length(v)
    return out


def _flags(access, lock, update):
    return bytes([access | (0x10 if lock else 0) | (update << 5)])


def Field(region, access, units, lock=False, update=Preserve):
    inner = name_string(region) + _flags(access, lock, update) + _field_list(units)
    return b"\x5b\x81" + pkg_length(len(inner)) + inner


def IndexField(index, data, access, units, lock=False, update=Preserve):
    inner = name_string(index) + name_string(data) + _flags(access, lock, update)
    inner += _field_list(units)
    return b"\x5b\x86" + pkg_length(len(inner)) + inner


def BankField(region, bank, value, access, units, lock=False, update=Preserve):
    inner = name_string(region) + name_string(bank) + term(value)
    inner += _flags(access, lock, update) + _field_list(units)
    return b"\x5b\x87" + pkg_length(len(inner)) + inner


def CreateField(src, bit, bits, name):
    return b"\x5b\x13" + term(src) + term(bit) + term(bits) + name_string(name)


def _create(op):
    return lambda src, index, name: bytes([op]) + term(src) + term(index) + name_string(name)


CreateBitField = _create(0x8D)
CreateByteField = _create(0x8C)
CreateWordField = _create(0x8B)
CreateDWordField = _create(0x8A)
CreateQWordField = _create(0x8F)

# ---- operators ----------------------------------------------------------------------------


def _op(code, n, target):
    code = bytes(code) if isinstance(code, (list, tuple)) else bytes([code])

    def build(*args):
        need = n + (1 if target else 0)
        if len(args) not in (n, need):
            raise TypeError("%s takes %d operands" % (code.hex(), n))
        body = terms(args)
        if target and len(args) == n:
            body += Null
        return code + body

    return build


Store = _op(0x70, 2, False)
CopyObject = _op(0x9D, 2, False)
Add = _op(0x72, 2, True)
Subtract = _op(0x74, 2, True)
Multiply = _op(0x77, 2, True)
ShiftLeft = _op(0x79, 2, True)
ShiftRight = _op(0x7A, 2, True)
And = _op(0x7B, 2, True)
NAnd = _op(0x7C, 2, True)
Or = _op(0x7D, 2, True)
NOr = _op(0x7E, 2, True)
XOr = _op(0x7F, 2, True)
Mod = _op(0x85, 2, True)
Not = _op(0x80, 1, True)
FindSetLeftBit = _op(0x81, 1, True)
FindSetRightBit = _op(0x82, 1, True)
FromBCD = _op((0x5B, 0x28), 1, True)
ToBCD = _op((0x5B, 0x29), 1, True)
Concatenate = _op(0x73, 2, True)
ConcatenateResTemplate = _op(0x84, 2, True)
ToBuffer = _op(0x96, 1, True)
ToDecimalString = _op(0x97, 1, True)
ToHexString = _op(0x98, 1, True)
ToInteger = _op(0x99, 1, True)
ToString = _op(0x9C, 2, True)
Mid = _op(0x9E, 3, True)
Index = _op(0x88, 2, True)
Increment = _op(0x75, 1, False)
Decrement = _op(0x76, 1, False)
DerefOf = _op(0x83, 1, False)
RefOf = _op(0x71, 1, False)
CondRefOf = _op((0x5B, 0x12), 1, True)
SizeOf = _op(0x87, 1, False)
ObjectType = _op(0x8E, 1, False)
LAnd = _op(0x90, 2, False)
LOr = _op(0x91, 2, False)
LNot = _op(0x92, 1, False)
LEqual = _op(0x93, 2, False)
LGreater = _op(0x94, 2, False)
LLess = _op(0x95, 2, False)
LNotEqual = _op((0x92, 0x93), 2, False)
LLessEqual = _op((0x92, 0x94), 2, False)
LGreaterEqual = _op((0x92, 0x95), 2, False)
Notify = _op(0x86, 2, False)
Signal = _op((0x5B, 0x24), 1, False)
Reset = _op((0x5B, 0x26), 1, False)
Release = _op((0x5B, 0x27), 1, False)
Wait = _op((0x5B, 0x25), 2, False)
Sleep = _op((0x5B, 0x22), 1, False)
Stall = _op((0x5B, 0x21), 1, False)


def Divide(dividend, divisor, remainder=Null, quotient=Null):
    return b"\x78" + terms([dividend, divisor, remainder, quotient])


def Acquire(mutex, timeout):
    return b"\x5b\x23" + term(mutex) + struct.pack("<H", timeout)


def Match(pkg, op1, v1, op2, v2, start):
    return b"\x89" + term(pkg) + bytes([op1]) + term(v1) + bytes([op2]) + term(v2) + term(start)


MTR, MEQ, MLE, MLT, MGE, MGT = range(6)


def Return(value=None):
    return b"\xa4" + (term(value) if value is not None else Zero)


def If(pred, *body):
    inner = term(pred) + terms(body)
    return b"\xa0" + pkg_length(len(inner)) + inner


def Else(*body):
    inner = terms(body)
    return b"\xa1" + pkg_length(len(inner)) + inner


def While(pred, *body):
    inner = term(pred) + terms(body)
    return b"\xa2" + pkg_length(len(inner)) + inner


def Call(path, *args):
    return name_string(path) + terms(args)


# ---- tables -------------------------------------------------------------------------------


def DefinitionBlock(sig, revision, oem_table_id, *body, oem_id="NORVO"):
    aml = terms(body)
    header = struct.pack("<4sIBB6s8sI4sI", sig.encode(), 36 + len(aml), revision, 0,
                         oem_id.encode().ljust(6, b" "), oem_table_id.encode().ljust(8, b" "),
                         1, b"NRVO", 1)
    table = bytearray(header + aml)
    table[9] = (-sum(table)) & 0xFF
    return bytes(table)
