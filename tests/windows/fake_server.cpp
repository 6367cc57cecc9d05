// The scripted automation object in a process of its own, as the calendar program is:
// published in the running object table until told to stop, then it writes what it
// holds to a file. Started by COM (with -Embedding) it also serves its class factory,
// as an Outlook that automation starts does.
//   fake_outlook_server.exe READY_EVENT STOP_EVENT RESULT_FILE [busy N] [unreadable]
//       [refuse-save] [guarded] [die-after N] [not-ready MS] [locale ja|us|gb] [-Embedding]
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_outlook.hpp"

namespace {

// Converts in two passes: the first call only measures the UTF-8 length, and the second fills a
// string of exactly that size. An empty input, or a failed measurement, gives n = 0 and an empty
// string.
std::string utf8(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// Formats an OLE date as "yyyy-mm-dd hh:mm" for the result file, so ole_date(2027, 1, 11, 9, 0)
// should come out as "2027-01-11 09:00". If the conversion fails, st stays zeroed and prints as
// all zeros.
std::string when(double date) {
    SYSTEMTIME st{};
    VariantTimeToSystemTime(date, &st);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
    return buf;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// A busy Outlook turns incoming calls away until it is free: the caller's message filter
// decides whether and when to ask again.
class BusyServerFilter : public IMessageFilter {
  public:
    // Refuses the first `rejections` incoming calls and handles every call after that. For
    // example, with busy 3 the first three calls are refused, and `rejected` ends at 3.
    explicit BusyServerFilter(int rejections) : rejections_(rejections) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMessageFilter)) {
            *out = static_cast<IMessageFilter*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The filter lives on main's stack for the life of the process, so reference counts are not
    // kept and Release never frees it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    DWORD STDMETHODCALLTYPE HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO) override {
        if (rejections_ > 0) {
            --rejections_;
            ++rejected;
            // Sends the refusal back to the caller, whose own message filter chooses between
            // retrying and giving up.
            return SERVERCALL_RETRYLATER;
        }
        return SERVERCALL_ISHANDLED;
    }
    // Applies only to calls this process makes itself; returning -1 cancels them instead of
    // retrying.
    DWORD STDMETHODCALLTYPE RetryRejectedCall(HTASK, DWORD, DWORD) override { return static_cast<DWORD>(-1); }
    DWORD STDMETHODCALLTYPE MessagePending(HTASK, DWORD, DWORD) override { return PENDINGMSG_WAITDEFPROCESS; }

    long rejected = 0;

  private:
    int rejections_;
};

// What COM asks for when it starts the program: the application object.
class Factory : public IClassFactory {
  public:
    explicit Factory(IDispatch* app) : app_(app) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *out = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Every instance COM asks for is the same application object, reached through QueryInterface.
    // `created` counts how many times COM has started a client that way.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        ++created;
        return app_->QueryInterface(riid, out);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    long created = 0;

  private:
    IDispatch* app_;
};

#pragma GCC diagnostic pop

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    // The three positional arguments are the ready event, the stop event and the result file.
    // Options begin at the fourth argument.
    if (!argv || argc < 4) return 2;
    auto state = std::make_shared<mirukare::testing::FakeOutlookState>();
    int busy = 0;
    bool embedded = false;
    for (int i = 4; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (a == L"busy" && i + 1 < argc) busy = _wtoi(argv[++i]);
        if (a == L"refuse-save") state->refuse_save = true;
        if (a == L"die-after" && i + 1 < argc) state->die_after_invokes = _wtoi(argv[++i]);
        if (a == L"not-ready" && i + 1 < argc) state->ready_at_tick = GetTickCount() + static_cast<DWORD>(_wtoi(argv[++i]));
        // Only "ja" and "gb" are recognised by name; any other value selects the US format.
        if (a == L"locale" && i + 1 < argc) {
            const std::wstring l = argv[++i];
            state->date_format = l == L"ja"   ? mirukare::testing::FakeDateFormat::Japanese
                                 : l == L"gb" ? mirukare::testing::FakeDateFormat::British
                                              : mirukare::testing::FakeDateFormat::US;
        }
        if (a == L"-Embedding" || a == L"/Embedding") embedded = true;
        // Each "unreadable" or "guarded" option adds one appointment to the root folder, in the
        // order the options appear.
        if (a == L"unreadable") {
            auto broken = mirukare::testing::managed_appointment(L"開けない予定", L"broken-1",
                                                                 mirukare::testing::ole_date(2027, 1, 11, 9, 0),
                                                                 mirukare::testing::ole_date(2027, 1, 11, 10, 0));
            broken->unreachable = true;
            state->root.items.push_back(broken);
        }
        if (a == L"guarded") {
            auto other = std::make_shared<mirukare::testing::FakeAppointment>();
            other->subject = L"他の人の予定";
            // The body carries the same marker and ID line the runs write, so the item looks
            // managed. Reading it, however, is refused by the guard.
            other->body = L"[ManagedByApp]\r\nID:guarded-1\r\n";
            other->start = mirukare::testing::ole_date(2027, 1, 20, 9, 0);
            // OLE dates count days, so 1.0 / 24 is one hour: 09:00 to 10:00.
            other->end = other->start + 1.0 / 24;
            other->guarded = true;
            state->root.items.push_back(other);
        }
    }
    if (CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) < 0) return 1;
    BusyServerFilter filter(busy);
    IMessageFilter* previous = nullptr;
    // The filter is registered before the object is published, so every incoming call passes
    // through it from the first one.
    CoRegisterMessageFilter(&filter, &previous);
    IDispatch* app = mirukare::testing::make_fake_outlook(state);
    Factory factory(app);
    DWORD class_cookie = 0;
    // The class factory is served only when COM started the process with -Embedding. Otherwise
    // clients find the object only through the running object table.
    if (embedded &&
        CoRegisterClassObject(mirukare::testing::FAKE_OUTLOOK_CLSID, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                              &class_cookie) < 0)
        return 1;
    const DWORD registration = mirukare::testing::publish_fake_outlook(app);
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
    HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
    if (!ready || !stop) return 1;
    // Signalled only after publication, so a test that wakes on this event can already find the
    // object.
    SetEvent(ready);
    // Serve calls until told to stop; a lost test ends it after two minutes.
    const DWORD until = GetTickCount() + 120000;
    for (;;) {
        const DWORD now = GetTickCount();
        // The signed difference still works when the tick count wraps past zero.
        if (static_cast<LONG>(until - now) <= 0) break;
        const DWORD r = MsgWaitForMultipleObjects(1, &stop, FALSE, until - now, QS_ALLINPUT);
        // WAIT_OBJECT_0 + 1 means window messages are waiting, and those must be dispatched for
        // COM to deliver calls to this apartment. The stop event, a timeout or a failure ends
        // serving.
        if (r != WAIT_OBJECT_0 + 1) break;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    // Both registrations are withdrawn before the state is written, so clients can no longer find
    // the object while it is being dumped.
    if (class_cookie) CoRevokeClassObject(class_cookie);
    mirukare::testing::withdraw_fake_outlook(registration);

    std::string out;
    for (const auto& a : state->root.items)
        out += utf8(a->subject) + "\t" + when(a->start) + "\t" + when(a->end) + "\t" + utf8(a->body) + "\x1e\n";
    // The six counters are written in a fixed order, which the reader of the file relies on.
    out += "#calls " + std::to_string(state->invokes) + " " + std::to_string(state->lookups) + " " +
           std::to_string(state->appointment_invokes) + " " + std::to_string(state->appointment_lookups) + " " +
           std::to_string(state->saves) + " " + std::to_string(state->deletes) + "\n";
    out += "#server " + std::to_string(filter.rejected) + " " + std::to_string(factory.created) + " " +
           std::to_string(state->body_reads) + " " + std::to_string(state->most_open_items) + "\n";
    if (FILE* f = _wfopen(argv[3], L"wb")) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
    }
    app->Release();
    CoUninitialize();
    LocalFree(argv);
    return 0;
}
