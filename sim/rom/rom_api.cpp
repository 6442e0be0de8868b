#include "sim/rom/rom_api.h"

#include "sim/chip/rom_map.h"
#include "sim/core/errors.h"
#include "sim/core/hex.h"
#include "sim/rom/rom_groups.h"

namespace nimbo {

const char* rom_group_name(std::uint32_t group) {
    for (const chip::RomGroup& g : chip::kRomGroups) {
        if (g.pointer == group) {
            return g.name;
        }
    }
    return nullptr;
}

RomApi::RomApi(Tm4c123& chip) : chip_(chip) {
    rom::provide_sysctl(*this, chip);
    rom::provide_gpio(*this, chip);
    rom::provide_uart(*this, chip);
    rom::provide_ssi(*this, chip);
    rom::provide_systick(*this, chip);
    rom::provide_can(*this, chip);
}

void RomApi::provide(std::uint32_t group, std::uint32_t slot, std::string name, Operation op) {
    table_[{group, slot}] = Entry{std::move(name), std::move(op)};
}

void RomApi::provide(const chip::RomOperation& operation, Operation op) {
    provide(operation.group, operation.slot, operation.name, std::move(op));
}

bool RomApi::provides(std::uint32_t group, std::uint32_t slot) const {
    return table_.count({group, slot}) != 0;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> RomApi::provided() const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> slots;
    for (const auto& [key, entry] : table_) {
        slots.push_back(key);
    }
    return slots;
}

std::string RomApi::operation_name(std::uint32_t group, std::uint32_t slot) const {
    const auto it = table_.find({group, slot});
    return it == table_.end() ? std::string() : it->second.name;
}

RomOutcome RomApi::call(const RomCall& call, GuestMemory& memory) {
    const auto it = table_.find({call.group, call.slot});
    if (it == table_.end()) {
        const char* group = rom_group_name(call.group);
        if (group == nullptr) {
            throw EmulatorLimit("ROM group table " + hex32(call.group, HexCase::kUpper) +
                                " is not provided by the emulated board (slot " +
                                std::to_string(call.slot) + ")");
        }
        throw EmulatorLimit("ROM slot " + std::to_string(call.slot) + " of the " + group +
                            " group is not provided by the emulated board");
    }
    const Entry& entry = it->second;
    try {
        RomOutcome out = entry.op(call, memory);
        if (out.kind == RomOutcome::Kind::kFault) {
            out.reason += ", in " + entry.name;
        } else if (out.kind == RomOutcome::Kind::kReturn) {
            for (const CallObserver& observer : call_observers_) {
                observer(call, out);
            }
        }
        return out;
    } catch (const EmulatorLimit& e) {
        throw EmulatorLimit(entry.name + ": " + e.what());
    }
}

}  // namespace nimbo
