#include "sim/cpu/elf_image.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "sim/core/errors.h"
#include "sim/core/hex.h"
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
    return "0x" + format_hex(v, 1);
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

// The fields of the ELF header past its identification.
struct Header {
    std::uint32_t entry = 0;
    std::uint32_t phoff = 0;
    std::uint32_t shoff = 0;
    std::uint16_t phentsize = 0;
    std::uint16_t phnum = 0;
    std::uint16_t shentsize = 0;
    std::uint16_t shnum = 0;
    std::uint16_t shstrndx = 0;
};

Header read_header(const Reader& r) {
    Header h;
    h.entry = r.u32(24);
    h.phoff = r.u32(28);
    h.shoff = r.u32(32);
    h.phentsize = r.u16(42);
    h.phnum = r.u16(44);
    h.shentsize = r.u16(46);
    h.shnum = r.u16(48);
    h.shstrndx = r.u16(50);
    return h;
}

// The loadable segment `i` whose program header is at `ph`.
ElfImage::Segment read_segment(const Reader& r, std::uint64_t ph, std::uint16_t i) {
    ElfImage::Segment s;
    const std::uint32_t offset = r.u32(ph + 4);
    s.virtual_address = r.u32(ph + 8);
    s.load_address = r.u32(ph + 12);
    const std::uint32_t filesz = r.u32(ph + 16);
    s.mem_size = r.u32(ph + 20);
    s.flags = r.u32(ph + 24);
    const std::string item = "segment " + std::to_string(i);
    if (filesz > s.mem_size) {
        r.fail(item + " has more file bytes (" + std::to_string(filesz) + ") than memory bytes (" +
               std::to_string(s.mem_size) + ")");
    }
    if (std::uint64_t{s.load_address} + s.mem_size > 0x100000000ull ||
        std::uint64_t{s.virtual_address} + s.mem_size > 0x100000000ull) {
        r.fail(item + " wraps around the end of the address space");
    }
    r.need(offset, filesz, item);
    s.bytes = r.bytes(offset, filesz);
    return s;
}

std::vector<ElfImage::Segment> read_segments(const Reader& r, const Header& header) {
    if (header.phnum == 0) {
        r.fail("the ELF file has no program headers, so nothing to load");
    }
    if (header.phentsize < kProgramHeaderSize) {
        r.fail("program header entries of " + std::to_string(header.phentsize) +
               " bytes are too small");
    }
    r.need(header.phoff, std::uint64_t{header.phentsize} * header.phnum, "program header table");
    std::vector<ElfImage::Segment> segments;
    for (std::uint16_t i = 0; i < header.phnum; ++i) {
        const std::uint64_t ph = header.phoff + std::uint64_t{i} * header.phentsize;
        if (r.u32(ph) == kPtLoad) {
            segments.push_back(read_segment(r, ph, i));
        }
    }
    if (segments.empty()) {
        r.fail("the ELF file has no loadable segment");
    }
    return segments;
}

// The section header table, checked, with its section name table.
struct SectionTable {
    std::uint32_t offset = 0;
    std::uint16_t entry_size = 0;
    std::uint16_t count = 0;
    std::uint32_t names_offset = 0;
    std::uint32_t names_size = 0;

    std::uint64_t header(std::uint32_t index) const {
        return offset + std::uint64_t{index} * entry_size;
    }
};

SectionTable read_section_table(const Reader& r, const Header& header) {
    if (header.shentsize < kSectionHeaderSize) {
        r.fail("section header entries of " + std::to_string(header.shentsize) +
               " bytes are too small");
    }
    r.need(header.shoff, std::uint64_t{header.shentsize} * header.shnum, "section header table");
    SectionTable t{header.shoff, header.shentsize, header.shnum, 0, 0};
    if (header.shstrndx >= header.shnum) {
        r.fail("section name table index " + std::to_string(header.shstrndx) + " is out of range");
    }
    t.names_offset = r.u32(t.header(header.shstrndx) + 16);
    t.names_size = r.u32(t.header(header.shstrndx) + 20);
    r.need(t.names_offset, t.names_size, "section name table");
    return t;
}

// The named symbols of the symbol table whose section header is at `h`, added to `symbols`.
void read_symbols(const Reader& r, const SectionTable& table, std::uint64_t h,
                  std::vector<ElfImage::Symbol>& symbols) {
    const std::uint32_t offset = r.u32(h + 16);
    const std::uint32_t size = r.u32(h + 20);
    const std::uint32_t link = r.u32(h + 24);
    if (link >= table.count) {
        r.fail("symbol table names string table " + std::to_string(link) +
               ", which does not exist");
    }
    const std::uint32_t str_off = r.u32(table.header(link) + 16);
    const std::uint32_t str_size = r.u32(table.header(link) + 20);
    r.need(str_off, str_size, "symbol string table");
    r.need(offset, size, "symbol table");
    for (std::uint64_t at = offset; at + kSymbolSize <= std::uint64_t{offset} + size;
         at += kSymbolSize) {
        const std::uint32_t name = r.u32(at);
        const std::uint8_t info = r.u8(at + 12);
        const std::uint8_t kind = info & 0xf;
        if (name == 0 || kind == 3 || kind == 4) {  // unnamed, section or file symbols
            continue;
        }
        ElfImage::Symbol s;
        s.name = r.name(str_off, str_size, name, "symbol");
        s.value = r.u32(at + 4);
        s.size = r.u32(at + 8);
        s.kind = kind == 1
                     ? ElfImage::SymbolKind::kObject
                     : (kind == 2 ? ElfImage::SymbolKind::kFunction : ElfImage::SymbolKind::kOther);
        s.global = (info >> 4) != 0;
        if (s.kind == ElfImage::SymbolKind::kFunction) {
            s.value &= ~1u;
        }
        symbols.push_back(std::move(s));
    }
}

// The allocated section whose header is at `h`.
ElfImage::Section read_section(const Reader& r, const SectionTable& table, std::uint64_t h) {
    ElfImage::Section s;
    s.name = r.name(table.names_offset, table.names_size, r.u32(h), "section");
    s.address = r.u32(h + 12);
    s.size = r.u32(h + 20);
    s.has_bits = r.u32(h + 4) != kShtNobits;
    if (s.has_bits) {
        const std::uint32_t offset = r.u32(h + 16);
        r.need(offset, s.size, "section " + s.name);
        s.bytes = r.bytes(offset, s.size);
    }
    return s;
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
    const Header header = read_header(r);

    ElfImage image;
    image.entry_ = header.entry;
    image.segments_ = read_segments(r, header);
    // Section headers are optional for loading; without them there are no symbols.
    if (header.shnum == 0 || header.shoff == 0) {
        return image;
    }
    const SectionTable table = read_section_table(r, header);
    for (std::uint16_t i = 0; i < header.shnum; ++i) {
        const std::uint64_t h = table.header(i);
        const std::uint32_t type = r.u32(h + 4);
        if (type == kShtSymtab) {
            read_symbols(r, table, h, image.symbols_);
        } else if ((r.u32(h + 8) & kShfAlloc) != 0) {
            image.sections_.push_back(read_section(r, table, h));
        }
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
