// The static worst case of an image's stack, from the call graph that GCC writes with
// -fcallgraph-info=su (the frame of every function as -fstack-usage counts it, and every call):
//
//   deepest path from main  +  exception frame  +  deepest path from the SysTick handler
//
// The tick can interrupt the background at its deepest point and never nests, and no other
// exception is serviced, so one frame and one handler path sit on top of the background's worst.
// The exception frame is the processor's basic frame of 8 words plus the 4 bytes it may add to
// align the stack to 8; the firmware uses no floating point, so no floating-point context is
// stacked. An indirect call made in the ROM layer goes into the chip's ROM, whose own stack use
// is not counted (on the emulated board a ROM call uses none); any other indirect call may reach
// each function whose address the image keeps in its data (the task table). A recursion, a
// frame of unbounded size or a call to a function without a stack figure is an error: there is
// then no static bound.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace nimbo::bench {

constexpr std::uint32_t kExceptionFrame = 8 * 4 + 4;

class CallGraph {
  public:
    struct Function {
        std::string title;  // the graph's identifier: the symbol, prefixed by the file if local
        std::string name;   // the symbol
        std::uint32_t frame = 0;
        bool has_frame = false;  // false for a function only declared in the graphs read
        bool bounded = true;     // false for a frame of dynamic, unbounded size
        std::vector<std::pair<std::string, std::string>> calls;  // (callee title, where)
    };

    // Reads the graphs of `text`, one or more -fcallgraph-info files one after the other; `what`
    // names the source in messages. Throws on a line it cannot read.
    static CallGraph parse(const std::string& text, const std::string& what);

    const std::map<std::string, Function>& functions() const { return functions_; }

  private:
    std::map<std::string, Function> functions_;  // by title
};

struct StackPath {
    std::uint32_t bytes = 0;
    std::vector<std::string> functions;  // from the root down, by symbol
    // "main > Schedule > TASK_100ms (40)", with the symbols demangled.
    std::string text() const;
};

// What the graph alone does not say, from the image.
struct ImageFacts {
    // The functions an indirect call outside the ROM layer may reach.
    std::set<std::string> indirect_targets;
    // A function that the compiler folded into an identical one is called under its own name but
    // has no node: name -> every name of the function at its address.
    std::map<std::string, std::vector<std::string>> aliases;
};

// The deepest path from the function named `root`. Throws when there is no static bound.
StackPath deepest_path(const CallGraph& graph, const std::string& root, const ImageFacts& facts);

struct StackBound {
    StackPath background;  // from main
    StackPath handler;     // from the SysTick handler
    std::uint32_t total() const { return background.bytes + kExceptionFrame + handler.bytes; }
};

// The bound of the image `elf`, from the call graph the build writes beside it (X.elf: X.ci), its
// SysTick vector and the function addresses in its data.
StackBound image_stack_bound(const std::string& elf);

}  // namespace nimbo::bench
