#include "sim/periph/sysctl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ROM_Api.h"
#include "sim/core/errors.h"

namespace nimbo {
namespace {

// The crystal fitted to the board. The decoder takes it as an argument because a word that runs
// from the main oscillator must name the crystal that is really there.
constexpr std::uint32_t kCrystal = 16'000'000;

struct ClockCase {
    const char* what;
    std::uint32_t word;
    std::uint32_t hz;
};

// Words as SysCtlClockSet takes them: SYSDIV | USE_PLL or USE_OSC (0x3800) | XTAL | OSC.
const ClockCase kClockWords[] = {
    // PLL, RCC2 with DIV400: 400 MHz / (2 × SYSDIV2 + LSB + 1)
    {"SYSDIV_2_5 PLL from the 16 MHz crystal", 0xC1000540, 80'000'000},
    {"SYSDIV_2_5 PLL from PIOSC", 0xC1000550, 80'000'000},
    {"SYSDIV_3_5 PLL", 0xC1800540, 57'142'857},
    // PLL, RCC: 200 MHz / (SYSDIV + 1)
    {"SYSDIV_3 PLL", 0x01400540, 66'666'666},
    {"SYSDIV_4 PLL", 0x01C00540, 50'000'000},
    {"SYSDIV_5 PLL", 0x02400540, 40'000'000},
    {"SYSDIV_1 PLL, divider forced to /16", 0x07800540, 12'500'000},
    // Oscillator without PLL
    {"main oscillator, no divider", 0x00003D40, 16'000'000},
    {"PIOSC, no divider", 0x00003810, 16'000'000},
    {"PIOSC / 4", 0x00003820, 4'000'000},
    {"PIOSC with SYSDIV_4", 0x01C03810, 4'000'000},
    {"SYSDIV_1 with PIOSC is undivided", 0x07803810, 16'000'000},
    {"RCC2 SYSDIV_17 with PIOSC", 0x88403810, 941'176},
    {"XTAL is ignored with PIOSC", 0x00003810 | (0x03u << 6), 16'000'000},
};

// In 0xC1000540 the SYSDIV2 field is 2 and its LSB is 0, so 400 MHz is divided by 2 × 2 + 0 + 1 =
// 5, giving 80 MHz. Results are cut to whole hertz: 400 MHz / 7 is expected as 57142857 and 16 MHz
// / 17 as 941176.
TEST(ClockWord, Decode_SupportedWords_GiveTheirFrequency) {
    for (const auto& c : kClockWords) {
        EXPECT_EQ(decode_clock_word(c.word, kCrystal), c.hz) << c.what;
    }
}

TEST(ClockWord, Decode_SeparateConstantsOfTheRomHeader_Give80MHz) {
    // Ties the words written as plain numbers in the table to the header's named constants.
    EXPECT_EQ(
        decode_clock_word(SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ,
                          kCrystal),
        80'000'000u);
}

struct BadWordCase {
    std::uint32_t word;
    const char* reason;  // part of the message
};

// Two rows reach 100 MHz by different fields: 0x00C00540 through 200 MHz / (1 + 1), and 0xC0C00540
// through 400 MHz / (2 × 1 + 1 + 1). Reserved XTAL value 3 is refused here with the main
// oscillator, though the table above accepts it with PIOSC, where the field is not used.
const BadWordCase kBadWords[] = {
    {0xC1000541, "disabled (MOSCDIS)"},
    {0xC1000380, "names a 8000000 Hz crystal"},
    {0x00C00540, "100000000 Hz, above"},
    {0xC0C00540, "100000000 Hz, above"},
    {0x00003830, "low-frequency"},
    {0xC1000544, "bits 0x00000004 belong to no clock field"},
    {0x20000540, "bits 0x20000000 belong to no clock field"},
    {0x01C02540, "powered down"},
    {0x000038C0, "XTAL value 3 is reserved"},
    {0x41000540, "USERCC2"},
    {0xC1000560, "PIOSC / 4 cannot drive the PLL"},
    {0xC1000510, "XTAL must name 16 MHz"},
    {0xC1003D40, "DIV400 without the PLL"},
    {0x10000540, "SYSDIV has 4 bits"},
};

TEST(ClockWord, Decode_UnsupportedWords_AreEmulatorLimitsNamingTheWord) {
    for (const auto& c : kBadWords) {
        char word[16];
        std::snprintf(word, sizeof word, "0x%08X", c.word);
        // Caught by hand instead of with EXPECT_THROW because the text matters: it must show the
        // whole word and the reason. An exception of another type is not caught here and fails the
        // test.
        try {
            decode_clock_word(c.word, kCrystal);
            ADD_FAILURE() << word << " was accepted";
        } catch (const EmulatorLimit& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(word), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
    }
}

TEST(ClockWord, Decode_CrystalOfAnotherBoard_IsHonoured) {
    // XTAL_8MHZ with the PLL on a board with an 8 MHz crystal still gives 80 MHz.
    EXPECT_EQ(decode_clock_word(0xC1000380, 8'000'000), 80'000'000u);
    // Without the PLL the crystal's own frequency comes out undivided, so the result follows the
    // board and not a fixed 16 MHz.
    EXPECT_EQ(decode_clock_word(0x00003B80, 8'000'000), 8'000'000u);
}

class SysCtlTest : public ::testing::Test {
  protected:
    SysCtl sysctl;
    std::vector<ClockChange> changes;
    void SetUp() override {
        sysctl.add_clock_listener([this](const ClockChange& c) { changes.push_back(c); });
    }
};

TEST_F(SysCtlTest, Reset_RunsFromPiosc) {
    EXPECT_EQ(sysctl.clock_hz(), 16'000'000u);
}

TEST_F(SysCtlTest, SetClock_NewFrequency_NotifiesOldAndNewOnce) {
    sysctl.set_clock(0xC1000540);
    EXPECT_EQ(sysctl.clock_hz(), 80'000'000u);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].old_hz, 16'000'000u);
    EXPECT_EQ(changes[0].new_hz, 80'000'000u);

    sysctl.set_clock(0xC1000550);  // same 80 MHz from another source: no change to report
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(SysCtlTest, SetClock_UnsupportedWord_KeepsTheClockAndReportsNothing) {
    // This word asks for 100 MHz. It must be refused before the clock is touched, or listeners and
    // clock_hz would disagree.
    EXPECT_THROW(sysctl.set_clock(0x00C00540), EmulatorLimit);
    EXPECT_EQ(sysctl.clock_hz(), 16'000'000u);
    EXPECT_TRUE(changes.empty());
}

TEST_F(SysCtlTest, RemovedListener_HearsNoMoreChanges) {
    int heard = 0;
    const ObserverId id = sysctl.add_clock_listener([&](const ClockChange&) { ++heard; });
    sysctl.set_clock(0xC1000540);
    sysctl.remove_clock_listener(id);
    sysctl.set_clock(0x00003810);
    EXPECT_EQ(heard, 1);
    // The fixture's listener hears both changes, to 80 MHz and back to 16 MHz; the removed one
    // heard only the first.
    EXPECT_EQ(changes.size(), 2u);
}

TEST(PeripheralId, KnownIdentifiers_NameTheirPeripheral) {
    const std::pair<std::uint32_t, Peripheral> cases[] = {
        {0xF0000800, Peripheral::kGpioA}, {0xF0000801, Peripheral::kGpioB},
        {0xF0000802, Peripheral::kGpioC}, {0xF0000803, Peripheral::kGpioD},
        {0xF0000804, Peripheral::kGpioE}, {0xF0000805, Peripheral::kGpioF},
        {0xF0001800, Peripheral::kUart0}, {0xF0001C02, Peripheral::kSsi2},
        {0xF0003400, Peripheral::kCan0},
    };
    for (const auto& [id, p] : cases) {
        EXPECT_EQ(peripheral_from_id(id), p) << std::hex << id;
    }
}

TEST(PeripheralId, OtherIdentifiers_AreEmulatorLimitsNamingThem) {
    for (std::uint32_t id : {0xF0000806u, 0xF0001808u, 0xF0001C04u, 0xF0003402u, 0x00000000u}) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", id);
        try {
            peripheral_from_id(id);
            ADD_FAILURE() << text << " was accepted";
        } catch (const EmulatorLimit& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
}

TEST_F(SysCtlTest, Enable_ClocksOnlyThatPeripheral) {
    sysctl.enable(Peripheral::kSsi2);
    // Walks the enumeration by number, which needs its values to run from 0 to kPeripheralCount -
    // 1 without gaps.
    for (unsigned i = 0; i < kPeripheralCount; ++i) {
        const auto p = static_cast<Peripheral>(i);
        EXPECT_EQ(sysctl.clocked(p), p == Peripheral::kSsi2) << peripheral_name(p);
    }
}

}  // namespace
}  // namespace nimbo
