#!/usr/bin/python3
"""A small CMSIS-SVD 1.3 reader: checks what an IDE's parser relies on and prints every register.

usage: svd_reader.py FILE

Checks: the elements each level requires, in the schema's order; names that are C identifiers
(a register array as NAME[%s]), unique in their scope; numbers in decimal or 0x hexadecimal; the
access values of the schema; registers of a peripheral that do not overlap; fields inside their
register that do not overlap. Prints one line per register word (arrays unrolled):
    ADDRESS ACCESS RESET MODIFIED READACTION NAME FIELD:POS:WIDTH...
with ADDRESS and RESET in hexadecimal and '-' for what is absent. Exits 1 naming the first problem.
"""
import re
import sys
import xml.etree.ElementTree as ET

IDENT = re.compile(r"[_A-Za-z][_A-Za-z0-9]*$")
ACCESS = {"read-only", "write-only", "read-write", "writeOnce", "read-writeOnce"}
MODIFIED = {"oneToClear", "oneToSet", "oneToToggle", "zeroToClear", "zeroToSet", "zeroToToggle",
            "clear", "set", "modify"}
READ_ACTION = {"clear", "set", "modify", "modifyExternal"}

# The order of the children each level may have (those this board writes and the schema's
# required ones), and which are required.
DEVICE = ["vendor", "name", "version", "description", "cpu", "addressUnitBits", "width", "size",
          "access", "resetValue", "resetMask", "peripherals"]
DEVICE_REQUIRED = {"name", "version", "description", "addressUnitBits", "width", "peripherals"}
CPU = ["name", "revision", "endian", "mpuPresent", "fpuPresent", "nvicPrioBits",
       "vendorSystickConfig"]
PERIPHERAL = ["name", "description", "baseAddress", "addressBlock", "registers"]
REGISTER = ["dim", "dimIncrement", "name", "description", "addressOffset", "size", "access",
            "resetValue", "resetMask", "modifiedWriteValues", "readAction", "fields"]
FIELD = ["name", "description", "bitOffset", "bitWidth"]


class Bad(Exception):
    pass


def ordered(node, order, required, where):
    names = [child.tag for child in node]
    for tag in names:
        if tag not in order:
            raise Bad(f"{where}: unexpected <{tag}>")
    positions = [order.index(tag) for tag in names if tag not in ("addressBlock",)]
    if positions != sorted(positions):
        raise Bad(f"{where}: children out of the schema's order: {names}")
    for tag in required:
        if tag not in names:
            raise Bad(f"{where}: no <{tag}>")
    return {child.tag: child for child in node}


def number(node, where):
    text = (node.text or "").strip()
    try:
        return int(text, 16) if text.lower().startswith("0x") else int(text, 10)
    except ValueError:
        raise Bad(f"{where}: not a number: {text!r}")


def read(path):
    root = ET.parse(path).getroot()
    if root.tag != "device" or root.get("schemaVersion") != "1.3":
        raise Bad("not a CMSIS-SVD 1.3 device")
    device = ordered(root, DEVICE, DEVICE_REQUIRED, "device")
    if "cpu" in device:
        ordered(device["cpu"], CPU, {"name", "revision", "endian", "nvicPrioBits",
                                     "vendorSystickConfig"}, "cpu")
    if number(device["addressUnitBits"], "device") != 8 or number(device["width"], "device") != 32:
        raise Bad("device: not byte-addressed with 32-bit words")
    lines = []
    peripherals = set()
    for p in device["peripherals"]:
        if p.tag != "peripheral":
            raise Bad(f"peripherals: unexpected <{p.tag}>")
        e = ordered(p, PERIPHERAL, {"name", "baseAddress"}, "peripheral")
        name = e["name"].text or ""
        where = f"peripheral {name}"
        if not IDENT.match(name) or name in peripherals:
            raise Bad(f"{where}: a bad or repeated name")
        peripherals.add(name)
        base = number(e["baseAddress"], where)
        names, words = set(), set()
        for r in e.get("registers", []):
            rr = ordered(r, REGISTER, {"name", "addressOffset"}, where)
            rname = rr["name"].text or ""
            dim = number(rr["dim"], where) if "dim" in rr else 1
            plain = rname[:-4] if dim > 1 and rname.endswith("[%s]") else rname
            rwhere = f"{where} register {rname}"
            if not IDENT.match(plain) or plain in names:
                raise Bad(f"{rwhere}: a bad or repeated name")
            names.add(plain)
            if "size" in rr and number(rr["size"], rwhere) != 32:
                raise Bad(f"{rwhere}: not a 32-bit register")
            access = (rr["access"].text if "access" in rr else "read-write")
            if access not in ACCESS:
                raise Bad(f"{rwhere}: bad access {access!r}")
            modified = rr["modifiedWriteValues"].text if "modifiedWriteValues" in rr else "-"
            action = rr["readAction"].text if "readAction" in rr else "-"
            if modified != "-" and modified not in MODIFIED or \
                    action != "-" and action not in READ_ACTION:
                raise Bad(f"{rwhere}: bad modifiedWriteValues or readAction")
            reset = number(rr["resetValue"], rwhere) if "resetValue" in rr else 0
            fields, bits, fnames = [], 0, set()
            for f in rr.get("fields", []):
                ff = ordered(f, FIELD, {"name", "bitOffset", "bitWidth"}, rwhere)
                fname = ff["name"].text or ""
                pos, width = number(ff["bitOffset"], rwhere), number(ff["bitWidth"], rwhere)
                mask = ((1 << width) - 1) << pos
                if not IDENT.match(fname) or fname in fnames or width < 1 or pos + width > 32 \
                        or bits & mask:
                    raise Bad(f"{rwhere} field {fname}: a bad or repeated name, or bits outside "
                              f"the register or of another field")
                fnames.add(fname)
                bits |= mask
                fields.append(f"{fname}:{pos}:{width}")
            step = number(rr["dimIncrement"], rwhere) if dim > 1 else 4
            offset = number(rr["addressOffset"], rwhere)
            for i in range(dim):
                address = base + offset + i * step
                if address in words or address % 4:
                    raise Bad(f"{rwhere}: overlaps another register or is not word-aligned")
                words.add(address)
                lines.append(" ".join([f"{address:08X}", access, f"{reset:08X}", modified, action,
                                       rname] + fields))
    return lines


def main():
    try:
        for line in read(sys.argv[1]):
            print(line)
    except (Bad, ET.ParseError) as e:
        print(f"svd_reader: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
