/*
 * Serves a scripted automation object tree over COM for tests, imitating the calendar program the
 * backend drives. Every object derives from FakeObject, shares one FakeOutlookState and answers
 * late-bound calls by member name: the application hands out a namespace, which hands out the
 * default folder, subfolders, item views, appointments, recurrence patterns, user properties and
 * categories. Folder and appointment data live in the shared state, so a change made through one
 * handle is seen through every other. The state also counts calls and can reject them, end the
 * process, refuse saves or limit open items. Callers build the application with make_fake_outlook,
 * then publish_fake_outlook registers it and withdraw_fake_outlook takes it back.
 */
#include "fake_outlook.hpp"

#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cwchar>
#include <optional>

namespace mirukare::testing {

namespace {

// The members the backend uses; a member's id is its place here.
const wchar_t* const NAMES[] = {
    L"GetNamespace", L"GetDefaultFolder", L"Categories", L"Name", L"Folders", L"Add", L"Items",
    L"Count", L"Item", L"IncludeRecurrences", L"Sort", L"Restrict", L"GetFirst", L"GetNext",
    L"Subject", L"Body", L"Start", L"End", L"Save", L"Delete", L"EntryID", L"GetItemFromID",
    L"IsRecurring", L"GetRecurrencePattern", L"AllDayEvent", L"DefaultItemType", L"RecurrenceType",
    L"PatternStartDate", L"UserProperties", L"Find", L"Value",
    L"CreationTime",
};

// Names are matched without regard to case, and a name's id is its index plus one, so GetNamespace
// is 1 and CreationTime is 32. Ids are shared by every object type, and call() decides whether a
// member applies to the object being called.
DISPID id_of(const wchar_t* name) {
    for (std::size_t i = 0; i < std::size(NAMES); ++i)
        if (_wcsicmp(NAMES[i], name) == 0) return static_cast<DISPID>(i + 1);
    return DISPID_UNKNOWN;
}

// This is the inverse of id_of. Ids of zero or below, or past the table, give an empty name, which
// Invoke turns into DISP_E_MEMBERNOTFOUND.
std::wstring name_of(DISPID id) {
    if (id < 1 || static_cast<std::size_t>(id) > std::size(NAMES)) return {};
    return NAMES[id - 1];
}

// Each new object starts with one reference, and that reference passes to the caller's VARIANT.
// When there is no result slot, the reference is released here, so the object is deleted at once.
void put_dispatch(VARIANT* out, IDispatch* d) {
    if (!out) {
        d->Release();
        return;
    }
    out->vt = VT_DISPATCH;
    out->pdispVal = d;
}
// The BSTR is allocated with an explicit length, so embedded nulls survive. Freeing it is the
// caller's job, through VariantClear.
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
void put_bool(VARIANT* out, bool v) {
    if (!out) return;
    out->vt = VT_BOOL;
    out->boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
}
void put_date(VARIANT* out, double v) {
    if (!out) return;
    out->vt = VT_DATE;
    out->date = v;
}

// args holds the arguments in call order (Invoke reverses rgvarg), so index 0 is the first
// argument. A missing argument, or one that cannot convert, reads as 0; a BSTR "3" reads as 3.
long long_arg(const std::vector<VARIANT*>& args, std::size_t i) {
    if (i >= args.size()) return 0;
    VARIANT v;
    VariantInit(&v);
    if (VariantChangeType(&v, args[i], 0, VT_I4) < 0) return 0;
    return v.lVal;
}
// Converts to a temporary BSTR, copies it and frees the copy. A missing argument gives an empty
// string, so Find() with no argument searches for the name "".
std::wstring text_arg(const std::vector<VARIANT*>& args, std::size_t i) {
    if (i >= args.size()) return {};
    VARIANT v;
    VariantInit(&v);
    if (VariantChangeType(&v, args[i], 0, VT_BSTR) < 0) return {};
    std::wstring s(v.bstrVal, SysStringLen(v.bstrVal));
    VariantClear(&v);
    return s;
}
// On failure this returns 0, the OLE date zero, which is midnight of 30 December 1899.
double date_arg(const std::vector<VARIANT*>& args, std::size_t i) {
    if (i >= args.size()) return 0;
    VARIANT v;
    VariantInit(&v);
    if (VariantChangeType(&v, args[i], 0, VT_DATE) < 0) return 0;
    return v.date;
}
// A missing or unconvertible argument is false, and any nonzero VT_BOOL value is true.
bool bool_arg(const std::vector<VARIANT*>& args, std::size_t i) {
    if (i >= args.size()) return false;
    VARIANT v;
    VariantInit(&v);
    if (VariantChangeType(&v, args[i], 0, VT_BOOL) < 0) return false;
    return v.boolVal != VARIANT_FALSE;
}

// The real code travels in EXCEPINFO.scode, and the call returns DISP_E_EXCEPTION. A null
// description leaves bstrDescription null. Without an info block, the caller sees only
// DISP_E_EXCEPTION.
HRESULT raise(EXCEPINFO* info, HRESULT code, const wchar_t* description) {
    if (info) {
        *info = EXCEPINFO{};
        info->scode = code;
        info->bstrSource = SysAllocString(L"FakeOutlook");
        info->bstrDescription = description ? SysAllocString(description) : nullptr;
    }
    return DISP_E_EXCEPTION;
}

// Outlook keeps whole minutes.
double to_minute(double date) { return std::round(date * 1440.0) / 1440.0; }

// A literal of a restriction in the user's short date and time format; none when Outlook
// could not read it.
std::optional<double> parse_local(const std::wstring& text, FakeDateFormat format) {
    // Reads "a/b/c h:m [AM|PM]", and n counts the fields converted. For example, "2026/3/5 14:30"
    // gives n=5, and "3/5/2026 2:30 PM" gives n=6.
    int a = 0, b = 0, c = 0, hour = 0, minute = 0;
    wchar_t ampm[8] = {};
    // %7ls stops at seven characters, so the terminator still fits in ampm[8]. A date with no time
    // gives n=3 and is refused.
    const int n = swscanf(text.c_str(), L"%d/%d/%d %d:%d %7ls", &a, &b, &c, &hour, &minute, ampm);
    if (n < 5) return std::nullopt;
    const std::wstring suffix = n == 6 ? ampm : L"";
    if (format == FakeDateFormat::User) {
        // The order of year, month and day in the user's short date pattern.
        wchar_t pattern[80] = {};
        GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SSHORTDATE, pattern, 80);
        const std::wstring p = pattern;
        const auto y_at = p.find(L'y'), m_at = p.find(L'M'), d_at = p.find(L'd');
        // A letter that is missing gives npos, the largest value. For example, "yyyy/MM/dd" has y
        // at 0 and M at 5, so it is year first. "M/d/yyyy" has M at 0 before d at 2, so it is US.
        // "dd/MM/yyyy" has y at 6 and M at 3, with d before M, so it is British.
        format = y_at < m_at ? FakeDateFormat::Japanese : m_at < d_at ? FakeDateFormat::US : FakeDateFormat::British;
    }
    int y = 0, m = 0, d = 0;
    switch (format) {
        // User has been resolved above, so it never arrives here. It is grouped with the
        // year-first order.
        case FakeDateFormat::User:
        case FakeDateFormat::Japanese: y = a, m = b, d = c; break;
        case FakeDateFormat::US: m = a, d = b, y = c; break;
        case FakeDateFormat::British: d = a, m = b, y = c; break;
    }
    // 2 PM becomes 14, 12 AM becomes 0, and 12 PM stays 12. Any suffix other than AM or PM then
    // refuses the literal.
    if (suffix == L"PM" && hour < 12) hour += 12;
    if (suffix == L"AM" && hour == 12) hour = 0;
    if (!suffix.empty() && suffix != L"AM" && suffix != L"PM") return std::nullopt;
    if (y < 1900 || m < 1 || m > 12 || d < 1 || hour > 23 || minute > 59) return std::nullopt;
    // February allows 29 here, and the leap test below narrows it. 2028 and 2000 accept 29
    // February; 2027 and 1900 do not.
    static const int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > DAYS[m - 1] || (m == 2 && d == 29 && !leap)) return std::nullopt;
    return ole_date(y, m, d, hour, minute);
}

// Outlook's two filter languages as the backend uses them: the date window in Jet syntax,
// and a DASL condition on the plain-text body. Anything else is refused.
struct Filter {
    // Only the Jet form sets lower and upper, both together. Only the DASL form sets
    // body_contains, so a Filter never carries both.
    std::optional<double> lower, upper;
    std::wstring body_contains;
};

// Example: "[Start] >= '2026/3/5 0:00' AND [Start] <= '2026/3/6 0:00'". rfind(...,0)==0 tests the
// prefix. The lower literal runs up to the first " AND [Start] <= '", and the upper literal runs
// from there to the final quote. If either literal fails to parse, the whole filter is refused.
std::optional<Filter> parse_filter(const std::wstring& f, FakeDateFormat format) {
    Filter out;
    const std::wstring jet_from = L"[Start] >= '", jet_and = L"' AND [Start] <= '";
    if (f.rfind(jet_from, 0) == 0 && f.size() > jet_from.size() + 1 && f.back() == L'\'') {
        const auto mid = f.find(jet_and);
        if (mid == std::wstring::npos) return std::nullopt;
        out.lower = parse_local(f.substr(jet_from.size(), mid - jet_from.size()), format);
        out.upper = parse_local(f.substr(mid + jet_and.size(), f.size() - 1 - mid - jet_and.size()), format);
        if (!out.lower || !out.upper) return std::nullopt;
        return out;
    }
    const std::wstring dasl = L"@SQL=\"urn:schemas:httpmail:textdescription\" LIKE '%";
    // At least one character must stand between the opening % and the closing "%'". For example,
    // "...LIKE '%ID:abc%'" gives body_contains "ID:abc", taken literally, with no unescaping of
    // quotes or wildcards.
    if (f.rfind(dasl, 0) == 0 && f.size() > dasl.size() + 2 && f.substr(f.size() - 2) == L"%'") {
        out.body_contains = f.substr(dasl.size(), f.size() - 2 - dasl.size());
        return out;
    }
    return std::nullopt;
}

constexpr WORD GET = DISPATCH_PROPERTYGET | DISPATCH_METHOD;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Base of every object handed out. The reference count starts at 1, so whoever creates an object
// owns that first reference. The appointment flag only steers which counters in the shared state
// go up.
class FakeObject : public IDispatch {
  public:
    FakeObject(std::shared_ptr<FakeOutlookState> state, bool appointment)
        : state_(std::move(state)), appointment_(appointment) {}
    // Release deletes through this base pointer, so the destructor must be virtual for the derived
    // members to be destroyed.
    virtual ~FakeObject() = default;
    // A copy would duplicate the reference count and lead to a double delete.
    FakeObject(const FakeObject&) = delete;
    FakeObject& operator=(const FakeObject&) = delete;

    // Both interfaces return the same pointer, and each success adds a reference.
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
    // The object deletes itself when the count reaches zero, and the new count is returned.
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    // No type information is offered, so clients must bind late through GetIDsOfNames. GetTypeInfo
    // is not implemented.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Lookups are counted before the busy check, so rejected lookups count too. Every name gets an
    // id; one unknown name makes the whole call DISP_E_UNKNOWNNAME, but the other ids are still
    // filled in.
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
    // The counter rises before the check. With die_after_invokes = 5, the fifth Invoke ends the
    // process with exit code 3, and zero turns this off.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* info, UINT*) override {
        ++state_->invokes;
        if (appointment_) ++state_->appointment_invokes;
        // Outlook closed in the middle of a run: the caller is left with a broken connection.
        if (state_->die_after_invokes > 0 && state_->invokes >= state_->die_after_invokes) ExitProcess(3);
        if (busy()) return RPC_E_CALL_REJECTED;
        const std::wstring name = name_of(id);
        if (name.empty()) return DISP_E_MEMBERNOTFOUND;
        std::vector<VARIANT*> args;
        // COM passes arguments last to first: a call with (a, b) arrives as rgvarg[0]=b and
        // rgvarg[1]=a. Walking down from cArgs gives args = {a, b}. A property put arrives with
        // its new value as args[0].
        if (params)
            for (UINT i = params->cArgs; i > 0; --i) args.push_back(&params->rgvarg[i - 1]);
        // A member that sets nothing leaves the result VT_EMPTY. That is how the end of a GetNext
        // walk reads as Nothing.
        if (result) VariantInit(result);
        return call(name, flags, args, result, info);
    }

  protected:
    // Each subclass answers by member name. flags tells a property put from a get or method call.
    virtual HRESULT call(const std::wstring& name, WORD flags, const std::vector<VARIANT*>& args,
                         VARIANT* result, EXCEPINFO* info) = 0;
    std::shared_ptr<FakeOutlookState> state_;

  private:
    // Each rejected lookup or invoke uses up one of reject_calls. With reject_calls = 2, the first
    // two calls get RPC_E_CALL_REJECTED, which COM clients treat as a busy server, and the third
    // goes through.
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
    // Holds the appointment and the property's name rather than a position in the list. Each call
    // searches again, so a deletion made through any handle is seen, and later calls raise.
    FakeUserProperty(std::shared_ptr<FakeOutlookState> s, std::shared_ptr<FakeAppointment> a, std::wstring name)
        : FakeObject(std::move(s), false), a_(std::move(a)), name_(std::move(name)) {}

  protected:
    HRESULT call(const std::wstring& name, WORD flags, const std::vector<VARIANT*>& args, VARIANT* result,
                 EXCEPINFO* info) override {
        auto& props = a_->user_properties;
        // Names are compared exactly, with case, and the first match wins.
        const auto it = std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.first == name_; });
        if (it == props.end()) return raise(info, E_FAIL, L"このプロパティは削除されています");
        if (name == L"Value") {
            // A put stores args[0] as text; a get returns the stored text.
            if (flags & DISPATCH_PROPERTYPUT) return it->second = text_arg(args, 0), S_OK;
            return put_text(result, it->second), S_OK;
        }
        // Only the list entry goes; this object stays alive until its last reference is released.
        if (name == L"Delete") return props.erase(it), S_OK;
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    std::shared_ptr<FakeAppointment> a_;
    std::wstring name_;
};

// Find and Add both take the property name as their first argument. Each call searches the
// appointment's list afresh.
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
                // A null VT_DISPATCH with S_OK is what a script reads as Nothing, not an error.
                if (result) result->vt = VT_DISPATCH, result->pdispVal = nullptr;
                return S_OK;
            }
            return put_dispatch(result, new FakeUserProperty(state_, a_, wanted)), S_OK;
        }
        if (name == L"Add") {
            // A duplicate name fails. The second argument must be 1, and anything else is refused.
            // A new property starts with an empty value.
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

// PatternStartDate is the start truncated to midnight. For example, 46000.75 (18:00 that day)
// becomes 46000.
class FakeRecurrencePattern : public FakeObject {
  public:
    FakeRecurrencePattern(std::shared_ptr<FakeOutlookState> s, std::shared_ptr<FakeAppointment> a)
        : FakeObject(std::move(s), false), a_(std::move(a)) {}

  protected:
    HRESULT call(const std::wstring& name, WORD, const std::vector<VARIANT*>&, VARIANT* result, EXCEPINFO*) override {
        if (name == L"RecurrenceType") return put_long(result, 1), S_OK;  // olRecursWeekly
        if (name == L"PatternStartDate") return put_date(result, std::floor(a_->start)), S_OK;
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    std::shared_ptr<FakeAppointment> a_;
};

class FakeAppointmentObject : public FakeObject {
  public:
    FakeAppointmentObject(std::shared_ptr<FakeOutlookState> s, std::shared_ptr<FakeAppointment> a,
                          std::shared_ptr<FakeFolderData> folder)
        : FakeObject(std::move(s), true), a_(std::move(a)), folder_(std::move(folder)) {
        // The count rises on each construction, and most_open_items keeps the highest count seen.
        // Three appointments alive at once give 3, even after two are released.
        state_->most_open_items = std::max(state_->most_open_items, ++state_->open_items);
    }
    // The count falls when the last reference is released. So open_items equals the appointment
    // objects alive now, which open_item compares against max_open_items.
    ~FakeAppointmentObject() override { --state_->open_items; }

  protected:
    HRESULT call(const std::wstring& name, WORD flags, const std::vector<VARIANT*>& args, VARIANT* result,
                 EXCEPINFO* info) override {
        const bool put = (flags & DISPATCH_PROPERTYPUT) != 0;
        auto& a = *a_;
        if (name == L"Subject") return put ? (a.subject = text_arg(args, 0), S_OK) : (put_text(result, a.subject), S_OK);
        if (name == L"Body") {
            // Writes and reads are counted separately. A read of a guarded item is counted and
            // then fails with FAKE_MAPI_E_NOT_SUPPORTED and no description.
            if (put) return ++state_->body_writes, a.body = text_arg(args, 0), S_OK;
            ++state_->body_reads;
            if (a.guarded) return raise(info, FAKE_MAPI_E_NOT_SUPPORTED, nullptr);
            return put_text(result, a.body), S_OK;
        }
        if (name == L"Start") {
            if (!put) return put_date(result, a.start), S_OK;
            // The end moves with the start: the length stays.
            const double length = a.end - a.start;
            // For example, 10:00–11:00 with the start set to 14:00 becomes 14:00–15:00. Only the
            // new start is rounded to the minute; the length is kept as it was.
            a.start = to_minute(date_arg(args, 0));
            a.end = a.start + length;
            return S_OK;
        }
        // Setting End never moves Start, and an end before the start is accepted.
        if (name == L"End") return put ? (a.end = to_minute(date_arg(args, 0)), S_OK) : (put_date(result, a.end), S_OK);
        if (name == L"AllDayEvent") {
            if (!put) return put_bool(result, a.all_day), S_OK;
            a.all_day = bool_arg(args, 0);
            // For example, 46000.4–46000.6 becomes 46000–46001. An end already at midnight stays,
            // and the end is at least one day after the start. Turning the flag off leaves the
            // times as they are.
            if (a.all_day) {
                a.start = std::floor(a.start);
                a.end = std::max(std::ceil(a.end), a.start + 1);
            }
            return S_OK;
        }
        if (name == L"IsRecurring") return put_bool(result, a.recurring), S_OK;
        // As Outlook documents it: asking a single appointment for its pattern makes it a series.
        if (name == L"GetRecurrencePattern") {
            // The flag stays set even though nothing else about the pattern is stored.
            a.recurring = true;
            return put_dispatch(result, new FakeRecurrencePattern(state_, a_)), S_OK;
        }
        if (name == L"UserProperties") return put_dispatch(result, new FakeUserProperties(state_, a_)), S_OK;
        if (name == L"CreationTime") {
            // Outlook answers 4501-01-01 (its "none") before the first save.
            const bool stored = std::find(folder_->items.begin(), folder_->items.end(), a_) != folder_->items.end();
            if (a.created == 0 && stored) a.created = ole_date(2027, 1, 1, 0, 0) + ++state_->items_made / 1440.0;
            return put_date(result, a.created != 0 ? a.created : 949998.0), S_OK;
        }
        auto& items = folder_->items;
        if (name == L"EntryID") {
            // Every stored item has one; a new one gets it when it is saved.
            const bool stored = std::find(items.begin(), items.end(), a_) != items.end();
            // Ids are given lazily as "EID" followed by a counter. An unsaved new item answers an
            // empty string.
            if (a.entry_id.empty() && stored) a.entry_id = L"EID" + std::to_wstring(state_->next_entry_id++);
            return put_text(result, a.entry_id), S_OK;
        }
        if (name == L"Save") {
            // A refused save raises without a description and changes nothing, not even the saves
            // counter.
            if (state_->refuse_save) return raise(info, static_cast<HRESULT>(0x80040109), nullptr);
            ++state_->saves;
            if (a.entry_id.empty()) a.entry_id = L"EID" + std::to_wstring(state_->next_entry_id++);
            if (a.created == 0) a.created = ole_date(2027, 1, 1, 0, 0) + ++state_->items_made / 1440.0;
            // The item is appended only once, so saving twice leaves one copy. Views already taken
            // hold their own copy of the list and do not see it.
            if (std::find(items.begin(), items.end(), a_) == items.end()) items.push_back(a_);
            return S_OK;
        }
        if (name == L"Delete") {
            ++state_->deletes;
            // The object stays usable after this. A later Save finds the item missing and appends
            // it again, with its entry id and creation time kept.
            items.erase(std::remove(items.begin(), items.end(), a_), items.end());
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    std::shared_ptr<FakeAppointment> a_;
    std::shared_ptr<FakeFolderData> folder_;
};

// An item handed out: fails as Outlook does when it cannot be opened, or when the
// session holds as many items open as the server allows.
HRESULT open_item(const std::shared_ptr<FakeOutlookState>& state, const std::shared_ptr<FakeAppointment>& a,
                  const std::shared_ptr<FakeFolderData>& folder, VARIANT* result, EXCEPINFO* info) {
    // The unreachable check comes first, and both checks fail before any object is built, so
    // open_items is unchanged. With max_open_items = 3 and three alive, a fourth open fails until
    // one is released.
    if (a->unreachable) return raise(info, E_FAIL, L"この項目は読み込めません");
    if (state->open_items >= state->max_open_items)
        return raise(info, E_FAIL,
                     L"サーバー管理者によって、同時に開くことができるアイテムの数が制限されています。");
    return put_dispatch(result, new FakeAppointmentObject(state, a, folder)), S_OK;
}

// view_ is this collection's own list of appointments. Restrict builds a new collection from it,
// so filters can be chained, and cursor_ drives the GetFirst/GetNext walk.
class FakeItems : public FakeObject {
  public:
    FakeItems(std::shared_ptr<FakeOutlookState> s, std::shared_ptr<FakeFolderData> folder,
              std::vector<std::shared_ptr<FakeAppointment>> view, bool recurrences)
        : FakeObject(std::move(s), false), folder_(std::move(folder)), view_(std::move(view)), recurrences_(recurrences) {}

  protected:
    HRESULT call(const std::wstring& name, WORD flags, const std::vector<VARIANT*>& args, VARIANT* result,
                 EXCEPINFO* info) override {
        if (name == L"IncludeRecurrences") {
            if (flags & DISPATCH_PROPERTYPUT) return recurrences_ = bool_arg(args, 0), S_OK;
            return put_bool(result, recurrences_), S_OK;
        }
        if (name == L"Sort") {
            // Orders by start, earliest first, keeping ties in their previous order, and restarts
            // the walk.
            std::stable_sort(view_.begin(), view_.end(), [](const auto& a, const auto& b) { return a->start < b->start; });
            cursor_ = 0;
            return S_OK;
        }
        if (name == L"Restrict") {
            // A string the parser cannot read is refused with E_INVALIDARG.
            const auto filter = parse_filter(text_arg(args, 0), state_->date_format);
            if (!filter) return raise(info, E_INVALIDARG, L"条件を解析できません。");
            std::vector<std::shared_ptr<FakeAppointment>> kept;
            for (const auto& a : view_) {
                // The date window includes both bounds. The body match is an exact substring, case
                // included, and the result keeps the recurrences setting.
                if (filter->lower && (a->start < *filter->lower || a->start > *filter->upper)) continue;
                if (!filter->body_contains.empty() && a->body.find(filter->body_contains) == std::wstring::npos) continue;
                kept.push_back(a);
            }
            return put_dispatch(result, new FakeItems(state_, folder_, std::move(kept), recurrences_)), S_OK;
        }
        // The new appointment belongs to no folder until it is saved. It counts as open from now
        // on, and its EntryID is empty.
        if (name == L"Add")
            return put_dispatch(result, new FakeAppointmentObject(state_, std::make_shared<FakeAppointment>(), folder_)),
                   S_OK;
        // With recurrences included Outlook cannot say how many there are.
        if (name == L"Count") return put_long(result, recurrences_ ? 0x7FFFFFFF : static_cast<long>(view_.size())), S_OK;
        if (name == L"Item") {
            // Indexes start at 1. In a view of three, Item(3) is the last item, while Item(0) and
            // Item(4) give DISP_E_BADINDEX.
            const long i = long_arg(args, 0);
            if (i < 1 || static_cast<std::size_t>(i) > view_.size()) return DISP_E_BADINDEX;
            return open_item(state_, view_[static_cast<std::size_t>(i - 1)], folder_, result, info);
        }
        if (name == L"GetFirst" || name == L"GetNext") {
            if (name == L"GetFirst") cursor_ = 0;
            // Past the end the call succeeds with the result left VT_EMPTY. For a view of two:
            // GetFirst gives item 1, GetNext gives item 2, then empty.
            if (cursor_ >= view_.size()) return S_OK;  // Nothing: the walk is over
            // A failure leaves the cursor where it was: GetNext fails on the same item again.
            const HRESULT hr = open_item(state_, view_[cursor_], folder_, result, info);
            if (hr == S_OK) ++cursor_;
            return hr;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    std::shared_ptr<FakeFolderData> folder_;
    std::vector<std::shared_ptr<FakeAppointment>> view_;
    bool recurrences_ = false;
    std::size_t cursor_ = 0;
};

// call is defined after FakeFolder, because Item and Add create FakeFolder objects.
class FakeFolders : public FakeObject {
  public:
    FakeFolders(std::shared_ptr<FakeOutlookState> s, std::shared_ptr<FakeFolderData> folder)
        : FakeObject(std::move(s), false), folder_(std::move(folder)) {}

  protected:
    HRESULT call(const std::wstring& name, WORD, const std::vector<VARIANT*>& args, VARIANT* result,
                 EXCEPINFO* info) override;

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
        if (name == L"DefaultItemType") return put_long(result, folder_->default_item_type), S_OK;
        if (name == L"Folders") return put_dispatch(result, new FakeFolders(state_, folder_)), S_OK;
        // Each call hands out a fresh collection over the folder's items as they are now, with
        // recurrences off and the cursor at the start.
        if (name == L"Items") return put_dispatch(result, new FakeItems(state_, folder_, folder_->items, false)), S_OK;
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    std::shared_ptr<FakeFolderData> folder_;
};

HRESULT FakeFolders::call(const std::wstring& name, WORD, const std::vector<VARIANT*>& args, VARIANT* result,
                          EXCEPINFO* info) {
    auto& subs = folder_->folders;
    // Subfolders are counted and indexed from 1, read from the shared folder data on every call.
    if (name == L"Count") return put_long(result, static_cast<long>(subs.size())), S_OK;
    if (name == L"Item") {
        const long i = long_arg(args, 0);
        if (i < 1 || static_cast<std::size_t>(i) > subs.size()) return DISP_E_BADINDEX;
        return put_dispatch(result, new FakeFolder(state_, subs[static_cast<std::size_t>(i - 1)])), S_OK;
    }
    if (name == L"Add") {
        // The ignore-case flag is TRUE, so adding "team" beside "Team" raises. Otherwise, a second
        // argument of 9 gives the new folder default_item_type 1, and any other value gives 0.
        const std::wstring wanted = text_arg(args, 0);
        // Outlook compares folder names regardless of letter case.
        for (const auto& sub : subs)
            if (CompareStringOrdinal(sub->name.c_str(), -1, wanted.c_str(), -1, TRUE) == CSTR_EQUAL)
                return raise(info, static_cast<HRESULT>(0x80040604), L"同じ名前のフォルダーが既にあります。");
        const long type = long_arg(args, 1);
        auto sub = std::make_shared<FakeFolderData>(FakeFolderData{wanted, {}, {}, type == 9 ? 1 : 0});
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

// Reads state_->categories on every call, so changes to the state show up in later calls.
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
            // Only argument 9 is accepted, and it returns the root folder; any other value raises.
            if (long_arg(args, 0) != 9) return raise(info, E_INVALIDARG, L"既定のフォルダーではありません");
            return put_dispatch(result, new FakeFolder(state_, root_)), S_OK;
        }
        if (name == L"Categories") return put_dispatch(result, new FakeCategories(state_)), S_OK;
        if (name == L"GetItemFromID") {
            const std::wstring id = text_arg(args, 0);
            std::shared_ptr<FakeFolderData> folder;
            std::shared_ptr<FakeAppointment> found;
            find(root_, id, folder, found);
            // An id matching no item raises with its own code before any object is built.
            if (!found) return raise(info, static_cast<HRESULT>(0x8004010F), L"アイテムが見つかりません。");
            return open_item(state_, found, folder, result, info);
        }
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    // Searches depth first, a folder's items before its subfolders, and the first match wins. An
    // empty id never matches. The matching folder is returned so the opened item saves and deletes
    // there.
    static void find(const std::shared_ptr<FakeFolderData>& in, const std::wstring& id,
                     std::shared_ptr<FakeFolderData>& folder, std::shared_ptr<FakeAppointment>& found) {
        for (const auto& a : in->items)
            if (!id.empty() && a->entry_id == id) {
                folder = in;
                found = a;
                return;
            }
        for (const auto& sub : in->folders)
            if (!found) find(sub, id, folder, found);
    }

    std::shared_ptr<FakeFolderData> root_;
};

class FakeApplication : public FakeObject {
  public:
    // An aliasing pointer: it shares ownership of the whole state but points at state->root. Every
    // folder object handed out therefore keeps the state alive.
    explicit FakeApplication(std::shared_ptr<FakeOutlookState> s)
        : FakeObject(s, false), root_(std::shared_ptr<FakeFolderData>(s, &s->root)) {}

  protected:
    HRESULT call(const std::wstring& name, WORD, const std::vector<VARIANT*>& args, VARIANT* result,
                 EXCEPINFO* info) override {
        if (name == L"GetNamespace") {
            // While the tick count is before a nonzero ready_at_tick, GetNamespace raises; zero
            // means ready. The signed difference keeps this right across tick-count wrap. Setting
            // it to now + 2000 makes calls fail for about two seconds.
            if (state_->ready_at_tick && static_cast<LONG>(GetTickCount() - state_->ready_at_tick) < 0)
                return raise(info, E_FAIL, L"プロファイルを読み込んでいます");
            // Only "MAPI", with exactly that case, is accepted.
            if (text_arg(args, 0) != L"MAPI") return raise(info, E_INVALIDARG, L"MAPI 以外の名前空間です");
            return put_dispatch(result, new FakeNamespace(state_, root_)), S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    std::shared_ptr<FakeFolderData> root_;
};

// Relative to either HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE; the two together make up the merged
// classes view.
const wchar_t* const PROGID_KEY = L"Software\\Classes\\Outlook.Application";

// A braced GUID string is 39 characters, so 64 is enough.
std::wstring clsid_text() {
    wchar_t clsid[64];
    StringFromGUID2(FAKE_OUTLOOK_CLSID, clsid, 64);
    return clsid;
}

// Goes through the COM ProgID lookup, which sees both hives. It is true only when the ProgID
// resolves to this CLSID.
bool progid_is_ours() {
    CLSID found{};
    return CLSIDFromProgID(L"Outlook.Application", &found) >= 0 && IsEqualCLSID(found, FAKE_OUTLOOK_CLSID);
}

// Creates any missing keys on the path and writes the default value as REG_SZ. The size is in
// bytes and includes the terminating null. The result reflects only whether the key opened.
bool set_value(HKEY root, const std::wstring& path, const std::wstring& value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != 0) return false;
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return true;
}

bool set_progid(HKEY root) { return set_value(root, std::wstring(PROGID_KEY) + L"\\CLSID", clsid_text()); }

// Record what this process created, so remove_keys deletes only those keys and leaves existing
// registrations alone.
bool g_user_key_made = false, g_machine_key_made = false, g_server_keys_made = false;

bool key_exists(HKEY root) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, PROGID_KEY, 0, KEY_READ, &key) != 0) return false;
    RegCloseKey(key);
    return true;
}

// The flags are cleared afterwards, so a second call does nothing. The server keys go from both
// hives under one flag.
void remove_keys() {
    if (g_user_key_made) RegDeleteTreeW(HKEY_CURRENT_USER, PROGID_KEY);
    if (g_machine_key_made) RegDeleteTreeW(HKEY_LOCAL_MACHINE, PROGID_KEY);
    if (g_server_keys_made) {
        const std::wstring clsid_key = L"Software\\Classes\\CLSID\\" + clsid_text();
        RegDeleteTreeW(HKEY_CURRENT_USER, clsid_key.c_str());
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, clsid_key.c_str());
    }
    g_user_key_made = g_machine_key_made = g_server_keys_made = false;
}

}  // namespace

// The caller owns the one reference returned and must Release it.
IDispatch* make_fake_outlook(std::shared_ptr<FakeOutlookState> state) { return new FakeApplication(std::move(state)); }

void register_fake_outlook(const std::wstring& server_command) {
    // The current user's classes come first on Windows, so a real calendar program's
    // registration stays as it is. Wine reads only the machine's; there, in the
    // throw-away prefix, the ProgID is added when it is missing, never replaced.
    if (!key_exists(HKEY_CURRENT_USER)) g_user_key_made = set_progid(HKEY_CURRENT_USER);
    // The machine key is written only when the ProgID resolves to nothing. When it maps to another
    // CLSID, nothing is touched.
    if (!progid_is_ours()) {
        CLSID existing{};
        if (CLSIDFromProgID(L"Outlook.Application", &existing) < 0) g_machine_key_made = set_progid(HKEY_LOCAL_MACHINE);
    }
    // A LocalServer32 command lets COM start a process to serve the CLSID. An empty command skips
    // it. Only the current-user write sets the flag.
    if (!server_command.empty()) {
        const std::wstring key = L"Software\\Classes\\CLSID\\" + clsid_text() + L"\\LocalServer32";
        g_server_keys_made = set_value(HKEY_CURRENT_USER, key, server_command);
        set_value(HKEY_LOCAL_MACHINE, key, server_command);
    }
}

void unregister_fake_outlook() { remove_keys(); }

// Called with register_fake_outlook's default argument. The object then goes into the running
// object table with a strong reference, which holds it until revoked. The token stays 0 if
// registration fails.
DWORD publish_fake_outlook(IDispatch* app) {
    register_fake_outlook();
    DWORD registration = 0;
    RegisterActiveObject(app, FAKE_OUTLOOK_CLSID, ACTIVEOBJECT_STRONG, &registration);
    return registration;
}

// Revoking drops the table's reference to the object, and then the registry keys this process made
// are removed.
void withdraw_fake_outlook(DWORD registration) {
    RevokeActiveObject(registration, nullptr);
    remove_keys();
}

// Seconds are zero. If the conversion fails, the result is 0, the value v starts with.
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

// The body carries a marker line and an "ID:" line, joined with CRLF. The entry id "EID-" plus the
// id differs from the dashless "EID<n>" ids given on save. The appointment is in no folder until
// the caller adds it.
std::shared_ptr<FakeAppointment> managed_appointment(const std::wstring& subject, const std::wstring& id, double start,
                                                     double end) {
    auto a = std::make_shared<FakeAppointment>();
    a->subject = subject;
    a->body = L"[ManagedByApp]\r\nID:" + id + L"\r\n";
    a->start = start;
    a->end = end;
    a->entry_id = L"EID-" + id;
    return a;
}

}  // namespace mirukare::testing
