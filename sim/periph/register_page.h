// The register page of one peripheral model, served from its table (sim/chip): the values of its
// registers, the access rules of each row, and the hooks by which the model computes a value or
// acts on a write.
//
// Two doors lead to the same values: the bus (read() and write(), the firmware's loads and stores
// with the chip's rules) and the model (value() and set(), which the ROM's operations and the
// model's own logic use, with no rules and no hooks). A debugger looks through a third, peek():
// what a read of the bus would return, with none of its effects.
//
// The bus door:
// - a read of a row returns its read hook's value when it has one, else the stored value; a
//   kWriteOnly row reads 0, a kReadClears row is cleared by the read, and the row's read effect
//   (a FIFO's pop) runs after the value is taken. A read hook only computes the value and changes
//   nothing: a peek calls it too. What the chip's read changes goes into the read effect;
// - a write changes only the row's writable bits (kReadWrite, kWriteOnly), clears the bits written
//   as 1 (kWriteOneToClear) or nothing (kReadOnly), then calls the row's write hook with the old
//   value and the bits written (on every write, also one that changed nothing);
// - a kAddressMasked row (GPIODATA) sees only the bits that bits 9:2 of the address select;
// - byte and halfword accesses see and change only their lanes of the word;
// - a reserved offset reads 0 and ignores writes; a kUnmodelled row, and an access that crosses a
//   word, is an EmulatorLimit naming the register and its address.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/chip/registers.h"

namespace nimbo {

class RegisterPage {
  public:
    using ReadHook = std::function<std::uint32_t()>;
    using ReadEffect = std::function<void()>;
    // `old`: the value before the write; `written`: the bits the write carried, in place in the
    // word (only its lanes, and the address mask's bits of a kAddressMasked row).
    using WriteHook = std::function<void(std::uint32_t old, std::uint32_t written)>;

    // `owner` names the peripheral in messages ("GPIO port F"), `base` its page.
    RegisterPage(std::string owner, std::uint32_t base, std::uint32_t page_size,
                 std::span<const chip::Register> table);

    const std::string& owner() const { return owner_; }
    std::uint32_t base() const { return base_; }
    std::uint32_t page_size() const { return page_size_; }
    // The rows it serves, and a row's reset value (the table's, or set_reset()'s).
    std::span<const chip::Register> table() const { return table_; }
    std::uint32_t reset_value(std::uint32_t offset) const { return resets_[row(offset)]; }

    // The bus door; `offset` from the base.
    std::uint32_t read(std::uint32_t offset, unsigned size);
    void write(std::uint32_t offset, unsigned size, std::uint32_t value);
    // What read() would return, changing nothing (no clearing, no read effect); nullopt for a
    // kUnmodelled row and for an access across a word, which read() refuses.
    std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) const;

    // The model's door, by the row's offset (any offset inside a row of several words).
    std::uint32_t value(std::uint32_t offset) const { return values_[row(offset)]; }
    void set(std::uint32_t offset, std::uint32_t value) { values_[row(offset)] = value; }
    void on_read(std::uint32_t offset, ReadHook hook) {
        read_hooks_[row(offset)] = std::move(hook);
    }
    void on_read_effect(std::uint32_t offset, ReadEffect effect) {
        read_effects_[row(offset)] = std::move(effect);
    }
    void on_write(std::uint32_t offset, WriteHook hook) {
        write_hooks_[row(offset)] = std::move(hook);
    }

    // The reset value of a row, where it differs from the table's (a port's GPIOCR).
    void set_reset(std::uint32_t offset, std::uint32_t value) { resets_[row(offset)] = value; }
    // Every register to its reset value; no hook is called.
    void reset();

    // The row at `offset`, or nullptr for a reserved offset.
    const chip::Register* find(std::uint32_t offset) const;

  private:
    static constexpr std::int16_t kReserved = -1;

    // Index of the row at `offset`; the model names only offsets of its table (std::logic_error).
    std::size_t row(std::uint32_t offset) const;
    // The value a read of `size` bytes at `offset` of row `r` sees.
    std::uint32_t looked_at(const chip::Register& r, std::uint32_t offset, unsigned size) const;
    [[noreturn]] void limit(const chip::Register& r, std::uint32_t offset,
                            const std::string& why) const;

    std::string owner_;
    std::uint32_t base_;
    std::uint32_t page_size_;
    std::span<const chip::Register> table_;
    std::vector<std::int16_t> index_;  // row per word of the page, kReserved where none
    std::vector<std::uint32_t> values_;
    std::vector<std::uint32_t> resets_;
    std::vector<ReadHook> read_hooks_;
    std::vector<ReadEffect> read_effects_;
    std::vector<WriteHook> write_hooks_;
};

}  // namespace nimbo
