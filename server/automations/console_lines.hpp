// One console line per message: information on standard output, failures on standard error.
// Each line goes out in one write so lines from different threads never interleave.
#pragma once

#include <cstdio>
#include <string>

namespace vorn {

inline void print_out_line(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

inline void print_err_line(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A name as the log lines show it, in double quotes: "[macro] \"Evening\" ..."
inline std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

}  // namespace vorn
