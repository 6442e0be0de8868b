// The chip's memory as the firmware sees it, held in host buffers that the engine maps:
//
//   0x00000000  flash, 256 KiB, read-only to the firmware (the image is "flashed" at load time)
//   0x01000000  ROM: the API table (group-table pointers at 0x01000010 + 4 n), the group tables and
//               one stub `bkpt #0; bx lr` per slot; a stub hit is handed to the ROM handler
//   0x20000000  SRAM, 32 KiB
//
// The regions and the API table's address are the chip's (sim/chip); the group tables and stubs
// behind it are the board's own ROM. Plain C++: loading an image, the ROM layout and guest
// accesses need no engine.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/chip/rom_map.h"
#include "sim/core/guest_memory.h"
#include "sim/core/rom_call.h"
#include "sim/cpu/elf_image.h"

namespace nimbo {

class MemoryMap final : public GuestMemory {
  public:
    static constexpr std::uint32_t kFlashBase = chip::kFlashBase;
    static constexpr std::uint32_t kFlashSize = chip::kFlashSize;
    static constexpr std::uint32_t kSramBase = chip::kSramBase;
    static constexpr std::uint32_t kSramSize = chip::kSramSize;
    static constexpr std::uint32_t kRomBase = chip::kRomBase;
    static constexpr std::uint32_t kRomSize = chip::kRomSize;
    static constexpr std::uint32_t kRomApiTable =
        chip::kRomApiTable;  // group-table pointer n at +4 n
    static constexpr std::uint32_t kRomGroups = 32;
    static constexpr std::uint32_t kRomSlots = 64;
    static constexpr std::uint32_t kRomGroupTables = 0x01000100;  // group n's table at + 256 n
    static constexpr std::uint32_t kRomStubs = 0x01002100;        // stub (n, s) at + 4 (64 n + s)
    static constexpr std::uint32_t kPeripheralBase = chip::kPeripheralBase;
    static constexpr std::uint32_t kPeripheralEnd = chip::kPeripheralEnd;
    // What SRAM holds at reset (the chip's SRAM is undefined at power-up; a pattern makes a missing
    // initialisation visible and lets the stack high-water mark be measured).
    static constexpr std::uint8_t kSramFill = 0xA5;

    // Flashes `image` (it must outlive the map) and builds the ROM. An image that does not fit is
    // an InputError.
    explicit MemoryMap(const ElfImage& image);

    // SRAM as at power-up: the fill pattern, then the image's segments placed in SRAM.
    void reset_sram();

    // Flash and ROM read-only, SRAM read-write; anything else throws GuestFault.
    std::uint8_t read8(std::uint32_t address) override;
    std::uint32_t read32(std::uint32_t address) override;
    void write8(std::uint32_t address, std::uint8_t value) override;
    void write32(std::uint32_t address, std::uint32_t value) override;
    std::uint16_t read16(std::uint32_t address);
    void write16(std::uint32_t address, std::uint16_t value);
    // The SRAM's bit-band alias: the word at kSramBitBand + 32 n + 4 b is bit b of the SRAM byte
    // n; it reads as 0 or 1, and a write sets the bit to bit 0 of the value.
    static constexpr std::uint32_t kSramBitBand = 0x22000000;
    static constexpr std::uint32_t kSramBitBandSize = kSramSize * 32;
    std::uint32_t bit_band_read(std::uint32_t address) const;
    void bit_band_write(std::uint32_t address, std::uint32_t value);
    // The peripheral region's alias, alike: bit b of the byte at kPeripheralBase + n.
    static constexpr std::uint32_t kPeripheralBitBand = 0x42000000;
    static constexpr std::uint32_t kPeripheralBitBandSize = (kPeripheralEnd - kPeripheralBase) * 32;
    // The byte (from its region's base) and the bit that a word of an alias names, from the
    // word's offset in the alias.
    struct BitBandBit {
        std::uint32_t byte;
        unsigned bit;
    };
    static constexpr BitBandBit bit_band_bit(std::uint32_t alias_offset) {
        return {alias_offset / 32, (alias_offset / 4) % 8};
    }
    // The halfword at `address`, or nothing where there is no memory.
    std::optional<std::uint16_t> fetch16(std::uint32_t address) const;
    // The `size` bytes at `address` in flash, SRAM or the ROM; null where they are not all in one.
    const std::uint8_t* bytes(std::uint32_t address, std::uint32_t size) const;

    std::vector<std::uint8_t>& flash() { return flash_; }
    std::vector<std::uint8_t>& sram() { return sram_; }
    const std::vector<std::uint8_t>& sram() const { return sram_; }
    std::vector<std::uint8_t>& rom() { return rom_; }

    // Group-table pointer address and slot of a ROM stub, if `address` is one.
    static std::optional<RomCall> stub_call(std::uint32_t address);
    static std::uint32_t stub_address(std::uint32_t group_pointer, std::uint32_t slot);

  private:
    void load_image(const ElfImage& image);
    void build_rom();
    std::uint8_t* locate(std::uint32_t address, std::uint32_t size, bool write);

    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> sram_;
    std::vector<std::uint8_t> rom_;
    std::vector<const ElfImage::Segment*> sram_segments_;  // written into SRAM at every reset
};

}  // namespace nimbo
