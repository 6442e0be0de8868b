// The static stack bound on call graphs written as GCC writes them with -fcallgraph-info=su.
#include "bench/footprint/stack_bound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbo::bench {
namespace {

// The doubled backslash puts the two characters \n into the label, not a line break, so a node
// stays on one line of text, as the line number in the last test requires. `kind` lands in the
// parentheses after the byte count: node("a", 16, "dynamic") ends in "16 bytes (dynamic)".
std::string node(const std::string& title, int bytes, const char* kind = "static") {
    return "node: { title: \"" + title + "\" label: \"void f()\\nf.cpp:1:6\\n" +
           std::to_string(bytes) + " bytes (" + kind + ")\" }\n";
}
// Without a byte count in its label, the node gives the function no frame.
std::string declared(const std::string& title) {
    return "node: { title: \"" + title + "\" label: \"void f()\\nf.h:1:6\" shape : ellipse }\n";
}
// The file named in `where` matters for edges to __indirect_call: a place in ROM_Api_Target.h is a
// ROM call and adds nothing, while one in NimboOS.cpp or app.cpp leads to the task table.
std::string edge(const std::string& from, const std::string& to,
                 const std::string& where = "app.cpp:3:4") {
    return "edge: { sourcename: \"" + from + "\" targetname: \"" + to + "\" label: \"" + where +
           "\" }\n";
}
const std::string kIndirectNode =
    "node: { title: \"__indirect_call\" label: \"Indirect Call Placeholder\" shape : ellipse }\n";
// The opening and the closing brace each take a line, so a graph with one node is three lines
// long.
std::string graph(const std::string& body) {
    return "graph: { title: \"unit.cpp\"\n" + body + "}\n";
}

// A program in the shape of ours: main runs the scheduler, which calls the tasks through their
// table; the tasks make ROM calls, one through a helper local to its file.
const std::string kProgram =
    graph(node("main", 8) + edge("main", "Schedule") + declared("Schedule") +
          edge("main", "__indirect_call", "ROM_Api_Target.h:24:5")) +
    graph(node("Schedule", 8) + kIndirectNode +
          edge("Schedule", "__indirect_call", "NimboOS.cpp:160:36") + declared("TASK_100ms")) +
    graph(node("TASK_100ms", 24) + edge("TASK_100ms", "app.cpp:_ZL6helperv") +
          node("app.cpp:_ZL6helperv", 16) +
          edge("app.cpp:_ZL6helperv", "__indirect_call", "ROM_Api_Target.h:71:13") +
          node("TASK_1000ms", 32) + node("OS_Timer_Interrupts", 8) +
          edge("OS_Timer_Interrupts", "ActivateTask") + node("ActivateTask", 0));

// TASK_1000ms has the larger frame (32 against 24), but TASK_100ms is deeper with its helper (24 +
// 16 = 40), so choosing by a task's own frame would give the wrong path.
const ImageFacts kTasks = {{"TASK_100ms", "TASK_1000ms"}, {}};

TEST(StackBound, DeepestPath_FollowsTheTaskTableAndNotTheRom) {
    const CallGraph g = CallGraph::parse(kProgram, "program");
    const StackPath p = deepest_path(g, "main", kTasks);
    // The path through TASK_1000ms would give only 8 + 8 + 32 = 48. If the helper's ROM call were
    // taken for a task call, it would lead back to TASK_100ms and throw as a recursion.
    EXPECT_EQ(p.bytes, 8u + 8u + 24u + 16u);  // through TASK_100ms and its helper, not TASK_1000ms
    EXPECT_EQ(p.functions,
              (std::vector<std::string>{"main", "Schedule", "TASK_100ms", "_ZL6helperv"}));
    EXPECT_EQ(p.text(), "main > Schedule > TASK_100ms > helper (56)");
    // ActivateTask's frame of 0 is a valid figure, not a missing one: 8 + 0 = 8.
    EXPECT_EQ(deepest_path(g, "OS_Timer_Interrupts", kTasks).bytes, 8u);
}

// In the third text g is first known only as the caller in an edge, before any node describes it.
TEST(StackBound, Parse_ADeclarationNeverHidesTheDefinition) {
    // The same function declared before and after the graph that defines it.
    for (const std::string& text :
         {graph(declared("g")) + graph(node("g", 12)), graph(node("g", 12)) + graph(declared("g")),
          graph(edge("g", "h")) + graph(node("g", 12) + node("h", 4))}) {
        const CallGraph g = CallGraph::parse(text, "g");
        ASSERT_TRUE(g.functions().at("g").has_frame) << text;
        EXPECT_EQ(g.functions().at("g").frame, 12u) << text;
    }
}

TEST(StackBound, FoldedFunction_TakesTheFigureOfTheOneAtItsAddress) {
    const CallGraph g =
        CallGraph::parse(graph(node("main", 8) + edge("main", "t.o:ROM_Get.lto_priv.1") +
                               node("t.o:ROM_Get.lto_priv.0", 4)),
                         "lto");
    ImageFacts facts;
    // The keys and names here are bare symbols, while the edge uses the title with its "t.o:"
    // prefix. The called name is in its own list but has no node, so the figure must come from the
    // other name: 8 + 4 = 12.
    facts.aliases["ROM_Get.lto_priv.1"] = {"ROM_Get.lto_priv.0", "ROM_Get.lto_priv.1"};
    EXPECT_EQ(deepest_path(g, "main", facts).bytes, 12u);
    EXPECT_THROW(deepest_path(g, "main", ImageFacts{}), std::runtime_error);
}

TEST(StackBound, NoStaticBound_IsAnErrorNamingTheFunction) {
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    // Each message is only a fragment to be found in the error text. In the task table case,
    // kTasks also names TASK_1000ms, which that graph lacks, yet the error expected is the
    // recursion of TASK_100ms.
    const Case cases[] = {
        {"recursion", graph(node("main", 8) + edge("main", "a") + node("a", 4) + edge("a", "main")),
         "main is reached again"},
        {"recursion through the task table",
         graph(node("main", 8) + edge("main", "__indirect_call", "NimboOS.cpp:1:1") +
               node("TASK_100ms", 8) + edge("TASK_100ms", "__indirect_call", "app.cpp:9:9")),
         "TASK_100ms is reached again"},
        {"unbounded frame", graph(node("main", 8) + edge("main", "a") + node("a", 16, "dynamic")),
         "a has a frame of unbounded size"},
        {"callee without a figure",
         graph(node("main", 8) + edge("main", "memcpy") + declared("memcpy")),
         "no stack figure for memcpy (called by main)"},
        {"no root", graph(node("start", 8)), "does not define main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CallGraph g = CallGraph::parse(c.text, c.what);
        try {
            deepest_path(g, "main", kTasks);
            // This records a failure without throwing, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // A bounded dynamic frame counts with its bound.
    EXPECT_EQ(deepest_path(CallGraph::parse(graph(node("main", 24, "dynamic,bounded")), "b"),
                           "main", kTasks)
                  .bytes,
              24u);
}

TEST(StackBound, Parse_ALineThatIsNoGraphLine_IsAnErrorWithItsNumber) {
    try {
        CallGraph::parse(graph(node("main", 8)) + "garbage\n", "x.ci");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("x.ci:4: not a call graph line: garbage"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace nimbo::bench
