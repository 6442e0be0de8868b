#include "sim/cli/svd.h"

#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sim/cli/files.h"
#include "sim/core/event_queue.h"
#include "sim/core/hex.h"
#include "sim/core/irq.h"
#include "sim/cpu/system_control.h"
#include "sim/periph/tm4c123.h"

namespace nimbo::cli {
namespace {

// One register as the description gives it.
struct Field {
    std::string_view name;
    unsigned pos;
    unsigned width;
};
struct Reg {
    std::string name;
    std::uint32_t offset = 0;
    unsigned words = 1;  // more than one: an array of words
    const char* access = "read-write";
    const char* modified_write = nullptr;  // modifiedWriteValues
    const char* read_action = nullptr;
    std::uint32_t reset = 0;
    std::vector<Field> fields;
};
struct Peripheral {
    std::string name;
    std::string description;
    std::uint32_t base = 0;
    std::vector<Reg> registers;
};

std::string xml_text(std::string_view s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// "GPIO port A" -> "GPIO_PORT_A".
std::string svd_name(std::string_view owner) {
    std::string name;
    for (const char c : owner) {
        name += std::isalnum(static_cast<unsigned char>(c)) != 0
                    ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                    : '_';
    }
    return name;
}

std::string hex(std::uint32_t v) {
    return "0x" + format_hex(v, 8, HexCase::kUpper);
}

// A peripheral's page of registers, as its model serves it.
Peripheral from_page(const RegisterPage& page) {
    Peripheral p{svd_name(page.owner()), page.owner(), page.base(), {}};
    for (const chip::Register& r : page.table()) {
        Reg reg;
        reg.name = std::string(r.name);
        reg.offset = r.offset;
        reg.reset = page.reset_value(r.offset);
        switch (r.access) {
            case chip::Access::kUnmodelled:
                continue;
            case chip::Access::kReadWrite:
                break;
            case chip::Access::kAddressMasked:
                reg.offset = r.offset + r.size - 4;  // every address bit of the mask set
                break;
            case chip::Access::kReadOnly:
                reg.access = "read-only";
                break;
            case chip::Access::kWriteOneToClear:
                reg.modified_write = "oneToClear";
                break;
            case chip::Access::kReadClears:
                reg.access = "read-only";
                reg.read_action = "clear";
                break;
            case chip::Access::kWriteOnly:
                reg.access = "write-only";
                break;
        }
        if (r.access != chip::Access::kAddressMasked && r.size > 4) {
            reg.words = r.size / 4;
        }
        for (const chip::Field& f : r.fields) {
            reg.fields.push_back({f.name, f.pos, f.width});
        }
        p.registers.push_back(std::move(reg));
    }
    return p;
}

// The private peripheral bus, one peripheral per block.
std::vector<Peripheral> core_blocks() {
    struct Block {
        std::uint32_t base;
        const char* name;
        const char* description;
    };
    constexpr Block kBlocks[] = {
        {0xE0000000, "ITM", "Instrumentation trace macrocell"},
        {0xE0001000, "DWT", "Data watchpoint and trace unit"},
        {0xE0002000, "FPB", "Flash patch and breakpoint unit"},
        {0xE000E000, "SCS", "System control space: SysTick, NVIC, system control block, MPU, FPU"},
        {0xE0040000, "TPIU", "Trace port interface unit"},
        {0xE00FF000, "ROM_TABLE", "ROM table of the debug components"},
    };
    std::vector<Peripheral> blocks;
    for (const SystemControl::Register& r : SystemControl::register_map()) {
        const std::uint32_t base = r.address & ~0xFFFu;
        if (blocks.empty() || blocks.back().base != base) {
            Peripheral p{
                "PPB_" + format_hex(base, 8, HexCase::kUpper), "Private peripheral bus", base, {}};
            for (const Block& b : kBlocks) {
                if (b.base == base) {
                    p.name = b.name;
                    p.description = b.description;
                }
            }
            blocks.push_back(std::move(p));
        }
        Reg reg;
        reg.name = r.name;
        reg.offset = r.address - base;
        reg.reset = r.reset;
        switch (r.access) {
            case SystemControl::Access::kReadWrite:
                break;
            case SystemControl::Access::kReadOnly:
                reg.access = "read-only";
                break;
            case SystemControl::Access::kWriteOneClear:
                reg.modified_write = "oneToClear";
                break;
            case SystemControl::Access::kModel:
                reg.access = r.writable != 0 ? "read-write" : "read-only";
                break;
        }
        for (const SystemControl::Field& f : r.fields) {
            reg.fields.push_back({f.name, f.lsb, f.width});
        }
        blocks.back().registers.push_back(std::move(reg));
    }
    return blocks;
}

// What the board models, peripherals in address order.
std::vector<Peripheral> peripherals() {
    class NoSink final : public ExceptionSink {
        void set_pending(unsigned /*number*/) override {}
        void set_line(unsigned /*number*/, bool /*asserted*/) override {}
    } sink;
    EventQueue queue;
    const Tm4c123 chip(queue, sink);
    std::vector<Peripheral> all;
    for (const RegisterPage* page : chip.register_pages()) {
        all.push_back(from_page(*page));
    }
    for (Peripheral& p : core_blocks()) {
        all.push_back(std::move(p));
    }
    return all;
}

void put_register(std::string& x, const Reg& r) {
    x += "        <register>\n";
    if (r.words > 1) {
        x += "          <dim>" + std::to_string(r.words) +
             "</dim>\n          <dimIncrement>4</dimIncrement>\n";
        x += "          <name>" + xml_text(r.name) + "[%s]</name>\n";
    } else {
        x += "          <name>" + xml_text(r.name) + "</name>\n";
    }
    x += "          <addressOffset>" + hex(r.offset) + "</addressOffset>\n";
    x += "          <size>32</size>\n";
    x += std::string("          <access>") + r.access + "</access>\n";
    x += "          <resetValue>" + hex(r.reset) + "</resetValue>\n";
    x += "          <resetMask>0xFFFFFFFF</resetMask>\n";
    if (r.modified_write != nullptr) {
        x += std::string("          <modifiedWriteValues>") + r.modified_write +
             "</modifiedWriteValues>\n";
    }
    if (r.read_action != nullptr) {
        x += std::string("          <readAction>") + r.read_action + "</readAction>\n";
    }
    if (!r.fields.empty()) {
        x += "          <fields>\n";
        for (const Field& f : r.fields) {
            x += "            <field><name>" + xml_text(f.name) + "</name><bitOffset>" +
                 std::to_string(f.pos) + "</bitOffset><bitWidth>" + std::to_string(f.width) +
                 "</bitWidth></field>\n";
        }
        x += "          </fields>\n";
    }
    x += "        </register>\n";
}

}  // namespace

std::string svd_document() {
    std::string x =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<device schemaVersion=\"1.3\" "
        "xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n"
        "  <vendor>Texas Instruments</vendor>\n"
        "  <name>TM4C123GH6PM</name>\n"
        "  <version>1.0</version>\n"
        "  <description>TM4C123GH6PM as the nimbo-sim board models it: only the registers of its "
        "models</description>\n"
        "  <cpu>\n"
        "    <name>CM4</name>\n"
        "    <revision>r0p1</revision>\n"
        "    <endian>little</endian>\n"
        "    <mpuPresent>true</mpuPresent>\n"
        "    <fpuPresent>true</fpuPresent>\n"
        "    <nvicPrioBits>3</nvicPrioBits>\n"
        "    <vendorSystickConfig>false</vendorSystickConfig>\n"
        "  </cpu>\n"
        "  <addressUnitBits>8</addressUnitBits>\n"
        "  <width>32</width>\n"
        "  <size>32</size>\n"
        "  <access>read-write</access>\n"
        "  <resetValue>0x00000000</resetValue>\n"
        "  <resetMask>0xFFFFFFFF</resetMask>\n"
        "  <peripherals>\n";
    for (const Peripheral& p : peripherals()) {
        x += "    <peripheral>\n";
        x += "      <name>" + xml_text(p.name) + "</name>\n";
        x += "      <description>" + xml_text(p.description) + "</description>\n";
        x += "      <baseAddress>" + hex(p.base) + "</baseAddress>\n";
        x += "      <addressBlock><offset>0x0</offset><size>0x1000</size>"
             "<usage>registers</usage></addressBlock>\n";
        x += "      <registers>\n";
        for (const Reg& r : p.registers) {
            put_register(x, r);
        }
        x += "      </registers>\n";
        x += "    </peripheral>\n";
    }
    x += "  </peripherals>\n</device>\n";
    return x;
}

void write_svd(const std::string& path) {
    const char* what = "register description";
    check_run_files({{path, FileRole::kOutput, what}});
    OutputFile out(path, what);
    out.stream() << svd_document();
    finish_outputs({&out});
}

}  // namespace nimbo::cli
