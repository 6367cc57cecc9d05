#include "fake_outlook.hpp"

#include <oleauto.h>

#include <algorithm>
#include <atomic>

namespace mirukare::testing {

namespace {

// The members the backend uses; a member's id is its place here.
const wchar_t* const NAMES[] = {
    L"GetNamespace", L"GetDefaultFolder", L"Categories", L"Name", L"Folders", L"Add", L"Items",
    L"Count", L"Item", L"IncludeRecurrences", L"Sort", L"Restrict", L"GetFirst", L"GetNext",
    L"Subject", L"Body", L"Start", L"End", L"Save", L"Delete", L"UserProperties", L"Find", L"Value",
    L"EntryID", L"CreationTime",
};

DISPID id_of(const wchar_t* name) {
    for (std::size_t i = 0; i < std::size(NAMES); ++i)
        if (_wcsicmp(NAMES[i], name) == 0) return static_cast<DISPID>(i + 1);
    return DISPID_UNKNOWN;
}

std::wstring name_of(DISPID id) {
    if (id < 1 || static_cast<std::size_t>(id) > std::size(NAMES)) return {};
    return NAMES[id - 1];
}

void put_dispatch(VARIANT* out, IDispatch* d) {
    if (!out) {
        d->Release();
        return;
    }
    out->vt = VT_DISPATCH;
    out->pdispVal = d;
}
void put_text(VARIANT* out, const std::wstring& s) {
    if (!out) return;
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}
void put_long(VARIANT* out, long v) {
    if (!out) return;
    out->vt = VT_I4;
    out->lVal = v;
}
void put_date(VARIANT* out, double v) {
    if (!out) return;
    out->vt = VT_DATE;
    out->date = v;
}

long long_arg(const std::vector<VARIANT*>& args, std::size_t i) {
    if (i >= args.size()) return 0;
    VARIANT v;
    VariantInit(&v);
    if (VariantChangeType(&v, args[i], 0, VT_I4) < 0) return 0;
    return v.lVal;
}
std::wstring text_arg(const std::vector<VARIANT*>& args, std::size_t i) {
    if (i >= args.size()) return {};
    VARIANT v;
    VariantInit(&v);
    if (VariantChangeType(&v, args[i], 0, VT_BSTR) < 0) return {};
    std::wstring s(v.bstrVal, SysStringLen(v.bstrVal));
    VariantClear(&v);
    return s;
}
double date_arg(const std::vector<VARIANT*>& args, std::size_t i) {
    if (i >= args.size()) return 0;
    VARIANT v;
    VariantInit(&v);
    if (VariantChangeType(&v, args[i], 0, VT_DATE) < 0) return 0;
    return v.date;
}

HRESULT raise(EXCEPINFO* info, HRESULT code, const wchar_t* description) {
    if (info) {
        *info = EXCEPINFO{};
        info->scode = code;
        info->bstrSource = SysAllocString(L"FakeOutlook");
        info->bstrDescription = description ? SysAllocString(description) : nullptr;
    }
    return DISP_E_EXCEPTION;
}

constexpr WORD GET = DISPATCH_PROPERTYGET | DISPATCH_METHOD;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

class FakeObject : public IDispatch {
  public:
    FakeObject(std::shared_ptr<FakeOutlookState> state, bool appointment)
        : state_(std::move(state)), appointment_(appointment) {}
    virtual ~FakeObject() = default;
    FakeObject(const FakeObject&) = delete;
    FakeObject& operator=(const FakeObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        ++state_->lookups;
        if (appointment_) ++state_->appointment_lookups;
        if (busy()) return RPC_E_CALL_REJECTED;
        HRESULT hr = S_OK;
        for (UINT i = 0; i < count; ++i) {
            ids[i] = id_of(names[i]);
            if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* info, UINT*) override {
        ++state_->invokes;
        if (appointment_) ++state_->appointment_invokes;
        if (busy()) return RPC_E_CALL_REJECTED;
        const std::wstring name = name_of(id);
        if (name.empty()) return DISP_E_MEMBERNOTFOUND;
        std::vector<VARIANT*> args;
        if (params)
            for (UINT i = params->cArgs; i > 0; --i) args.push_back(&params->rgvarg[i - 1]);
        if (result) VariantInit(result);
        return call(name, flags, args, result, info);
    }

  protected:
    virtual HRESULT call(const std::wstring& name, WORD flags, const std::vector<VARIANT*>& args,
                         VARIANT* result, EXCEPINFO* info) = 0;
    std::shared_ptr<FakeOutlookState> state_;

  private:
    bool busy() {
        if (state_->reject_calls <= 0) return false;
        --state_->reject_calls;
        return true;
    }
    std::atomic<ULONG> refs_{1};
    bool appointment_;
};

#pragma GCC diagnostic pop

// A user property of an appointment, by name; the appointment holds its value.
class FakeUserProperty : public FakeObject {
  public:
    FakeUserProperty(std::shared_ptr<FakeOutlookState> s, std::shared_ptr<FakeAppointment> a, std::wstring name)
        : FakeObject(std::move(s), false), a_(std::move(a)), name_(std::move(name)) {}

  protected:
    HRESULT call(const std::wstring& name, WORD flags, const std::vector<VARIANT*>& args, VARIANT* result,
                 EXCEPINFO* info) override {
        auto& props = a_->user_properties;
        const auto it = std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.first == name_; });
        if (it == props.end()) return raise(info, E_FAIL, L"このプロパティは削除されています");
        if (name == L"Value") {
            if (flags & DISPATCH_PROPERTYPUT) return it->second = text_arg(args, 0), S_OK;
            return put_text(result, it->second), S_OK;
        }
        if (name == L"Delete") return props.erase(it), S_OK;
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    std::shared_ptr<FakeAppointment> a_;
    std::wstring name_;
};

class FakeUserProperties : public FakeObject {
  public:
    FakeUserProperties(std::shared_ptr<FakeOutlookState> s, std::shared_ptr<FakeAppointment> a)
        : FakeObject(std::move(s), false), a_(std::move(a)) {}

  protected:
    HRESULT call(const std::wstring& name, WORD, const std::vector<VARIANT*>& args, VARIANT* result,
                 EXCEPINFO* info) override {
        auto& props = a_->user_properties;
        const std::wstring wanted = text_arg(args, 0);
        const auto it = std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.first == wanted; });
        if (name == L"Find") {
            if (it == props.end()) {  // Nothing
                if (result) result->vt = VT_DISPATCH, result->pdispVal = nullptr;
                return S_OK;
            }
            return put_dispatch(result, new FakeUserProperty(state_, a_, wanted)), S_OK;
        }
        if (name == L"Add") {
            if (it != props.end()) return raise(info, E_FAIL, L"同じ名前のプロパティがあります");
            if (long_arg(args, 1) != 1) return raise(info, E_INVALIDARG, L"テキスト以外の種類です");
            props.emplace_back(wanted, L"");
            return put_dispatch(result, new FakeUserProperty(state_, a_, wanted)), S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    std::shared_ptr<FakeAppointment> a_;
};

class FakeAppointmentObject : public FakeObject {
  public:
    FakeAppointmentObject(std::shared_ptr<FakeOutlookState> s, std::shared_ptr<FakeAppointment> a,
                          std::shared_ptr<FakeFolderData> folder)
        : FakeObject(std::move(s), true), a_(std::move(a)), folder_(std::move(folder)) {}

  protected:
    HRESULT call(const std::wstring& name, WORD flags, const std::vector<VARIANT*>& args, VARIANT* result,
                 EXCEPINFO* info) override {
        const bool put = (flags & DISPATCH_PROPERTYPUT) != 0;
        if (name == L"Subject") return put ? (a_->subject = text_arg(args, 0), S_OK) : (put_text(result, a_->subject), S_OK);
        if (name == L"Body") return put ? (a_->body = text_arg(args, 0), S_OK) : (put_text(result, a_->body), S_OK);
        if (name == L"Start") return put ? (a_->start = date_arg(args, 0), S_OK) : (put_date(result, a_->start), S_OK);
        if (name == L"End") return put ? (a_->end = date_arg(args, 0), S_OK) : (put_date(result, a_->end), S_OK);
        if (name == L"UserProperties") return put_dispatch(result, new FakeUserProperties(state_, a_)), S_OK;
        if (name == L"EntryID") return put_text(result, a_->entry_id), S_OK;
        if (name == L"CreationTime") {
            // Outlook answers 4501-01-01 (its "none") before the first save.
            return put_date(result, a_->created != 0 ? a_->created : 949998.0), S_OK;
        }
        auto& items = folder_->items;
        if (name == L"Save") {
            if (state_->refuse_save) return raise(info, static_cast<HRESULT>(0x80040109), nullptr);
            ++state_->saves;
            if (a_->entry_id.empty()) {
                const long n = ++state_->items_made;
                a_->entry_id = L"00000000FAKE" + std::to_wstring(n);
                a_->created = ole_date(2027, 1, 1, 0, 0) + n / 1440.0;
            }
            if (std::find(items.begin(), items.end(), a_) == items.end()) items.push_back(a_);
            return S_OK;
        }
        if (name == L"Delete") {
            ++state_->deletes;
            items.erase(std::remove(items.begin(), items.end(), a_), items.end());
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    std::shared_ptr<FakeAppointment> a_;
    std::shared_ptr<FakeFolderData> folder_;
};

class FakeItems : public FakeObject {
  public:
    FakeItems(std::shared_ptr<FakeOutlookState> s, std::shared_ptr<FakeFolderData> folder)
        : FakeObject(std::move(s), false), folder_(std::move(folder)) {}

  protected:
    HRESULT call(const std::wstring& name, WORD, const std::vector<VARIANT*>& args, VARIANT* result,
                 EXCEPINFO* info) override {
        auto& items = folder_->items;
        if (name == L"IncludeRecurrences") return S_OK;
        if (name == L"Sort") {
            std::stable_sort(items.begin(), items.end(),
                             [](const auto& a, const auto& b) { return a->start < b->start; });
            return S_OK;
        }
        if (name == L"Restrict") return put_dispatch(result, new FakeItems(state_, folder_)), S_OK;
        if (name == L"Add")
            return put_dispatch(result, new FakeAppointmentObject(state_, std::make_shared<FakeAppointment>(), folder_)),
                   S_OK;
        if (name == L"Count") return put_long(result, static_cast<long>(items.size())), S_OK;
        if (name == L"Item") {
            const long i = long_arg(args, 0);
            if (i < 1 || static_cast<std::size_t>(i) > items.size()) return DISP_E_BADINDEX;
            return put_dispatch(result, new FakeAppointmentObject(state_, items[static_cast<std::size_t>(i - 1)], folder_)),
                   S_OK;
        }
        if (name == L"GetFirst" || name == L"GetNext") {
            if (name == L"GetFirst") cursor_ = 0;
            if (cursor_ >= items.size()) return S_OK;  // Nothing: the walk is over
            const auto a = items[cursor_++];
            if (a->unreachable) return raise(info, E_FAIL, L"この項目は読み込めません");
            return put_dispatch(result, new FakeAppointmentObject(state_, a, folder_)), S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    std::shared_ptr<FakeFolderData> folder_;
    std::size_t cursor_ = 0;
};

class FakeFolder;

class FakeFolders : public FakeObject {
  public:
    FakeFolders(std::shared_ptr<FakeOutlookState> s, std::shared_ptr<FakeFolderData> folder)
        : FakeObject(std::move(s), false), folder_(std::move(folder)) {}

  protected:
    HRESULT call(const std::wstring& name, WORD, const std::vector<VARIANT*>& args, VARIANT* result,
                 EXCEPINFO*) override;

  private:
    std::shared_ptr<FakeFolderData> folder_;
};

class FakeFolder : public FakeObject {
  public:
    FakeFolder(std::shared_ptr<FakeOutlookState> s, std::shared_ptr<FakeFolderData> folder)
        : FakeObject(std::move(s), false), folder_(std::move(folder)) {}

  protected:
    HRESULT call(const std::wstring& name, WORD, const std::vector<VARIANT*>&, VARIANT* result,
                 EXCEPINFO*) override {
        if (name == L"Name") return put_text(result, folder_->name), S_OK;
        if (name == L"Folders") return put_dispatch(result, new FakeFolders(state_, folder_)), S_OK;
        if (name == L"Items") return put_dispatch(result, new FakeItems(state_, folder_)), S_OK;
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    std::shared_ptr<FakeFolderData> folder_;
};

HRESULT FakeFolders::call(const std::wstring& name, WORD, const std::vector<VARIANT*>& args, VARIANT* result,
                          EXCEPINFO*) {
    auto& subs = folder_->folders;
    if (name == L"Count") return put_long(result, static_cast<long>(subs.size())), S_OK;
    if (name == L"Item") {
        const long i = long_arg(args, 0);
        if (i < 1 || static_cast<std::size_t>(i) > subs.size()) return DISP_E_BADINDEX;
        return put_dispatch(result, new FakeFolder(state_, subs[static_cast<std::size_t>(i - 1)])), S_OK;
    }
    if (name == L"Add") {
        auto sub = std::make_shared<FakeFolderData>(FakeFolderData{text_arg(args, 0), {}, {}});
        subs.push_back(sub);
        return put_dispatch(result, new FakeFolder(state_, sub)), S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
}

class FakeCategory : public FakeObject {
  public:
    FakeCategory(std::shared_ptr<FakeOutlookState> s, std::wstring name)
        : FakeObject(std::move(s), false), name_(std::move(name)) {}

  protected:
    HRESULT call(const std::wstring& name, WORD, const std::vector<VARIANT*>&, VARIANT* result,
                 EXCEPINFO*) override {
        if (name == L"Name") return put_text(result, name_), S_OK;
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    std::wstring name_;
};

class FakeCategories : public FakeObject {
  public:
    explicit FakeCategories(std::shared_ptr<FakeOutlookState> s) : FakeObject(std::move(s), false) {}

  protected:
    HRESULT call(const std::wstring& name, WORD, const std::vector<VARIANT*>& args, VARIANT* result,
                 EXCEPINFO*) override {
        const auto& all = state_->categories;
        if (name == L"Count") return put_long(result, static_cast<long>(all.size())), S_OK;
        if (name == L"Item") {
            const long i = long_arg(args, 0);
            if (i < 1 || static_cast<std::size_t>(i) > all.size()) return DISP_E_BADINDEX;
            return put_dispatch(result, new FakeCategory(state_, all[static_cast<std::size_t>(i - 1)])), S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }
};

class FakeNamespace : public FakeObject {
  public:
    FakeNamespace(std::shared_ptr<FakeOutlookState> s, std::shared_ptr<FakeFolderData> root)
        : FakeObject(std::move(s), false), root_(std::move(root)) {}

  protected:
    HRESULT call(const std::wstring& name, WORD, const std::vector<VARIANT*>& args, VARIANT* result,
                 EXCEPINFO* info) override {
        if (name == L"GetDefaultFolder") {
            if (long_arg(args, 0) != 9) return raise(info, E_INVALIDARG, L"既定のフォルダーではありません");
            return put_dispatch(result, new FakeFolder(state_, root_)), S_OK;
        }
        if (name == L"Categories") return put_dispatch(result, new FakeCategories(state_)), S_OK;
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    std::shared_ptr<FakeFolderData> root_;
};

class FakeApplication : public FakeObject {
  public:
    explicit FakeApplication(std::shared_ptr<FakeOutlookState> s)
        : FakeObject(s, false), root_(std::shared_ptr<FakeFolderData>(s, &s->root)) {}

  protected:
    HRESULT call(const std::wstring& name, WORD, const std::vector<VARIANT*>& args, VARIANT* result,
                 EXCEPINFO* info) override {
        if (name == L"GetNamespace") {
            if (text_arg(args, 0) != L"MAPI") return raise(info, E_INVALIDARG, L"MAPI 以外の名前空間です");
            return put_dispatch(result, new FakeNamespace(state_, root_)), S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    std::shared_ptr<FakeFolderData> root_;
};

const wchar_t* const PROGID_KEY = L"Software\\Classes\\Outlook.Application\\CLSID";

bool progid_is_ours() {
    CLSID found{};
    return CLSIDFromProgID(L"Outlook.Application", &found) >= 0 && IsEqualCLSID(found, FAKE_OUTLOOK_CLSID);
}

bool set_progid(HKEY root) {
    wchar_t clsid[64];
    StringFromGUID2(FAKE_OUTLOOK_CLSID, clsid, 64);
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, PROGID_KEY, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != 0) return false;
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid),
                   static_cast<DWORD>((wcslen(clsid) + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return true;
}

bool g_user_key_made = false, g_machine_key_made = false;

bool key_exists(HKEY root) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, L"Software\\Classes\\Outlook.Application", 0, KEY_READ, &key) != 0) return false;
    RegCloseKey(key);
    return true;
}

}  // namespace

IDispatch* make_fake_outlook(std::shared_ptr<FakeOutlookState> state) { return new FakeApplication(std::move(state)); }

DWORD publish_fake_outlook(IDispatch* app) {
    // The current user's classes come first on Windows, so a real calendar program's
    // registration stays as it is. Wine reads only the machine's; there, in the
    // throw-away prefix, the ProgID is added when it is missing, never replaced.
    if (!key_exists(HKEY_CURRENT_USER)) g_user_key_made = set_progid(HKEY_CURRENT_USER);
    if (!progid_is_ours()) {
        CLSID existing{};
        if (CLSIDFromProgID(L"Outlook.Application", &existing) < 0) g_machine_key_made = set_progid(HKEY_LOCAL_MACHINE);
    }
    DWORD registration = 0;
    RegisterActiveObject(app, FAKE_OUTLOOK_CLSID, ACTIVEOBJECT_STRONG, &registration);
    return registration;
}

void withdraw_fake_outlook(DWORD registration) {
    RevokeActiveObject(registration, nullptr);
    if (g_user_key_made) RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\Outlook.Application");
    if (g_machine_key_made) RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Outlook.Application");
    g_user_key_made = g_machine_key_made = false;
}

double ole_date(int y, int m, int d, int hh, int mm) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(hh);
    st.wMinute = static_cast<WORD>(mm);
    double v = 0;
    SystemTimeToVariantTime(&st, &v);
    return v;
}

}  // namespace mirukare::testing
