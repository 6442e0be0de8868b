// The CAN bridge as built for the chip: the symbol tables of its relocatable object modules and the
// texts in its flash image.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"

namespace {

const std::string kArmDir = NIMBO_BRIDGE_ARM_DIR;  // firmware/NimboCANBp_Example of the arm build
const std::string kDriverDir = NIMBO_DRIVER_ARM_DIR;

struct Symbols {
    std::set<std::string> defined;    // global (strong or weak) definitions
    std::set<std::string> undefined;  // references left to other modules
};

// The global symbols of an object file, as arm-none-eabi-nm lists them in its portable format.
Symbols read_symbols(const std::string& path) {
    if (!std::ifstream(path)) {
        throw std::runtime_error(path + " does not exist: build the arm preset first");
    }
    const std::string out =
        nimbo::test_support::run_or_throw("arm-none-eabi-nm -P -g '" + path + "'");
    Symbols s;
    std::size_t pos = 0;
    while (pos < out.size()) {
        const std::size_t end = out.find('\n', pos);
        const std::string line = out.substr(pos, end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        const std::size_t space = line.find(' ');
        if (space == std::string::npos || space + 1 >= line.size()) {
            continue;
        }
        const std::string name = line.substr(0, space);
        const char type = line[space + 1];
        (type == 'U' ? s.undefined : s.defined).insert(name);
    }
    return s;
}

struct ModuleCase {
    const char* name;
    std::string path;
    std::set<std::string> public_names;
};

const std::vector<ModuleCase>& modules() {
    static const std::vector<ModuleCase> m = {
        {"NimboOS",
         kArmDir + "/NimboOS.o",
         {"NimboOS_Init", "NimboOS_StartOS", "NimboOS_ShutdownOS", "ActivateTask", "TerminateTask",
          "Schedule", "GetTaskID", "GetTaskState", "SetRelAlarm", "SetAbsAlarm", "GetAlarm",
          "CancelAlarm", "OS_Timer_Interrupts", "SetEvent", "ClearEvent", "TerminateEvent"}},
        {"MCP2515_Driver",
         kDriverDir + "/MCP2515_Driver.o",
         {"MCP2515_SW_Reset", "MCP2515_Init", "MCP2515_Enable", "MCP2515_Disable",
          "MCP2515_CANStatusGet", "MCP2515_CANIntEnable", "MCP2515_CANIntDisable",
          "MCP2515_CANIntClear", "MCP2515_CANIntStatus", "MCP2515_CANMessageSet",
          "MCP2515_CANMessageGet"}},
        {"NimboOS_App",
         kArmDir + "/NimboOS_App.o",
         {"TASK_100ms", "TASK_1000ms", "Tasks", "Alarms", "RXCAN_Msg", "TXCAN_Msg", "TXCAN_Msg1",
          "RXCAN_Msg_Data", "TXCAN_Msg_Data", "TXCAN_Msg1_Data"}},
    };
    return m;
}

void PrintTo(const ModuleCase& m, std::ostream* os) {
    *os << m.name;
}

class ModuleSymbols : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(ModuleSymbols, DefinesItsPublicNamesWithCLinkage) {
    const ModuleCase& m = GetParam();
    const Symbols s = read_symbols(m.path);
    for (const std::string& name : m.public_names) {
        EXPECT_TRUE(s.defined.count(name)) << m.name << " does not define " << name;
    }
    // A C++-mangled global would be a public name that C code cannot link.
    for (const std::string& name : s.defined) {
        EXPECT_NE(name.rfind("_Z", 0), 0u) << m.name << " exports the mangled name " << name;
    }
}

TEST_P(ModuleSymbols, LeavesUndefinedOnlyWhatTheOtherModulesDefine) {
    const ModuleCase& m = GetParam();
    // What the program's other parts define: the other two modules and the main module. The ROM
    // layer is inline code and needs no module.
    std::set<std::string> others = read_symbols(kArmDir + "/main.o").defined;
    for (const ModuleCase& other : modules()) {
        if (other.path != m.path) {
            const Symbols s = read_symbols(other.path);
            others.insert(s.defined.begin(), s.defined.end());
        }
    }
    for (const std::string& name : read_symbols(m.path).undefined) {
        EXPECT_TRUE(others.count(name)) << m.name << " needs " << name << ", which nothing defines";
    }
}

INSTANTIATE_TEST_SUITE_P(BridgeModules, ModuleSymbols, ::testing::ValuesIn(modules()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeModules, MainModuleDefinesConsoleAndBringUpWithCLinkage) {
    const Symbols s = read_symbols(kArmDir + "/main.o");
    for (const char* name :
         {"main", "UART0_Init", "UART0_SendString_Blocking", "UART0_Write_CAN_Msg", "u8HexValues",
          "NimboNativeCANBp_Init", "NimboExternalCANBp_Init"}) {
        EXPECT_TRUE(s.defined.count(name)) << "main does not define " << name;
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(path + " does not exist: build the arm preset first");
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BridgeImage, AllFourOutputsAreWritten) {
    for (const char* ext : {".elf", ".bin", ".hex", ".map"}) {
        EXPECT_FALSE(read_file(kArmDir + "/NimboCANBp_Example" + ext).empty()) << ext;
    }
}

TEST(BridgeImage, IsLinkedFromTheBridgesOwnModulesAndTheStartUp) {
    // The object files the linker loaded, as its map lists them; the kernel and the configuration
    // must be the bridge's own builds, not the pin toggle program's.
    const std::string map = read_file(kArmDir + "/NimboCANBp_Example.map");
    std::set<std::string> objects;
    std::size_t pos = 0;
    while ((pos = map.find("\nLOAD ", pos)) != std::string::npos) {
        pos += 6;
        const std::string path = map.substr(pos, map.find('\n', pos) - pos);
        if (path.size() > 2 && path.compare(path.size() - 2, 2, ".o") == 0) {
            objects.insert(path);
        }
    }
    const std::string startup = kArmDir + "/../startup";
    const std::set<std::string> expected = {
        kArmDir + "/NimboOS.o",
        kDriverDir + "/MCP2515_Driver.o",
        kArmDir + "/NimboOS_App.o",
        kArmDir + "/main.o",
        startup + "/tm4c123gh6pm_startup_ccs.o",
        startup + "/runtime_startup.o",
    };
    // The map shows normalised paths; compare them the same way.
    std::set<std::string> want;
    for (const std::string& p : expected) {
        want.insert(std::filesystem::weakly_canonical(p).string());
    }
    std::set<std::string> got;
    for (const std::string& p : objects) {
        got.insert(std::filesystem::weakly_canonical(p).string());
    }
    EXPECT_EQ(got, want);
}

TEST(BridgeImage, FlashHoldsTheBannerAndEveryReportText) {
    const std::string flash = read_file(kArmDir + "/NimboCANBp_Example.bin");
    struct Text {
        const char* what;
        std::string text;
        // An occurrence right after this does not count: the text is also the tail of another.
        std::string not_after;
    };
    const Text texts[] = {
        {"banner", "Start connection:\n", ""},
        {"separator", std::string(77, '*') + "\n", ""},
        {"CAN0 heading", "RX from CAN0\n", ""},
        {"CAN1 heading", "RX from CAN1\n", ""},
        {"identifier prefix", "CANID : 0x", ""},
        {"data prefix", "\nCANData : ", ""},
        // The terminated string of its own, not the end of "CANID : 0x".
        {"byte prefix", std::string(" 0x\0", 4), "CANID :"},
        {"digits", "0123456789ABCDEF", ""},
        {"Native", "Native", ""},
        {"External", "External", ""},
    };
    for (const Text& t : texts) {
        bool found = false;
        for (std::size_t at = flash.find(t.text); at != std::string::npos && !found;
             at = flash.find(t.text, at + 1)) {
            found = t.not_after.empty() || at < t.not_after.size() ||
                    flash.compare(at - t.not_after.size(), t.not_after.size(), t.not_after) != 0;
        }
        EXPECT_TRUE(found) << "no " << t.what << " in the image";
    }
}

}  // namespace
