#include "sim/cpu/engine.h"

#include "sim/core/errors.h"
#include "sim/cpu/interpreter_engine.h"

namespace nimbo {
namespace {

// Set by the Unicorn engine's library where a program links it.
EngineFactory unicorn_factory = nullptr;

}  // namespace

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

bool engine_linked(EngineKind kind) {
    return kind == EngineKind::kInterpreter || unicorn_factory != nullptr;
}

void provide_unicorn_engine(EngineFactory factory) {
    unicorn_factory = factory;
}

std::unique_ptr<Engine> Engine::create(EngineKind kind, Counting counting, ItRules it_rules) {
    if (kind == EngineKind::kInterpreter) {
        return make_interpreter_engine(it_rules);
    }
    if (unicorn_factory == nullptr) {
        throw EmulatorLimit(
            "CPU engine: this program has no Unicorn engine (only the tests and benches that "
            "compare the interpreter with it link it)");
    }
    return unicorn_factory(counting);
}

}  // namespace nimbo
