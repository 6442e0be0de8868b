/*
 * Works out a static limit on the stack a firmware image needs, not counting ROM calls. The call
 * graph text beside the image is parsed into functions with frame sizes and call edges. The image
 * itself supplies what the graph lacks: which functions have their address stored in data, and
 * which names share one address. A depth-first search then finds the costliest call chain from
 * main and, separately, from the function at the SysTick vector. Recursion, an unbounded frame or
 * a callee without a figure on the way throws, so that no figure is given that would be too low.
 */
#include "bench/footprint/stack_bound.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/cpu/cpu.h"
#include "sim/cpu/elf_image.h"

namespace nimbo::bench {

namespace {

// The quoted value of `key` in a graph line (`key: "value"`), if the line has it.
bool field(const std::string& line, const std::string& key, std::string& value) {
    // The value ends at the next quote, as escapes are not interpreted. On failure `value` is left
    // untouched, which callers reading an optional key rely on.
    const std::string open = key + ": \"";
    const std::size_t at = line.find(open);
    if (at == std::string::npos) {
        return false;
    }
    const std::size_t begin = at + open.size();
    const std::size_t end = line.find('"', begin);
    if (end == std::string::npos) {
        return false;
    }
    value = line.substr(begin, end - begin);
    return true;
}

// A node label ends in "\n<bytes> bytes (<qualifiers>)" when the function is defined.
void read_frame(const std::string& label, CallGraph::Function& f) {
    // The graph writes the line break as a backslash and an n, two characters, hence the + 2. A
    // label ending in \n24 bytes (static) gives a frame of 24 that is bounded; without such an
    // ending the function keeps has_frame unset.
    const std::size_t mark = label.rfind("\\n");
    if (mark == std::string::npos) {
        return;
    }
    std::istringstream in(label.substr(mark + 2));
    std::uint32_t bytes = 0;
    std::string unit, qualifiers;
    if (in >> bytes >> unit >> qualifiers && unit == "bytes") {
        f.frame = bytes;
        f.has_frame = true;
        // "(static)" and "(dynamic,bounded)" give a bound; "(dynamic)" alone does not.
        f.bounded = qualifiers.find("static") != std::string::npos ||
                    qualifiers.find("bounded") != std::string::npos;
    }
}

// A ROM operation's call through its group table is written in the ROM layer's header.
bool rom_call(const std::string& where) {
    // Goes by the source position on the call's edge. An indirect call written in another file
    // counts as the firmware's own.
    return where.find("ROM_Api_Target.h:") != std::string::npos;
}

// The target the graph gives for a call through a pointer, where the callee is not known.
constexpr const char* kIndirect = "__indirect_call";

// A node's title is its symbol, prefixed by "<file>:" for a local function.
std::string symbol_of(const std::string& title) {
    // Without a colon rfind gives npos, and npos + 1 wraps to 0, so the whole title is returned.
    // "tick.c:update" gives "update".
    return title.substr(title.rfind(':') + 1);
}

// Reads a little-endian word: 01 20 00 00 gives 0x2001. The caller must make sure that four bytes
// exist from `at`.
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) |
           (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

}  // namespace

// Nodes and edges may come in any order. Graph heads, closing braces and empty lines are skipped;
// any other line throws with its file and number.
CallGraph CallGraph::parse(const std::string& text, const std::string& what) {
    CallGraph g;
    std::istringstream lines(text);
    std::string line;
    for (std::size_t number = 1; std::getline(lines, line); ++number) {
        const auto bad = [&] {
            return std::runtime_error(what + ":" + std::to_string(number) +
                                      ": not a call graph line: " + line);
        };
        if (line.rfind("node:", 0) == 0) {
            Function f;
            std::string label;
            if (!field(line, "title", f.title) || !field(line, "label", label)) {
                throw bad();
            }
            f.name = symbol_of(f.title);
            read_frame(label, f);
            // The entry may be new, or made earlier by an edge, and then has an empty title. A
            // node with a frame replaces what is known; one without, a mere declaration, never
            // displaces a definition.
            Function& known = g.functions_[f.title];
            if (f.has_frame || known.title.empty()) {
                // Edges read before this node are kept; the assignment below would drop them.
                f.calls = std::move(known.calls);
                known = std::move(f);
            }
        } else if (line.rfind("edge:", 0) == 0) {
            std::string from, to, where;
            if (!field(line, "sourcename", from) || !field(line, "targetname", to)) {
                throw bad();
            }
            // The position is optional. If it is absent, `where` stays empty and an indirect call
            // is not taken for a ROM call.
            field(line, "label", where);
            // Only the caller gets an entry here. A callee may thus be missing from the map, which
            // the search has to handle.
            g.functions_[from].calls.emplace_back(to, where);
        } else if (line.rfind("graph:", 0) != 0 && line != "}" && !line.empty()) {
            throw bad();
        }
    }
    return g;
}

std::string StackPath::text() const {
    std::string t;
    for (const std::string& symbol : functions) {
        int status = 0;
        // Demangling fails for a plain C name such as main, and the symbol is then shown as it is.
        // The buffer comes from malloc, so it is freed here; freeing null is harmless.
        char* plain = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
        std::string name = status == 0 && plain != nullptr ? plain : symbol;
        std::free(plain);
        // The function's own name: no parameters, no "(anonymous namespace)::".
        const std::string anonymous = "(anonymous namespace)::";
        // This prefix starts with a parenthesis, so the cut at the first "(" below would otherwise
        // leave an empty name.
        if (name.rfind(anonymous, 0) == 0) {
            name.erase(0, anonymous.size());
        }
        t += (t.empty() ? "" : " > ") + name.substr(0, name.find('('));
    }
    return t + " (" + std::to_string(bytes) + ")";
}

namespace {

// Depth-first search of the deepest path, each function's result kept once found.
class DeepestPaths {
  public:
    // Resolves the indirect targets to titles once, before any search. Graph and facts are held by
    // reference and must outlive this object.
    DeepestPaths(const CallGraph& graph, const ImageFacts& facts) : graph_(graph), facts_(facts) {
        for (const std::string& name : facts.indirect_targets) {
            const auto t = titles_of(name);
            indirect_.insert(indirect_.end(), t.begin(), t.end());
        }
    }

    // Titles of the defined functions with the symbol `name` (a local name may be defined twice).
    std::vector<std::string> titles_of(const std::string& name) const {
        std::vector<std::string> titles;
        for (const auto& [title, f] : graph_.functions()) {
            if (f.name == name && f.has_frame) {
                titles.push_back(title);
            }
        }
        return titles;
    }

    // Gives the deepest path that starts at `title`, its own frame included. `caller` serves only
    // the error message.
    StackPath from(const std::string& title, const std::string& caller) {
        // The result doesn't depend on how the function was reached, so a callee shared by many
        // callers is searched once.
        if (const auto it = done_.find(title); it != done_.end()) {
            return it->second;
        }
        const CallGraph::Function& f = definition(title, caller);
        if (!f.bounded) {
            throw std::runtime_error(f.name + " has a frame of unbounded size");
        }
        // Holds the functions of the current descent only. A failed insert means the call chain
        // has come back to one of them, and its depth has no limit.
        if (!on_path_.insert(title).second) {
            throw std::runtime_error(f.name + " is reached again from itself: no static bound");
        }
        StackPath deepest;
        const auto consider = [&](const std::string& callee) {
            StackPath p = from(callee, f.name);
            // The second condition takes the first callee even at 0 bytes, so that the path still
            // names it. On a tie the earlier callee stays.
            if (p.bytes > deepest.bytes || deepest.functions.empty()) {
                deepest = std::move(p);
            }
        };
        for (const auto& [callee, where] : f.calls) {
            if (callee != kIndirect) {
                consider(callee);
            } else if (!rom_call(where)) {
                // Any of the stored addresses could be the target, so each is tried and the
                // deepest counts. ROM calls add nothing.
                std::for_each(indirect_.begin(), indirect_.end(), consider);
            }
        }
        on_path_.erase(title);
        // A frame of 16 with callees needing 24 and 40 gives 56, and the path continues through
        // the second callee.
        StackPath p{f.frame + deepest.bytes, {f.name}};
        p.functions.insert(p.functions.end(), deepest.functions.begin(), deepest.functions.end());
        return done_[title] = p;
    }

  private:
    // The function `title` names, or the one it was folded into.
    const CallGraph::Function& definition(const std::string& title, const std::string& caller) {
        const auto& functions = graph_.functions();
        if (const auto it = functions.find(title); it != functions.end() && it->second.has_frame) {
            return it->second;
        }
        // Functions with identical code can be merged, leaving a call to a name without a body of
        // its own. Names at the same address are the same code, so the frame of one that is
        // defined holds for it.
        if (const auto a = facts_.aliases.find(symbol_of(title)); a != facts_.aliases.end()) {
            for (const std::string& name : a->second) {
                if (const auto t = titles_of(name); !t.empty()) {
                    return functions.at(t.front());
                }
            }
        }
        // Counting such a callee as 0 would make the bound too low without any sign of it.
        throw std::runtime_error("no stack figure for " + symbol_of(title) + " (called by " +
                                 caller + ")");
    }

    const CallGraph& graph_;
    const ImageFacts& facts_;
    std::vector<std::string> indirect_;  // titles
    std::map<std::string, StackPath> done_;
    std::set<std::string> on_path_;
};

}  // namespace

StackPath deepest_path(const CallGraph& graph, const std::string& root, const ImageFacts& facts) {
    DeepestPaths paths(graph, facts);
    const auto roots = paths.titles_of(root);
    if (roots.empty()) {
        throw std::runtime_error("the call graph does not define " + root);
    }
    StackPath worst;
    for (const std::string& title : roots) {
        StackPath p = paths.from(title, "the start");
        // With >= even a path of 0 bytes replaces the empty start value, so the result names its
        // root. Of several local functions with this name, the deepest counts.
        if (p.bytes >= worst.bytes) {
            worst = std::move(p);
        }
    }
    return worst;
}

StackBound image_stack_bound(const std::string& elf) {
    const ElfImage image = ElfImage::load_file(elf);
    const std::string graph_file = std::filesystem::path(elf).replace_extension(".ci").string();
    std::ifstream in(graph_file);
    if (!in) {
        throw std::runtime_error("no call graph " + graph_file + " beside the image");
    }
    std::stringstream text;
    text << in.rdbuf();
    const CallGraph graph = CallGraph::parse(text.str(), graph_file);

    // Functions whose address (with the Thumb bit) the image keeps in its data, not counting the
    // vector table: what an indirect call of the firmware's own can reach.
    ImageFacts facts;
    std::map<std::uint32_t, std::vector<std::string>> functions;  // by address, Thumb bit set
    for (const auto& sym : image.symbols()) {
        if (sym.kind == ElfImage::SymbolKind::kFunction) {
            // Stored function pointers carry the low bit, so the keys must too. Several names may
            // gather at one address.
            functions[sym.value | 1u].push_back(sym.name);
        }
    }
    for (const auto& [address, names] : functions) {
        // Only shared addresses make aliases; each name then maps to the full list, itself
        // included.
        for (std::size_t i = 0; names.size() > 1 && i < names.size(); ++i) {
            facts.aliases[names[i]] = names;
        }
    }
    for (const char* name : {".data", ".rodata"}) {
        const auto* s = image.section(name);
        for (std::size_t i = 0; s != nullptr && s->has_bits && i + 4 <= s->bytes.size(); i += 4) {
            // Any aligned word equal to a function's address counts, for instance 0x2001 for code
            // at 0x2000. A plain number that happens to match adds a candidate, which can't lower
            // the bound.
            if (const auto f = functions.find(word_at(s->bytes, i)); f != functions.end()) {
                facts.indirect_targets.insert(f->second.begin(), f->second.end());
            }
        }
    }

    const auto* vectors = image.section(".intvecs");
    // SysTick is exception 15 on Cortex-M, so the table needs at least 64 bytes and the handler's
    // address is the word at offset 60.
    if (vectors == nullptr || vectors->bytes.size() < sizeof(std::uint32_t) * (kExcSysTick + 1)) {
        throw std::runtime_error(elf + " has no vector table with a SysTick entry");
    }
    const auto handler =
        image.function_at(word_at(vectors->bytes, sizeof(std::uint32_t) * kExcSysTick) & ~1u);
    if (!handler) {
        throw std::runtime_error(elf + ": no function at the SysTick vector");
    }
    // The two searches share no state, so a function used by both main and the handler is counted
    // in each and is not mistaken for recursion.
    return StackBound{deepest_path(graph, "main", facts), deepest_path(graph, *handler, facts)};
}

}  // namespace nimbo::bench
