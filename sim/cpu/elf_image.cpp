/*
 * Turns the bytes of an ELF32 little-endian ARM executable into segments, sections and symbols,
 * then answers lookups by name or address. load_file collects the bytes and passes them to parse,
 * which checks the ELF header first, then the program headers, then the section headers when there
 * are any. The fixed-width reads of Reader do not check bounds, so a range has to pass need()
 * before anything is read from it. The image holds its own copies, so the input buffer may go away
 * after parsing. Lookups are linear scans in file order.
 */
#include "sim/cpu/elf_image.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "sim/core/errors.h"
#include "sim/core/input_file.h"

namespace nimbo {
namespace {

// Field values and record sizes of the ELF32 format. The two table header sizes are minimums,
// because parse steps by the entry size that the file states; symbols are stepped by kSymbolSize
// itself.
constexpr std::uint16_t kTypeExec = 2;
constexpr std::uint16_t kMachineArm = 40;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint32_t kShfAlloc = 2;
constexpr std::size_t kHeaderSize = 52;
constexpr std::size_t kProgramHeaderSize = 32;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSymbolSize = 16;

std::string hex(std::uint64_t v) {
    char buf[24];
    // The longest result is "0x", 16 digits and the NUL, 19 bytes, so buf cannot be too short.
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Little-endian reads that refuse to leave the file.
class Reader {
  public:
    // Both arguments are kept as references and must outlive the Reader.
    Reader(const std::vector<std::uint8_t>& data, const std::string& what)
        : data_(data), what_(what) {}

    std::size_t size() const { return data_.size(); }

    [[noreturn]] void fail(const std::string& why) const { throw InputError(what_ + ": " + why); }

    // Fails unless [offset, offset + length) lies inside the file.
    void need(std::uint64_t offset, std::uint64_t length, const std::string& item) const {
        // Subtracting after the first test avoids a sum that could wrap. In a 100-byte file,
        // offset 90 with length 20 fails because 20 > 10, while offset 100 with length 0 passes.
        if (offset > data_.size() || length > data_.size() - offset) {
            fail("truncated ELF file: " + item + " at offset " + hex(offset) + " (" +
                 std::to_string(length) + " bytes) runs past the end of the file (" +
                 std::to_string(data_.size()) + " bytes)");
        }
    }

    // The reads from here to bytes() index the vector directly; going past the end is undefined
    // behaviour, so the caller checks the range first.
    std::uint8_t u8(std::uint64_t at) const { return data_[at]; }
    std::uint16_t u16(std::uint64_t at) const {
        return static_cast<std::uint16_t>(data_[at] | (data_[at + 1] << 8));
    }
    std::uint32_t u32(std::uint64_t at) const {
        // Each byte is widened before its shift: as a promoted int, a top byte of 0x80 or more
        // would not fit when shifted by 24.
        return static_cast<std::uint32_t>(data_[at]) |
               (static_cast<std::uint32_t>(data_[at + 1]) << 8) |
               (static_cast<std::uint32_t>(data_[at + 2]) << 16) |
               (static_cast<std::uint32_t>(data_[at + 3]) << 24);
    }
    std::vector<std::uint8_t> bytes(std::uint64_t at, std::uint64_t length) const {
        return {data_.begin() + static_cast<std::ptrdiff_t>(at),
                data_.begin() + static_cast<std::ptrdiff_t>(at + length)};
    }
    // NUL-terminated name inside the table [table, table + table_size).
    std::string name(std::uint64_t table, std::uint64_t table_size, std::uint32_t index,
                     const std::string& item) const {
        // Only the index is checked here; the caller must already have passed the table itself to
        // need(). An empty table rejects every index.
        if (index >= table_size) {
            fail(item + " name index " + std::to_string(index) + " lies outside its string table");
        }
        std::string s;
        // The scan ends at the table's end, not the file's. With a table at 100 of size 10, index
        // 7 reads bytes 107 to 109 and fails if none is NUL.
        for (std::uint64_t at = table + index; at < table + table_size; ++at) {
            if (data_[at] == 0) {
                return s;
            }
            s.push_back(static_cast<char>(data_[at]));
        }
        fail(item + " name at index " + std::to_string(index) + " is not terminated");
    }

  private:
    const std::vector<std::uint8_t>& data_;
    const std::string& what_;
};

// The order matters: class and byte order are settled from single bytes before any wider field is
// read, since those reads assume the 32-bit little-endian layout.
void check_ident(const Reader& r) {
    if (r.size() < 4 || r.u8(0) != 0x7f || r.u8(1) != 'E' || r.u8(2) != 'L' || r.u8(3) != 'F') {
        r.fail("not an ELF file (no ELF magic number)");
    }
    if (r.size() < 6) {
        // With 4 or 5 bytes this call must throw, as the header needs 52, so bytes 4 and 5 exist
        // below.
        r.need(0, kHeaderSize, "ELF header");
    }
    if (r.u8(4) != 1) {
        r.fail(r.u8(4) == 2 ? "a 64-bit ELF file; the board runs 32-bit ARM executables"
                            : "invalid ELF class " + std::to_string(r.u8(4)));
    }
    if (r.u8(5) != 1) {
        r.fail(r.u8(5) == 2 ? "a big-endian ELF file; the board runs little-endian ARM executables"
                            : "invalid ELF data encoding " + std::to_string(r.u8(5)));
    }
    r.need(0, kHeaderSize, "ELF header");
    if (r.u8(6) != 1 || r.u32(20) != 1) {
        r.fail("unknown ELF version");
    }
    // The machine is tested before the type, so an object file for another processor is reported
    // as the wrong machine.
    const std::uint16_t machine = r.u16(18);
    if (machine != kMachineArm) {
        r.fail("an ELF file for machine " + std::to_string(machine) +
               ", not for ARM (40); build the firmware with the arm preset");
    }
    const std::uint16_t type = r.u16(16);
    if (type != kTypeExec) {
        r.fail("not an executable ELF file (type " + std::to_string(type) +
               (type == 1 ? ", a relocatable object" : "") + "); give the linked firmware image");
    }
}

}  // namespace

ElfImage ElfImage::load_file(const std::string& path) {
    // An image with its debug information is a few MB; the limit keeps a device such as
    // /dev/zero named by mistake from being read for ever.
    constexpr std::size_t kMaxFile = 64 << 20;
    const std::unique_ptr<std::istream> in = open_input_file(path, "firmware file");
    std::vector<std::uint8_t> data;
    try {
        char chunk[65536];
        // A short last read sets failbit but still delivers bytes, which gcount() catches. A
        // 70000-byte file gives 65536, then 4464, then 0, which ends the loop.
        while (in->read(chunk, sizeof chunk) || in->gcount() > 0) {
            data.insert(data.end(), chunk, chunk + in->gcount());
            // Testing after each chunk bounds the excess held in memory to one chunk; a file of
            // exactly 64 MiB passes.
            if (data.size() > kMaxFile) {
                throw InputError(path + ": larger than 64 MiB, not a firmware image");
            }
        }
    } catch (const std::ios_base::failure&) {
        in->setstate(std::ios::badbit);  // libstdc++ reports some read errors this way
    }
    // Reaching the end of the file sets eofbit and failbit but not badbit, so this singles out
    // real read errors.
    if (in->bad()) {
        throw InputError(path + ": cannot read the file");
    }
    return parse(data, path);
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t>& data, const std::string& what) {
    const Reader r(data, what);
    check_ident(r);

    ElfImage image;
    // The header reads below end at byte 52 (shstrndx is at 50), which check_ident has already
    // confirmed is present.
    image.entry_ = r.u32(24);
    const std::uint32_t phoff = r.u32(28);
    const std::uint32_t shoff = r.u32(32);
    const std::uint16_t phentsize = r.u16(42);
    const std::uint16_t phnum = r.u16(44);
    const std::uint16_t shentsize = r.u16(46);
    const std::uint16_t shnum = r.u16(48);
    const std::uint16_t shstrndx = r.u16(50);

    if (phnum == 0) {
        r.fail("the ELF file has no program headers, so nothing to load");
    }
    if (phentsize < kProgramHeaderSize) {
        r.fail("program header entries of " + std::to_string(phentsize) + " bytes are too small");
    }
    // Widening first matters: two 16-bit operands promote to int, and 65535 * 65535 would overflow
    // it.
    r.need(phoff, std::uint64_t{phentsize} * phnum, "program header table");
    for (std::uint16_t i = 0; i < phnum; ++i) {
        // Entries may be larger than the 32 bytes used here: with phentsize 40, entry 2 starts at
        // phoff + 80.
        const std::uint64_t ph = phoff + std::uint64_t{i} * phentsize;
        if (r.u32(ph) != kPtLoad) {
            continue;
        }
        Segment s;
        const std::uint32_t offset = r.u32(ph + 4);
        s.virtual_address = r.u32(ph + 8);
        s.load_address = r.u32(ph + 12);
        const std::uint32_t filesz = r.u32(ph + 16);
        s.mem_size = r.u32(ph + 20);
        s.flags = r.u32(ph + 24);
        const std::string item = "segment " + std::to_string(i);
        if (filesz > s.mem_size) {
            r.fail(item + " has more file bytes (" + std::to_string(filesz) +
                   ") than memory bytes (" + std::to_string(s.mem_size) + ")");
        }
        // The sums are 64-bit so that a wrap shows. Address 0xFFFFF000 with size 0x1000 ends
        // exactly at 0x100000000 and is accepted; one byte more is refused.
        if (std::uint64_t{s.load_address} + s.mem_size > 0x100000000ull ||
            std::uint64_t{s.virtual_address} + s.mem_size > 0x100000000ull) {
            r.fail(item + " wraps around the end of the address space");
        }
        // A segment without file bytes is kept with empty bytes, but its offset must still not
        // exceed the file size.
        r.need(offset, filesz, item);
        s.bytes = r.bytes(offset, filesz);
        image.segments_.push_back(std::move(s));
    }
    if (image.segments_.empty()) {
        r.fail("the ELF file has no loadable segment");
    }

    // Section headers are optional for loading; without them there are no symbols.
    if (shnum == 0 || shoff == 0) {
        return image;
    }
    if (shentsize < kSectionHeaderSize) {
        r.fail("section header entries of " + std::to_string(shentsize) + " bytes are too small");
    }
    r.need(shoff, std::uint64_t{shentsize} * shnum, "section header table");
    // Gives the file offset of a section header. It does not check the index, so shstrndx and link
    // are compared with shnum before use.
    auto sh = [&](std::uint32_t index) { return shoff + std::uint64_t{index} * shentsize; };
    if (shstrndx >= shnum) {
        r.fail("section name table index " + std::to_string(shstrndx) + " is out of range");
    }
    const std::uint32_t names_off = r.u32(sh(shstrndx) + 16);
    const std::uint32_t names_size = r.u32(sh(shstrndx) + 20);
    r.need(names_off, names_size, "section name table");

    for (std::uint16_t i = 0; i < shnum; ++i) {
        const std::uint64_t h = sh(i);
        const std::uint32_t type = r.u32(h + 4);
        const std::uint32_t flags = r.u32(h + 8);
        const std::uint32_t offset = r.u32(h + 16);
        const std::uint32_t size = r.u32(h + 20);
        // Symbols from every such table are appended to one list, and the table itself is never
        // stored as a Section, whatever its flags.
        if (type == kShtSymtab) {
            const std::uint32_t link = r.u32(h + 24);
            if (link >= shnum) {
                r.fail("symbol table names string table " + std::to_string(link) +
                       ", which does not exist");
            }
            const std::uint32_t str_off = r.u32(sh(link) + 16);
            const std::uint32_t str_size = r.u32(sh(link) + 20);
            r.need(str_off, str_size, "symbol string table");
            r.need(offset, size, "symbol table");
            // A trailing partial entry is ignored: a size of 40 gives entries at 0 and 16 and
            // skips the last 8 bytes.
            for (std::uint64_t at = offset; at + kSymbolSize <= std::uint64_t{offset} + size;
                 at += kSymbolSize) {
                const std::uint32_t name = r.u32(at);
                const std::uint8_t info = r.u8(at + 12);
                const std::uint8_t kind = info & 0xf;
                if (name == 0 || kind == 3 || kind == 4) {  // unnamed, section or file symbols
                    continue;
                }
                Symbol s;
                s.name = r.name(str_off, str_size, name, "symbol");
                s.value = r.u32(at + 4);
                s.size = r.u32(at + 8);
                s.kind = kind == 1 ? SymbolKind::kObject
                                   : (kind == 2 ? SymbolKind::kFunction : SymbolKind::kOther);
                // The low four bits of info are the type and the high four the binding, so 0x12 is
                // a global function. Any nonzero binding counts as global, weak symbols included.
                s.global = (info >> 4) != 0;
                if (s.kind == SymbolKind::kFunction) {
                    // Clearing the bit turns 0x08000101 into 0x08000100, the address of the first
                    // instruction, which function_at compares with. Other kinds keep odd values,
                    // since data may sit at odd addresses.
                    s.value &= ~1u;
                }
                image.symbols_.push_back(std::move(s));
            }
            continue;
        }
        // Sections that take no memory at run time, such as debug information, are dropped before
        // their names or contents are read.
        if ((flags & kShfAlloc) == 0) {
            continue;
        }
        Section s;
        s.name = r.name(names_off, names_size, r.u32(h), "section");
        s.address = r.u32(h + 12);
        s.size = size;
        s.has_bits = type != kShtNobits;
        // A section without bits has a size in memory only, so checking that size against the file
        // would refuse a valid .bss larger than the file.
        if (s.has_bits) {
            r.need(offset, size, "section " + s.name);
            s.bytes = r.bytes(offset, size);
        }
        image.sections_.push_back(std::move(s));
    }
    return image;
}

// The first match wins when names repeat. The pointer refers into the image and must not outlive
// it; the same holds for symbol().
const ElfImage::Section* ElfImage::section(const std::string& name) const {
    for (const auto& s : sections_) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

const ElfImage::Symbol* ElfImage::symbol(const std::string& name) const {
    const Symbol* found = nullptr;
    for (const auto& s : symbols_) {
        // A later match replaces the found one only when it is global and the found one is local.
        // For local, global, global, the second is returned.
        if (s.name == name && (found == nullptr || (s.global && !found->global))) {
            found = &s;
        }
    }
    return found;
}

// For a function the result has bit 0 clear, so code that branches to it with BX must set the bit
// again.
std::uint32_t ElfImage::address_of(const std::string& name) const {
    const Symbol* s = symbol(name);
    if (s == nullptr) {
        throw InputError("the firmware image has no symbol " + name);
    }
    return s->value;
}

std::optional<std::string> ElfImage::function_at(std::uint32_t address) const {
    const Symbol* best = nullptr;
    for (const auto& s : symbols_) {
        if (s.kind != SymbolKind::kFunction) {
            continue;
        }
        // The first comparison keeps the subtraction from wrapping, and no end address is computed
        // that could overflow. A function at 0x100 of size 8 holds 0x107 but not 0x108; one of
        // size 0 matches only its start.
        const bool inside = address >= s.value &&
                            (address - s.value < s.size || (s.size == 0 && address == s.value));
        // Where ranges overlap, the function that starts closest below the address wins; with
        // equal starts the earlier symbol stays.
        if (inside && (best == nullptr || s.value > best->value)) {
            best = &s;
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return best->name;
}

}  // namespace nimbo
