#include "sim/periph/register_page.h"

#include <stdexcept>

#include "sim/core/errors.h"
#include "sim/core/hex.h"

namespace nimbo {

using chip::Access;

RegisterPage::RegisterPage(std::string owner, std::uint32_t base, std::uint32_t page_size,
                           std::span<const chip::Register> table)
    : owner_(std::move(owner)),
      base_(base),
      page_size_(page_size),
      table_(table),
      index_(page_size / 4, kReserved),
      values_(table.size()),
      resets_(table.size()),
      read_hooks_(table.size()),
      read_effects_(table.size()),
      write_hooks_(table.size()) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        const chip::Register& r = table[i];
        for (std::uint32_t word = r.offset / 4; word < (r.offset + r.size) / 4; ++word) {
            if (word >= index_.size() || index_[word] != kReserved) {
                throw std::logic_error(owner_ + ": register " + std::string(r.name) +
                                       " overlaps another or leaves the page");
            }
            index_[word] = static_cast<std::int16_t>(i);
        }
        resets_[i] = r.reset;
    }
    reset();
}

void RegisterPage::reset() {
    values_ = resets_;
}

const chip::Register* RegisterPage::find(std::uint32_t offset) const {
    if (offset >= page_size_ || index_[offset / 4] == kReserved) {
        return nullptr;
    }
    return &table_[static_cast<std::size_t>(index_[offset / 4])];
}

std::size_t RegisterPage::row(std::uint32_t offset) const {
    if (offset >= page_size_ || index_[offset / 4] == kReserved) {
        throw std::logic_error(owner_ + " has no register at offset " +
                               hex32(offset, HexCase::kUpper));
    }
    return static_cast<std::size_t>(index_[offset / 4]);
}

void RegisterPage::limit(const chip::Register& r, std::uint32_t offset,
                         const std::string& why) const {
    throw EmulatorLimit(owner_ + " register " + std::string(r.name) + " at " +
                        hex32(base_ + offset, HexCase::kUpper) + " " + why);
}

namespace {

// The bits of the word that an access of `size` bytes at `offset` covers.
std::uint32_t lanes(std::uint32_t offset, unsigned size) {
    const std::uint32_t bytes = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1u);
    return bytes << (8 * (offset & 3u));
}

// GPIODATA: bits 9:2 of the address are the mask of the bits the access sees.
std::uint32_t address_mask(const chip::Register& r, std::uint32_t offset) {
    return r.access == Access::kAddressMasked ? ((offset >> 2) & 0xFFu) : 0xFFFFFFFFu;
}

}  // namespace

std::uint32_t RegisterPage::read(std::uint32_t offset, unsigned size) {
    const chip::Register* r = find(offset);
    if (r == nullptr) {
        return 0;
    }
    if (r->access == Access::kUnmodelled) {
        limit(*r, offset, "is not modelled by the emulated board");
    }
    if ((offset & 3u) + size > 4) {
        limit(*r, offset, "is read across a word boundary, which the board does not model");
    }
    const std::uint32_t value = looked_at(*r, offset, size);
    const std::size_t i = static_cast<std::size_t>(index_[offset / 4]);
    if (r->access == Access::kReadClears) {
        values_[i] &= ~lanes(offset, size);
    }
    if (read_effects_[i]) {
        read_effects_[i]();
    }
    return value;
}

std::optional<std::uint32_t> RegisterPage::peek(std::uint32_t offset, unsigned size) const {
    const chip::Register* r = find(offset);
    if (r == nullptr) {
        return 0;
    }
    if (r->access == Access::kUnmodelled || (offset & 3u) + size > 4) {
        return std::nullopt;
    }
    return looked_at(*r, offset, size);
}

std::uint32_t RegisterPage::looked_at(const chip::Register& r, std::uint32_t offset,
                                      unsigned size) const {
    const std::size_t i = static_cast<std::size_t>(index_[offset / 4]);
    std::uint32_t word = 0;
    if (r.access != Access::kWriteOnly) {
        word = read_hooks_[i] ? read_hooks_[i]() : values_[i];
    }
    word &= address_mask(r, offset) & lanes(offset, size);
    return word >> (8 * (offset & 3u));
}

void RegisterPage::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const chip::Register* r = find(offset);
    if (r == nullptr) {
        return;
    }
    if (r->access == Access::kUnmodelled) {
        limit(*r, offset, "is not modelled by the emulated board");
    }
    if ((offset & 3u) + size > 4) {
        limit(*r, offset, "is written across a word boundary, which the board does not model");
    }
    const std::size_t i = static_cast<std::size_t>(index_[offset / 4]);
    const std::uint32_t old = values_[i];
    const std::uint32_t bits = r->writable & lanes(offset, size) & address_mask(*r, offset);
    const std::uint32_t v =
        (value << (8 * (offset & 3u))) & lanes(offset, size) & address_mask(*r, offset);
    switch (r->access) {
        case Access::kReadWrite:
        case Access::kWriteOnly:
        case Access::kAddressMasked:
            values_[i] = (old & ~bits) | (v & bits);
            break;
        case Access::kWriteOneToClear:
            values_[i] = old & ~(v & bits);
            break;
        case Access::kReadOnly:
        case Access::kReadClears:
        case Access::kUnmodelled:
            break;
    }
    if (write_hooks_[i]) {
        write_hooks_[i](old, v);
    }
}

}  // namespace nimbo
