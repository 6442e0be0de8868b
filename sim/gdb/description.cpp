#include "sim/gdb/description.h"

#include "sim/core/hex.h"

namespace nimbo::gdb {

const std::vector<RegisterInfo>& registers() {
    // Built on the first call and constant from then on, so the pointers that find_register()
    // returns stay valid.
    static const std::vector<RegisterInfo> table = [] {
        std::vector<RegisterInfo> r;
        const char* core[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                              "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
        for (unsigned i = 0; i < 16; ++i) {
            r.push_back({i, core[i], 32});
        }
        // Numbers 16 to 24 have no entry, so a register's number is not its index: xpsr is number
        // 25 at index 16. find_register() returns null for the gap.
        r.push_back({25, "xpsr", 32});
        const char* system[] = {"msp", "psp", "primask", "basepri", "faultmask", "control"};
        for (unsigned i = 0; i < 6; ++i) {
            r.push_back({26 + i, system[i], 32});
        }
        static const char* const fpu[] = {"d0", "d1", "d2",  "d3",  "d4",  "d5",  "d6",  "d7",
                                          "d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15"};
        for (unsigned i = 0; i < 16; ++i) {
            r.push_back({32 + i, fpu[i], 64});
        }
        r.push_back({48, "fpscr", 32});
        return r;
    }();
    return table;
}

const RegisterInfo* find_register(unsigned regno) {
    for (const auto& r : registers()) {
        if (r.regno == regno) {
            return &r;
        }
    }
    return nullptr;
}

std::string target_xml() {
    std::string x =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "<architecture>arm</architecture>\n"
        // Bare metal: GDB's default OS ABI (GNU/Linux on Debian) would stop every backtrace
        // below 0x8000, where a Linux program never runs but all of this firmware does.
        "<osabi>none</osabi>\n";
    // Both ends of the range are included and numbers missing from the table are passed over: 0 to
    // 25 gives 17 registers, r0 to pc and xpsr.
    auto feature = [&](const char* name, unsigned first, unsigned last) {
        x += std::string("<feature name=\"") + name + "\">\n";
        for (const auto& r : registers()) {
            if (r.regno < first || r.regno > last) {
                continue;
            }
            std::string type = r.bits == 64 ? "ieee_double" : "int";
            if (r.regno == 13) {
                type = "data_ptr";
            } else if (r.regno == 14 || r.regno == 15) {
                type = "code_ptr";
            }
            x += "<reg name=\"" + std::string(r.name) + "\" bitsize=\"" + std::to_string(r.bits) +
                 "\" regnum=\"" + std::to_string(r.regno) + "\" type=\"" + type + "\"";
            if (r.regno >= 26 && r.regno <= 31) {
                x += " group=\"system\"";
            }
            // This takes in fpscr as well, which is 32 bits wide and so keeps the type int.
            if (r.regno >= 32) {
                x += " group=\"float\"";
            }
            x += "/>\n";
        }
        x += "</feature>\n";
    };
    feature("org.gnu.gdb.arm.m-profile", 0, 25);
    feature("org.gnu.gdb.arm.m-system", 26, 31);
    feature("org.gnu.gdb.arm.vfp", 32, 48);
    x += "</target>\n";
    return x;
}

std::string memory_map_xml() {
    return "<?xml version=\"1.0\"?>\n"
           "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
           "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
           "<memory-map>\n"
           "<memory type=\"flash\" start=\"0x0\" length=\"0x40000\">"
           "<property name=\"blocksize\">0x" +
           format_hex(kFlashPageSize, 1) +
           "</property></memory>\n"
           "<memory type=\"rom\" start=\"0x1000000\" length=\"0x10000\"/>\n"
           "<memory type=\"ram\" start=\"0x20000000\" length=\"0x8000\"/>\n"
           // The peripheral registers and the system registers (the private peripheral bus), read
           // without side effects.
           "<memory type=\"ram\" start=\"0x40000000\" length=\"0x100000\"/>\n"
           "<memory type=\"ram\" start=\"0xe0000000\" length=\"0x100000\"/>\n"
           "</memory-map>\n";
}

}  // namespace nimbo::gdb
