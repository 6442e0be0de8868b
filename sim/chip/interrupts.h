// The TM4C123GH6PM's interrupt numbers, from the datasheet's interrupt table: interrupt n is
// exception 16 + n, its handler word 16 + n of the vector table. Numbers the chip leaves reserved
// (41, 42, 52, 53, 64-67, 72-91, 107, 108, 114, 115) have no name here.
#pragma once

#include <array>

namespace nimbo::chip {

inline constexpr unsigned kIrqGpioA = 0;
inline constexpr unsigned kIrqGpioB = 1;
inline constexpr unsigned kIrqGpioC = 2;
inline constexpr unsigned kIrqGpioD = 3;
inline constexpr unsigned kIrqGpioE = 4;
inline constexpr unsigned kIrqUart0 = 5;
inline constexpr unsigned kIrqUart1 = 6;
inline constexpr unsigned kIrqSsi0 = 7;
inline constexpr unsigned kIrqI2c0 = 8;
inline constexpr unsigned kIrqWatchdog = 18;  // Watchdog0 and Watchdog1 share it
inline constexpr unsigned kIrqTimer0A = 19;
inline constexpr unsigned kIrqTimer0B = 20;
inline constexpr unsigned kIrqTimer1A = 21;
inline constexpr unsigned kIrqTimer1B = 22;
inline constexpr unsigned kIrqTimer2A = 23;
inline constexpr unsigned kIrqTimer2B = 24;
inline constexpr unsigned kIrqSysCtl = 28;
inline constexpr unsigned kIrqGpioF = 30;
inline constexpr unsigned kIrqUart2 = 33;
inline constexpr unsigned kIrqSsi1 = 34;
inline constexpr unsigned kIrqTimer3A = 35;
inline constexpr unsigned kIrqTimer3B = 36;
inline constexpr unsigned kIrqCan0 = 39;
inline constexpr unsigned kIrqCan1 = 40;
inline constexpr unsigned kIrqSsi2 = 57;
inline constexpr unsigned kIrqSsi3 = 58;
inline constexpr unsigned kIrqUart3 = 59;
inline constexpr unsigned kIrqUart4 = 60;
inline constexpr unsigned kIrqUart5 = 61;
inline constexpr unsigned kIrqUart6 = 62;
inline constexpr unsigned kIrqUart7 = 63;
inline constexpr unsigned kIrqTimer4A = 70;
inline constexpr unsigned kIrqTimer4B = 71;
inline constexpr unsigned kIrqTimer5A = 92;
inline constexpr unsigned kIrqTimer5B = 93;
inline constexpr unsigned kIrqWTimer0A = 94;  // WTimer n A at 94 + 2n, B at 95 + 2n (n 0-5)
inline constexpr unsigned kIrqWTimer5B = 105;

// UART n and SSI n by instance.
inline constexpr std::array<unsigned, 8> kIrqUart{kIrqUart0, kIrqUart1, kIrqUart2, kIrqUart3,
                                                  kIrqUart4, kIrqUart5, kIrqUart6, kIrqUart7};
inline constexpr std::array<unsigned, 4> kIrqSsi{kIrqSsi0, kIrqSsi1, kIrqSsi2, kIrqSsi3};

}  // namespace nimbo::chip
