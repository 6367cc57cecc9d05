#pragma once
// Runs the built mirukare-cli and captures what it prints.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace mirukare::testing {

struct CliResult {
    int code;
    std::string out;  // stdout and stderr together, stderr after "2>&1"
};

// `args` is pasted into a shell command line; callers quote what needs quoting.
// `env` ("NAME=value ...") is set for the program only.
inline CliResult run_cli(const std::string& args, const std::string& stdin_text = "",
                         const std::string& env = "") {
    std::string cmd = env + std::string("'") + MIRUKARE_BIN_DIR + "/mirukare-cli' " + args + " 2>&1";
    if (!stdin_text.empty()) cmd = "printf '%s' '" + stdin_text + "' | " + cmd;
    else cmd += " </dev/null";
    CliResult r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace mirukare::testing
