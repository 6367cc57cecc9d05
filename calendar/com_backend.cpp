#include "calendar/com_backend.hpp"

#ifndef _WIN32
#error "The COM backend is built on Windows only"
#endif

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calendar/outlook_service.hpp"

namespace mirukare::calendar {

namespace {

// The HRESULT macros cast in the old style; these keep the warnings meaningful.
constexpr bool failed(HRESULT hr) {
    return hr < 0;
}
constexpr VARIANT_BOOL VB_TRUE = -1;
constexpr VARIANT_BOOL VB_FALSE = 0;

std::wstring to_wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) throw OutlookError("文字列を変換できません");
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string to_utf8(const wchar_t* w, std::size_t len) {
    if (!w || len == 0) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
    return s;
}

std::string to_utf8(BSTR b) {
    return b ? to_utf8(b, SysStringLen(b)) : std::string();
}

std::string hresult_text(HRESULT hr) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::string text = n ? to_utf8(buf, n) : std::string();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return text.empty() ? std::string(code) : text + " (" + code + ")";
}

[[noreturn]] void fail(const std::string& what, HRESULT hr) {
    throw OutlookError(what + ": " + hresult_text(hr));
}

// How long a call that the calendar program turns away while busy is tried again.
std::chrono::milliseconds& busy_retry_limit() {
    static std::chrono::milliseconds limit{30000};
    return limit;
}
constexpr std::chrono::milliseconds BUSY_RETRY_PAUSE{100};

bool is_busy(HRESULT hr) {
    return hr == RPC_E_CALL_REJECTED || hr == RPC_E_SERVERCALL_RETRYLATER;
}

// The member ids of each kind of object, looked up once: every lookup is a round trip
// to the calendar program. Outlook's ids are fixed per interface.
enum class Kind {
    Application, Namespace, Folder, Folders, Items, Appointment, Categories, Category, UserProperties, UserProperty
};

class IdCache {
  public:
    std::optional<DISPID> find(Kind kind, const wchar_t* name) {
        std::lock_guard lock(mutex_);
        auto it = ids_.find({kind, name});
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }
    void put(Kind kind, const wchar_t* name, DISPID id) {
        std::lock_guard lock(mutex_);
        ids_[{kind, name}] = id;
    }

  private:
    std::mutex mutex_;
    std::map<std::pair<Kind, std::wstring>, DISPID> ids_;
};

IdCache& id_cache() {
    static IdCache cache;
    return cache;
}

// Owns one BSTR.
class Bstr {
  public:
    explicit Bstr(const std::string& s) {
        const std::wstring w = to_wide(s);
        b_ = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
        if (!b_) throw OutlookError("メモリが足りません");
    }
    ~Bstr() { SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return b_; }

  private:
    BSTR b_ = nullptr;
};

// Owns one VARIANT.
class Variant {
  public:
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
    Variant(Variant&& o) noexcept : v(o.v) { VariantInit(&o.v); }
    Variant& operator=(Variant&& o) noexcept {
        if (this != &o) {
            VariantClear(&v);
            v = o.v;
            VariantInit(&o.v);
        }
        return *this;
    }
    Variant(const Variant&) = delete;
    VARIANT v;
};

VARIANT arg_long(long value) {
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_I4;
    a.lVal = value;
    return a;
}

VARIANT arg_bool(bool value) {
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_BOOL;
    a.boolVal = value ? VB_TRUE : VB_FALSE;
    return a;
}

VARIANT arg_bstr(const Bstr& s) {  // borrows; the Bstr outlives the call
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_BSTR;
    a.bstrVal = s.get();
    return a;
}

VARIANT arg_date(double value) {
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_DATE;
    a.date = value;
    return a;
}

// OLE dates count days from 1899-12-30 local time; before that day the fraction runs backwards.
constexpr std::chrono::local_days OLE_EPOCH{std::chrono::year{1899} / 12 / 30};

double to_ole_date(const core::DateTime& dt) {
    using namespace std::chrono;
    const long long secs = (floor<seconds>(dt.wall) - OLE_EPOCH).count();
    long long days = secs / 86400;
    long long rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    const double fraction = static_cast<double>(rem) / 86400.0;
    return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

core::DateTime from_ole_date(double value) {
    using namespace std::chrono;
    const double whole = std::trunc(value);
    const double fraction = std::fabs(value - whole);
    const long long secs = static_cast<long long>(whole) * 86400 +
                           static_cast<long long>(std::llround(fraction * 86400.0));
    core::DateTime dt;
    dt.wall = OLE_EPOCH + seconds{secs};
    return dt;
}

// Owns one IDispatch reference.
class Dispatch {
  public:
    Dispatch() = default;
    Dispatch(IDispatch* p, Kind kind) : p_(p), kind_(kind) {}  // takes over the caller's reference
    Dispatch(const Dispatch& o) : p_(o.p_), kind_(o.kind_) {
        if (p_) p_->AddRef();
    }
    Dispatch(Dispatch&& o) noexcept : p_(std::exchange(o.p_, nullptr)), kind_(o.kind_) {}
    Dispatch& operator=(Dispatch o) noexcept {
        std::swap(p_, o.p_);
        kind_ = o.kind_;
        return *this;
    }
    ~Dispatch() {
        if (p_) p_->Release();
    }
    explicit operator bool() const { return p_ != nullptr; }

    // Invokes a member by name; `args` in their natural order.
    Variant call(const wchar_t* name, WORD flags, std::vector<VARIANT> args = {}) const {
        if (!p_) throw OutlookError("オブジェクトがありません: " + to_utf8(name, wcslen(name)));
        const DISPID id = id_of(name);
        std::reverse(args.begin(), args.end());  // IDispatch takes them last first
        DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        DISPID named = DISPID_PROPERTYPUT;
        const bool put = (flags & DISPATCH_PROPERTYPUT) != 0;
        if (put) {
            params.rgdispidNamedArgs = &named;
            params.cNamedArgs = 1;
        }
        Variant result;
        HRESULT hr = retrying_busy([&] {
            VariantClear(&result.v);
            EXCEPINFO info{};
            UINT arg_error = 0;
            const HRESULT r = p_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                                         put ? nullptr : &result.v, &info, &arg_error);
            if (r == DISP_E_EXCEPTION) throw_exception(name, info);
            return r;
        });
        if (failed(hr)) fail(to_utf8(name, wcslen(name)), hr);
        return result;
    }

    Variant get(const wchar_t* name) const { return call(name, DISPATCH_PROPERTYGET); }
    Variant method(const wchar_t* name, std::vector<VARIANT> args = {}) const {
        return call(name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, std::move(args));
    }
    void put(const wchar_t* name, VARIANT value) const {
        call(name, DISPATCH_PROPERTYPUT, {value});
    }

    static Dispatch object(Variant result, const wchar_t* what, Kind kind) {
        if (result.v.vt != VT_DISPATCH || !result.v.pdispVal)
            throw OutlookError("オブジェクトを取得できません: " + to_utf8(what, wcslen(what)));
        result.v.pdispVal->AddRef();
        return Dispatch(result.v.pdispVal, kind);
    }
    Dispatch get_object(const wchar_t* name, Kind kind) const { return object(get(name), name, kind); }

    std::optional<std::string> get_text(const wchar_t* name) const {
        Variant r = get(name);
        if (r.v.vt == VT_EMPTY || r.v.vt == VT_NULL) return std::nullopt;
        if (r.v.vt != VT_BSTR) {
            HRESULT hr = VariantChangeType(&r.v, &r.v, 0, VT_BSTR);
            if (failed(hr)) fail(to_utf8(name, wcslen(name)), hr);
        }
        return to_utf8(r.v.bstrVal);
    }

    std::optional<core::DateTime> get_date(const wchar_t* name) const {
        Variant r = get(name);
        if (r.v.vt == VT_EMPTY || r.v.vt == VT_NULL) return std::nullopt;
        if (r.v.vt != VT_DATE) {
            HRESULT hr = VariantChangeType(&r.v, &r.v, 0, VT_DATE);
            if (failed(hr)) fail(to_utf8(name, wcslen(name)), hr);
        }
        return from_ole_date(r.v.date);
    }

    long count() const {
        Variant r = get(L"Count");
        HRESULT hr = VariantChangeType(&r.v, &r.v, 0, VT_I4);
        if (failed(hr)) fail("Count", hr);
        return r.v.lVal;
    }

    Dispatch item(long one_based, Kind kind) const {
        return object(method(L"Item", {arg_long(one_based)}), L"Item", kind);
    }

  private:
    DISPID id_of(const wchar_t* name) const {
        if (auto id = id_cache().find(kind_, name)) return *id;
        DISPID id = 0;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        const HRESULT hr = retrying_busy(
            [&] { return p_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id); });
        if (failed(hr)) fail(to_utf8(name, wcslen(name)), hr);
        id_cache().put(kind_, name, id);
        return id;
    }

    // A busy program is asked again for a bounded time. Across processes the message
    // filter does this; an object in this process answers with the code itself.
    template <class Call>
    static HRESULT retrying_busy(Call call) {
        const auto until = std::chrono::steady_clock::now() + busy_retry_limit();
        for (;;) {
            const HRESULT hr = call();
            if (!is_busy(hr) || std::chrono::steady_clock::now() >= until) return hr;
            std::this_thread::sleep_for(BUSY_RETRY_PAUSE);
        }
    }

    // The exception's own text, else its code: "例外が発生しました" alone says nothing.
    [[noreturn]] static void throw_exception(const wchar_t* name, EXCEPINFO& info) {
        if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
        std::string text = to_utf8(info.bstrDescription);
        const HRESULT code = info.scode != 0 ? info.scode : static_cast<HRESULT>(info.wCode);
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrHelpFile);
        const std::string member = to_utf8(name, wcslen(name));
        if (text.empty()) {
            if (code == 0) fail(member, DISP_E_EXCEPTION);
            fail(member, code);
        }
        if (code != 0) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
            text += std::string(" (") + hex + ")";
        }
        throw OutlookError(member + ": " + text);
    }

    IDispatch* p_ = nullptr;
    Kind kind_ = Kind::Application;
};

class ComAppointment : public Appointment {
  public:
    explicit ComAppointment(Dispatch d) : d_(std::move(d)) {}

    std::optional<std::string> Subject() const override { return d_.get_text(L"Subject"); }
    std::optional<std::string> Body() const override { return d_.get_text(L"Body"); }
    std::optional<core::DateTime> Start() const override { return d_.get_date(L"Start"); }
    std::optional<core::DateTime> End() const override { return d_.get_date(L"End"); }

    void SetSubject(const std::string& v) override {
        Bstr b(v);
        d_.put(L"Subject", arg_bstr(b));
    }
    void SetBody(const std::string& v) override {
        Bstr b(v);
        d_.put(L"Body", arg_bstr(b));
    }
    void SetStart(const core::DateTime& v) override { d_.put(L"Start", arg_date(to_ole_date(v))); }
    void SetEnd(const core::DateTime& v) override { d_.put(L"End", arg_date(to_ole_date(v))); }
    void Save() override { d_.method(L"Save"); }
    void Delete() override { d_.method(L"Delete"); }

    std::optional<std::string> SyncInfoText() const override {
        const Dispatch prop = sync_property();
        if (!prop) return std::nullopt;
        return prop.get_text(L"Value");
    }
    void SetSyncInfoText(const std::string& v) override {
        Dispatch prop = sync_property();
        if (v.empty()) {
            if (prop) prop.method(L"Delete");
            return;
        }
        if (!prop) {
            // Not added to the folder's fields: it stays out of the views users pick fields from.
            Bstr name(SYNC_USER_PROPERTY);
            prop = Dispatch::object(
                properties().method(L"Add", {arg_bstr(name), arg_long(OL_TEXT), arg_bool(false)}),
                L"Add", Kind::UserProperty);
        }
        Bstr b(v);
        prop.put(L"Value", arg_bstr(b));
    }
    // Empty until the first Save.
    std::string Identity() const override { return d_.get_text(L"EntryID").value_or(""); }
    std::optional<core::DateTime> CreationTime() const override {
        auto t = d_.get_date(L"CreationTime");
        if (t && core::fields_of(*t).year >= 4501) return std::nullopt;  // Outlook's "none", before the first Save
        return t;
    }

  private:
    static constexpr long OL_TEXT = 1;

    Dispatch properties() const { return d_.get_object(L"UserProperties", Kind::UserProperties); }
    // The property, or an empty handle when the item has none (Find answers Nothing).
    Dispatch sync_property() const {
        Bstr name(SYNC_USER_PROPERTY);
        Variant found = properties().method(L"Find", {arg_bstr(name)});
        if (found.v.vt != VT_DISPATCH || !found.v.pdispVal) return Dispatch();
        return Dispatch::object(std::move(found), L"Find", Kind::UserProperty);
    }

    Dispatch d_;
};

class ComItems : public Items {
  public:
    explicit ComItems(Dispatch d) : d_(std::move(d)) {}

    void SetIncludeRecurrences(bool include) override {
        d_.put(L"IncludeRecurrences", arg_bool(include));
        cache_.reset();
    }
    void Sort(const std::string& key) override {
        Bstr b(key);
        d_.method(L"Sort", {arg_bstr(b)});
        cache_.reset();
    }
    std::shared_ptr<Items> Restrict(const std::string& filter) override {
        Bstr b(filter);
        return std::make_shared<ComItems>(
            Dispatch::object(d_.method(L"Restrict", {arg_bstr(b)}), L"Restrict", Kind::Items));
    }
    std::shared_ptr<Appointment> Add(int item_type) override {
        return std::make_shared<ComAppointment>(
            Dispatch::object(d_.method(L"Add", {arg_long(item_type)}), L"Add", Kind::Appointment));
    }
    std::size_t Count() override { return items().size(); }
    std::shared_ptr<Appointment> Item(std::size_t index) override {
        const auto& all = items();
        if (index >= all.size()) throw OutlookError("項目の番号が範囲外です");
        if (!all[index].error.empty()) throw OutlookError(all[index].error);
        return std::make_shared<ComAppointment>(all[index].item);
    }

  private:
    // One step of the walk: the item, or why it could not be had.
    struct Slot {
        Dispatch item;
        std::string error;
    };

    // GetFirst/GetNext, because Count is meaningless once recurrences are included. Each
    // step is guarded on its own: an item that cannot be fetched takes its place as an
    // error, which its reader skips, and the walk goes on. A walk that keeps failing is
    // ended; one that never fetched anything fails as a whole.
    static constexpr int MAX_FAILED_STEPS_IN_A_ROW = 16;

    const std::vector<Slot>& items() {
        if (cache_) return *cache_;
        std::vector<Slot> all;
        int failed_in_a_row = 0;
        bool any = false;
        for (const wchar_t* step = L"GetFirst";; step = L"GetNext") {
            try {
                Variant r = d_.method(step);
                if (r.v.vt != VT_DISPATCH || !r.v.pdispVal) break;  // the end of the walk
                all.push_back({Dispatch::object(std::move(r), step, Kind::Appointment), {}});
                failed_in_a_row = 0;
                any = true;
            } catch (const OutlookError& e) {
                if (++failed_in_a_row >= MAX_FAILED_STEPS_IN_A_ROW) {
                    if (!any) throw;
                    break;
                }
                all.push_back({Dispatch(), e.what()});
            }
        }
        cache_ = std::move(all);
        return *cache_;
    }

    Dispatch d_;
    std::optional<std::vector<Slot>> cache_;
};

class ComFolder : public Folder {
  public:
    explicit ComFolder(Dispatch d) : d_(std::move(d)) {}

    std::string Name() override { return d_.get_text(L"Name").value_or(""); }

    std::vector<std::shared_ptr<Folder>> Folders() override {
        const Dispatch folders = d_.get_object(L"Folders", Kind::Folders);
        const long n = folders.count();
        std::vector<std::shared_ptr<Folder>> out;
        for (long i = 1; i <= n; ++i)
            out.push_back(std::make_shared<ComFolder>(folders.item(i, Kind::Folder)));
        return out;
    }

    std::shared_ptr<Folder> AddFolder(const std::string& name, int type) override {
        const Dispatch folders = d_.get_object(L"Folders", Kind::Folders);
        Bstr b(name);
        return std::make_shared<ComFolder>(Dispatch::object(
            folders.method(L"Add", {arg_bstr(b), arg_long(type)}), L"Add", Kind::Folder));
    }

    std::shared_ptr<Items> GetItems() override {
        return std::make_shared<ComItems>(d_.get_object(L"Items", Kind::Items));
    }

  private:
    Dispatch d_;
};

class ComNamespace : public Namespace {
  public:
    explicit ComNamespace(Dispatch d) : d_(std::move(d)) {}

    std::shared_ptr<Folder> GetDefaultFolder(int folder_type) override {
        return std::make_shared<ComFolder>(Dispatch::object(
            d_.method(L"GetDefaultFolder", {arg_long(folder_type)}), L"GetDefaultFolder", Kind::Folder));
    }

    std::vector<std::string> Categories() override {
        const Dispatch categories = d_.get_object(L"Categories", Kind::Categories);
        const long n = categories.count();
        std::vector<std::string> out;
        for (long i = 1; i <= n; ++i)
            out.push_back(categories.item(i, Kind::Category).get_text(L"Name").value_or(""));
        return out;
    }

  private:
    Dispatch d_;
};

class ComApplication : public Application {
  public:
    explicit ComApplication(Dispatch d) : d_(std::move(d)) {}

    std::shared_ptr<Namespace> GetNamespace(const std::string& type) override {
        Bstr b(type);
        return std::make_shared<ComNamespace>(Dispatch::object(
            d_.method(L"GetNamespace", {arg_bstr(b)}), L"GetNamespace", Kind::Namespace));
    }

  private:
    Dispatch d_;
};

// COM interfaces are released through Release, never deleted through a base pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Calls that a busy calendar program turns away across processes are tried again here,
// for a bounded time, instead of failing at once.
class BusyRetryFilter : public IMessageFilter {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMessageFilter)) {
            *out = static_cast<IMessageFilter*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Lives for the whole program: one static instance.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    DWORD STDMETHODCALLTYPE HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO) override {
        return SERVERCALL_ISHANDLED;
    }
    DWORD STDMETHODCALLTYPE RetryRejectedCall(HTASK, DWORD elapsed_ms, DWORD rejection) override {
        if (rejection != SERVERCALL_RETRYLATER && rejection != SERVERCALL_REJECTED) return static_cast<DWORD>(-1);
        if (std::chrono::milliseconds(elapsed_ms) >= busy_retry_limit()) return static_cast<DWORD>(-1);
        return static_cast<DWORD>(BUSY_RETRY_PAUSE.count());
    }
    DWORD STDMETHODCALLTYPE MessagePending(HTASK, DWORD, DWORD) override {
        return PENDINGMSG_WAITDEFPROCESS;
    }
};

#pragma GCC diagnostic pop

void install_busy_filter() {
    static BusyRetryFilter filter;
    IMessageFilter* previous = nullptr;
    CoRegisterMessageFilter(&filter, &previous);
    if (previous) previous->Release();
}

// The apartment that the backend itself had to open on a thread that had none. It is
// released on the same thread when the thread ends; a thread that already had one
// (the usual case: the runs and the commands open theirs) keeps its owner's.
class ThreadApartment {
  public:
    ThreadApartment() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (hr == S_OK) {
            owned_ = true;
            install_busy_filter();
        } else if (hr == S_FALSE) {
            CoUninitialize();  // someone else's; keep the count even
        }
    }
    ~ThreadApartment() {
        if (owned_) CoUninitialize();
    }
    ThreadApartment(const ThreadApartment&) = delete;
    ThreadApartment& operator=(const ThreadApartment&) = delete;

  private:
    bool owned_ = false;
};

std::chrono::milliseconds& start_wait_limit() {
    static std::chrono::milliseconds limit{60000};
    return limit;
}

}  // namespace

std::shared_ptr<Application> com_attach_or_start() {
    thread_local ThreadApartment apartment;
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(L"Outlook.Application", &clsid);
    if (failed(hr)) fail("Outlook.Application が見つかりません", hr);

    IDispatch* app = nullptr;
    IUnknown* running = nullptr;
    if (!failed(GetActiveObject(clsid, nullptr, &running)) && running) {
        running->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&app));
        running->Release();
    }
    if (app) return std::make_shared<ComApplication>(Dispatch(app, Kind::Application));

    hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                          reinterpret_cast<void**>(&app));
    if (failed(hr)) fail("Outlook を起動できません", hr);
    if (!app) throw OutlookError("Outlook を起動できません");
    auto application = std::make_shared<ComApplication>(Dispatch(app, Kind::Application));
    // A freshly started Outlook answers only once its profile is loaded: ask until its
    // namespace comes, for a bounded time.
    const auto until = std::chrono::steady_clock::now() + start_wait_limit();
    for (;;) {
        try {
            application->GetNamespace("MAPI");
            return application;
        } catch (const OutlookError& e) {
            if (std::chrono::steady_clock::now() >= until) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(start_wait_limit()).count();
                throw OutlookError("Outlook を起動しましたが、" + std::to_string(seconds) +
                                   " 秒待っても応答がありません: " + e.what());
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

void set_com_time_limits(std::chrono::milliseconds busy_retry, std::chrono::milliseconds start_wait) {
    busy_retry_limit() = busy_retry;
    start_wait_limit() = start_wait;
}

ComApartment::ComApartment() : initialized_(co_initialize()) {}

ComApartment::~ComApartment() {
    if (initialized_) co_uninitialize();
}

bool co_initialize() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (failed(hr)) return false;
    // Only the apartment's first opener installs the filter; nested openers share it.
    if (hr == S_OK) install_busy_filter();
    return true;
}

void co_uninitialize() {
    CoUninitialize();
}

}  // namespace mirukare::calendar
