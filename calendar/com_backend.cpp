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
    explicit Dispatch(IDispatch* p) : p_(p) {}  // takes over the caller's reference
    Dispatch(const Dispatch& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    Dispatch(Dispatch&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Dispatch& operator=(Dispatch o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Dispatch() {
        if (p_) p_->Release();
    }
    explicit operator bool() const { return p_ != nullptr; }

    // Invokes a member by name; `args` in their natural order.
    Variant call(const wchar_t* name, WORD flags, std::vector<VARIANT> args = {}) const {
        if (!p_) throw OutlookError("オブジェクトがありません: " + to_utf8(name, wcslen(name)));
        DISPID id = 0;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        HRESULT hr = p_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (failed(hr)) fail(to_utf8(name, wcslen(name)), hr);
        std::reverse(args.begin(), args.end());  // IDispatch takes them last first
        DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        DISPID named = DISPID_PROPERTYPUT;
        const bool put = (flags & DISPATCH_PROPERTYPUT) != 0;
        if (put) {
            params.rgdispidNamedArgs = &named;
            params.cNamedArgs = 1;
        }
        Variant result;
        EXCEPINFO info{};
        UINT arg_error = 0;
        hr = p_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                        put ? nullptr : &result.v, &info, &arg_error);
        if (failed(hr)) {
            std::string text;
            if (hr == DISP_E_EXCEPTION) {
                if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
                text = to_utf8(info.bstrDescription);
            }
            SysFreeString(info.bstrSource);
            SysFreeString(info.bstrDescription);
            SysFreeString(info.bstrHelpFile);
            const std::string member = to_utf8(name, wcslen(name));
            if (text.empty()) fail(member, hr);
            throw OutlookError(member + ": " + text);
        }
        return result;
    }

    Variant get(const wchar_t* name) const { return call(name, DISPATCH_PROPERTYGET); }
    Variant method(const wchar_t* name, std::vector<VARIANT> args = {}) const {
        return call(name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, std::move(args));
    }
    void put(const wchar_t* name, VARIANT value) const {
        call(name, DISPATCH_PROPERTYPUT, {value});
    }

    Dispatch object(Variant result, const wchar_t* what) const {
        if (result.v.vt != VT_DISPATCH || !result.v.pdispVal)
            throw OutlookError("オブジェクトを取得できません: " + to_utf8(what, wcslen(what)));
        result.v.pdispVal->AddRef();
        return Dispatch(result.v.pdispVal);
    }
    Dispatch get_object(const wchar_t* name) const { return object(get(name), name); }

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

    Dispatch item(long one_based) const {
        return object(method(L"Item", {arg_long(one_based)}), L"Item");
    }

  private:
    IDispatch* p_ = nullptr;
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

  private:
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
            d_.object(d_.method(L"Restrict", {arg_bstr(b)}), L"Restrict"));
    }
    std::shared_ptr<Appointment> Add(int item_type) override {
        return std::make_shared<ComAppointment>(
            d_.object(d_.method(L"Add", {arg_long(item_type)}), L"Add"));
    }
    std::size_t Count() override { return items().size(); }
    std::shared_ptr<Appointment> Item(std::size_t index) override {
        const auto& all = items();
        if (index >= all.size()) throw OutlookError("項目の番号が範囲外です");
        return std::make_shared<ComAppointment>(all[index]);
    }

  private:
    // GetFirst/GetNext, because Count is meaningless once recurrences are included.
    const std::vector<Dispatch>& items() {
        if (cache_) return *cache_;
        std::vector<Dispatch> all;
        for (Variant r = d_.method(L"GetFirst"); r.v.vt == VT_DISPATCH && r.v.pdispVal;
             r = d_.method(L"GetNext"))
            all.push_back(d_.object(std::move(r), L"GetNext"));
        cache_ = std::move(all);
        return *cache_;
    }

    Dispatch d_;
    std::optional<std::vector<Dispatch>> cache_;
};

class ComFolder : public Folder {
  public:
    explicit ComFolder(Dispatch d) : d_(std::move(d)) {}

    std::string Name() override { return d_.get_text(L"Name").value_or(""); }

    std::vector<std::shared_ptr<Folder>> Folders() override {
        const Dispatch folders = d_.get_object(L"Folders");
        const long n = folders.count();
        std::vector<std::shared_ptr<Folder>> out;
        for (long i = 1; i <= n; ++i) out.push_back(std::make_shared<ComFolder>(folders.item(i)));
        return out;
    }

    std::shared_ptr<Folder> AddFolder(const std::string& name, int type) override {
        const Dispatch folders = d_.get_object(L"Folders");
        Bstr b(name);
        return std::make_shared<ComFolder>(
            folders.object(folders.method(L"Add", {arg_bstr(b), arg_long(type)}), L"Add"));
    }

    std::shared_ptr<Items> GetItems() override {
        return std::make_shared<ComItems>(d_.get_object(L"Items"));
    }

  private:
    Dispatch d_;
};

class ComNamespace : public Namespace {
  public:
    explicit ComNamespace(Dispatch d) : d_(std::move(d)) {}

    std::shared_ptr<Folder> GetDefaultFolder(int folder_type) override {
        return std::make_shared<ComFolder>(d_.object(
            d_.method(L"GetDefaultFolder", {arg_long(folder_type)}), L"GetDefaultFolder"));
    }

    std::vector<std::string> Categories() override {
        const Dispatch categories = d_.get_object(L"Categories");
        const long n = categories.count();
        std::vector<std::string> out;
        for (long i = 1; i <= n; ++i)
            out.push_back(categories.item(i).get_text(L"Name").value_or(""));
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
        return std::make_shared<ComNamespace>(
            d_.object(d_.method(L"GetNamespace", {arg_bstr(b)}), L"GetNamespace"));
    }

  private:
    Dispatch d_;
};

}  // namespace

std::shared_ptr<Application> com_attach_or_start() {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(L"Outlook.Application", &clsid);
    if (failed(hr)) fail("Outlook.Application が見つかりません", hr);

    IDispatch* app = nullptr;
    IUnknown* running = nullptr;
    if (!failed(GetActiveObject(clsid, nullptr, &running)) && running) {
        running->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&app));
        running->Release();
    }
    if (!app) {
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                              reinterpret_cast<void**>(&app));
        if (failed(hr)) fail("Outlook を起動できません", hr);
        if (!app) throw OutlookError("Outlook を起動できません");
        // A freshly started Outlook needs a moment before its namespace answers.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    return std::make_shared<ComApplication>(Dispatch(app));
}

ComApartment::ComApartment()
    : initialized_(!failed(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}

ComApartment::~ComApartment() {
    if (initialized_) CoUninitialize();
}

bool co_initialize() {
    return !failed(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

void co_uninitialize() {
    CoUninitialize();
}

}  // namespace mirukare::calendar
