#include "calendar/com_backend.hpp"

#ifndef _WIN32
#error "The COM backend is built on Windows only"
#endif

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <tlhelp32.h>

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
#include "core/utf8.hpp"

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

// Texts for the codes Outlook and COM commonly give, so that a user reads what happened
// in Japanese; the code itself always follows.
const char* known_text(HRESULT hr) {
    switch (static_cast<unsigned long>(hr)) {
        case 0x80040102UL: return "Outlook のセキュリティ機能が読み取りを拒否しました";  // MAPI_E_NOT_SUPPORTED
        case 0x80070005UL: return "アクセスが拒否されました";                              // E_ACCESSDENIED
        case 0x80004004UL: return "操作が取り消されました";                                // E_ABORT
        case 0x80010108UL: return "Outlook との接続が切れました";                          // RPC_E_DISCONNECTED
        case 0x800706BAUL: return "Outlook に接続できません（RPC サーバーを利用できません）";
        case 0x800706BEUL: return "Outlook の呼び出しに失敗しました（リモート プロシージャ コール）";
        case 0x80010007UL: return "Outlook が応答の途中で終了しました";                    // RPC_E_SERVER_DIED
        case 0x80010012UL: return "Outlook が終了しています";                              // RPC_E_SERVER_DIED_DNE
        case 0x800401FDUL: return "Outlook のオブジェクトとの接続が切れました";            // CO_E_OBJNOTCONNECTED
        case 0x80080005UL: return "Outlook を起動できませんでした";                        // CO_E_SERVER_EXEC_FAILURE
        case 0x80040154UL: return "Outlook がこのコンピューターに登録されていません";      // REGDB_E_CLASSNOTREG
        case 0x800401F3UL: return "Outlook が見つかりません（クラス名が無効です）";        // CO_E_CLASSSTRING
        case 0x80010001UL: return "Outlook が処理中のため呼び出しを受け付けませんでした";  // RPC_E_CALL_REJECTED
        case 0x8001010AUL: return "Outlook が処理中です";                                  // RPC_E_SERVERCALL_RETRYLATER
        case 0x8004010FUL: return "Outlook に見つかりません";                              // MAPI_E_NOT_FOUND
        case 0x80040109UL: return "ほかで変更されたため保存できません";                    // MAPI_E_OBJECT_CHANGED
        case 0x8004010AUL: return "ほかで削除されています";                                // MAPI_E_OBJECT_DELETED
        case 0x80040115UL: return "Exchange サーバーと通信できません";                     // MAPI_E_NETWORK_ERROR
        case 0x8004060CUL: return "メールボックスの容量がいっぱいです";                    // MAPI_E_STORE_FULL
        case 0x80004005UL: return "Outlook での処理に失敗しました";                        // E_FAIL
        case 0x8007000EUL: return "メモリが足りません";                                    // E_OUTOFMEMORY
        case 0x80020009UL: return "Outlook で例外が発生しました";                          // DISP_E_EXCEPTION
        default: return nullptr;
    }
}

std::string code_text(HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return code;
}

std::string hresult_text(HRESULT hr) {
    if (const char* known = known_text(hr)) return std::string(known) + " (" + code_text(hr) + ")";
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::string text = n ? to_utf8(buf, n) : std::string();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? code_text(hr) : text + " (" + code_text(hr) + ")";
}

// Outlook is gone or no longer answers: no later call of the run can succeed.
bool is_disconnection(HRESULT hr) {
    switch (static_cast<unsigned long>(hr)) {
        case 0x80010108UL:  // RPC_E_DISCONNECTED
        case 0x800706BAUL:  // RPC_S_SERVER_UNAVAILABLE
        case 0x800706BEUL:  // RPC_S_CALL_FAILED
        case 0x80010007UL:  // RPC_E_SERVER_DIED
        case 0x80010012UL:  // RPC_E_SERVER_DIED_DNE
        case 0x800401FDUL:  // CO_E_OBJNOTCONNECTED
        case 0x80080005UL:  // CO_E_SERVER_EXEC_FAILURE
            return true;
        default:
            return false;
    }
}

// How the object model guard turns a program away from a guarded property.
bool is_guard_refusal(HRESULT hr) {
    return static_cast<unsigned long>(hr) == 0x80040102UL || hr == E_ACCESSDENIED || hr == E_ABORT;
}

// A failed call with its code, so that callers can tell a refusal or a lost connection.
struct ComError : OutlookError {
    ComError(const std::string& what, HRESULT code)
        : OutlookError(what, is_disconnection(code) ? Kind::Disconnected : Kind::Other), hr(code) {}
    HRESULT hr;
};

[[noreturn]] void fail(const std::string& what, HRESULT hr) {
    if (is_disconnection(hr))
        throw ComError("Outlook との接続が切れました（" + code_text(hr) +
                           "）。Outlook が終了したか、応答しなくなっています。Outlook を起動し直してから、もう一度実行してください。\n詳細: " +
                           what + ": " + hresult_text(hr),
                       hr);
    throw ComError(what + ": " + hresult_text(hr), hr);
}

// How long a call that the calendar program turns away while busy is tried again.
std::chrono::milliseconds& busy_retry_limit() {
    static std::chrono::milliseconds limit{30000};
    return limit;
}
constexpr std::chrono::milliseconds BUSY_RETRY_PAUSE{100};

// Waits while the windows of this thread keep repainting: a busy or starting Outlook must
// not leave the program's window blank and "not responding". Only paint messages are
// handled, so no click can start something in the middle of a call.
void wait_painting(std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE)) DispatchMessageW(&msg);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_PAINT, 0);
    }
}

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

    // `repaired` is set when the text held half a surrogate pair (which becomes U+FFFD).
    std::optional<std::string> get_text(const wchar_t* name, bool* repaired = nullptr) const {
        Variant r = get(name);
        if (r.v.vt == VT_EMPTY || r.v.vt == VT_NULL) return std::nullopt;
        if (r.v.vt != VT_BSTR) {
            HRESULT hr = VariantChangeType(&r.v, &r.v, 0, VT_BSTR);
            if (failed(hr)) fail(to_utf8(name, wcslen(name)), hr);
        }
        const BSTR b = r.v.bstrVal;
        const std::size_t len = b ? SysStringLen(b) : 0;
        bool lone = false;
        for (std::size_t i = 0; i < len && !lone; ++i) {
            const bool high = b[i] >= 0xD800 && b[i] <= 0xDBFF, low = b[i] >= 0xDC00 && b[i] <= 0xDFFF;
            if (high && i + 1 < len && b[i + 1] >= 0xDC00 && b[i + 1] <= 0xDFFF) ++i;
            else lone = high || low;
        }
        std::string text = to_utf8(b);
        // Whatever the conversion made of a lone half, the text is made well-formed here.
        if ((core::repair_utf8(text) || lone) && repaired) *repaired = true;
        return text;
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
            wait_painting(BUSY_RETRY_PAUSE);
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
        if (code == 0) throw OutlookError(member + ": " + text);
        if (is_disconnection(code)) fail(member, code);
        throw ComError(member + ": " + text + " (" + code_text(code) + ")", code);
    }

    IDispatch* p_ = nullptr;
    Kind kind_ = Kind::Application;
};

// Reads a yes/no property.
bool get_bool(const Dispatch& d, const wchar_t* name) {
    Variant r = d.get(name);
    if (r.v.vt == VT_EMPTY || r.v.vt == VT_NULL) return false;
    if (r.v.vt != VT_BOOL) {
        const HRESULT hr = VariantChangeType(&r.v, &r.v, 0, VT_BOOL);
        if (failed(hr)) fail(to_utf8(name, wcslen(name)), hr);
    }
    return r.v.boolVal != VB_FALSE;
}

// The text shown when Outlook's security turns the body read away: the user can allow
// the access, or has to ask whoever set Outlook to refuse it.
std::string guard_refusal_text(HRESULT hr) {
    return "Outlook のセキュリティ設定により、予定の本文を読み取れませんでした（" + code_text(hr) +
           "）。\n"
           "Outlook は、ほかのプログラムが予定やメールの内容を読もうとすると確認の画面を出すか、"
           "設定によっては自動で拒否します。\n"
           "・確認の画面が出たときは、アクセスを［許可］してから、もう一度実行してください。\n"
           "・自動で拒否される場合は、Outlook の［ファイル］→［オプション］→［トラスト センター］→"
           "［トラスト センターの設定］→［プログラムによるアクセス］を確認してください。"
           "会社で管理されている場合は、管理者に相談してください。\n"
           "予定表も Excel も変更していません。";
}

// Handles shared by the objects of one connection: the namespace, through which an
// appointment that was let go is opened again by its EntryID.
struct Connection {
    Dispatch ns;
};

// An appointment. While the walk reads it, it holds Outlook's item open; once detached it
// keeps what was read and its EntryID, and opens the item again only to change it, so a
// run never holds more than a few items open (Exchange limits open items per session).
class ComAppointment : public Appointment {
  public:
    ComAppointment(Dispatch d, std::shared_ptr<const Connection> c) : d_(std::move(d)), connection_(std::move(c)) {}

    bool TextRepaired() const override { return repaired_; }
    std::optional<std::string> Subject() const override {
        if (!subject_) subject_ = live().get_text(L"Subject", &repaired_);
        return *subject_;
    }
    std::optional<std::string> Body() const override {
        if (!body_) {
            try {
                body_ = live().get_text(L"Body", &repaired_);
            } catch (const ComError& e) {
                if (!is_guard_refusal(e.hr)) throw;
                throw OutlookError(guard_refusal_text(e.hr), OutlookError::Kind::Denied);
            }
        }
        return *body_;
    }
    std::optional<core::DateTime> Start() const override {
        if (!start_) start_ = live().get_date(L"Start");
        return *start_;
    }
    std::optional<core::DateTime> End() const override {
        if (!end_) end_ = live().get_date(L"End");
        return *end_;
    }
    bool IsRecurring() const override {
        if (!recurring_) recurring_ = get_bool(live(), L"IsRecurring");
        return *recurring_;
    }
    bool AllDayEvent() const override {
        if (!all_day_) all_day_ = get_bool(live(), L"AllDayEvent");
        return *all_day_;
    }

    void SetSubject(const std::string& v) override {
        Bstr b(v);
        live().put(L"Subject", arg_bstr(b));
        subject_ = std::optional<std::string>(v);
    }
    void SetBody(const std::string& v) override {
        Bstr b(v);
        live().put(L"Body", arg_bstr(b));
        body_.reset();  // Outlook keeps its own line ends
    }
    // Outlook moves the end with the start and keeps whole minutes: read back, not assumed.
    void SetStart(const core::DateTime& v) override {
        live().put(L"Start", arg_date(to_ole_date(v)));
        start_.reset();
        end_.reset();
    }
    void SetEnd(const core::DateTime& v) override {
        live().put(L"End", arg_date(to_ole_date(v)));
        end_.reset();
    }
    void SetAllDayEvent(bool all_day) override {
        live().put(L"AllDayEvent", arg_bool(all_day));
        all_day_.reset();
        start_.reset();
        end_.reset();
    }
    void Save() override { live().method(L"Save"); }
    void Delete() override {
        live().method(L"Delete");
        d_ = Dispatch();
        entry_id_.clear();
    }

    void Detach() override {
        if (!d_) return;
        if (entry_id_.empty()) entry_id_ = d_.get_text(L"EntryID").value_or("");
        if (!entry_id_.empty()) d_ = Dispatch();  // a new, unsaved item has none: kept open
    }

    std::optional<std::string> SyncInfoText() const override {
        if (!sync_) {
            const Dispatch prop = sync_property();
            sync_ = prop ? prop.get_text(L"Value") : std::nullopt;
        }
        return *sync_;
    }
    void SetSyncInfoText(const std::string& v) override {
        Dispatch prop = sync_property();
        sync_.reset();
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
    std::string Identity() const override {
        if (!entry_id_.empty()) return entry_id_;
        return d_ ? d_.get_text(L"EntryID").value_or("") : std::string();
    }
    std::optional<core::DateTime> CreationTime() const override {
        if (!d_ && entry_id_.empty()) return std::nullopt;
        auto t = live().get_date(L"CreationTime");
        if (t && core::fields_of(*t).year >= 4501) return std::nullopt;  // Outlook's "none", before the first Save
        return t;
    }

  private:
    static constexpr long OL_TEXT = 1;

    Dispatch properties() const { return live().get_object(L"UserProperties", Kind::UserProperties); }
    // The property, or an empty handle when the item has none (Find answers Nothing).
    Dispatch sync_property() const {
        Bstr name(SYNC_USER_PROPERTY);
        Variant found = properties().method(L"Find", {arg_bstr(name)});
        if (found.v.vt != VT_DISPATCH || !found.v.pdispVal) return Dispatch();
        return Dispatch::object(std::move(found), L"Find", Kind::UserProperty);
    }

    const Dispatch& live() const {
        if (d_) return d_;
        if (entry_id_.empty() || !connection_) throw OutlookError("予定を開き直せません（削除されたか、保存されていません）");
        Bstr id(entry_id_);
        d_ = Dispatch::object(connection_->ns.method(L"GetItemFromID", {arg_bstr(id)}), L"GetItemFromID",
                              Kind::Appointment);
        return d_;
    }

    mutable Dispatch d_;
    std::shared_ptr<const Connection> connection_;
    std::string entry_id_;
    // What was read, each read once: a guarded property is not asked for twice.
    mutable std::optional<std::optional<std::string>> subject_, body_;
    mutable std::optional<std::optional<core::DateTime>> start_, end_;
    mutable std::optional<bool> recurring_, all_day_;
    mutable std::optional<std::optional<std::string>> sync_;
    mutable bool repaired_ = false;
};

// The locale whose short date and time forms the restriction is written in; empty for the
// user's own. For tests.
std::wstring& filter_locale() {
    static std::wstring locale;
    return locale;
}

// Outlook reads the dates of a restriction in the user's short date and time format: in
// a Japanese or a British locale a month/day/year literal means another day, or none.
std::string local_date_text(int y, int mo, int d, int h, int mi) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    const wchar_t* locale = filter_locale().empty() ? LOCALE_NAME_USER_DEFAULT : filter_locale().c_str();
    wchar_t date[80], time[80];
    if (GetDateFormatEx(locale, DATE_SHORTDATE, &st, nullptr, date, 80, nullptr) == 0 ||
        GetTimeFormatEx(locale, TIME_NOSECONDS, &st, nullptr, time, 80) == 0)
        fail("日付の書式", E_FAIL);
    return to_utf8(date, wcslen(date)) + " " + to_utf8(time, wcslen(time));
}

// The service's window "[Start] >= 'MM/DD/YYYY HH:MM' AND [Start] <= '...'" in the user's
// formats; any other filter as it is.
std::string localised_filter(const std::string& filter) {
    int m1, d1, y1, h1, n1, m2, d2, y2, h2, n2;
    char tail = 0;
    if (std::sscanf(filter.c_str(), "[Start] >= '%2d/%2d/%4d %2d:%2d' AND [Start] <= '%2d/%2d/%4d %2d:%2d%c", &m1, &d1,
                    &y1, &h1, &n1, &m2, &d2, &y2, &h2, &n2, &tail) != 11 ||
        tail != '\'')
        return filter;
    return "[Start] >= '" + local_date_text(y1, m1, d1, h1, n1) + "' AND [Start] <= '" +
           local_date_text(y2, m2, d2, h2, n2) + "'";
}

class ComItems : public Items {
  public:
    ComItems(Dispatch d, std::shared_ptr<const Connection> c) : d_(std::move(d)), connection_(std::move(c)) {}

    void SetIncludeRecurrences(bool include) override {
        d_.put(L"IncludeRecurrences", arg_bool(include));
        recurrences_ = include;
        reset();
    }
    void Sort(const std::string& key) override {
        Bstr b(key);
        d_.method(L"Sort", {arg_bstr(b)});
        reset();
    }
    std::shared_ptr<Items> Restrict(const std::string& filter) override {
        Bstr b(localised_filter(filter));
        auto restricted = std::make_shared<ComItems>(
            Dispatch::object(d_.method(L"Restrict", {arg_bstr(b)}), L"Restrict", Kind::Items), connection_);
        restricted->recurrences_ = recurrences_;
        return restricted;
    }
    std::shared_ptr<Appointment> Add(int item_type) override {
        return appointment(Dispatch::object(d_.method(L"Add", {arg_long(item_type)}), L"Add", Kind::Appointment));
    }
    std::size_t Count() override {
        if (recurrences_) return walked().size();
        const long n = d_.count();
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Without recurrences the walk goes by GetFirst/GetNext, Outlook's fast path; an item
    // that fails there is asked for by its position, and so is every later one, because
    // after a failure GetNext does not reliably move on.
    std::shared_ptr<Appointment> Item(std::size_t index) override {
        if (recurrences_) {
            const auto& all = walked();
            if (index >= all.size()) throw OutlookError("項目の番号が範囲外です");
            if (!all[index].error.empty()) throw OutlookError(all[index].error, all[index].kind);
            return appointment(all[index].item);
        }
        if (cursor_ok_ && index == next_) {
            try {
                Variant r = d_.method(index == 0 ? L"GetFirst" : L"GetNext");
                ++next_;
                return appointment(Dispatch::object(std::move(r), L"GetNext", Kind::Appointment));
            } catch (const OutlookError&) {
                cursor_ok_ = false;
                throw;
            }
        }
        cursor_ok_ = false;
        return appointment(d_.item(static_cast<long>(index) + 1, Kind::Appointment));
    }

  private:
    struct Slot {
        Dispatch item;
        std::string error;
        OutlookError::Kind kind = OutlookError::Kind::Other;
    };

    std::shared_ptr<Appointment> appointment(Dispatch d) { return std::make_shared<ComAppointment>(std::move(d), connection_); }

    void reset() {
        next_ = 0;
        cursor_ok_ = true;
        cache_.reset();
    }

    // With recurrences Count means nothing and positions are not stable: the occurrences
    // are walked once with GetFirst/GetNext and held. A step that fails cannot be stepped
    // over, so the walk ends there, and the failure takes the next place, to be counted.
    const std::vector<Slot>& walked() {
        if (cache_) return *cache_;
        std::vector<Slot> all;
        for (const wchar_t* step = L"GetFirst";; step = L"GetNext") {
            try {
                Variant r = d_.method(step);
                if (r.v.vt != VT_DISPATCH || !r.v.pdispVal) break;  // the end of the walk
                all.push_back({Dispatch::object(std::move(r), step, Kind::Appointment), {}, {}});
            } catch (const OutlookError& e) {
                all.push_back({Dispatch(), std::string("以降の予定を読み込めません: ") + e.what(), e.kind()});
                break;
            }
        }
        cache_ = std::move(all);
        return *cache_;
    }

    Dispatch d_;
    std::shared_ptr<const Connection> connection_;
    bool recurrences_ = false;
    std::size_t next_ = 0;    // the position GetNext gives next
    bool cursor_ok_ = true;   // GetFirst/GetNext can still be used
    std::optional<std::vector<Slot>> cache_;
};

constexpr long OL_APPOINTMENT_ITEM_TYPE = 1;  // a folder's DefaultItemType for calendars

class ComFolder : public Folder {
  public:
    ComFolder(Dispatch d, std::shared_ptr<const Connection> c) : d_(std::move(d)), connection_(std::move(c)) {}

    std::string Name() override { return d_.get_text(L"Name").value_or(""); }

    // Only calendars: a calendar may hold folders of other kinds (notes, tasks).
    std::vector<std::shared_ptr<Folder>> Folders() override {
        const Dispatch folders = d_.get_object(L"Folders", Kind::Folders);
        const long n = folders.count();
        std::vector<std::shared_ptr<Folder>> out;
        for (long i = 1; i <= n; ++i) {
            Dispatch sub = folders.item(i, Kind::Folder);
            Variant type = sub.get(L"DefaultItemType");
            if (failed(VariantChangeType(&type.v, &type.v, 0, VT_I4)) || type.v.lVal != OL_APPOINTMENT_ITEM_TYPE)
                continue;
            out.push_back(std::make_shared<ComFolder>(std::move(sub), connection_));
        }
        return out;
    }

    std::shared_ptr<Folder> AddFolder(const std::string& name, int type) override {
        const Dispatch folders = d_.get_object(L"Folders", Kind::Folders);
        Bstr b(name);
        return std::make_shared<ComFolder>(
            Dispatch::object(folders.method(L"Add", {arg_bstr(b), arg_long(type)}), L"Add", Kind::Folder),
            connection_);
    }

    std::shared_ptr<Items> GetItems() override {
        return std::make_shared<ComItems>(d_.get_object(L"Items", Kind::Items), connection_);
    }

  private:
    Dispatch d_;
    std::shared_ptr<const Connection> connection_;
};

class ComNamespace : public Namespace {
  public:
    explicit ComNamespace(Dispatch d) : d_(d), connection_(std::make_shared<Connection>(Connection{std::move(d)})) {}

    std::shared_ptr<Folder> GetDefaultFolder(int folder_type) override {
        return std::make_shared<ComFolder>(
            Dispatch::object(d_.method(L"GetDefaultFolder", {arg_long(folder_type)}), L"GetDefaultFolder",
                             Kind::Folder),
            connection_);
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
    std::shared_ptr<const Connection> connection_;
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

// On every thread that calls Outlook, also where another part of the program (the
// toolkit) opened the apartment first: without the filter a busy Outlook fails the call.
void install_busy_filter() {
    static BusyRetryFilter filter;
    IMessageFilter* previous = nullptr;
    if (failed(CoRegisterMessageFilter(&filter, &previous))) return;  // not a single-threaded apartment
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

// An Outlook that automation started, without a window, ends with the last reference to
// it: a thread of its own holds one for the rest of the program, so the next run or
// listing does not wait for it to start again.
void keep_running(const CLSID& clsid) {
    std::thread([clsid] {
        if (failed(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
        IUnknown* app = nullptr;
        if (failed(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&app))) ||
            !app) {
            CoUninitialize();
            return;
        }
        for (;;) Sleep(INFINITE);  // the reference goes with the process
    }).detach();
}

bool outlook_process_running() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry))
        found = _wcsicmp(entry.szExeFile, L"OUTLOOK.EXE") == 0;
    CloseHandle(snapshot);
    return found;
}

// Why Outlook could not be had, in words a user can act on.
[[noreturn]] void fail_to_connect(HRESULT hr) {
    if (hr == REGDB_E_CLASSNOTREG || hr == CO_E_CLASSSTRING)
        throw ComError("クラシック版の Outlook が見つかりません（" + code_text(hr) +
                           "）。\nこのプログラムは、Windows のクラシック版 Outlook を自動操作して予定表を読み書きします。"
                           "新しい Outlook（Outlook (new)）には自動操作の仕組みがないため使えません。"
                           "クラシック版の Outlook をインストールするか、新しい Outlook からクラシック版に切り替えてください。",
                       hr);
    if (hr == CO_E_SERVER_EXEC_FAILURE && outlook_process_running())
        throw ComError("Outlook は起動していますが、接続できません（" + code_text(hr) +
                           "）。\nOutlook とこのプログラムのどちらか一方だけが管理者として実行されていると、"
                           "互いに接続できません。両方を同じ方法で（通常は管理者としてではなく）起動し直してください。",
                       hr);
    throw ComError("Outlook を起動できません: " + hresult_text(hr), hr);
}

std::chrono::milliseconds& start_wait_limit() {
    static std::chrono::milliseconds limit{60000};
    return limit;
}

}  // namespace

std::shared_ptr<Application> com_attach_or_start() {
    thread_local ThreadApartment apartment;
    install_busy_filter();
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(L"Outlook.Application", &clsid);
    if (failed(hr)) fail_to_connect(hr);

    // Attach to the running Outlook, or start one; a start that fails is tried again for
    // a bounded time (Outlook may still be closing, or waiting for its profile).
    const auto until = std::chrono::steady_clock::now() + start_wait_limit();
    IDispatch* app = nullptr;
    for (;;) {
        IUnknown* running = nullptr;
        if (!failed(GetActiveObject(clsid, nullptr, &running)) && running) {
            running->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&app));
            running->Release();
        }
        if (app) return std::make_shared<ComApplication>(Dispatch(app, Kind::Application));
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&app));
        if (!failed(hr) && app) break;
        if (hr == REGDB_E_CLASSNOTREG || (hr == CO_E_SERVER_EXEC_FAILURE && outlook_process_running()) ||
            std::chrono::steady_clock::now() >= until)
            fail_to_connect(failed(hr) ? hr : E_NOINTERFACE);
        wait_painting(std::chrono::milliseconds(1000));
    }
    auto application = std::make_shared<ComApplication>(Dispatch(app, Kind::Application));
    // A freshly started Outlook answers only once its profile is loaded: ask until its
    // namespace comes, for a bounded time.
    for (;;) {
        try {
            application->GetNamespace("MAPI");
            keep_running(clsid);
            return application;
        } catch (const OutlookError& e) {
            if (std::chrono::steady_clock::now() >= until) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(start_wait_limit()).count();
                throw OutlookError("Outlook を起動しましたが、" + std::to_string(seconds) +
                                   " 秒待っても応答がありません: " + e.what());
            }
        }
        wait_painting(std::chrono::milliseconds(250));
    }
}

void set_com_time_limits(std::chrono::milliseconds busy_retry, std::chrono::milliseconds start_wait) {
    busy_retry_limit() = busy_retry;
    start_wait_limit() = start_wait;
}

void set_com_filter_locale(const std::wstring& locale_name) {
    filter_locale() = locale_name;
}

ComApartment::ComApartment() : initialized_(co_initialize()) {}

ComApartment::~ComApartment() {
    if (initialized_) co_uninitialize();
}

bool co_initialize() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (failed(hr)) return false;
    install_busy_filter();
    return true;
}

void co_uninitialize() {
    CoUninitialize();
}

}  // namespace mirukare::calendar
