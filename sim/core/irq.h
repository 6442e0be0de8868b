// How a peripheral model raises an exception on the CPU without knowing the CPU.
#pragma once

namespace nimbo {

class ExceptionSink {
  public:
    virtual ~ExceptionSink() = default;
    // Marks exception `number` (15 = SysTick, 16 + n = interrupt n) pending. The CPU takes it at
    // the next instruction boundary, also inside a blocking ROM call.
    virtual void set_pending(unsigned number) = 0;
    // The level of interrupt `number`'s line (16 + n for interrupt n), as the NVIC samples it: the
    // line's rising edge makes the interrupt pending; while the line stays asserted the interrupt
    // is pending again after its handler returns, and a clear through ICPR does not clear it.
    virtual void set_line(unsigned number, bool asserted) = 0;
};

// One peripheral's interrupt line to the NVIC, at the chip's interrupt number (chip/interrupts.h).
// The peripheral sets its level whenever its masked interrupt status changes (asserted while any
// source is both raised and unmasked); the sink hears only the changes.
class InterruptLine {
  public:
    static constexpr unsigned kFirstInterrupt = 16;  // exception number of interrupt 0

    InterruptLine(ExceptionSink& sink, unsigned interrupt) : sink_(sink), interrupt_(interrupt) {}

    void set(bool asserted) {
        if (asserted != asserted_) {
            asserted_ = asserted;
            sink_.set_line(kFirstInterrupt + interrupt_, asserted);
        }
    }
    bool asserted() const { return asserted_; }
    unsigned interrupt() const { return interrupt_; }

  private:
    ExceptionSink& sink_;
    unsigned interrupt_;
    bool asserted_ = false;
};

}  // namespace nimbo
