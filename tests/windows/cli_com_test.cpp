// Both runs through mirukare-cli.exe and the real COM backend, against the scripted
// automation object serving from a process of its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <random>
#include <sstream>

#include "core/config.hpp"
#include "fake_outlook.hpp"
#include "core/paths.hpp"
#include "workbook/sheet_reader.hpp"

namespace {

using namespace mirukare;
namespace fs = std::filesystem;

struct Result {
    DWORD code = 99;
    std::string out;
};

Result run(const fs::path& exe, const std::wstring& args, DWORD wait_ms = 120000) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    Result r;
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) return r;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    si.hStdInput = nullptr;
    std::wstring line = L"\"" + exe.wstring() + L"\" " + args;
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                   nullptr, &si, &pi);
    CloseHandle(write_end);
    if (ok) {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) r.out.append(buf, n);
        WaitForSingleObject(pi.hProcess, wait_ms);
        GetExitCodeProcess(pi.hProcess, &r.code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(read_end);
    return r;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The scripted object in its own process, for as long as the value lives: started here,
// or registered for COM to start when a program asks for it.
class FakeServer {
  public:
    FakeServer(const fs::path& result, const std::wstring& script, bool started_by_com = false) : result_(result) {
        std::random_device rd;
        const std::wstring tag = std::to_wstring(rd());
        const std::wstring ready_name = L"mirukare-fake-ready-" + tag, stop_name = L"mirukare-fake-stop-" + tag;
        ready_ = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
        stop_ = CreateEventW(nullptr, TRUE, FALSE, stop_name.c_str());
        const fs::path exe = fs::path(MIRUKARE_TEST_BIN_DIR) / "fake_outlook_server.exe";
        std::wstring line = L"\"" + exe.wstring() + L"\" " + ready_name + L" " + stop_name + L" \"" +
                            result.wstring() + L"\" " + script;
        if (started_by_com) {
            mirukare::testing::register_fake_outlook(line);
            registered_ = true;
            return;
        }
        STARTUPINFOW si{};
        si.cb = sizeof si;
        started_ = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                  nullptr, &si, &pi_) != 0;
        if (started_) started_ = WaitForSingleObject(ready_, 30000) == WAIT_OBJECT_0;
    }
    // Stops the server and returns what it held.
    std::string finish() {
        if (pi_.hProcess) {
            SetEvent(stop_);
            WaitForSingleObject(pi_.hProcess, 30000);
            CloseHandle(pi_.hThread);
            CloseHandle(pi_.hProcess);
            pi_ = {};
        }
        if (registered_) {
            // Started by COM, if at all: it writes its file once told to stop.
            if (WaitForSingleObject(ready_, 0) == WAIT_OBJECT_0) {
                SetEvent(stop_);
                for (int i = 0; i < 300 && !fs::exists(result_); ++i) Sleep(100);
                Sleep(200);
            }
            mirukare::testing::unregister_fake_outlook();
            registered_ = false;
        }
        return read_all(result_);
    }
    ~FakeServer() {
        finish();
        CloseHandle(ready_);
        CloseHandle(stop_);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    bool started() const { return started_; }

  private:
    fs::path result_;
    HANDLE ready_ = nullptr, stop_ = nullptr;
    PROCESS_INFORMATION pi_{};
    bool started_ = false;
    bool registered_ = false;
};

class CliThroughCom : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), 0);
        std::random_device rd;
        dir_ = fs::temp_directory_path() / core::path_from_utf8("ミルカレ_" + std::to_string(rd()));
        fs::create_directories(dir_);
        book_ = dir_ / core::path_from_utf8("予定表①.xlsx");
        fs::copy_file(fs::path(MIRUKARE_EXAMPLES) / "schedule.xlsx", book_);
        fs::copy_file(fs::path(MIRUKARE_EXAMPLES) / "config.json", dir_ / "config.json");
    }
    void TearDown() override {
        CoUninitialize();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Result cli(const std::wstring& command, const std::wstring& options) {
        return run(fs::path(MIRUKARE_BIN_DIR) / "mirukare-cli.exe",
                   L"--config \"" + (dir_ / "config.json").wstring() + L"\" " + command + L" \"" + book_.wstring() +
                       L"\" --calendar 予定表 " + options);
    }
    fs::path dir_, book_;
};

TEST_F(CliThroughCom, ExportAndImportAgainstTheCalendarProgram) {
    FakeServer server(dir_ / "result.txt", L"");
    ASSERT_TRUE(server.started());
    const Result exported = cli(L"export", L"--delete yes");
    EXPECT_EQ(exported.code, 0u) << exported.out;
    const Result imported = cli(L"import", L"--add yes --mark yes");
    EXPECT_EQ(imported.code, 0u) << imported.out;
    const std::string held = server.finish();
    EXPECT_NE(held.find("週次定例ミーティング\t2027-01-12 10:00\t2027-01-12 11:00\t"), std::string::npos) << held;
    EXPECT_NE(held.find("顧客訪問（山田商事）\t2027-01-21 14:00\t2027-01-21 15:30\t"), std::string::npos) << held;
    EXPECT_EQ(workbook::read_sheet_table(book_, 0).id_set("ID").size(), 6u);
}

// Outlook turns calls away while it is busy (its message filter answers "retry later"):
// the program's own filter asks again, across the processes.
TEST_F(CliThroughCom, ABusyProgramIsAskedAgain) {
    FakeServer server(dir_ / "result.txt", L"busy 4");
    ASSERT_TRUE(server.started());
    const Result exported = cli(L"export", L"--delete no");
    EXPECT_EQ(exported.code, 0u) << exported.out;
    const std::string held = server.finish();
    EXPECT_NE(held.find("大阪出張\t2027-01-18 09:00\t2027-01-19 18:00\t"), std::string::npos) << held;
    EXPECT_NE(held.find("#server 4 "), std::string::npos) << held;
}

// Runs that must not end as a success: an appointment of ours that cannot be opened (no
// copy is created in its place; the completion says so), Outlook ending in the middle
// of the run (it stops, and nothing counts what was or was not done; the IDs were saved
// first, so the next run finishes without a second copy), and the security guard
// refusing a body (the run ends before any change).
TEST_F(CliThroughCom, RunsThatCannotSeeTheWholeCalendarEndWithTheReasonAndExitOne) {
    struct Case {
        const wchar_t* script;
        const char* says;
        bool completes;
        std::size_t ids_saved;
    };
    for (const Case& c : {Case{L"unreadable", "予定表に読み込めない予定が 1 件あります", true, 6},
                          Case{L"die-after 40", "Outlook との接続が切れました", false, 6},
                          Case{L"guarded", "Outlook のセキュリティ設定により", false, 0}}) {
        SCOPED_TRACE(c.says);
        fs::copy_file(fs::path(MIRUKARE_EXAMPLES) / "schedule.xlsx", book_, fs::copy_options::overwrite_existing);
        FakeServer server(dir_ / "result.txt", c.script);
        ASSERT_TRUE(server.started());
        const Result exported = cli(L"export", L"--delete yes");
        EXPECT_EQ(exported.code, 1u) << exported.out;
        EXPECT_NE(exported.out.find(c.says), std::string::npos) << exported.out;
        EXPECT_EQ(exported.out.find("完了") != std::string::npos, c.completes) << exported.out;
        EXPECT_EQ(workbook::read_sheet_table(book_, 0).id_set("ID").size(), c.ids_saved);
        if (c.completes) {
            EXPECT_EQ(server.finish().find("大阪出張"), std::string::npos) << "no copy was created";
        }
    }
}

// Outlook is installed but not running: COM starts it, and the run waits until its
// profile is loaded.
TEST_F(CliThroughCom, OutlookNotRunningIsStartedAndWaitedFor) {
    const std::wstring script = L"not-ready 1500";
    FakeServer server(dir_ / "result.txt", script, /*started_by_com=*/true);
    const Result exported = cli(L"export", L"--delete no");
    EXPECT_EQ(exported.code, 0u) << exported.out;
    const std::string held = server.finish();
    EXPECT_NE(held.find("週次定例ミーティング"), std::string::npos) << held;
}

TEST_F(CliThroughCom, ARowWhoseAppointmentIsGoneIsMarked) {
    {
        FakeServer first(dir_ / "first.txt", L"");
        ASSERT_TRUE(first.started());
        EXPECT_EQ(cli(L"export", L"--delete no").code, 0u);
    }
    // Another calendar program, empty: every row's appointment is gone.
    FakeServer second(dir_ / "second.txt", L"");
    ASSERT_TRUE(second.started());
    const Result imported = cli(L"import", L"--add yes --mark yes");
    EXPECT_EQ(imported.code, 0u) << imported.out;
    second.finish();
    const core::SheetTable t = workbook::read_sheet_table(book_, 0);
    std::size_t marked = 0;
    for (std::size_t r = 0; r < t.size(); ++r)
        for (const auto& c : t.row(r))
            if (c && c->find("削除候補") != std::string::npos) ++marked;
    EXPECT_EQ(marked, 6u) << imported.out;
}

TEST_F(CliThroughCom, ARefusedSaveIsReportedWithItsCode) {
    FakeServer server(dir_ / "result.txt", L"refuse-save");
    ASSERT_TRUE(server.started());
    const Result exported = cli(L"export", L"--delete no --verbose");
    EXPECT_NE(exported.out.find("Save: ほかで変更されたため保存できません (0x80040109)"), std::string::npos)
        << exported.out;
    EXPECT_NE(exported.out.find("新規:0"), std::string::npos) << exported.out;
    EXPECT_EQ(server.finish().find("週次定例ミーティング"), std::string::npos);
}

}  // namespace
