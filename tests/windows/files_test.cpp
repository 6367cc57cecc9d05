// Japanese paths, a workbook held open by another program, and the command line and
// output of mirukare-cli.exe, the way Windows has them.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <random>
#include <sstream>

#include "core/config.hpp"
#include "core/file_replace.hpp"
#include "core/paths.hpp"
#include "workbook/excel_service.hpp"
#include "workbook/file_ops.hpp"
#include "workbook/sheet_reader.hpp"

namespace {

using namespace mirukare;
namespace fs = std::filesystem;

// Reads the whole file as raw bytes, with no newline translation.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Records only the titles of the messages the save shows, which is enough to tell which message
// was raised.
struct Boxes : core::MessagePort {
    std::vector<std::string> titles;
    void show_message(const std::string& title, const std::string&, core::MessageKind) override {
        titles.push_back(title);
    }
};

class JapanesePaths : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        // The random number gives every test its own folder, and the name carries Japanese
        // characters so that each path goes through the UTF-8 conversions.
        dir_ = fs::temp_directory_path() / core::path_from_utf8("Users_山田_" + std::to_string(rd()));
        fs::create_directories(dir_);
        book_ = dir_ / core::path_from_utf8("予定表①.xlsx");
        fs::copy_file(fs::path(MIRUKARE_EXAMPLES) / "schedule.xlsx", book_);
        fs::copy_file(fs::path(MIRUKARE_EXAMPLES) / "config.json", dir_ / "config.json");
        // Points the configuration at the copy inside the test folder. TearDown resets it with an
        // empty path before the folder is deleted.
        core::set_config_file(dir_ / "config.json");
    }
    void TearDown() override {
        core::set_config_file({});
        std::error_code ec;
        // Uses the error_code overload so that a file still held open does not throw during
        // teardown.
        fs::remove_all(dir_, ec);
    }
    fs::path dir_, book_;
};

TEST_F(JapanesePaths, ReadProbeAndSafeSave) {
    const core::SheetTable t = workbook::read_sheet_table(book_, 0);
    EXPECT_EQ(t.size(), 6u);
    EXPECT_EQ(t.columns().front(), "タスク");
    EXPECT_EQ(workbook::lock_probe(book_), workbook::ProbeResult::Free);

    const std::string bytes = read_all(book_);
    workbook::safe_replace(book_, bytes + "");
    EXPECT_EQ(read_all(book_), bytes);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(core::utf8_from_path(e.path().filename()));
    std::sort(names.begin(), names.end());
    // The sorted listing must hold only the two copied files; a temporary file left beside the
    // workbook would add a name.
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "予定表①.xlsx"})) << "no temporary file is left";
}

TEST_F(JapanesePaths, IdsAreSavedUnderTheJapaneseName) {
    core::SheetTable t = workbook::read_sheet_table(book_, 0);
    t.add_column("ID", false);
    // Row r gets the ID "id-r", so with 6 rows the last ID is "id-5" and "id-4" is row 4.
    for (std::size_t r = 0; r < t.size(); ++r) t.set_cell(r, "ID", core::Cell(std::string("id-") + std::to_string(r)));
    Boxes boxes;
    workbook::save_excel(boxes, t, core::utf8_from_path(book_), "Sheet1");
    // gtest evaluates the streamed message only on failure, and failure means titles is non-empty,
    // so front() is safe to call there.
    EXPECT_TRUE(boxes.titles.empty()) << boxes.titles.front();
    EXPECT_TRUE(workbook::read_sheet_table(book_, 0).id_set("ID").count("id-4"));
}

TEST_F(JapanesePaths, AWorkbookHeldWithoutWriteSharingIsBusyAndUnchanged) {
    const std::string before = read_all(book_);
    // As Excel opens a workbook: others may read it, nobody may write it.
    HANDLE held = CreateFileW(book_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(workbook::lock_probe(book_), workbook::ProbeResult::Locked);
    core::SheetTable t = workbook::read_sheet_table(book_, 0);
    t.add_column("ID", false);
    t.set_cell(0, "ID", core::Cell(std::string("x")));
    Boxes boxes;
    workbook::save_excel(boxes, t, core::utf8_from_path(book_), "Sheet1");
    // Released right after the save, before the content check and before TearDown removes the
    // folder.
    CloseHandle(held);
    EXPECT_EQ(boxes.titles, std::vector<std::string>{"ファイルが使用中です"});
    EXPECT_EQ(read_all(book_), before);
}

// Another program saves the workbook (a new file moved over it) while our save writes its
// temporary file: ReplaceFileW moves their file aside, the check finds it is not the file
// read, and it goes back. The other program is a thread that waits for our temporary file.
TEST_F(JapanesePaths, AnotherProgramsSaveDuringOursIsKept) {
    const auto stamp = workbook::file_stamp(book_);
    ASSERT_TRUE(stamp);
    // Adding 16 bytes changes the size, so the file stamp taken before the race cannot match their
    // file.
    const std::string theirs = read_all(book_) + std::string(16, '\0');  // another zip size: another file
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<bool> saved{false};
    // Polls every millisecond until our temporary file appears, then saves their file over the
    // workbook by moving a new file onto it. The 20-second deadline stops both threads if the save
    // never starts.
    std::thread other([&] {
        for (bool seen = false; !seen && std::chrono::steady_clock::now() < deadline;) {
            for (const auto& e : fs::directory_iterator(dir_))
                seen = seen || core::is_our_temp_name(core::utf8_from_path(e.path().filename()),
                                                      core::utf8_from_path(book_.filename()));
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const fs::path tmp = dir_ / L"their.tmp";
        std::ofstream(tmp, std::ios::binary) << theirs;
        MoveFileExW(tmp.c_str(), book_.c_str(), MOVEFILE_REPLACE_EXISTING);
        saved = true;
    });
    int calls = 0;
    // The first call supplies one byte. The second call waits until their save is done and then
    // returns 0 to end the data, so our replace always runs after their file is in place.
    const workbook::ByteReader ours = [&](char* dst, std::size_t) -> std::size_t {
        if (++calls > 1) {
            while (!saved && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        }
        dst[0] = 'x';
        return 1;
    };
    try {
        // Passing the stamp of the file that was read lets safe_replace detect that the file it
        // replaced is different. In that case it is expected to throw with `changed` set.
        workbook::safe_replace(book_, ours, &*stamp);
        ADD_FAILURE() << "the save went over another program's save";
    } catch (const workbook::SaveError& e) {
        EXPECT_TRUE(e.changed) << e.what();
    }
    other.join();
    ASSERT_TRUE(saved);
    EXPECT_EQ(read_all(book_), theirs);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(core::utf8_from_path(e.path().filename()));
    std::sort(names.begin(), names.end());
    // Both temporary files are gone: ours after the rollback, and their.tmp because it was moved
    // onto the workbook.
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "予定表①.xlsx"}));
}

// (ReplaceFileW keeps the file's ACL and attributes on Windows; Wine does not carry them,
// so that part is not checked here.)
TEST_F(JapanesePaths, AFolderAtTheWorkbooksPathIsRefused) {
    try {
        workbook::safe_replace(dir_, std::string("x"));
        ADD_FAILURE() << "a folder was replaced";
    } catch (const workbook::SaveError& e) {
        EXPECT_TRUE(e.not_regular) << e.what();
    }
}

// Runs mirukare-cli.exe with a wide command line and returns what it wrote to the pipe.
std::string run_cli(const std::wstring& args, DWORD& exit_code) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) return {};
    // Only the write end goes to the child. The parent closes its own copy of the write end after
    // starting the child, so ReadFile sees end of file once the child exits.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    const fs::path exe = fs::path(MIRUKARE_BIN_DIR) / "mirukare-cli.exe";
    // The path is quoted because it may contain spaces. CreateProcessW may modify the command
    // line, so it gets a writable buffer.
    std::wstring line = L"\"" + exe.wstring() + L"\" " + args;
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                   nullptr, &si, &pi);
    CloseHandle(write_end);
    std::string out;
    if (ok) {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
        WaitForSingleObject(pi.hProcess, 60000);
        // If the process could not be started, exit_code is left as the caller set it and the
        // function returns an empty string.
        GetExitCodeProcess(pi.hProcess, &exit_code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(read_end);
    return out;
}

TEST_F(JapanesePaths, TheCommandLineTakesJapaneseNamesAndPrintsUtf8) {
    // Starts at 99 so that a run which never starts cannot pass as exit code 0.
    DWORD code = 99;
    const std::string out = run_cli(L"inspect \"" + book_.wstring() + L"\"", code);
    EXPECT_EQ(code, 0u) << out;
    EXPECT_NE(out.find("タスク"), std::string::npos) << out;
    EXPECT_NE(out.find("週次定例ミーティング"), std::string::npos) << out;

    // A workbook that does not exist must give a non-zero exit code and the Japanese "file not
    // found" message in UTF-8.
    const std::string missing = run_cli(L"inspect \"" + (dir_ / L"無い①.xlsx").wstring() + L"\"", code);
    EXPECT_NE(code, 0u);
    EXPECT_NE(missing.find("ファイルが見つかりません"), std::string::npos) << missing;
}

}  // namespace
