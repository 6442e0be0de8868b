#include "sim/cpu/memory_map.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "sim/core/errors.h"
#include "sim/core/hex.h"

namespace nimbo {

MemoryMap::MemoryMap(const ElfImage& image)
    : flash_(kFlashSize, 0xFF), sram_(kSramSize, kSramFill), rom_(kRomSize, 0) {
    load_image(image);
    build_rom();
}

void MemoryMap::load_image(const ElfImage& image) {
    bool has_vectors = false;
    // The 64-bit parameters keep begin + size from wrapping: a segment at 0xFFFFFFF0 of 0x20 bytes
    // ends above 4 GiB and is rejected.
    auto inside = [](std::uint64_t begin, std::uint64_t size) {
        return (begin >= kFlashBase && begin + size <= kFlashBase + kFlashSize) ||
               (begin >= kSramBase && begin + size <= kSramBase + kSramSize);
    };
    for (const auto& s : image.segments()) {
        // Where the program runs, and where its bytes are flashed (the initial image of .data
        // sits in flash and is copied by the start-up).
        if (s.mem_size != 0 && !inside(s.virtual_address, s.mem_size)) {
            throw InputError("the firmware image places a segment at " + hex32(s.virtual_address) +
                             " (" + std::to_string(s.mem_size) +
                             " bytes) outside flash (0x00000000, 256 KiB) and SRAM (0x20000000, "
                             "32 KiB)");
        }
        if (s.bytes.empty()) {
            continue;
        }
        if (!inside(s.load_address, s.bytes.size())) {
            throw InputError("the firmware image loads " + std::to_string(s.bytes.size()) +
                             " bytes at " + hex32(s.load_address) + ", outside flash and SRAM");
        }
        // The range check above leaves only flash or SRAM, so one comparison tells them apart.
        // Flash starts at 0, which lets the load address serve directly as the buffer offset.
        if (s.load_address < kSramBase) {
            // Flashing writes the file bytes only; what a segment has beyond them is RAM.
            std::copy(s.bytes.begin(), s.bytes.end(), flash_.begin() + s.load_address);
            // Eight bytes cover the two words the core needs, and they must come from one segment
            // that starts exactly at 0.
            if (s.load_address == kFlashBase && s.bytes.size() >= 8) {
                has_vectors = true;
            }
        } else {
            // Like a debugger load: written into SRAM at every reset.
            sram_segments_.push_back(&s);
        }
    }
    if (!has_vectors) {
        throw InputError(
            "the firmware image has no vector table: nothing is loaded at address "
            "0x00000000, where the core takes its stack pointer and reset entry");
    }
}

void MemoryMap::build_rom() {
    // Stores little-endian without a bounds check, relying on the layout constants: the 32 tables
    // end at 0x01002100, where the stubs begin, and the last stub ends at 0x01004100, inside the
    // 64 KiB.
    auto put32 = [&](std::uint32_t address, std::uint32_t v) {
        const std::uint32_t off = address - kRomBase;
        for (unsigned i = 0; i < 4; ++i) {
            rom_[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    };
    for (std::uint32_t g = 0; g < kRomGroups; ++g) {
        const std::uint32_t table = kRomGroupTables + 256 * g;
        put32(kRomApiTable + 4 * g, table);
        for (std::uint32_t s = 0; s < kRomSlots; ++s) {
            const std::uint32_t stub = stub_address(kRomApiTable + 4 * g, s);
            // Bit 0 marks the target as Thumb code for an indirect branch; the stub itself sits at
            // the even address.
            put32(table + 4 * s, stub | 1u);
            put32(stub, 0x4770BE00u);  // bkpt #0; bx lr
        }
    }
}

// The fill must come first, or it would erase the segments. Bytes a segment has only in memory,
// such as .bss, keep the fill pattern.
void MemoryMap::reset_sram() {
    std::fill(sram_.begin(), sram_.end(), kSramFill);
    for (const auto* s : sram_segments_) {
        std::copy(s->bytes.begin(), s->bytes.end(), sram_.begin() + (s->load_address - kSramBase));
    }
}

std::uint8_t* MemoryMap::locate(std::uint32_t address, std::uint32_t size, bool write) {
    auto inside = [&](std::uint32_t base, std::uint32_t length) {
        // Subtracting on both sides avoids overflow near the top of the address space. A 4-byte
        // access at 0x20007FFC passes (0x7FFC <= 0x7FFC), one at 0x20007FFD does not. Alignment is
        // not checked.
        return address >= base && address - base <= length - size;
    };
    if (inside(kSramBase, kSramSize)) {
        return sram_.data() + (address - kSramBase);
    }
    if (inside(kFlashBase, kFlashSize)) {
        if (write) {
            throw GuestFault("write to flash at " + hex32(address), address);
        }
        return flash_.data() + (address - kFlashBase);
    }
    if (inside(kRomBase, kRomSize)) {
        if (write) {
            throw GuestFault("write to ROM at " + hex32(address), address);
        }
        return rom_.data() + (address - kRomBase);
    }
    throw GuestFault(std::string(write ? "write to" : "read of") + " address " + hex32(address) +
                         ", which is neither flash nor SRAM",
                     address);
}

std::uint32_t MemoryMap::bit_band_read(std::uint32_t address) const {
    const BitBandBit b = bit_band_bit(address - kSramBitBand);
    return (sram_[b.byte] >> b.bit) & 1u;
}

void MemoryMap::bit_band_write(std::uint32_t address, std::uint32_t value) {
    const BitBandBit b = bit_band_bit(address - kSramBitBand);
    const auto bit = static_cast<std::uint8_t>(1u << b.bit);
    std::uint8_t& byte = sram_[b.byte];
    byte = static_cast<std::uint8_t>((value & 1u) != 0 ? byte | bit : byte & ~bit);
}

std::optional<std::uint16_t> MemoryMap::fetch16(std::uint32_t address) const {
    auto from = [&](const std::vector<std::uint8_t>& m,
                    std::uint32_t base) -> std::optional<std::uint16_t> {
        // In 64 bits: an address at the top of the space must not wrap round to the start.
        if (address < base || std::uint64_t{address} - base + 2 > m.size()) {
            return std::nullopt;
        }
        const std::uint8_t* p = m.data() + (address - base);
        return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    };
    if (auto v = from(flash_, kFlashBase)) {
        return v;
    }
    if (auto v = from(sram_, kSramBase)) {
        return v;
    }
    return from(rom_, kRomBase);
}

const std::uint8_t* MemoryMap::bytes(std::uint32_t address, std::uint32_t size) const {
    for (const auto& [m, base] : {std::pair{&flash_, kFlashBase}, std::pair{&sram_, kSramBase},
                                  std::pair{&rom_, kRomBase}}) {
        if (address >= base && std::uint64_t{address} - base + size <= m->size()) {
            return m->data() + (address - base);
        }
    }
    return nullptr;
}

std::uint8_t MemoryMap::read8(std::uint32_t address) {
    return *locate(address, 1, false);
}

std::uint16_t MemoryMap::read16(std::uint32_t address) {
    const std::uint8_t* p = locate(address, 2, false);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t MemoryMap::read32(std::uint32_t address) {
    const std::uint8_t* p = locate(address, 4, false);
    // Each byte is widened before shifting, since a top byte of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void MemoryMap::write8(std::uint32_t address, std::uint8_t value) {
    *locate(address, 1, true) = value;
}

void MemoryMap::write16(std::uint32_t address, std::uint16_t value) {
    std::uint8_t* p = locate(address, 2, true);
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

void MemoryMap::write32(std::uint32_t address, std::uint32_t value) {
    std::uint8_t* p = locate(address, 4, true);
    for (unsigned i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Group pointer 0x01000014 and slot 3 give group 1, index 67 and stub 0x0100220C. Neither argument
// is range-checked.
std::uint32_t MemoryMap::stub_address(std::uint32_t group_pointer, std::uint32_t slot) {
    const std::uint32_t group = (group_pointer - kRomApiTable) / 4;
    return kRomStubs + 4 * (kRomSlots * group + slot);
}

std::optional<RomCall> MemoryMap::stub_call(std::uint32_t address) {
    // Accepts the address with or without its Thumb bit. The alignment test below then rejects the
    // second halfword of a stub, its bx lr.
    address &= ~1u;
    if (address < kRomStubs || address >= kRomStubs + 4 * kRomSlots * kRomGroups ||
        (address & 3u) != 0) {
        return std::nullopt;
    }
    const std::uint32_t index = (address - kRomStubs) / 4;
    RomCall call;
    call.group = kRomApiTable + 4 * (index / kRomSlots);
    call.slot = index % kRomSlots;
    return call;
}

}  // namespace nimbo
