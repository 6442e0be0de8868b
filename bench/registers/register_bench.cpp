// The cost of a register access from firmware: host nanoseconds per pass of a loop that toggles
// PF2 through GPIODATA or loads UART0's UARTFR, beside the same loop storing into SRAM and one
// calling ROM_GPIOPinWrite.
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/common/bench_args.h"
#include "sim/board/board.h"

namespace nimbo {
namespace {

constexpr std::uint32_t kPasses = 2'000'000;

// Host seconds for `passes` passes of the loop at `label`, run to its end.
double seconds(const ElfImage& image, const char* label, std::uint32_t passes) {
    Board board(image);
    board.cpu().set_reg(0, passes);
    board.cpu().set_reg(15, image.address_of(label));
    const auto start = std::chrono::steady_clock::now();
    // At most 12 instructions a pass at 16 MHz; the loop then ends at a branch to itself, which
    // takes no host time.
    board.run_until(cycles_to_time(12ull * passes + 1000, 16'000'000));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace
}  // namespace nimbo

int main(int argc, char** argv) {
    using namespace nimbo;
    return bench::run_bench("register-bench", [&] {
        bench::arguments(argc, argv, 0, "register-bench");
        const ElfImage image = ElfImage::load_file(REGISTER_LOOPS_IMAGE);
        const double sram = seconds(image, "sram_loop", kPasses);
        const double regs = seconds(image, "register_loop", kPasses);
        const double uart = seconds(image, "uart_loop", kPasses);
        const double rom = seconds(image, "rom_loop", kPasses);
        const auto ns = [](double s) { return s * 1e9 / kPasses; };
        std::printf("%u passes each (host ns per pass):\n", kPasses);
        std::printf("  store into SRAM:            %8.1f\n", ns(sram));
        std::printf("  store into GPIODATA:        %8.1f  (%.1f ns per register access)\n",
                    ns(regs), ns(regs) - ns(sram));
        std::printf("  load of UARTFR:             %8.1f  (%.1f ns per register access)\n",
                    ns(uart), ns(uart) - ns(sram));
        std::printf("  ROM_GPIOPinWrite:           %8.1f\n", ns(rom));
    });
}
