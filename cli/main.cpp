/*
 * Entry point of mirukare-cli. It reads the global options, finds the named subcommand in a
 * registry that each command file fills during static initialisation, and runs that command with
 * the arguments that follow. The help text lists the registered commands by their order field.
 * usage_error is the shared way for commands to report bad arguments. On Windows, main first turns
 * the wide command line into UTF-8 strings; on glibc, it limits malloc to one arena before the
 * run.
 */
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

#include "cli/commands.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/paths.hpp"

namespace mirukare::cli {

namespace {
// A function-local static, so registrars in other files that run during static initialisation find
// it built, whatever order those files initialise in.
std::vector<Command>& registry() {
    static std::vector<Command> commands;
    return commands;
}

void print_help(std::ostream& out) {
    out << "ミルカレ " << core::APP_VERSION
        << " — Excel の予定表とカレンダーを双方向に同期します（コマンドライン版）\n\n"
        << "使い方: mirukare-cli [--config FILE] [--store DIR] COMMAND [ARGS]\n\n"
        << "全体オプション（コマンドの前に置きます）:\n"
        << "  --config FILE   実行ファイル横の config.json の代わりにこの設定ファイルを使う\n"
        << "  --store DIR     カレンダーの保存先フォルダー、または CalDAV サーバーの URL\n"
        << "                  （http:// か https://。ユーザー名とパスワードは環境変数\n"
        << "                  MIRUKARE_CALDAV_USER / MIRUKARE_CALDAV_PASSWORD か ~/.netrc から）\n"
        << "  --help          この説明を表示する\n"
        << "  --version       バージョンを表示する\n";
    // Sorted on a copy, so the registry keeps its registration order.
    auto commands = registry();
    std::sort(commands.begin(), commands.end(),
              [](const Command& a, const Command& b) { return a.order < b.order; });
    if (!commands.empty()) {
        out << "\nコマンド:\n";
        for (const auto& c : commands)
            out << "  " << c.name << " " << c.usage << "\n      " << c.summary << "\n";
    }
    out << "\n終了コード: 0 完了 / 1 エラー / 2 使い方の誤り / 3 入力または設定により中止\n";
}
}  // namespace

CommandRegistrar::CommandRegistrar(const Command& command) { registry().push_back(command); }

const std::vector<Command>& registered_commands() { return registry(); }

int usage_error(const Command& command, const std::string& message) {
    std::cerr << "mirukare-cli: " << message << "\n使い方: mirukare-cli " << command.name << " "
              << command.usage << "\n";
    return EXIT_USAGE;
}

// Global options must come before the command. The first argument not starting with '-' ends the
// loop and is the command's name; everything after it goes to the command unread. Example:
// "--store DIR export book.xlsx --calendar X" gives store DIR, and the command gets book.xlsx,
// --calendar, X.
int run_cli(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    GlobalOptions options;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            print_help(std::cout);
            return EXIT_DONE;
        }
        if (a == "--version") {
            std::cout << core::APP_VERSION << "\n";
            return EXIT_DONE;
        }
        // Both options take the next argument as their value; a repeated option keeps the last
        // value.
        if (a == "--config" || a == "--store") {
            if (i + 1 >= args.size()) {
                std::cerr << "mirukare-cli: " << a << " には値が必要です\n";
                return EXIT_USAGE;
            }
#ifdef _WIN32
            if (a == "--store") {
                std::cerr << "mirukare-cli: Windows では --store は使えません（カレンダーは Outlook の予定表です）\n";
                return EXIT_USAGE;
            }
#endif
            (a == "--config" ? options.config : options.store) = core::path_from_utf8(args[++i]);
            continue;
        }
        // An empty argument does not start with '-', so it is taken as the command name.
        if (!a.empty() && a[0] == '-') {
            std::cerr << "mirukare-cli: 不明なオプションです: " << a
                      << "\n'mirukare-cli --help' で使い方を確認してください\n";
            return EXIT_USAGE;
        }
        break;
    }
    // With no command, help goes to standard error and the exit is a usage error, not success.
    if (i >= args.size()) {
        print_help(std::cerr);
        return EXIT_USAGE;
    }
    const std::string name = args[i];
    const auto& commands = registry();
    auto it = std::find_if(commands.begin(), commands.end(),
                           [&](const Command& c) { return c.name == name; });
    if (it == commands.end()) {
        std::cerr << "mirukare-cli: 不明なコマンドです: " << name
                  << "\n'mirukare-cli --help' で使い方を確認してください\n";
        return EXIT_USAGE;
    }
    // The config file is set only after the command is known, so --help, --version and usage
    // errors return before it is set.
    if (options.config) core::set_config_file(*options.config);
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    // Any std::exception thrown by a command ends in a one-line error and code 1 instead of
    // terminating the program.
    try {
        return it->run(options, rest);
    } catch (const std::exception& e) {
        std::cerr << "[エラー] " << e.what() << "\n";
        return EXIT_ERROR;
    }
}

}  // namespace mirukare::cli

#ifdef _WIN32
// Windows hands main() its arguments in the ANSI code page, which has no room for most
// Japanese file and calendar names: take the wide command line and make it UTF-8. The
// console is switched to UTF-8 so that what is printed reads right there too; a pipe
// gets the UTF-8 bytes as they are.
int main() {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    int argc = 0;
    // CommandLineToArgvW includes the program name, as argv does, so run_cli still skips the first
    // argument correctly.
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!wide) return mirukare::cli::EXIT_ERROR;
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        const int len = static_cast<int>(wcslen(wide[i]));
        // The first call only measures the UTF-8 length; the second writes into a string of that
        // size. Passing the explicit length leaves out the terminating null.
        const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], len, nullptr, 0, nullptr, nullptr);
        std::string a(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
        if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], len, a.data(), n, nullptr, nullptr);
        args.push_back(std::move(a));
    }
    LocalFree(wide);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // argv ends with a null entry, as a standard argv does.
    argv.push_back(nullptr);
    return mirukare::cli::run_cli(argc, argv.data());
}
#else
int main(int argc, char** argv) {
#ifdef __GLIBC__
    // One heap for every thread: the reader's helper thread would otherwise keep an arena
    // of its own whose freed pages the main thread never reuses (about 9 MB per 100,000 rows).
    mallopt(M_ARENA_MAX, 1);
#endif
    return mirukare::cli::run_cli(argc, argv);
}
#endif
