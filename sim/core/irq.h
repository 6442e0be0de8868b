// How a peripheral model raises an exception on the CPU without knowing the CPU.
#pragma once

namespace nimbo {

class ExceptionSink {
  public:
    virtual ~ExceptionSink() = default;
    // Marks exception `number` (15 = SysTick, 16 + n = interrupt n) pending. The CPU takes it at
    // the next instruction boundary, also inside a blocking ROM call.
    virtual void set_pending(unsigned number) = 0;
};

}  // namespace nimbo
