// The scripted automation object in a process of its own, as the calendar program is:
// published in the running object table until told to stop, then it writes what it
// holds to a file.
//   fake_outlook_server.exe READY_EVENT STOP_EVENT RESULT_FILE [busy N] [unreadable] [refuse-save]
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_outlook.hpp"

namespace {

std::string utf8(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string when(double date) {
    SYSTEMTIME st{};
    VariantTimeToSystemTime(date, &st);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
    return buf;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 4) return 2;
    auto state = std::make_shared<mirukare::testing::FakeOutlookState>();
    for (int i = 4; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (a == L"busy" && i + 1 < argc) state->reject_calls = _wtoi(argv[++i]);
        if (a == L"refuse-save") state->refuse_save = true;
        if (a == L"unreadable") {
            auto broken = std::make_shared<mirukare::testing::FakeAppointment>();
            broken->unreachable = true;
            state->root.items.push_back(broken);
        }
    }
    if (CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) < 0) return 1;
    IDispatch* app = mirukare::testing::make_fake_outlook(state);
    const DWORD registration = mirukare::testing::publish_fake_outlook(app);
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
    HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
    if (!ready || !stop) return 1;
    SetEvent(ready);
    // Serve calls until told to stop; a lost test ends it after two minutes.
    const DWORD until = GetTickCount() + 120000;
    for (;;) {
        const DWORD now = GetTickCount();
        if (static_cast<LONG>(until - now) <= 0) break;
        const DWORD r = MsgWaitForMultipleObjects(1, &stop, FALSE, until - now, QS_ALLINPUT);
        if (r != WAIT_OBJECT_0 + 1) break;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    mirukare::testing::withdraw_fake_outlook(registration);

    std::string out;
    for (const auto& a : state->root.items)
        out += utf8(a->subject) + "\t" + when(a->start) + "\t" + when(a->end) + "\t" + utf8(a->body) + "\x1e\n";
    out += "#calls " + std::to_string(state->invokes) + " " + std::to_string(state->lookups) + " " +
           std::to_string(state->appointment_invokes) + " " + std::to_string(state->appointment_lookups) + " " +
           std::to_string(state->saves) + " " + std::to_string(state->deletes) + "\n";
    if (FILE* f = _wfopen(argv[3], L"wb")) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
    }
    app->Release();
    CoUninitialize();
    LocalFree(argv);
    return 0;
}
