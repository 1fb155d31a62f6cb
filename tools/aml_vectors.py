#!/usr/bin/env python3
"""The interpreter suites' test tables (platform/acpica/*_test.cc), assembled by aml_asm and
placed in the test image as aml_<name> .. aml_<name>_end. Each suite's methods sit in a device
of their own, so that tables load side by side; what each method must give is in the suite."""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aml_asm import *  # noqa: E402,F403


def ssdt(table_id, *body, revision=2):
    return DefinitionBlock("SSDT", revision, table_id, *body)


def m(name, *body, argc=0, **kw):
    return Method(name, argc, *body, **kw)


ARITH = ssdt("ARITH", Device(
    "\\AT",
    Name("NV", 5),
    m("ADD1", Return(Add(0xFFFFFFFF, 1))),
    m("SUB1", Return(Subtract(0, 1))),
    m("MUL1", Return(Multiply(0x100000000, 0x10))),
    m("DIV1", Divide(100, 7, Local(0), Local(1)), Return(Or(ShiftLeft(Local(1), 8), Local(0)))),
    m("MOD1", Return(Mod(100, 7))),
    m("SHL1", Return(ShiftLeft(1, 64))),
    m("SHR1", Return(ShiftRight(0x8000000000000000, 63))),
    m("BITS", Return(XOr(And(0xF0F0, 0xFF00), Or(0x000F, 0x0100)))),
    m("NAND", Return(NAnd(0xFF, 0x0F))),
    m("NOR1", Return(NOr(0, 0))),
    m("NOT1", Return(Not(0xFF))),
    m("FSLB", Return(FindSetLeftBit(0x80010000))),
    m("FSRB", Return(FindSetRightBit(0x80010000))),
    m("FSL0", Return(FindSetLeftBit(0))),
    m("BCD1", Return(ToBCD(1234))),
    m("BCD2", Return(FromBCD(0x5678))),
    m("INC1", Increment("NV"), Increment("NV"), Decrement("NV"), Return("NV")),
    m("TGT1", Add(2, 3, Local(0)), Multiply(Local(0), Local(0), "NV"), Return("NV")),
    m("LEQ1", Return(LEqual(3, 3))),
    m("LNE1", Return(LNotEqual(3, 3))),
    m("LLE1", Return(LLessEqual(3, 4))),
    m("LGE1", Return(LGreaterEqual(3, 4))),
    m("LGT1", Return(LGreater(5, 4))),
    m("LAN1", Return(LAnd(1, 0))),
    m("LOR1", Return(LOr(0, 2))),
    m("LNT1", Return(LNot(0))),
    m("DIV0", Return(Divide(1, Arg(0))), argc=1),
    m("MOD0", Return(Mod(1, Arg(0))), argc=1),
))

# A revision-1 table: integers are 32 bits wide.
ARITH32 = ssdt("ARITH32", Device(
    "\\A32",
    m("ADD1", Return(Add(0xFFFFFFFF, 1))),
    m("ONES", Return(Ones)),
    m("SUB1", Return(Subtract(0, 1))),
    m("OSI", Return(LEqual(Call("\\_OSI", Str("Windows 2009")), Ones))),
), revision=1)

CONV = ssdt("CONV", Device(
    "\\CV",
    Name("SV", Str("")),
    Name("BV", Buffer(size=4)),
    m("HX1", Return(ToHexString(0x1A))),
    m("HX2", Return(ToHexString(Buffer(b"\x01\xab")))),
    m("DC1", Return(ToDecimalString(123))),
    m("DC2", Return(ToDecimalString(Buffer(b"\x01\x02")))),
    m("TI1", Return(ToInteger(Str("0x1F")))),
    m("TI2", Return(ToInteger(Str("123")))),
    m("TI3", Return(ToInteger(Buffer(b"\x01\x02")))),
    m("TIO", Return(ToInteger(Str("0x1FFFFFFFFFFFFFFFF")))),
    m("TB1", Return(ToBuffer(0x0102))),
    m("TS1", Return(ToString(Buffer(b"ab\x00c"), Ones))),
    m("IMP1", Return(Add(Str("10"), 1))),
    m("IMP2", Store(0x41, "SV"), Return("SV")),
    m("IMP3", Store(Str("abcdef"), "BV"), Return("BV")),
    m("IMP4", Store(Buffer(b"\x0a\xff"), "SV"), Return("SV")),
    m("CAT1", Return(Concatenate(Str("ab"), 1))),
    m("CAT2", Return(Concatenate(1, 2))),
    m("CAT3", Return(Concatenate(Buffer(b"\x01"), Buffer(b"\x02\x03")))),
    m("SEQ", Return(LEqual(Str("abc"), Str("abc")))),
    m("SLT", Return(LLess(Str("abc"), Str("abd")))),
    m("SLN", Return(LGreater(Str("abcd"), Str("abc")))),
))

STRBUF = ssdt("STRBUF", Device(
    "\\SB1",
    Name("BUF", Buffer(bytes(8))),
    m("MID1", Return(Mid(Str("hello"), 1, 3))),
    m("MID2", Return(Mid(Str("hello"), 3, 10))),
    m("MID3", Return(Mid(Buffer(b"\x01\x02\x03"), 5, 1))),
    m("SZ1", Store(Str("hello"), Local(0)), Return(SizeOf(Local(0)))),
    m("SZ2", Return(SizeOf("BUF"))),
    m("IDX1", Store(0x5A, Index("BUF", 2)), Return(DerefOf(Index("BUF", 2)))),
    m("CDW", CreateDWordField("BUF", 4, "DW"), Store(0x11223344, "DW"),
      Return(DerefOf(Index("BUF", 5)))),
    m("CBF", CreateField("BUF", 3, 4, "BF"), Store(0xF, "BF"), Return(DerefOf(Index("BUF", 0)))),
    m("CRD", CreateWordField("BUF", 4, "WD"), Return("WD")),
    m("CRT", Return(ConcatenateResTemplate(Buffer(b"\x47\x01\x60\x00\x60\x00\x01\x01\x79\x00"),
                                           Buffer(b"\x22\x10\x00\x79\x00")))),
    m("IDX2", Return(Index("BUF", 8))),
    m("CFP", CreateDWordField("BUF", 6, "DX"), Return("DX")),
    m("SIDX", Store(Str("abc"), Local(0)), Store(0x5A, Index(Local(0), 1)), Return(Local(0))),
))

PKG = ssdt("PKG", Device(
    "\\PK",
    # The last element names a device defined after the package.
    Name("P1", Package(1, Str("two"), Package(3, 4), Buffer(b"\x05"), "\\PK.DEV1")),
    Device("DEV1", Name("_HID", Str("NRV0001"))),
    m("GET", Return(DerefOf(Index("P1", Arg(0)))), argc=1),
    m("CPY", Store("P1", Local(0)), Store(77, Index(Local(0), 0)), Return(DerefOf(Index("P1", 0)))),
    m("SET", Store(9, Index("P1", 0)), Return(DerefOf(Index("P1", 0)))),
    m("CNT", Return(SizeOf("P1"))),
    m("NST", Return(DerefOf(Index(DerefOf(Index("P1", 2)), 1)))),
    m("VAR", Store(VarPackage(Arg(0), 1, 2), Local(0)), Return(SizeOf(Local(0))), argc=1),
    m("UNI", Store(VarPackage(3, 1), Local(0)), Return(DerefOf(Index(Local(0), 2)))),
    m("MAT", Return(Match(Package(1, 5, 9, 12), MGT, 6, MLT, 12, 0))),
    m("MAT2", Return(Match(Package(1, 5), MEQ, 7, MTR, 0, 0))),
    m("RET", Return("P1")),
    m("OBT", Return(ObjectType("P1"))),
    m("OBD", Return(ObjectType("DEV1"))),
))

CALLS = ssdt("CALLS", Name("TOPV", 0x42), Device(
    "\\MC",
    m("ADD3", Store(Add(Arg(0), Arg(1)), Local(0)), Return(Multiply(Local(0), Arg(2))), argc=3),
    m("FACT", If(LLessEqual(Arg(0), 1), Return(1)),
      Return(Multiply(Arg(0), Call("FACT", Subtract(Arg(0), 1)))), argc=1),
    m("DEEP", Return(Call("DEEP", Add(Arg(0), 1))), argc=1),
    m("LOOP", Store(0, Local(0)), Store(0, Local(1)),
      While(LLess(Local(0), 10),
            Increment(Local(0)),
            If(LEqual(Local(0), 3), Continue),
            If(LEqual(Local(0), 8), Break),
            Add(Local(1), Local(0), Local(1))),
      Return(Local(1))),
    m("TMPN", Name("TV", 5), Return(Add("TV", 1))),
    m("UNL", Return(Local(3))),
    m("SRCH", Return("TOPV")),
    m("ELSE", If(Arg(0), Return(1)), Else(Return(2)), argc=1),
    m("NEST", Return(Add(Add(Add(Add(Add(Add(Add(Add(1, 1), 1), 1), 1), 1), 1), 1), 1))),
    m("ARGW", Store(Arg(0), Local(0)), Store(5, Arg(0)), Return(Add(Local(0), Arg(0))), argc=1),
    m("REFW", Store(11, Arg(0)), argc=1),
    m("REFC", Name("RV", 1), Call("REFW", RefOf("RV")), Return("RV")),
    m("CREF", If(CondRefOf("\\TOPV", Local(0)), Return(DerefOf(Local(0)))), Return(0)),
    m("CRNO", Return(CondRefOf("\\NOPE"))),
    # Operators whose results nobody takes.
    m("STMT", LEqual(1, 1), LNot(0), Match(Package(1), MTR, 0, MTR, 0, 0),
      DerefOf(RefOf("\\TOPV")), ObjectType("\\TOPV"),
      Return(3)),
))


def deep_nest(n):
    expr = 1
    for _ in range(n):
        expr = Add(expr, 1)
    return expr


SYNC = ssdt("SYNC", Device(
    "\\SY",
    Mutex("M1", 1), Mutex("M3", 3), Event("EV"),
    m("ORD1", Acquire("M3", 0xFFFF), Acquire("M1", 0xFFFF)),
    m("ORD2", Acquire("M1", 0xFFFF), Acquire("M3", 0xFFFF), Release("M1")),
    m("ORD3", Store(Acquire("M1", 0xFFFF), Local(0)), Or(Local(0), Acquire("M3", 0xFFFF), Local(0)),
      Release("M3"), Release("M1"), Return(Local(0))),
    m("REC", Acquire("M1", 0), Acquire("M1", 0), Release("M1"), Release("M1"), Return(0)),
    m("REL", Release("M1")),
    m("LEFT", Acquire("M1", 0xFFFF), Return(1)),
    m("EVT", Signal("EV"), Store(Wait("EV", 0), Local(0)), Store(Wait("EV", 1), Local(1)),
      Signal("EV"), Signal("EV"), Reset("EV"), Store(Wait("EV", 0), Local(2)),
      Return(Add(Add(And(Local(0), 1), ShiftLeft(And(Local(1), 1), 1)),
                 ShiftLeft(And(Local(2), 1), 2)))),
    m("SM", Acquire("M1", 0xFFFF), serialized=True, sync=2),
    m("SR", If(Arg(0), Return(Call("SR", Subtract(Arg(0), 1)))), Return(7), argc=1,
      serialized=True),
))

FIELDS = ssdt("FIELDS", Device(
    "\\FM",
    m("MEM", OperationRegion("TMR", SystemMemory, Arg(0), 0x10),
      Field("TMR", DWordAcc, [("F0", 8), ("F1", 4), ("F2", 20), ("", 32), ("F3", 32)]),
      Store(0x12, "F0"), Store(0xF, "F1"), Store(0xABCDE, "F2"), Store(0xCAFEF00D, "F3"),
      Return("F1"), argc=1),
    m("MRD", OperationRegion("TMR", SystemMemory, Arg(0), 0x10),
      Field("TMR", WordAcc, [("", 16), ("W1", 16), ("", 32), ("Q", 64)]),
      Return(Concatenate("W1", "Q")), argc=1),
    m("PAST", OperationRegion("TMR", SystemMemory, Arg(0), 0x10),
      Field("TMR", DWordAcc, [("", 96), ("F4", 64)]), Return("F4"), argc=1),
    m("WONE", OperationRegion("TMR", SystemMemory, Arg(0), 0x10),
      Field("TMR", ByteAcc, [("", 4), ("N1", 2)], update=WriteAsOnes), Store(0, "N1"), argc=1),
), Device(
    "\\FIO",
    Name("REGC", 0xFF),
    m("_REG", If(LEqual(Arg(0), SystemIO), Store(Arg(1), "REGC")), argc=2),
    OperationRegion("PIO", SystemIO, 0x1000, 0x10),
    Field("PIO", ByteAcc, [("P0", 8), ("P1", 8), ("", 16), ("PW", 16)]),
    Field("PIO", WordAcc, [("", 64), ("PQ", 16)]),
    IndexField("P0", "P1", ByteAcc, [("I0", 8), ("I1", 8)]),
    BankField("PIO", "P0", 2, ByteAcc, [("", 0x60), ("BK", 8)]),
    m("WR", Store(0xAB, "P1"), Store(0x1234, "PW"), Store(0x5678, "PQ"), Store(0x77, "I1"),
      Store(0x99, "BK")),
    m("RD", Return("PW")),
))

NOTIFY = ssdt("NOTIFY", Device(
    "\\NT",
    Name("NV", 0),
    m("FIRE", Notify("\\NT", Arg(0)), argc=1),
    m("BAD", Notify("NV", 1)),
))

NS = ssdt("NS", Scope(
    "\\_SB",
    Device("NS0",
           Name("_HID", EisaId("PNP0A03")),
           Name("_UID", 7),
           Name("_ADR", 0x00010002),
           Name("_CID", Package(EisaId("PNP0A08"), Str("NRV0002"))),
           m("_STA", Return(0x0F)),
           Device("KID1", Name("_HID", Str("NRV0003")), Name("_STA", 0),
                  Device("GKID", Name("_HID", Str("NRV0003")))),
           Device("KID2", Name("_HID", Str("NRV0003")), Name("VAL", 3),
                  Alias("VAL", "AVAL"),
                  m("UP", Return("^^_UID")),
                  m("SRCH", Return("_UID")))),
    PowerResource("PWR0", 1, 2),
), Processor("\\_PR.CPU9", 9, 0x610, 6), ThermalZone("\\_TZ.TZ0"))

# Tables that must not load: each fails and leaves nothing behind.
def raw_ssdt(table_id, aml):
    return DefinitionBlock("SSDT", 2, table_id, aml)


def bad_checksum():
    t = bytearray(ssdt("BADSUM", Name("\\BSUM", 1)))
    t[9] ^= 0x55
    return bytes(t)


MALFORMED = {
    "bad_opcode": raw_ssdt("BADOP", Device("\\BAD1", Name("X", 1), b"\x5b\xfe")),
    # A device whose length runs past the table's end.
    "truncated_device": raw_ssdt("BADDEV", b"\x5b\x82" + pkg_length(200) + b"BAD2" + Name("X", 1)),
    "truncated_package": raw_ssdt("BADPKG", Device("\\BAD3", Name("X", 1)) +
                                  b"\x08BAD4\x12\x10\x03\x01"),
    "duplicate_name": raw_ssdt("BADDUP", Device("\\BAD5", Name("DUP", 1), Name("DUP", 2))),
    "unknown_scope": raw_ssdt("BADSCP", Scope("\\NOPE", Name("X", 1))),
    "cut_string": raw_ssdt("BADSTR", b"\x08BAD6\x0dabc"),
    "bad_checksum": bad_checksum(),
}

BADM = ssdt("BADM", Device(
    "\\BM",
    m("LOOP", While(1, Noop)),
    m("BOP", b"\x5b\xfe"),
    m("TRP", b"\xa4\x12\x0a\x02\x01"),
    m("IDX", Return(Index(Package(1), 5))),
    m("UNK", Return("ZZZZ")),
    m("DEEP", Return(deep_nest(60))),
    # Each round stores the package into itself, one level deeper.
    m("NSTP", Store(Package(0), Local(0)), While(1, Store(Local(0), Index(Local(0), 0)))),
    m("SLP", Sleep(0xFFFFFFFF), Return(1)),
    m("STAL", Stall(1000)),
    m("NOWH", Break),
    m("LOAD", b"\x5b\x20" + name_string("X") + Null),
))

# Sensor tables: a falling raw column, a rising one whose first segment is flat in raw, one whose
# first is flat in temperature, and the shapes that are no table (too short, odd, a string among
# the numbers, none at all).
LPAT = ssdt("LPAT", Device(
    "\\LPT",
    Device("FALL", Name("LPAT", Package(0xFFFFFFD8, 3000, 0, 2000, 40, 1000))),
    Device("RISE", Name("LPAT", Package(0, 200, 10, 200, 20, 400, 30, 500))),
    Device("FLAT", Name("LPAT", Package(5, 100, 5, 300, 10, 400))),
    Device("TWO", Name("LPAT", Package(0, 100))),
    Device("FIVE", Name("LPAT", Package(0, 100, 10, 200, 20))),
    Device("STR", Name("LPAT", Package(0, 100, Str("ten"), 200))),
    Device("NONE", Name("_HID", Str("NRV0002"))),
))


# The device-object suite's namespace (drivers/acpi/scan_test.cc): devices under \NVT0 that
# show the scan's naming, ids, status, resources and hot-plug; each hot-plug device records
# the _OST it is given, and \NVT0.THP0's status is set through SSTA.
def ost_recorder():
    return [Name("OSTS", 0xFF), Name("OSTC", 0xFF),
            m("_OST", Store(Arg(0), "OSTS"), Store(Arg(1), "OSTC"), argc=3)]


def hotplug_device(name, hid):
    return Device(name, Name("_HID", Str(hid)), Name("STAV", 0x0F), Name("EJC", 0),
                  m("_STA", Return("STAV")),
                  m("SSTA", Store(Arg(0), "STAV"), argc=1),
                  m("_EJ0", Store(0, "STAV"), Increment("EJC"), argc=1),
                  *ost_recorder())


# I/O 0x1230-0x1237 (16-bit decode), IRQ 0, 5 and 9 (edge, high), 4 KB of memory at 0xFED40000.
CRS = bytes([0x47, 0x01, 0x30, 0x12, 0x30, 0x12, 0x01, 0x08,
             0x22, 0x21, 0x02,
             0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0xD4, 0xFE, 0x00, 0x10, 0x00, 0x00,
             0x79, 0x00])

# A consumer's DWord memory range with a translation offset (ignored), a bus-number range, and a
# producer's DWord I/O window moved by 0x1000.
ADDR_CRS = bytes([0x87, 0x17, 0x00, 0x00, 0x0D, 0x01]) + \
    struct.pack("<5I", 0, 0xFED50000, 0xFED50FFF, 0x100, 0x1000) + \
    bytes([0x88, 0x0D, 0x00, 0x02, 0x0D, 0x00]) + struct.pack("<5H", 0, 0, 0xFF, 0, 0x100) + \
    bytes([0x87, 0x17, 0x00, 0x01, 0x0C, 0x03]) + \
    struct.pack("<5I", 0, 0x2000, 0x20FF, 0x1000, 0x100) + bytes([0x79, 0x00])

SCAN = ssdt("SCAN", Device(
    "\\NVT0",
    Device("TB1_", Name("_HID", EisaId("PNP0C0A")), Name("_UID", 1)),
    Device("T2__", Name("_HID", EisaId("PNP0C0A")), Name("_UID", 2)),
    Device("TNID", Name("_ADR", 5)),
    Device("TFUN", Name("_HID", Str("NVOT0001")), m("_STA", Return(0x08))),
    Device("TABS", Name("_HID", Str("NVOT0002")), m("_STA", Return(0))),
    Device("TPRP", Name("_HID", Str("PRP0001"))),
    Device("TDRV", Name("_HID", Str("NVOT0003")), Name("_CID", Str("NVOT0004"))),
    Device("TPLT", Name("_HID", Str("NVOT0005")), Name("_UID", Str("seven")),
           Name("_STR", Buffer("Hi\u00e9".encode("utf-16-le") + b"\x00\x00")),
           Name("_CRS", Buffer(CRS))),
    Device("TFRB", Name("_HID", EisaId("PNP0100"))),
    Device("TEJ0", Name("_HID", Str("NVOT0006")), m("_EJ0", argc=1)),
    Device("TFC0", Name("_HID", Str("NVOT0007")),
           Device("C1", Name("_ADR", 3)),
           Device("C2", Name("_ADR", 3), m("_STA", Return(0x0F)))),
    hotplug_device("THP0", "NVOT0010"),
    hotplug_device("THP1", "NVOT0010"),
    Device("TNHP", Name("_HID", Str("NVOT0011")), *ost_recorder()),
    # Wake-up: GPE 0x0D from S3; a package too short to say anything; a consumer of TB1_.
    Device("TWAK", Name("_HID", Str("NVOT0012")), Name("_PRW", Package(0x0D, 3))),
    Device("TWBD", Name("_HID", Str("NVOT0013")), Name("_PRW", Package(0x0D))),
    Device("TDEP", Name("_HID", Str("NVOT0014")), Name("_DEP", Package("\\NVT0.TB1_"))),
    # A status that is no number: the node gets no object, its child still does.
    Device("TSTF", Name("_HID", Str("NVOT0016")), m("_STA", Return(Str("x"))),
           Device("C1", Name("_HID", Str("NVOT0017")))),
    Device("TADR", Name("_HID", Str("NVOT0015")), m("_STA", Return(0)), Name("_CRS", Buffer(ADDR_CRS))),
))

# Docks, bays and containers (drivers/acpi/dock_test.cc): a dock whose _DCK(1) makes it present
# with the status in DOKV, with a child and two dependents named by _EJD; an ATA bay whose _EJ0
# leaves the status in EJV; a container with a child and one that is a dock.
def settable(name, value):
    return [Name(name, value), m("S" + name[:3], Store(Arg(0), name), argc=1)]


DOCK = ssdt("DOCK", Device(
    "\\NVK0",
    Device("DCK0", Name("_UID", 0x2A), *settable("STAV", 0x0F), *settable("DOKV", 0x0F),
           Name("DCKA", 0xFF), Name("LCKA", 0xFF), Name("EJC", 0),
           m("_STA", Return("STAV")),
           m("_DCK", Store(Arg(0), "DCKA"), If(Arg(0), Store("DOKV", "STAV")), Return(1), argc=1),
           m("_LCK", Store(Arg(0), "LCKA"), argc=1),
           m("_EJ0", Store(0, "STAV"), Increment("EJC"), argc=1),
           Device("CH1", Name("_ADR", 1)),
           *ost_recorder()),
    Device("DEP1", Name("_ADR", 0x10), Name("_EJD", Str("\\NVK0.DCK0")),
           m("_STA", Return("\\NVK0.DCK0.STAV"))),
    Device("DEP2", Name("_ADR", 0x11), Name("_EJD", Str("\\NVK0.DCK0")),
           m("_STA", Return("\\NVK0.DCK0.STAV"))),
    Device("LONE", Name("_ADR", 0x12)),
    Device("BAY0", *settable("STAV", 0x0F), *settable("EJV", 0), Name("EJC", 0),
           m("_STA", Return("STAV")), m("_GTF", Return(0)),
           m("_EJ0", Store("EJV", "STAV"), Increment("EJC"), argc=1)),
    Device("CNT0", Name("_HID", Str("ACPI0004")), Name("EJC", 0),
           m("_EJ0", Increment("EJC"), argc=1),
           Device("CC1", Name("_ADR", 1)),
           *ost_recorder()),
    Device("CDK0", Name("_HID", Str("ACPI0004")), m("_DCK", Return(1), argc=1)),
))

# ACPI hot-plug slots (drivers/pci/hotplug/acpiphp_test.cc): the companion of a fake PCI root
# bus with a two-function card in slot 112, a slot named by the count of registered ones (_RMV
# only), one that is no slot, three more ejectable ones (106 without _STA), and an object whose
# _ADR names no PCI device. Each _EJ0 counts in EJC.
def php_slot(name, adr, *body):
    return Device(name, Name("_ADR", adr), *body)


def php_ej0():
    return m("_EJ0", Increment("\\NVH0.EJC"), argc=1)


HOTPLUG = ssdt("PHP", Device(
    "\\NVH0",
    Name("EJC", 0),
    php_slot("S03", 0x00030000, Name("_SUN", 112), *settable("STAV", 0x0F),
             m("_STA", Return("STAV")), php_ej0()),
    php_slot("S31", 0x00030001, Name("_SUN", 112)),
    php_slot("S04", 0x00040000, m("_RMV", Return(1))),
    php_slot("S05", 0x00050000),
    php_slot("S06", 0x00060000, Name("_SUN", 106), php_ej0()),
    php_slot("S07", 0x00070000, Name("_SUN", 107), php_ej0()),
    php_slot("S08", 0x00080000, Name("_SUN", 108), php_ej0()),
    php_slot("S81", 0x00080001),
    php_slot("SBAD", 0x00400000, Name("_SUN", 164), php_ej0()),
))

# Hot-plug IO-APICs (drivers/acpi/ioapic_test.cc): below a host bridge's object, one at the GSI
# base the static tables gave the machine's IO-APIC (0), one nested deeper, one whose only window
# is prefetchable, one at an address where QEMU reads zeroes (a one-pin chip at GSI 72), one
# whose GSI lies inside the machine's IO-APIC's range, and two that are none.
def mem32_fixed(base, size):
    return Buffer(bytes([0x86, 0x09, 0x00, 0x01]) + struct.pack("<2I", base, size) +
                  bytes([0x79, 0x00]))


IOAPIC = ssdt("IOAPIC", Device(
    "\\NVI0",
    Device("IOA0", Name("_HID", Str("ACPI000A")), m("_GSB", Return(0)),
           Name("_CRS", mem32_fixed(0xFEC00000, 0x1000))),
    Device("SUB", Name("_ADR", 0x00050000),
           Device("IOA3", Name("_HID", Str("ACPI0009")), m("_GSB", Return(0)))),
    Device("IOA1", Name("_HID", Str("ACPI0009")), m("_GSB", Return(0x40)),
           Name("_CRS", Buffer(bytes([0x87, 0x17, 0x00, 0x00, 0x0C, 0x07]) +
                               struct.pack("<5I", 0, 0xFEB80000, 0xFEB80FFF, 0, 0x1000) +
                               bytes([0x79, 0x00])))),
    Device("IOA2", Name("_HID", Str("ACPI000A")), m("_GSB", Return(0x48)),
           Name("_CRS", mem32_fixed(0xFEB90000, 0x1000))),
    Device("IOA4", Name("_HID", Str("ACPI000A")), m("_GSB", Return(10)),
           Name("_CRS", mem32_fixed(0xFEBA0000, 0x1000))),
    Device("NGSB", Name("_HID", Str("ACPI000A"))),
    Device("OTHR", Name("_HID", Str("NVOT0401")), m("_GSB", Return(0x50))),
))

# Low-power-subsystem blocks (drivers/acpi/acpi_lpss_test.cc): each window a placeholder
# address that the suite moves onto memory it can read back before loading the table.
def lpss_window(base, size):
    return Buffer(bytes([0x86, 0x09, 0x00, 0x01]) + struct.pack("<2I", base, size) +
                  bytes([0x79, 0x00]))


LPSS = ssdt("LPSS", Device(
    "\\NVL0",
    Device("I2C0", Name("_HID", Str("80860F41")), Name("_CRS", lpss_window(0x7A5A0000, 0x1000))),
    Device("URT0", Name("_HID", Str("INT33C4")), Name("_CRS", lpss_window(0x7A5A2000, 0x1000))),
    Device("SDI0", Name("_HID", Str("INT33C6")), Name("_CRS", lpss_window(0x7A5A4000, 0x2000))),
    Device("PLN0", Name("_HID", Str("INT33C7"))),
))

# The ACPI core's evaluation helpers (drivers/acpi/utils_test.cc): typed results, reference
# lists, _DSM masks, _OSC answers, _STA defaults, and an _OST that records what it was told.
def osc_answer(name, *update):
    return Device(name, m("_OSC", CreateDWordField(Arg(3), 0, "CDW1"), *update, Return(Arg(3)),
                          argc=4))


BUS = ssdt("BUS", Device(
    "\\BT",
    Name("OSTE", Ones),
    Name("OSTS", Ones),
    m("INT1", Return(0x1234)),
    m("STR1", Return(Str("x"))),
    Device("R1", Name("X", 1)),
    Device("R2", Name("X", 2)),
    m("REF2", Return(Package("\\BT.R1", "\\BT.R2"))),
    m("RF11", Return(Package(*(["\\BT.R1"] * 11)))),
    m("RFIN", Return(Package("\\BT.R1", 5))),
    m("EMPT", Return(Package())),
    m("RINT", Return(3)),
    Device("NOST"),
    Device("ST0B", m("_STA", Return(0x0B))),
    Device("DSMI", m("_DSM", If(LEqual(Arg(2), 0), Return(0x5)), Return(0), argc=4)),
    Device("DSMB", m("_DSM", If(LEqual(Arg(2), 0), Return(Buffer(b"\x0d"))), Return(0),
                     argc=4)),
    Device("DSMZ", m("_DSM", Return(0x4), argc=4)),
    osc_answer("OSC0", Store(And("CDW1", 1), "CDW1")),
    osc_answer("OSCM", Store(Or("CDW1", 0x10), "CDW1")),
    osc_answer("OSCF", Store(Or("CDW1", 0x02), "CDW1")),
    Device("OSCL", m("_OSC", Return(Buffer(size=4)), argc=4)),
    Device("N1", m("_OST", Store(Arg(0), "\\BT.OSTE"), Store(Arg(1), "\\BT.OSTS"), argc=3)),
    m("NTF1", Notify("\\BT.N1", Arg(0)), argc=1),
    Device("LCK0", m("_LCK", Return(0), argc=1)),
    # _PLD: revision 2, color 0x112233 with ignore-color, 40 x 30, user visible, lid, panel 5,
    # shape 9, group token 0x7f, bay; ejectable, cabinet 0xab, rotation 6, order 0x15;
    # offsets 0x1234 and 0x5678. And the forms that are no _PLD.
    Device("PLD2", m("_PLD", Return(Package(Buffer(struct.pack(
        "<IIIII", 2 | 1 << 7 | 0x332211 << 8, 40 | 30 << 16,
        1 | 1 << 2 | 5 << 3 | 9 << 10 | 0x7f << 15 | 1 << 31,
        1 | 0xab << 2 | 6 << 19 | 0x15 << 23, 0x1234 | 0x5678 << 16)))))),
    Device("PLDS", m("_PLD", Return(Package(Buffer(bytes(12)))))),
    Device("PLDI", m("_PLD", Return(Package(5)))),
    Device("PLDB", m("_PLD", Return(Buffer(bytes(16))))),
    # 1 when the global lock could not be had within 5 ms.
    m("GLT", If(LNot(Acquire("\\_GL_", 5)), Release("\\_GL_"), Return(0)), Return(1)),
    OperationRegion("BIO", SystemIO, 0x7700, 8),
    OperationRegion("BMEM", SystemMemory, 0xFEB00000, 0x100),
))

# Start-up's own faults, loaded from the firmware's list (-acpitable): an _INI that never ends
# and one that reads past its region; start-up reports each and goes on.
STARTUP_FAULTS = ssdt("FAULTS", Device(
    "\\FLT1", m("_INI", While(1, Noop)),
), Device(
    "\\FLT2",
    OperationRegion("RG", SystemMemory, 0x1000, 4),
    Field("RG", DWordAcc, [("", 32), ("PAST", 32)]),
    Name("V", 0),
    m("_INI", Store("PAST", "V")),
), Device(
    # The firmware asks for the kernel's own _OSI string.
    "\\OSIQ", Name("ANS", 0), m("_INI", Store(Call("\\_OSI", Str("Norvo")), "ANS")),
))

# The initial RAM disk's replacement for QEMU's DSDT (same signature and OEM table id), and
# files that are no acceptable table.
def override_dsdt():
    return DefinitionBlock("DSDT", 2, "BXPC", Name("\\NOVR", 0x83),
                           Name("\\_S5", Package(0, 0, 0, 0)),
                           Scope("\\_SB", Device("PCI0", Name("_HID", EisaId("PNP0A03")))))


def with_checksum(t):
    t = bytearray(t)
    t[9] = 0
    t[9] = (-sum(t)) & 0xFF
    return bytes(t)


OVERRIDE = {
    "override_dsdt": override_dsdt(),
    "override_short": b"DSDT" + bytes(16),
    "override_unknown": with_checksum(b"NRVO" + override_dsdt()[4:]),
    "override_length": override_dsdt() + b"\0\0\0\0",
    "override_checksum": override_dsdt()[:9] + bytes([override_dsdt()[9] ^ 1]) +
    override_dsdt()[10:],
}

# Display adapters (drivers/acpi/video_detect_test.cc): output switching, a ROM, posting, and
# outputs below with and without the backlight methods.
VIDEO = ssdt("VIDEO", Device(
    "\\VDT",
    Device("VGA1", m("_DOD", Return(Package(0))), m("_ROM", Return(Buffer(size=1)), argc=2),
           Device("LCD", m("_BCL", Return(Package(0))), m("_BCM", argc=1))),
    Device("VGA2", m("_DOS", argc=1), Device("LCD", m("_BCL", Return(Package(0))))),
    Device("VGA3", m("_VPO", Return(0)), m("_GPD", Return(0)), m("_SPD", argc=1)),
    Device("VGA4", Device("LCD", m("_BCL", Return(Package(0))), m("_BCM", argc=1),
                          m("_BQC", Return(0)))),
    Device("VGA5", m("_DOD", Return(Package(0))),
           Device("OUT", Device("LCD", m("_BCL", Return(Package(0))), m("_BCM", argc=1),
                                m("_BQC", Return(0))))),
))

# Processor objects that name their CPU wrongly (drivers/acpi/acpi_processor_test.cc): a second
# Processor object with CPU 0's id, a device whose _MAT (an x2APIC entry) names CPU 0's APIC, a
# device without _UID, an id no APIC has with a processor block of the wrong length, CPU 0's id
# again with a good processor block, and an APIC no CPU has on a device that is functioning but
# not present; and an object that keeps what _PDC hands it.
def x2apic_mat(apic_id, uid):
    return Name("_MAT", Buffer(struct.pack("<BBHIII", 9, 16, 0, apic_id, 1, uid)))


PROCESSOR = ssdt("PROCS", Device(
    "\\NVP0",
    Processor("PDUP", 0, 0, 0),
    Device("DMAT", Name("_HID", Str("ACPI0007")), Name("_UID", 0x60), x2apic_mat(0, 0x60)),
    Device("DNUI", Name("_HID", Str("ACPI0007"))),
    Processor("PUNK", 0x70, 0x1230, 4),
    Processor("PBLK", 0, 0x1240, 6),
    Device("DABS", Name("_HID", Str("ACPI0007")), Name("_UID", 0x61), x2apic_mat(0x50, 0x61),
           m("_STA", Return(0x08))),
    # Keeps the _PDC buffer it is given, for the suite to read back.
    Device("DPDC", Name("PDCB", Buffer(size=12)), m("_PDC", Store(Arg(0), "PDCB"), argc=1)),
))

# Device properties (drivers/acpi/property_test.cc): one device with every kind of value, and
# _DSD packages that are no valid property set. PRP_UUID is the device-properties UUID,
# HIER_UUID that of data this system does not read, which is skipped.
PRP_UUID = bytes.fromhex("14d8ffdaba6e8c4d8a91bc9bbf4aa301")
HIER_UUID = bytes.fromhex("e6e3b8db8658a64b87951319f52a966b")


def dsd(*props, extra=()):
    return Name("_DSD", Package(Buffer(PRP_UUID),
                                Package(*[Package(Str(k), v) for k, v in props]), *extra))


# An extended memory range with a type-specific attribute; the same descriptor as a bus-number
# producer window; and an IRQ with flags (edge, high) on a line the MADT overrides.
def ext_address(rtype, flags, minimum, maximum, length, offset=0):
    return bytes([0x8B, 0x35, 0x00, rtype, flags, 0x01, 0x01, 0x00]) + \
        struct.pack("<6Q", 0, minimum, maximum, offset, length, 0x1234)


EXT_CRS = ext_address(0, 0x0D, 0xFED60000, 0xFED60FFF, 0x1000) + \
    ext_address(2, 0x0C, 0x10, 0x1F, 0x10, offset=0x20) + \
    bytes([0x23, 0x00, 0x02, 0x01]) + bytes([0x79, 0x00])

DSD = ssdt("DSD", Device(
    "\\NVD0",
    Name("NUM", 5),
    Device("RF1", Name("_HID", Str("NVOT0101"))),
    Device("RF2", Name("_HID", Str("NVOT0102"))),
    Device("PROP", Name("_HID", Str("NVOT0100")),
           dsd(("int", 256), ("big", 0x123456789), ("str", Str("hello")),
               ("u8s", Package(1, 2, 3)), ("wide", Package(1, 0x10000)),
               ("strs", Package(Str("a"), Str("b"), Str("c"))), ("mixed", Package(1, Str("b"))),
               ("ref", "\\NVD0.RF1"),
               ("refs", Package("\\NVD0.RF1", 1, 2, "\\NVD0.RF2", 3)),
               ("eight", Package("\\NVD0.RF2", *range(1, 9))),
               ("nine", Package("\\NVD0.RF1", *range(1, 10), "\\NVD0.RF2")),
               ("noobj", Package("\\NVD0.NUM", 1)),
               ("lead", Package(1, "\\NVD0.RF1")),
               ("empty", Package()),
               ("int", 7),
               extra=(Buffer(HIER_UUID), Package(Package(Str("node"), Str("NODE"))))),
           Device("C1", Name("_ADR", 1)), Device("C2", Name("_ADR", 2))),
    # No valid property set: an odd count, a buffer inside a value, only another UUID, a name
    # that is no string, a property of three elements, a UUID of the wrong length.
    Device("ODD", Name("_HID", Str("NVOT0105")),
           Name("_DSD", Package(Buffer(PRP_UUID), Package(Package(Str("x"), 1)),
                                Buffer(HIER_UUID)))),
    Device("BUFP", Name("_HID", Str("NVOT0106")), dsd(("x", 1), ("bad", Package(Buffer(b"\x01"))))),
    Device("WUID", Name("_HID", Str("NVOT0107")),
           Name("_DSD", Package(Buffer(HIER_UUID), Package(Package(Str("x"), 1))))),
    Device("NNAM", Name("_HID", Str("NVOT0108")),
           Name("_DSD", Package(Buffer(PRP_UUID), Package(Package(5, 1))))),
    Device("THRE", Name("_HID", Str("NVOT0109")),
           Name("_DSD", Package(Buffer(PRP_UUID), Package(Package(Str("x"), 1, 2))))),
    Device("SUID", Name("_HID", Str("NVOT010A")),
           Name("_DSD", Package(Buffer(PRP_UUID[:8]), Package(Package(Str("x"), 1))))),
    # "compatible" as one string, as several, missing, and behind a _CID.
    Device("PRP1", Name("_HID", Str("PRP0001")), dsd(("compatible", Str("norvo,dsd-one")),
                                                      ("val", 1))),
    Device("PRP2", Name("_HID", Str("PRP0001")),
           dsd(("compatible", Package(Str("norvo,dsd-a"), Str("Norvo,DSD-Two"))))),
    Device("PRP3", Name("_HID", Str("PRP0001")), dsd(("val", 3))),
    Device("PRP4", Name("_HID", Str("NVOT0103")), Name("_CID", Str("PRP0001")),
           dsd(("compatible", Str("norvo,dsd-one")))),
))

# PnP over ACPI's hand-over (drivers/pnp/pnpacpi/pnpacpi_test.cc): a serial port whose _SRS
# keeps the template it is given, which its _CRS then answers; one whose _SRS fails (a division
# by zero); and motherboard devices with the HP CCSR vendor range: whole, cut to 8 bytes, and
# empty.
HP_CCSR_ID = bytes([2, 0xF9, 0xAD, 0xE9, 0x69, 0x4F, 0x92, 0x5F, 0xAB, 0xF6, 0x4A, 0x24, 0xD2,
                    0x01, 0x37, 0x0E, 0xAD])


def vendor_long(data):
    return bytes([0x84]) + struct.pack("<H", len(data)) + data


COM_CRS = bytes([0x47, 0x01, 0xE8, 0x03, 0xE8, 0x03, 0x01, 0x08,  # IO 0x3e8, 8 ports
                 0x22, 0x10, 0x00,                                 # IRQNoFlags 4
                 0x79, 0x00])
PNPSRS = ssdt("PNPSRS", Device(
    "\\NPS0",
    Device("COM", Name("_HID", EisaId("PNP0501")), Name("_UID", 0x51),
           Name("CRSB", Buffer(COM_CRS)), m("_CRS", Return("CRSB")),
           m("_SRS", CopyObject(Arg(0), "CRSB"), argc=1)),
    Device("BAD", Name("_HID", EisaId("PNP0501")), Name("_UID", 0x52),
           Name("_CRS", Buffer(COM_CRS)), Name("ZERO", 0),
           m("_SRS", Store(Divide(1, "ZERO"), Local(0)), argc=1)),
    Device("CCSR", Name("_HID", EisaId("PNP0C02")), Name("_UID", 0x53),
           Name("_CRS", Buffer(vendor_long(HP_CCSR_ID + struct.pack("<2Q", 0xFE000000, 0x100000)) +
                               bytes([0x79, 0x00])))),
    Device("CCS8", Name("_HID", EisaId("PNP0C02")), Name("_UID", 0x54),
           Name("_CRS", Buffer(vendor_long(HP_CCSR_ID + struct.pack("<Q", 0xFE000000)) +
                               bytes([0x79, 0x00])))),
    Device("CCS0", Name("_HID", EisaId("PNP0C02")), Name("_UID", 0x55),
           Name("_CRS", Buffer(vendor_long(HP_CCSR_ID + struct.pack("<2Q", 0xFE000000, 0)) +
                               bytes([0x79, 0x00])))),
))

# A DesignWare UART as AMD's firmware describes one (drivers/tty/serial/8250/8250_dw_test.cc):
# its rate as a property, registers where the suite puts them (SETB, before the scan) and an
# edge-triggered line.
DW_CRS = bytes([0x86, 0x09, 0x00, 0x01]) + struct.pack("<2I", 0, 0x1000) + \
    bytes([0x89, 0x06, 0x00, 0x03, 0x01]) + struct.pack("<I", 5) + bytes([0x79, 0x00])
DWUART = ssdt("DWUART", Device(
    "\\NDW0",
    Name("BASE", 0),
    m("SETB", Store(Arg(0), "BASE"), argc=1),
    Device("URT", Name("_HID", Str("AMD0020")), Name("_UID", 0),
           dsd(("clock-frequency", 48000000)),
           Name("CRSB", Buffer(DW_CRS)),
           m("_CRS", CreateDWordField("CRSB", 4, "ADDR"), Store("\\NDW0.BASE", "ADDR"),
             Return("CRSB"))),
))

# The PnP boot's own table (drivers/pnp/boot-tests.cmake, -acpitable): a fourth serial port that
# the firmware leaves disabled, to be placed at 0x2e8 on IRQ 3. Its _SRS takes only the template
# the chosen resources must give (the two-byte IRQ form kept, as _CRS has it) and fails on any
# other with a division by zero; then the port reads as enabled.
COM4_CRS = bytes([0x47, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x79, 0x00])
COM4_SRS = bytes([0x47, 0x01, 0xE8, 0x02, 0xEF, 0x02, 0x00, 0x08, 0x22, 0x08, 0x00, 0x79, 0x00])
COM4_PRS = bytes([0x47, 0x01, 0xE8, 0x02, 0xE8, 0x02, 0x08, 0x08, 0x22, 0x08, 0x00, 0x79, 0x00])
PNP_BOOT = ssdt("PNPBOOT", Device(
    "\\_SB.NCOM",
    Name("_HID", EisaId("PNP0501")), Name("_UID", 4),
    Name("STAV", 0x0D), Name("ZERO", 0),
    Name("CRSB", Buffer(COM4_CRS)),
    m("_STA", Return("STAV")),
    m("_CRS", Return("CRSB")),
    Name("_PRS", Buffer(COM4_PRS)),
    m("_SRS", If(LNotEqual(Arg(0), Buffer(COM4_SRS)), Store(Divide(1, "ZERO"), Local(0))),
      CopyObject(Arg(0), "CRSB"), Store(0x0F, "STAV"), argc=1),
    m("_DIS", Store(0x0D, "STAV")),
))

# Resource conversion (drivers/acpi/resource_test.cc): no _HID, so that no platform device holds
# the node when its table goes.
RES = ssdt("RES", Device("\\NVR0", Device("XCRS", Name("_ADR", 0), Name("_CRS", Buffer(EXT_CRS)))))

# The boot that loads its own table (-acpitable): a "compatible" device whose driver reads its
# properties, a CMOS field of the clock and its LPAT table. The field lies in the scope of the
# clock's node on the PC chipset (below the ISA bridge, function 1.0), where its address space
# handler is.
DSD_BOOT = ssdt("DSDBOOT", Scope(
    "\\_SB.PCI0.S08.RTC",
    OperationRegion("NVCM", 5, 0, 0x40),
    Field("NVCM", ByteAcc, [("", 8 * 0x32), ("NVCE", 8)]),
), Device(
    "\\_SB.NVDB",
    Name("_HID", Str("PRP0001")),
    dsd(("compatible", Str("norvo,dsd-probe")), ("width", 16), ("lanes", Package(1, 2, 4)),
        ("label", Str("probe"))),
    Name("LPAT", Package(0xFFFFFFD8, 3000, 0, 2000, 40, 1000)),
    m("CENT", Return("\\_SB.PCI0.S08.RTC.NVCE")),
), Device(
    # IBM's SMBus controller, known by the machine's maker, its name and its three methods;
    # and a node of that name that lacks one of them.
    "\\_SB.SMBS", m("SBI"), m("SBR"), m("SBW"),
), Device(
    "\\_SB.NVSX", Device("SMBS", m("SBI"), m("SBR")),
))

# Wake-up set-up (drivers/acpi/scan_wakeup_test.cc): a GPE the suite gives a handler, one
# without, one beyond the blocks, and a lid whose S5 wake is lowered to S4.
WAKE = ssdt("WAKE", Device(
    "\\NVW0",
    Device("HND", Name("_HID", Str("NVOT0201")), Name("_PRW", Package(0x0E, 3))),
    Device("NOH", Name("_HID", Str("NVOT0202")), Name("_PRW", Package(0x0D, 3))),
    Device("FAR", Name("_HID", Str("NVOT0203")), Name("_PRW", Package(0xFF, 3))),
    Device("LID", Name("_HID", EisaId("PNP0C0D")), Name("_PRW", Package(0x0C, 5))),
))

# Power resources and device power states (drivers/acpi/power_test.cc): each resource counts its
# _ON and _OFF calls; PRF's _ON fails (a division by zero); PRC starts on. The devices share them
# as the suite's cases need, and WKD's _DSW records its arguments.
def power_resource(name, level, order, on=0, fail_on=False):
    on_body = [Store(1, "STA"), Increment("ONC")]
    if fail_on:
        on_body = [Store(Divide(1, "ZERO"), Local(0))] + on_body
    return PowerResource(name, level, order, Name("STA", on), Name("ONC", 0), Name("OFC", 0),
                         Name("ZERO", 0), m("_STA", Return("STA")), m("_ON", *on_body),
                         m("_OFF", Store(0, "STA"), Increment("OFC")))


def ps_recorder(*states):
    return [m("_PS%d" % i, Store(i, "PSX"), Increment("PSN")) for i in states] + \
        [Name("PSX", 0xFF), Name("PSN", 0)]


POWER = ssdt("POWER", Device(
    "\\NVP0",
    power_resource("PRA", 0, 0),
    power_resource("PRF", 0, 1, fail_on=True),
    power_resource("PRB", 5, 2),
    power_resource("PRC", 4, 0, on=1),
    power_resource("PRW", 1, 0),
    Device("DEV1", Name("_HID", Str("NVOT0301")), Name("_PR0", Package("\\NVP0.PRA")), *ps_recorder(0, 3)),
    Device("DEV2", Name("_HID", Str("NVOT0302")), Name("_PR0", Package("\\NVP0.PRA")), *ps_recorder(0, 3)),
    Device("FAL", Name("_HID", Str("NVOT0303")), Name("_PR0", Package("\\NVP0.PRB", "\\NVP0.PRF", "\\NVP0.PRA"))),
    Device("D2D", Name("_HID", Str("NVOT0304")), Name("_PR2", Package("\\NVP0.PRC")), *ps_recorder(0)),
    Device("PSR", Name("_HID", Str("NVOT0305")), Name("_PR1", Package("\\NVP0.PRC")), *ps_recorder(0),
           m("_PSC", Return(3))),
    Device("PSQ", Name("_HID", Str("NVOT0306")), *ps_recorder(0), m("_PSC", Return(3))),
    Device("D3H", Name("_HID", Str("NVOT0307")), *ps_recorder(0, 1, 3)),
    Device("WKD", Name("_HID", Str("NVOT0308")), Name("_PRW", Package(0x0D, 3, "\\NVP0.PRW")),
           Name("DSWA", 0xFF), Name("DSWN", 0),
           m("_DSW", Store(Or(ShiftLeft(Arg(0), 8), Or(ShiftLeft(Arg(1), 4), Arg(2))), "DSWA"),
             Increment("DSWN"), argc=3)),
    # System-state limits: S3D may sleep in D3hot or deeper; BAD names a state there is not.
    Device("S3D", Name("_HID", Str("NVOT0309")), *ps_recorder(0), m("_S3D", Return(3))),
    Device("BAD", Name("_HID", Str("NVOT030B")), *ps_recorder(0), m("_S3D", Return(9))),
    # A wake notification for WKD, and one of another kind.
    m("WAKE", Notify("\\NVP0.WKD", 2)),
    m("BUSC", Notify("\\NVP0.WKD", 0)),
))

# An embedded controller (drivers/acpi/ec_test.cc) whose ports the suite's fake controller
# answers: its registers through the EmbeddedControl region, byte- and word-wide, and a query
# method _Q42 that counts its runs.
EC_CRS = bytes([0x47, 0x01, 0x62, 0x00, 0x62, 0x00, 0x01, 0x01,
                0x47, 0x01, 0x66, 0x00, 0x66, 0x00, 0x01, 0x01, 0x79, 0x00])

EC = ssdt("EC", Device(
    "\\NVE0",
    Device("EC0", Name("_HID", EisaId("PNP0C09")), Name("_CRS", Buffer(EC_CRS)), Name("_GPE", 0x0F),
           Name("QC", 0), m("_Q42", Increment("QC")),
           OperationRegion("ECOR", 3, 0, 0x100),
           Field("ECOR", ByteAcc, [("", 8 * 0x10), ("TMP0", 8)]),
           Field("ECOR", WordAcc, [("", 8 * 0x20), ("W16", 16)]),
           m("RTMP", Return("TMP0")), m("WTMP", Store(Arg(0), "TMP0"), argc=1),
           m("R16", Return("W16"))),
))


# PCI host bridges, interrupt links and _PRT (drivers/acpi/pci_root_test.cc): bridges on spare
# bus numbers with their bus ranges, an _OSC whose answers the suite picks (MODE) and counts
# (CNT), links whose _SRS writes the _CRS they read back, and a routing table with the shapes
# firmware uses. _ADR values beyond any PCI function sit under the machine's own PCI0.
def word_bus_range(first, count):
    return bytes([0x88, 0x0D, 0x00, 0x02, 0x0C, 0x00]) + struct.pack(
        "<HHHHH", 0, first & 0xFFFF, (first + count - 1) & 0xFFFF, 0, count)


def ext_irqs(*irqs):
    body = bytes([0x0D, len(irqs)]) + b"".join(struct.pack("<I", i) for i in irqs)
    return bytes([0x89]) + struct.pack("<H", len(body)) + body


def short_irqs(*irqs):
    mask = 0
    for i in irqs:
        mask |= 1 << i
    return bytes([0x23]) + struct.pack("<H", mask) + bytes([0x18])


RES_END = b"\x79\x00"


def link(name, prs, crs=None, srs_fails=False):
    srs = [Store(Arg(0), "CRSB")]
    if srs_fails:
        srs = [If(LEqual("FAIL", 1), Store(0, "FAIL"),
                  Return(Divide(1, Subtract("FAIL", "FAIL"))))] + srs
    return Device(name, Name("_HID", EisaId("PNP0C0F")), Name("_UID", Str(name)),
                  Name("FAIL", 1), Name("_PRS", Buffer(prs + RES_END)),
                  # Room for any template: a store into a buffer keeps the buffer's size.
                  Name("CRSB", Buffer((crs if crs is not None else b"\x22\x00\x00") + RES_END,
                                      size=16)),
                  m("_CRS", Return("CRSB")), m("_SRS", *srs, argc=1), m("_DIS"))


def osc_script():
    return m("_OSC", CreateDWordField(Arg(3), 0, "CDW1"), CreateDWordField(Arg(3), 8, "CDW3"),
             Increment("\\NPC.CNT"),
             # Withholds both hot-plug controls, and settles.
             If(LEqual("\\NPC.MODE", 1), Store(And("CDW3", 0x1C), "CDW3")),
             # Grants exactly what was not asked: would never settle.
             If(LEqual("\\NPC.MODE", 2), Store(XOr("CDW3", 0x1F), "CDW3")),
             # Hot-plug and PME, never the capability structure.
             If(LEqual("\\NPC.MODE", 3), Store(And("CDW3", 0x05), "CDW3")),
             # Everything, asked or not.
             If(LEqual("\\NPC.MODE", 4), Store(Or("CDW3", 0x1F), "CDW3")),
             # One bit less each time.
             If(LEqual("\\NPC.MODE", 5), Store(And("CDW3", Subtract("CDW3", 1)), "CDW3")),
             Return(Arg(3)), argc=4)


PCI_ACPI = ssdt("PCIACPI", Device(
    "\\NPC",
    Name("MODE", 0),
    Name("CNT", 0),
    m("SETM", Store(Arg(0), "MODE"), Store(0, "CNT"), argc=1),
    Device("RB1", Name("_HID", EisaId("PNP0A03")), Name("_UID", 0x51), Name("_BBN", 0),
           Name("_CRS", Buffer(word_bus_range(0xE0, 1) + RES_END)), osc_script(),
           Name("_PRT", Package(
               Package(0x0001FFFF, 0, "\\NPC.LK1", 0),
               Package(0x0001FFFF, 1, 0, 33),
               Package(0x0002FFFF, 0, Str("\\NPC.LK2"), 0),
               Package(0x0003FFFF, 0, Str("\\NPC.NONE"), 0),
               Package(0x0006FFFF, 0, 0),
               Package(0x0007FFFF, 3, 0, 5000)))),
    # No bus range in _CRS: _BBN starts it and it runs to the last bus.
    Device("RB2", Name("_HID", EisaId("PNP0A08")), Name("_CID", EisaId("PNP0A03")),
           Name("_UID", 0x52), Name("_BBN", 0xE1), Name("_CRS", Buffer(RES_END))),
    # A bus range past bus 255 is no bus range.
    Device("RB3", Name("_HID", EisaId("PNP0A03")), Name("_UID", 0x53), Name("_BBN", 0xE3),
           Name("_CRS", Buffer(word_bus_range(0x1E0, 4) + RES_END))),
    link("LK1", ext_irqs(40, 41, 42)),
    link("LK2", ext_irqs(40, 41, 42)),
    link("LK3", ext_irqs(5000, 0, 44)),
    link("LK4", ext_irqs(46), crs=ext_irqs(70000)),
    link("LK5", ext_irqs(47), srs_fails=True),
    link("LK6", short_irqs(3, 4)),
    # Hot-plug settings: a good _HPX (type 0 and type 2), one with a type 3 record beside an
    # _HPP, one of a revision 2 type 0 record, a short type 0 record, and a child with nothing of
    # its own under an _HPP.
    Device("HP1", Name("_HPX", Package(
        Package(0, 1, 16, 0x20, 1, 0),
        Package(2, 1, *range(0x100, 0x110))))),
    Device("HP2", Name("_HPX", Package(Package(3, 1, 0, 0))), Name("_HPP", Package(4, 0x30, 0, 1))),
    Device("HP3", Name("_HPX", Package(Package(0, 2, 16, 0x20, 1, 0)))),
    Device("HP4", Name("_HPX", Package(Package(0, 1, 16, 0x20, 1)))),
    Device("HP5", Name("_HPP", Package(2, 0x10, 1, 1)), Device("KID")),
), Scope(
    "\\_SB.PCI0",
    Device("NAD0", Name("_ADR", 0)),
    Device("NAD1", Name("_ADR", 0x00200000)),
    Device("NAD2", Name("_ADR", 0x00000008)),
))

TABLES = {
    "ec": EC,
    "power": POWER,
    "dsd": DSD, "dsd_boot": DSD_BOOT, "res": RES, "wake": WAKE,
    "pci_acpi": PCI_ACPI,
    "video": VIDEO,
    "lpat": LPAT,
    "scan": SCAN,
    "dock": DOCK,
    "hotplug": HOTPLUG,
    "ioapic": IOAPIC,
    "pnpsrs": PNPSRS,
    "dwuart": DWUART,
    "pnp_boot": PNP_BOOT,
    "processor": PROCESSOR,
    "lpss": LPSS,
    "bus": BUS,
    "startup_faults": STARTUP_FAULTS,
    "arith": ARITH, "arith32": ARITH32, "conv": CONV, "strbuf": STRBUF, "pkg": PKG,
    "calls": CALLS, "sync": SYNC, "fields": FIELDS, "notify": NOTIFY, "ns": NS, "badm": BADM,
}
TABLES.update({"bad_" + k if not k.startswith("bad_") else k: v for k, v in MALFORMED.items()})
# A header whose length is shorter than a header.
TABLES["bad_length"] = ssdt("SHORT", Name("\\SHRT", 1))[:4] + struct.pack("<I", 20) + \
    ssdt("SHORT", Name("\\SHRT", 1))[8:]


def main():
    outdir, asm = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    lines = ["// Generated by tools/aml_vectors.py.", "\t.section .rodata", ""]
    # The initial RAM disk's files are files only: no suite reads them from the image.
    for name, data in sorted(OVERRIDE.items()):
        with open(os.path.join(outdir, name + ".aml"), "wb") as f:
            f.write(data)
    for name, table in sorted(TABLES.items()):
        path = os.path.join(outdir, name + ".aml")
        with open(path, "wb") as f:
            f.write(table)
        lines += ["\t.globl aml_%s, aml_%s_end" % (name, name), "\t.balign 4",
                  "aml_%s:" % name, '\t.incbin "%s"' % path, "aml_%s_end:" % name, ""]
    lines.append('\t.section .note.GNU-stack, "", @progbits')
    with open(asm, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
