// Hosts the scripted automation object for the desktop program's tests under Wine: a
// default calendar with one sub-calendar, published until a file says stop; then every
// appointment it holds, folder by folder, goes to the result file.
//   desktop_host.exe CONTROL_DIR RESULT_FILE
// CONTROL_DIR\ready appears once the object is published; CONTROL_DIR\stop ends it.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fake_outlook.hpp"

namespace {

namespace fs = std::filesystem;
using mirukare::testing::FakeFolderData;

std::string utf8(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                            nullptr);
    return s;
}

std::string when(double date) {
    SYSTEMTIME st{};
    VariantTimeToSystemTime(date, &st);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute);
    return buf;
}

// One line per appointment: folder path, subject, start, end, body (line ends as \n).
void dump(const FakeFolderData& folder, const std::string& path, std::string& out) {
    for (const auto& a : folder.items) {
        std::string body = utf8(a->body);
        for (std::size_t i = 0; (i = body.find_first_of("\r\n", i)) != std::string::npos;)
            body.replace(i, 1, body[i] == '\n' ? "\\n" : "");
        out += path + "\t" + utf8(a->subject) + "\t" + when(a->start) + "\t" + when(a->end) +
               "\t" + body + "\n";
    }
    for (const auto& sub : folder.folders) dump(*sub, path + "/" + utf8(sub->name), out);
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 3) return 2;
    const fs::path control = argv[1];
    auto state = std::make_shared<mirukare::testing::FakeOutlookState>();
    state->root.folders.push_back(std::make_shared<FakeFolderData>(FakeFolderData{L"チーム", {}, {}, 1}));
    if (CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) < 0) return 1;
    IDispatch* app = mirukare::testing::make_fake_outlook(state);
    const DWORD registration = mirukare::testing::publish_fake_outlook(app);
    if (FILE* f = _wfopen((control / "ready").c_str(), L"wb")) std::fclose(f);
    // Serve calls until told to stop; a lost test ends it after ten minutes.
    const DWORD until = GetTickCount() + 600000;
    while (!fs::exists(control / "stop") && static_cast<LONG>(until - GetTickCount()) > 0) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    mirukare::testing::withdraw_fake_outlook(registration);
    std::string out;
    dump(state->root, utf8(state->root.name), out);
    if (FILE* f = _wfopen(argv[2], L"wb")) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
    }
    app->Release();
    CoUninitialize();
    LocalFree(argv);
    return 0;
}
