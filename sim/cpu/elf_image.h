// A firmware image as the board flashes it: an ELF32 little-endian ARM executable.
//
// The loader trusts nothing in the file: every offset and size is checked against the file before
// it is read, and a file that is not an ARM executable is refused with an InputError that names
// the problem. The symbol table is kept, because tests and halt messages find firmware functions
// and variables by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbo {

class ElfImage {
  public:
    // A loadable segment: `bytes` go to `load_address` (the physical address, where flash holds the
    // initial image of .data); `mem_size` >= bytes.size().
    struct Segment {
        std::uint32_t load_address = 0;
        std::uint32_t virtual_address = 0;
        std::uint32_t mem_size = 0;
        std::uint32_t flags = 0;  // PF_X 1, PF_W 2, PF_R 4
        std::vector<std::uint8_t> bytes;
    };

    struct Section {
        std::string name;
        std::uint32_t address = 0;
        std::uint32_t size = 0;
        bool has_bits = false;            // false for .bss-like sections (SHT_NOBITS)
        std::vector<std::uint8_t> bytes;  // file contents when has_bits
    };

    enum class SymbolKind { kObject, kFunction, kOther };

    struct Symbol {
        std::string name;
        std::uint32_t value = 0;  // for functions bit 0 is cleared (the Thumb bit)
        std::uint32_t size = 0;
        SymbolKind kind = SymbolKind::kOther;
        bool global = false;
    };

    // Reads and checks `path`; InputError names the file and what is wrong with it.
    static ElfImage load_file(const std::string& path);
    // Checks `data`; `what` names the source in messages.
    static ElfImage parse(const std::vector<std::uint8_t>& data, const std::string& what);

    std::uint32_t entry() const { return entry_; }
    const std::vector<Segment>& segments() const { return segments_; }
    const std::vector<Section>& sections() const { return sections_; }
    const std::vector<Symbol>& symbols() const { return symbols_; }

    const Section* section(const std::string& name) const;
    // The symbol named `name` (a global one when both a global and a local exist).
    const Symbol* symbol(const std::string& name) const;
    // Address of `name`; InputError when the image has no such symbol.
    std::uint32_t address_of(const std::string& name) const;
    // The function whose range holds `address` (or starts at it), for messages.
    std::optional<std::string> function_at(std::uint32_t address) const;

  private:
    std::uint32_t entry_ = 0;
    std::vector<Segment> segments_;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
};

}  // namespace nimbo
