#include "sim/cpu/engine.h"

#include "sim/cpu/interpreter_engine.h"
#include "sim/cpu/unicorn_engine.h"

namespace nimbo {

const char* engine_name(EngineKind kind) {
    return kind == EngineKind::kInterpreter ? "interpreter" : "unicorn";
}

std::optional<EngineKind> engine_named(std::string_view name) {
    for (const EngineKind kind : {EngineKind::kUnicorn, EngineKind::kInterpreter}) {
        if (name == engine_name(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

std::unique_ptr<Engine> Engine::create(EngineKind kind, Counting counting) {
    if (kind == EngineKind::kInterpreter) {
        return make_interpreter_engine();
    }
    return make_unicorn_engine(counting);
}

}  // namespace nimbo
