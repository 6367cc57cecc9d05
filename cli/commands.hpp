#pragma once
// Subcommands of mirukare-cli register themselves here, each from its own file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirukare::cli {

enum ExitCode : int { EXIT_DONE = 0, EXIT_ERROR = 1, EXIT_USAGE = 2, EXIT_STOPPED = 3 };

struct GlobalOptions {
    std::optional<std::filesystem::path> config;  // --config FILE
    std::optional<std::filesystem::path> store;   // --store DIR
};

struct Command {
    std::string_view name;
    std::string_view usage;    // arguments and options after the name
    std::string_view summary;  // one line, Japanese
    int order;                 // position in --help
    int (*run)(const GlobalOptions& options, const std::vector<std::string>& args);
};

struct CommandRegistrar {
    explicit CommandRegistrar(const Command& command);
};

const std::vector<Command>& registered_commands();

// Prints "mirukare-cli: {message}" and the command's usage line to stderr; returns EXIT_USAGE.
int usage_error(const Command& command, const std::string& message);

}  // namespace mirukare::cli
