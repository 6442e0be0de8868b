#include "sim/run/pin_name.h"

#include "sim/core/errors.h"

namespace nimbo::run {

PinLevel pin_level(std::string_view pin, std::string_view level) {
    PinLevel p;
    bool button = false;
    if (pin == "SW1" || pin == "SW2") {
        p.port = 'F';
        p.pin = pin == "SW1" ? 4 : 0;
        button = true;
    } else if (pin.size() == 3 && pin[0] == 'P' && pin[1] >= 'A' && pin[1] <= 'F' &&
               pin[2] >= '0' && pin[2] <= '7') {
        p.port = pin[1];
        p.pin = static_cast<unsigned>(pin[2] - '0');
    } else {
        throw InputError("no pin " + quote_excerpt(pin) + " (PA0-PF7, SW1, SW2)");
    }
    if (level == "0") {
        p.level = false;
    } else if (level == "1") {
        p.level = button ? std::nullopt : std::optional<bool>(true);
    } else if (level != "z") {
        throw InputError("no level " + quote_excerpt(level));
    }
    return p;
}

}  // namespace nimbo::run
