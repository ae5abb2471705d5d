// Build-time generator: reads the Unicode Character Database's UnicodeData.txt and writes a C++
// source with the ranges of printable code points: letters, marks, numbers, punctuation and
// symbols (general categories L*, M*, N*, P*, S*). The ASCII space is added by its user.
//   printable_table UnicodeData.txt output.cpp
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: printable_table UnicodeData.txt output.cpp\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    const auto add = [&](uint32_t first, uint32_t last) {
        if (!ranges.empty() && ranges.back().second + 1 == first) {
            ranges.back().second = last;
        } else {
            ranges.emplace_back(first, last);
        }
    };
    std::string line;
    uint32_t rangeStart = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream parts(line);
        for (std::string field; std::getline(parts, field, ';');) fields.push_back(field);
        if (fields.size() < 3) continue;
        const auto code = static_cast<uint32_t>(std::stoul(fields[0], nullptr, 16));
        const std::string& name = fields[1];
        const char category = fields[2].empty() ? 'C' : fields[2][0];
        const bool printable = category == 'L' || category == 'M' || category == 'N' ||
                               category == 'P' || category == 'S';
        // Large blocks are given as a pair of lines "<..., First>" and "<..., Last>".
        if (name.size() > 6 && name.compare(name.size() - 6, 6, "First>") == 0) {
            rangeStart = code;
            continue;
        }
        const bool rangeEnd = name.size() > 5 && name.compare(name.size() - 5, 5, "Last>") == 0;
        if (printable) add(rangeEnd ? rangeStart : code, code);
    }
    std::ofstream out(argv[2]);
    out << "// Generated from UnicodeData.txt at build time; do not edit.\n"
        << "#include <cstddef>\n#include <cstdint>\n\n"
        << "namespace vx::unicode_tables {\n"
        << "extern const uint32_t kPrintableRanges[][2];\n"
        << "extern const size_t kPrintableRangeCount;\n"
        << "const uint32_t kPrintableRanges[][2] = {\n";
    for (const auto& [first, last] : ranges) {
        out << "    {0x" << std::hex << first << ", 0x" << last << std::dec << "},\n";
    }
    out << "};\nconst size_t kPrintableRangeCount = " << ranges.size() << ";\n}\n";
    return out ? 0 : 1;
}
