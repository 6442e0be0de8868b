// A guest that programs SysTick by its registers, times itself with DWT_CYCCNT and prints on ITM
// port 0: on the board (the cycle counter against the board's cycles, SysTick's registers as a
// debugger reads them) and through nimbo-sim --itm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sim/board/board.h"
#include "tests/support/command.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kItmText = "hello from ITM\nfive ticks\n";
constexpr std::uint32_t kSysTickCsr = 0xE000E010;
constexpr std::uint32_t kCyccnt = 0xE0001004;

class OnEngine : public ::testing::TestWithParam<EngineKind> {};

TEST_P(OnEngine, Guest_CycleCounterIsTheBoardsCycles_SysTickTicksAndItmPrints) {
    Board board(SYSTEM_REGISTERS_IMAGE, EngineChoice{GetParam()});
    std::string itm;
    board.cpu().set_itm_output([&itm](std::uint8_t b) { itm.push_back(static_cast<char>(b)); });
    const ElfImage& image = board.image();
    auto run_to = [&](const char* label) {
        const std::uint32_t at = image.address_of(label);
        board.cpu().add_breakpoint(at);
        ASSERT_EQ(board.run_until(100 * kMillisecond), Cpu::Stop::kBreakpoint) << label;
        ASSERT_EQ(board.cpu().reg(15), at);
        board.cpu().remove_breakpoint(at);
    };
    run_to("cyccnt_enable");
    const std::uint64_t enabled = board.cpu().cycles();  // the store that starts it
    run_to("cyccnt_read");
    const std::uint64_t read = board.cpu().cycles();
    run_to("done");
    EXPECT_EQ(board.cpu().read32(image.address_of("cyccnt")), read - enabled);
    EXPECT_EQ(board.cpu().read32(kCyccnt), board.cpu().cycles() - enabled) << "a debugger's read";
    EXPECT_EQ(board.cpu().read32(image.address_of("ticks")), 5u);
    EXPECT_EQ(board.chip().systick.interrupts(), 5u);
    EXPECT_GT(board.now(), 5 * kMillisecond);
    EXPECT_LT(board.now(), 6 * kMillisecond);
    EXPECT_EQ(board.cpu().read32(0xE000E014), 15999u) << "RVR as the guest wrote it";
    // The guest never read CSR: COUNTFLAG is set, and a debugger's reads leave it so.
    EXPECT_EQ(board.cpu().read32(kSysTickCsr), 0x10007u);
    EXPECT_EQ(board.cpu().read32(kSysTickCsr), 0x10007u);
    EXPECT_EQ(board.cpu().read8(0xE000ED23), 0xE0u) << "SysTick's priority: 3 bits kept";
    EXPECT_EQ(itm, kItmText);
}

INSTANTIATE_TEST_SUITE_P(EveryEngine, OnEngine,
                         ::testing::Values(EngineKind::kUnicorn, EngineKind::kInterpreter),
                         [](const ::testing::TestParamInfo<EngineKind>& info) {
                             return std::string(engine_name(info.param));
                         });

TEST(SystemRegisters, NimboSim_ItmOutputGoesToItsFileOrStandardOutput) {
    const fs::path dir = fs::temp_directory_path() / ("nimbo_itm_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string itm = (dir / "itm.txt").string();
    const std::string uart = (dir / "uart.txt").string();
    auto r = test_support::run_captured(
        NIMBO_SIM, {"--time", "20ms", "--itm", itm, "--uart", uart, SYSTEM_REGISTERS_IMAGE}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test_support::slurp(itm), kItmText);
    EXPECT_EQ(test_support::slurp(uart), "");
    r = test_support::run_captured(
        NIMBO_SIM, {"--time", "20ms", "--itm", "-", "--uart", uart, SYSTEM_REGISTERS_IMAGE}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kItmText);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace nimbo
