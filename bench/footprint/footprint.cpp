// footprint <arm build folder>...: flash and RAM of every firmware image and of every relocatable
// object module that an arm build made, as arm-none-eabi-size counts them (flash = text + data,
// RAM = data + bss; an image's bss includes its stack); then, for each image, what its tick costs
// on the emulated board (tick_figures.h) and its stack: the high-water mark of a run beside the
// static worst case.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/bench_args.h"
#include "bench/footprint/stack_bound.h"
#include "bench/footprint/tick_figures.h"

namespace {

namespace fs = std::filesystem;

// Sizes in bytes. Initialised data counts twice: its start values sit in flash and its live copy
// in RAM. With text 1000, data 20 and bss 300, flash() gives 1020 and ram() 320.
struct Size {
    unsigned long text = 0, data = 0, bss = 0;
    unsigned long flash() const { return text + data; }
    unsigned long ram() const { return data + bss; }
};

// Makes one shell word of a path, since popen hands the command to a shell. A quote inside closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// Runs arm-none-eabi-size on all `files` at once and gives the sizes in the same order.
std::vector<Size> sizes(const std::vector<fs::path>& files) {
    // The -B layout prints one line of heads and then one row per file in argument order, which
    // the parsing below depends on.
    std::string cmd = "arm-none-eabi-size -B";
    for (const auto& f : files) {
        cmd += " " + quoted(f.string());
    }
    // Standard error joins the pipe so that the tool's own message ends up in the exception when
    // it fails.
    cmd += " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run arm-none-eabi-size");
    }
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) {
        out.append(buf, n);
    }
    // pclose comes after the pipe is read to its end, so the tool can't block on a full pipe. It
    // returns a wait status: a normal exit is decoded to its code in the message, anything else is
    // shown raw.
    const int status = pclose(pipe);
    if (status != 0) {
        throw std::runtime_error("arm-none-eabi-size failed (status " +
                                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status) +
                                 "): " + out);
    }
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);  // the column heads
    std::vector<Size> result;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Size s;
        // Only the first three columns are read; the totals and the file name after them are
        // ignored.
        if (!(fields >> s.text >> s.data >> s.bss)) {
            throw std::runtime_error("unexpected line from arm-none-eabi-size: " + line);
        }
        result.push_back(s);
    }
    // Rows are matched to files by position alone, so a missing or extra row would put figures
    // beside the wrong names.
    if (result.size() != files.size()) {
        throw std::runtime_error("arm-none-eabi-size gave " + std::to_string(result.size()) +
                                 " sizes for " + std::to_string(files.size()) + " files");
    }
    return result;
}

// The images (.elf) and modules (.o of ld -r) under `firmware`, by folder: images first. CMake's
// own object files live in CMakeFiles folders and are left out.
std::map<std::string, std::vector<fs::path>> find_outputs(const fs::path& firmware) {
    std::map<std::string, std::vector<fs::path>> by_folder;
    for (auto it = fs::recursive_directory_iterator(firmware); it != fs::end(it); ++it) {
        if (it->is_directory() && it->path().filename() == "CMakeFiles") {
            // Stops the iterator from descending into this folder; the loop's own increment then
            // moves on to its next sibling.
            it.disable_recursion_pending();
            continue;
        }
        const auto ext = it->path().extension();
        if (it->is_regular_file() && (ext == ".elf" || ext == ".o")) {
            // The key is the folder relative to `firmware` with forward slashes; a file directly
            // in it goes under ".".
            by_folder[fs::relative(it->path().parent_path(), firmware).generic_string()].push_back(
                it->path());
        }
    }
    for (auto& [folder, files] : by_folder) {
        std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
            // When just one of the two is an image, it comes first; otherwise the names decide. So
            // z.elf precedes a.o, and a.o precedes b.o.
            const bool ea = a.extension() == ".elf", eb = b.extension() == ".elf";
            return ea != eb ? ea : a.filename() < b.filename();
        });
    }
    return by_folder;
}

// A handler count: one figure, or the fewest and the most when the ticks differed.
std::string span_text(const std::map<unsigned, nimbo::bench::TickFigures::Span>& spans,
                      unsigned expiries) {
    // A dash stands for an expiry count that has no entry. A span of 40 to 44 prints as "40-44",
    // one of 40 to 40 as "40".
    const auto it = spans.find(expiries);
    if (it == spans.end()) {
        return "-";
    }
    const auto& [min, max] = it->second;
    return min == max ? std::to_string(max) : std::to_string(min) + "-" + std::to_string(max);
}

// Prints one table row per image as soon as it is measured, and holds back the stack paths until
// the table is complete, because their lines would break it up.
void print_board_figures(const std::vector<fs::path>& images) {
    using namespace nimbo;
    constexpr SimTime kRun = 2100 * kMillisecond;
    std::cout << "\nOn the emulated board, in instructions (one cycle each): the SysTick handler "
                 "from entry to\nreturn, by alarms expiring on the tick; from the tick to the "
                 "first instruction of the first\ntask, worst of "
              << bench::kPhases
              << " phases of the idle loop. Stack in bytes: the high-water mark of a run\nof "
              << to_seconds(kRun)
              << " s and the static worst case (main + exception frame + SysTick handler).\n\n";
    std::cout << "  " << std::left << std::setw(28) << "" << std::right << std::setw(16)
              << "handler" << std::setw(16) << "tick to task" << std::setw(14) << "stack"
              << "\n";
    // The widths here must stay equal to those of the rows below. The digits are numbers of
    // expiring alarms, first for the handler and then for the latency; "of" heads the size of the
    // stack.
    std::cout << "  " << std::left << std::setw(28) << "" << std::right << std::setw(6) << "0"
              << std::setw(6) << "1" << std::setw(6) << "2" << std::setw(8) << "1" << std::setw(6)
              << "2" << std::setw(11) << "measured" << std::setw(8) << "static" << std::setw(5)
              << "of"
              << "\n";
    std::vector<std::string> paths;
    for (const auto& image : images) {
        const auto f = bench::measure_tick(image.string(), kRun);
        // An image built without its call graph (an older build) still gets its other figures.
        std::optional<bench::StackBound> bound;
        std::string why;
        try {
            bound = bench::image_stack_bound(image.string());
        } catch (const std::exception& e) {
            // A recursive call or an unbounded frame lands here too. The row then shows a dash for
            // the static figure, and the reason is printed with the paths.
            why = e.what();
        }
        const auto latency = [&](unsigned n) {
            const auto it = f.latency.find(n);
            return it == f.latency.end() ? std::string("-") : std::to_string(it->second);
        };
        const std::string name = image.filename().string();
        std::cout << "  " << std::left << std::setw(28) << name << std::right << std::setw(6)
                  << span_text(f.handler, 0) << std::setw(6) << span_text(f.handler, 1)
                  << std::setw(6) << span_text(f.handler, 2) << std::setw(8) << latency(1)
                  << std::setw(6) << latency(2) << std::setw(11) << f.stack_high_water
                  << std::setw(8) << (bound ? std::to_string(bound->total()) : "-") << std::setw(5)
                  << f.stack_size << "\n";
        // Spells out the terms of the static figure: the path from main, the exception frame, and
        // the handler's path on top of them.
        paths.push_back("  " + name + "\n    " +
                        (bound ? bound->background.text() + "\n    + frame (" +
                                     std::to_string(bench::kExceptionFrame) + ") + " +
                                     bound->handler.text()
                               : "no static bound: " + why) +
                        "\n");
    }
    std::cout << "\nDeepest stack paths, frames in bytes (ROM calls not counted):\n";
    for (const auto& p : paths) {
        std::cout << p;
    }
}

// Refuses a build folder of the command line that is not an arm build's.
void check_build_folder(const fs::path& build) {
    if (!fs::is_directory(build)) {
        throw nimbo::InputError(build.string() + " does not exist or is not a folder");
    }
    if (!fs::is_directory(build / "firmware")) {
        throw nimbo::InputError(build.string() +
                                " has no firmware folder: give the arm preset's build folder");
    }
}

void run(const fs::path& build) {
    const fs::path firmware = build / "firmware";
    const auto by_folder = find_outputs(firmware);
    std::vector<fs::path> files;
    for (const auto& [folder, f] : by_folder) {
        files.insert(files.end(), f.begin(), f.end());
    }
    if (files.empty()) {
        throw std::runtime_error("no images or modules under " + firmware.string() +
                                 ": build the arm preset first");
    }
    const auto s = sizes(files);

    std::cout << "Firmware footprint in " << build.string()
              << " (bytes; flash = text + data, RAM = data + bss, an image's bss includes its "
                 "stack)\n\n";
    const auto row = [](const std::string& name, const Size& z) {
        std::cout << "  " << std::left << std::setw(32) << name << std::right << std::setw(7)
                  << z.text << std::setw(7) << z.data << std::setw(7) << z.bss << std::setw(7)
                  << z.flash() << std::setw(7) << z.ram() << "\n";
    };
    std::cout << "  " << std::left << std::setw(32) << "" << std::right << std::setw(7) << "text"
              << std::setw(7) << "data" << std::setw(7) << "bss" << std::setw(7) << "flash"
              << std::setw(7) << "RAM"
              << "\n";
    std::size_t i = 0;
    std::vector<fs::path> images;
    for (const auto& [folder, f] : by_folder) {
        std::cout << folder << "/\n";
        for (const auto& file : f) {
            row(file.filename().string(), s[i++]);
            if (file.extension() == ".elf") {
                images.push_back(file);
            }
        }
    }
    print_board_figures(images);
}

}  // namespace

int main(int argc, char** argv) {
    return nimbo::bench::run_bench("footprint", [&] {
        const std::vector<std::string> builds(argv + 1, argv + argc);
        if (builds.empty()) {
            throw nimbo::InputError(
                "no build folder given (usage: footprint <arm build folder>..., e.g. build/arm "
                "build/arm-lto)");
        }
        for (const auto& build : builds) {
            check_build_folder(build);
        }
        for (std::size_t i = 0; i < builds.size(); ++i) {
            std::cout << (i > 0 ? "\n" : "");
            run(builds[i]);
        }
    });
}
