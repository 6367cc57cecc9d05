// The calendar service against a scripted object model: the paths a real calendar
// rarely shows (no connection, a rejected restriction, unreadable items, refusals).
#include "calendar/outlook_service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mirukare::calendar {
namespace {

using core::DateTime;

// Dereferences make_datetime's result, so every call here must pass a valid date and time; the
// value carries no zone.
DateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return *core::make_datetime(y, mo, d, h, mi, s);
}

// Returns a copy carrying a UTC offset in minutes, for the zoned to_calendar_time cases; 9 * 60
// marks a value already at +09:00.
DateTime zoned(DateTime dt, int offset_minutes) {
    dt.offset = std::chrono::minutes{offset_minutes};
    return dt;
}

// Installed as the clock in SetUp, so every fetch window is computed from this instant and the
// logged Restrict filters are fixed strings; the seconds do not show in the minute-precision
// filter.
DateTime pinned_now() {
    return at(2024, 6, 1, 12, 34, 56);
}

using Log = std::vector<std::string>;

// Getters return whatever the test stored, and setters, Save and Delete append to the shared log
// before acting, so a test sees which fields were written, in which order, and that a refused Save
// or Delete was still attempted.
struct FakeAppointment : Appointment {
    std::optional<std::string> subject, body;
    std::optional<DateTime> start, end;
    std::optional<OutlookError> body_error;  // what reading the body raises
    // A non-empty text makes Save or Delete throw it as an OutlookError; empty means they succeed.
    std::string refuse_save, refuse_delete;
    Log* log = nullptr;

    explicit FakeAppointment(Log* l, std::optional<std::string> b = std::nullopt)
        : body(std::move(b)), log(l) {}

    std::optional<std::string> Subject() const override { return subject; }
    std::optional<std::string> Body() const override {
        // Throws on every read, which is how a case makes a single item's body unreadable.
        if (body_error) throw *body_error;
        return body;
    }
    std::optional<DateTime> Start() const override { return start; }
    std::optional<DateTime> End() const override { return end; }
    void SetSubject(const std::string& v) override {
        note("Subject=" + v);
        subject = v;
    }
    void SetBody(const std::string& v) override {
        note("Body=" + v);
        body = v;
    }
    void SetStart(const DateTime& v) override {
        note("Start=" + core::format_datetime(v, "%Y-%m-%d %H:%M"));
        start = v;
    }
    void SetEnd(const DateTime& v) override {
        note("End=" + core::format_datetime(v, "%Y-%m-%d %H:%M"));
        end = v;
    }
    void Save() override {
        note("Save");
        if (!refuse_save.empty()) throw OutlookError(refuse_save);
    }
    void Delete() override {
        note("Delete");
        if (!refuse_delete.empty()) throw OutlookError(refuse_delete);
    }
    void note(const std::string& s) const {
        if (log) log->push_back(s);
    }
};

using Appts = std::vector<std::shared_ptr<FakeAppointment>>;

// Collection handed out by FakeFolder::GetItems; each call it receives is written to the folder's
// log, and Restrict applies the scripted function instead of parsing the filter text.
struct FakeItems : Items {
    Appts list;
    Log* log;
    std::function<Appts(const Appts&)> restrict;  // empty = rejects every filter
    std::size_t broken_index = SIZE_MAX;          // Item() of this index throws

    FakeItems(Appts l, Log* lg) : list(std::move(l)), log(lg) {}
    void SetIncludeRecurrences(bool b) override {
        log->push_back(std::string("IncludeRecurrences=") + (b ? "true" : "false"));
    }
    void Sort(const std::string& key) override { log->push_back("Sort " + key); }
    std::shared_ptr<Items> Restrict(const std::string& filter) override {
        log->push_back("Restrict " + filter);
        // The filter text is logged before the refusal, so a rejected attempt still shows in the
        // expected log.
        if (!restrict) throw OutlookError("条件が不正です");
        // The derived collection shares the log and inherits the function and broken index, so a
        // second Restrict sees the first one's output and the broken index counts positions in the
        // restricted list.
        auto r = std::make_shared<FakeItems>(restrict(list), log);
        r->restrict = restrict;
        r->broken_index = broken_index;
        return r;
    }
    std::shared_ptr<Appointment> Add(int type) override {
        log->push_back("Add " + std::to_string(type));
        auto a = std::make_shared<FakeAppointment>(log);
        // Kept so a test can inspect the appointments the service created.
        added.push_back(a);
        return a;
    }
    std::size_t Count() override { return list.size(); }
    // Indexed by position in list; past the end, list.at throws std::out_of_range rather than an
    // OutlookError.
    std::shared_ptr<Appointment> Item(std::size_t i) override {
        if (i == broken_index) throw OutlookError("壊れた項目");
        return list.at(i);
    }
    Appts added;
};

// By default the restriction returns its input, so both of the service's filters keep every item
// unless a test replaces it.
struct FakeFolder : Folder {
    std::string name;
    std::vector<std::shared_ptr<FakeFolder>> children;
    Appts items;
    std::function<Appts(const Appts&)> restrict = [](const Appts& l) { return l; };
    std::size_t broken_index = SIZE_MAX;
    std::string refuse_add, refuse_items;
    Log log;
    std::vector<std::shared_ptr<FakeItems>> handed_out;

    explicit FakeFolder(std::string n) : name(std::move(n)) {}
    std::string Name() override { return name; }
    std::vector<std::shared_ptr<Folder>> Folders() override {
        // Children go out as base-class pointers in stored order, which is the order get_calendars
        // reports.
        return {children.begin(), children.end()};
    }
    std::shared_ptr<Folder> AddFolder(const std::string& n, int type) override {
        log.push_back("AddFolder " + n + " " + std::to_string(type));
        // Logged before refusing, so a refused creation still appears in the log.
        if (!refuse_add.empty()) throw OutlookError(refuse_add);
        auto f = std::make_shared<FakeFolder>(n);
        children.push_back(f);
        return f;
    }
    std::shared_ptr<Items> GetItems() override {
        log.push_back("GetItems");
        if (!refuse_items.empty()) throw OutlookError(refuse_items);
        // The collection gets a copy of items as they are at this call and writes into this
        // folder's log; handed_out keeps each one reachable.
        auto it = std::make_shared<FakeItems>(items, &log);
        it->restrict = restrict;
        it->broken_index = broken_index;
        handed_out.push_back(it);
        return it;
    }
};

// Only the calendar folder type is served; any other type throws.
struct FakeNamespace : Namespace {
    std::shared_ptr<FakeFolder> calendar = std::make_shared<FakeFolder>("予定表");
    // get_outlook_categories reports these two names when the connection works.
    std::vector<std::string> categories{"仕事", "個人"};
    std::shared_ptr<Folder> GetDefaultFolder(int type) override {
        if (type != OL_FOLDER_CALENDAR) throw OutlookError("bad folder type");
        return calendar;
    }
    std::vector<std::string> Categories() override { return categories; }
};

// Records the namespace type requested and returns ns, which a test may set to null.
struct FakeApplication : Application {
    std::shared_ptr<FakeNamespace> ns;
    std::string asked;
    std::shared_ptr<Namespace> GetNamespace(const std::string& type) override {
        asked = type;
        return ns;
    }
};

// ns is declared before app and app before service because each initializer reads the one above;
// the factory returns app at each call, so later changes to app->ns still reach the service.
class ServiceTest : public ::testing::Test {
  protected:
    // Each test in the fixture runs on the pinned clock, and TearDown clears it with nullptr
    // afterwards.
    void SetUp() override { core::set_now_function(&pinned_now); }
    void TearDown() override { core::set_now_function(nullptr); }

    std::shared_ptr<FakeNamespace> ns = std::make_shared<FakeNamespace>();
    std::shared_ptr<FakeApplication> app = [this] {
        auto a = std::make_shared<FakeApplication>();
        a->ns = ns;
        return a;
    }();
    OutlookService service{[this] { return std::static_pointer_cast<Application>(app); }};
    Log log;

    // These appointments log into the fixture's log, which the create, update and delete tests
    // compare.
    std::shared_ptr<FakeAppointment> appt(std::optional<std::string> body) {
        return std::make_shared<FakeAppointment>(&log, std::move(body));
    }
};

// Tagged body with an ID line and trailing text; the fetch tests show the text after "ID:"
// becoming the key.
std::string managed(const std::string& id) {
    return "[ManagedByApp]\nID:" + id + "\n詳細";
}

// Returns the OutlookError message, or "(no error)" when f returns normally; any other exception
// type escapes and fails the test.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const OutlookError& e) {
        return e.what();
    }
    return "(no error)";
}

// In each case the namespace lookup, get_calendars and create_calendar fail with one prefixed
// message, while get_outlook_categories returns an empty list instead of throwing.
TEST_F(ServiceTest, ConnectionFailuresAreReportedPerOperation) {
    struct Case {
        const char* label;
        ApplicationFactory factory;
        std::string expected;  // of get_calendars and create_calendar
    } cases[] = {
        {"factory throws",
         []() -> std::shared_ptr<Application> { throw OutlookError("起動できません"); },
         "Outlook接続失敗: 起動できません"},
        {"no application", [] { return std::shared_ptr<Application>(); },
         "Outlook接続失敗: アプリケーションを取得できません"},
        {"namespace throws",
         [] {
             // The factory succeeds here and the failure comes only from the namespace lookup.
             struct Refusing : Application {
                 std::shared_ptr<Namespace> GetNamespace(const std::string&) override {
                     throw OutlookError("MAPI がありません");
                 }
             };
             return std::static_pointer_cast<Application>(std::make_shared<Refusing>());
         },
         "Outlook接続失敗: MAPI がありません"},
    };
    for (auto& c : cases) {
        // Each case gets a service of its own, since the fixture's service always reaches the
        // working fake application.
        OutlookService s(c.factory);
        EXPECT_EQ(error_of([&] { s._get_namespace(); }), c.expected) << c.label;
        EXPECT_EQ(error_of([&] { s.get_calendars(); }), c.expected) << c.label;
        EXPECT_EQ(error_of([&] { s.create_calendar("会議"); }), c.expected) << c.label;
        EXPECT_TRUE(s.get_outlook_categories().empty()) << c.label;
    }
}

// The application connects but yields a null namespace: get_calendars throws the bare prefix with
// no reason, while create_calendar returns a result that was not created and carries a message
// instead of throwing.
TEST_F(ServiceTest, NoNamespaceMeansNoConnection) {
    ns.reset();
    app->ns = nullptr;
    EXPECT_EQ(error_of([&] { service.get_calendars(); }), "Outlook接続失敗");
    const auto r = service.create_calendar("会議");
    EXPECT_FALSE(r.created);
    EXPECT_EQ(r.folder, nullptr);
    EXPECT_EQ(r.message, "Outlook接続に失敗しました");
    EXPECT_TRUE(service.get_outlook_categories().empty());
}

// Only direct children are listed, each after the default folder's name and " / ", in stored
// order: "会議" before "Team", and the grandchild is left out, which gives three entries.
TEST_F(ServiceTest, ListsDefaultCalendarThenDirectSubFoldersInOrder) {
    auto b = std::make_shared<FakeFolder>("会議");
    auto a = std::make_shared<FakeFolder>("Team");
    b->children.push_back(std::make_shared<FakeFolder>("深い"));
    ns->calendar->children = {b, a};
    const auto cals = service.get_calendars();
    ASSERT_EQ(cals.size(), 3u);
    EXPECT_EQ(app->asked, "MAPI");
    EXPECT_EQ(cals[0].name, "予定表");
    EXPECT_EQ(cals[0].folder, ns->calendar);
    EXPECT_EQ(cals[1].name, "予定表 / 会議");
    EXPECT_EQ(cals[1].folder, b);
    EXPECT_EQ(cals[2].name, "予定表 / Team");
    EXPECT_EQ(service.get_outlook_categories(), (std::vector<std::string>{"仕事", "個人"}));
}

// Outlook compares folder names regardless of letter case (and refuses a second one that
// differs only so): such a name finds the existing folder instead of failing.
TEST_F(ServiceTest, CreateCalendarFindsDirectMatchesRegardlessOfLetterCase) {
    // A full-width letter checks case folding beyond ASCII; "深い" exists only one level below.
    auto team = std::make_shared<FakeFolder>("Team Ｂ");
    team->children.push_back(std::make_shared<FakeFolder>("深い"));
    ns->calendar->children = {team};

    // Each spelling finds team, and the message repeats the requested spelling, not the stored
    // name.
    for (const std::string name : {"Team Ｂ", "team ｂ", "TEAM Ｂ"}) {
        auto existing = service.create_calendar(name);
        EXPECT_FALSE(existing.created) << name;
        EXPECT_EQ(existing.folder, team) << name;
        EXPECT_EQ(existing.message, "既に存在します: " + name);
    }
    // An empty log shows no AddFolder was tried for any of the three spellings.
    EXPECT_TRUE(ns->calendar->log.empty());

    // Each is created: "Team B" uses an ASCII B, "Team Ｂ2" only begins with the existing name, and
    // "深い" matches only a grandchild, which is not searched.
    for (const std::string name : {"Team B", "Team Ｂ2", "深い"}) {
        auto r = service.create_calendar(name);
        EXPECT_TRUE(r.created) << name;
        ASSERT_NE(r.folder, nullptr);
        EXPECT_EQ(r.folder->Name(), name);
        EXPECT_EQ(r.message, "予定表を作成しました: " + name);
    }
    EXPECT_EQ(ns->calendar->log, (Log{"AddFolder Team B 9", "AddFolder Team Ｂ2 9", "AddFolder 深い 9"}));

    // The refusal text passes through unchanged, without the connection-failure prefix.
    ns->calendar->refuse_add = "フォルダーを作成できません";
    EXPECT_EQ(error_of([&] { service.create_calendar("新規"); }), "フォルダーを作成できません");
}

TEST_F(ServiceTest, FetchSortsRestrictsAndSplitsManagedFromOthers) {
    auto folder = ns->calendar;
    auto first = appt(managed("A")), other = appt("ただのメモ"), dup = appt(managed("A")),
         b = appt(managed("B")), empty_id = appt("[ManagedByApp]\nID:   \n"),
         none = appt(std::nullopt);
    // Only the tagged items get a start; the others are never counted unreadable, since they end
    // up unmanaged.
    for (auto& a : {first, dup, b}) a->start = at(2024, 6, 2, 10);
    // first comes before dup, so first keeps ID "A" and dup becomes its copy; b sits between them,
    // yet "B" is listed second, after A's first appearance.
    folder->items = {first, other, b, dup, empty_id, none};

    auto fetched = service.get_events(folder);

    // Sorted before recurrences are included, then restricted to the window, then to the
    // items whose body can carry an ID.
    EXPECT_EQ(folder->log, (Log{"GetItems", "Sort [Start]", "IncludeRecurrences=false",
                                "Restrict [Start] >= '06/04/2014 12:34' AND [Start] <= '05/30/2034 12:34'",
                                "Restrict @SQL=\"urn:schemas:httpmail:textdescription\" LIKE '%ManagedByApp%'"}));
    // IDs are listed in order of first appearance, each paired with its appointment.
    const ManagedEvents& managed_events = fetched.managed;
    ASSERT_EQ(managed_events.size(), 2u);
    EXPECT_EQ(managed_events.entries()[0].first, "A");
    // Two with one ID and nothing known of either: the first listed keeps it, the other is a copy.
    EXPECT_EQ(managed_events.entries()[0].second, first);
    EXPECT_EQ(fetched.copies, (std::vector<std::shared_ptr<Appointment>>{dup}));
    EXPECT_EQ(managed_events.entries()[1].first, "B");
    EXPECT_EQ(managed_events.find("B"), b);
    EXPECT_EQ(managed_events.find("C"), nullptr);
    // Untagged text, a tag with a blank ID and a missing body all go to unmanaged in fetch order;
    // a blank ID counts as no ID here, although the index itself accepts an empty key.
    EXPECT_EQ(fetched.unmanaged, (std::vector<std::shared_ptr<Appointment>>{other, empty_id, none}));
    EXPECT_EQ(fetched.unreadable, 0u);

    folder->log.clear();
    // One day back and two ahead give 05/31 to 06/03 at 12:34, month first; the third entry shows
    // the recurrence flag passed through.
    service.get_events(folder, 1, 2, true);
    EXPECT_EQ(folder->log[2], "IncludeRecurrences=true");
    EXPECT_EQ(folder->log[3],
              "Restrict [Start] >= '05/31/2024 12:34' AND [Start] <= '06/03/2024 12:34'");
}

TEST_F(ServiceTest, FetchKeepsOnlyWhatTheRestrictionsReturn) {
    auto folder = ns->calendar;
    auto in = appt(managed("in")), out = appt(managed("out")), plain = appt(managed("plain"));
    for (auto& a : {in, out, plain}) a->start = at(2024, 6, 2, 10);
    folder->items = {out, in, plain};
    // The window leaves out "out", the body condition "plain" (as if it had no tag).
    folder->restrict = [&](const Appts& l) {
        // The window step gets all three items and drops "out"; the body step gets the two left
        // and drops "plain".
        return l.size() == 3 ? Appts{in, plain} : Appts{in};
    };
    auto fetched = service.get_events(folder);
    EXPECT_EQ(fetched.managed.size(), 1u);
    EXPECT_TRUE(fetched.managed.contains("in"));
    // Only what the restrictions return is classified, so "plain" is in neither list.
    EXPECT_TRUE(fetched.unmanaged.empty());
}

// When the window filter is refused, a fresh collection is taken and sorted again without setting
// the recurrence flag, and the body filter is still tried; it is refused too, so both items are
// read unfiltered. MAX_FETCH_DAYS both ways logs the same window as the defaults.
TEST_F(ServiceTest, RejectedRestrictionsFallBackToEveryItemOfAFreshSortedCollection) {
    auto folder = ns->calendar;
    folder->restrict = nullptr;
    folder->items = {appt(managed("x")), appt(managed("y"))};
    for (auto& a : folder->items) a->start = at(2024, 6, 2, 10);
    auto fetched = service.get_events(folder, MAX_FETCH_DAYS, MAX_FETCH_DAYS, true);
    EXPECT_EQ(fetched.managed.size(), 2u);
    EXPECT_EQ(folder->log, (Log{"GetItems", "Sort [Start]", "IncludeRecurrences=true",
                                "Restrict [Start] >= '06/04/2014 12:34' AND [Start] <= "
                                "'05/30/2034 12:34'",
                                "GetItems", "Sort [Start]",
                                "Restrict @SQL=\"urn:schemas:httpmail:textdescription\" LIKE '%ManagedByApp%'"}));
}

// What cannot be read is counted, with the first reason, and is in neither list; a
// refusal or a lost connection ends the fetch, and so does a walk that stopped moving.
TEST_F(ServiceTest, UnreadableItemsAreCountedNeverDroppedAndSomeEndTheFetch) {
    using Kind = OutlookError::Kind;
    struct Case {
        const char* name;
        std::vector<std::optional<OutlookError>> body_errors;  // one per item, in order
        std::size_t broken_index;                               // Item() throws here
        std::size_t no_start_index;                             // a managed item without start
        std::size_t unreadable;
        std::string first;   // first reason
        std::string thrown;  // the fetch's error, when it ends with one
    };
    // A plain error marks one item unreadable, while the Denied and Disconnected kinds end the
    // fetch with their own message.
    const OutlookError bad("読めません"), denied("拒否されました", Kind::Denied),
        gone("切断されました", Kind::Disconnected);
    // First case: four items, m1's body fails and Item(2) throws, so two are unreadable, two
    // managed, and the body's reason comes first; in the second, Item(0) fails before m2's body,
    // so its text comes first.
    const std::vector<Case> cases{
        {"a body and an item", {std::nullopt, bad, std::nullopt, std::nullopt}, 2, SIZE_MAX, 2, "読めません", ""},
        {"an item first", {std::nullopt, std::nullopt, bad}, 0, SIZE_MAX, 2, "壊れた項目", ""},
        {"managed without a start", {std::nullopt, std::nullopt}, SIZE_MAX, 1, 1,
         "開始日時を読み取れません（ID: m1）", ""},
        {"a refusal", {std::nullopt, denied, std::nullopt}, SIZE_MAX, SIZE_MAX, 0, "", "拒否されました"},
        {"a lost connection", {std::nullopt, gone}, SIZE_MAX, SIZE_MAX, 0, "", "切断されました"},
        {"sixteen in a row", std::vector<std::optional<OutlookError>>(20, bad), SIZE_MAX, SIZE_MAX, 0, "",
         "予定表を最後まで読み込めませんでした: 16 件続けて予定を読み込めません（最初の理由: 読めません）"},
        {"fifteen in a row, then one that reads",
         [&] {
             // Fifteen failures, one readable item, one more failure: the readable item resets the
             // run, so the fetch finishes with 16 unreadable, whereas 16 consecutive ones end it.
             std::vector<std::optional<OutlookError>> v(15, bad);
             v.push_back(std::nullopt);
             v.push_back(bad);
             return v;
         }(),
         SIZE_MAX, SIZE_MAX, 16, "読めません", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = std::make_shared<FakeFolder>("予定表");
        for (std::size_t i = 0; i < c.body_errors.size(); ++i) {
            auto a = appt(managed("m" + std::to_string(i)));
            a->body_error = c.body_errors[i];
            // SIZE_MAX never matches an index, so by default every item gets a start.
            if (i != c.no_start_index) a->start = at(2024, 6, 2, 10);
            folder->items.push_back(a);
        }
        // The broken index passes through GetItems and Restrict to every collection.
        folder->broken_index = c.broken_index;
        const std::size_t items = folder->items.size();
        // A case expecting an error fails at the first check if the fetch returns; one expecting
        // none fails at the catch's comparison with an empty string.
        try {
            auto fetched = service.get_events(folder);
            EXPECT_EQ(c.thrown, "") << "the fetch should have ended with an error";
            EXPECT_EQ(fetched.unreadable, c.unreadable);
            EXPECT_EQ(fetched.first_unreadable, c.first);
            // Each item has its own tagged ID, so none is a copy and managed plus unreadable must
            // equal the item count.
            EXPECT_EQ(fetched.managed.size() + fetched.unreadable, items) << "every item is somewhere";
        } catch (const OutlookError& e) {
            EXPECT_EQ(e.what(), c.thrown);
        }
    }

    // A refused GetItems ends the fetch with the refusal's own text.
    auto folder = ns->calendar;
    folder->refuse_items = "予定表を開けません";
    EXPECT_EQ(error_of([&] { service.get_events(folder); }), "予定表を開けません");
}

// Zone-less 19:00 to 20:30, which the calendar receives as 10:00 to 11:30 after the nine-hour
// shift checked in ToCalendarTime.
core::EventRecord record(std::string title) {
    return {"id-1", std::move(title), at(2024, 4, 1, 19, 0), at(2024, 4, 1, 20, 30),
            "[ManagedByApp]\nID:id-1\n"};
}

// Creation logs GetItems, Add, then Subject, Start, End and Body and Save, writing even an empty
// title; the update writes all four because this appointment has no subject, start or end and a
// different body.
TEST_F(ServiceTest, CreateAndUpdateWriteFourFieldsInOrderThenSave) {
    auto folder = ns->calendar;
    service.create_event(folder, record(""));
    EXPECT_EQ(folder->log, (Log{"GetItems", "Add 1", "Subject=", "Start=2024-04-01 10:00",
                                "End=2024-04-01 11:30", "Body=[ManagedByApp]\nID:id-1\n", "Save"}));

    auto a = appt(managed("id-1"));
    service.update_event(a, record("会議"));
    EXPECT_EQ(log, (Log{"Subject=会議", "Start=2024-04-01 10:00", "End=2024-04-01 11:30",
                        "Body=[ManagedByApp]\nID:id-1\n", "Save"}));
}

// An update sets only what differs (Start and End together: Outlook moves the end with
// the start), compares times to the minute, and saves only when it set something.
TEST_F(ServiceTest, UpdateWritesOnlyTheFieldsThatDiffer) {
    struct Case {
        const char* name;
        std::string subject, body;
        DateTime start, end;
        Log expected;
    };
    const std::string body = "[ManagedByApp]\nID:id-1\n";
    // Times within the same minute (10:00:40, 11:30:05) and a CRLF body count as equal; a changed
    // end alone still writes Start too, and extra text in the body is overwritten.
    const std::vector<Case> cases{
        {"nothing", "会議", body, at(2024, 4, 1, 10, 0), at(2024, 4, 1, 11, 30), {}},
        {"seconds only", "会議", body, at(2024, 4, 1, 10, 0, 40), at(2024, 4, 1, 11, 30, 5), {}},
        {"line ends only", "会議", "[ManagedByApp]\r\nID:id-1\r\n", at(2024, 4, 1, 10, 0), at(2024, 4, 1, 11, 30), {}},
        {"title", "打合せ", body, at(2024, 4, 1, 10, 0), at(2024, 4, 1, 11, 30), {"Subject=会議", "Save"}},
        {"end", "会議", body, at(2024, 4, 1, 10, 0), at(2024, 4, 1, 12, 0),
         {"Start=2024-04-01 10:00", "End=2024-04-01 11:30", "Save"}},
        {"start", "会議", body, at(2024, 4, 1, 9, 0), at(2024, 4, 1, 11, 30),
         {"Start=2024-04-01 10:00", "End=2024-04-01 11:30", "Save"}},
        {"body", "会議", body + "利用者の書式", at(2024, 4, 1, 10, 0), at(2024, 4, 1, 11, 30),
         {"Body=" + body, "Save"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log seen;
        // A fresh log per case, so expected lists only this update's writes.
        auto a = std::make_shared<FakeAppointment>(&seen, c.body);
        a->subject = c.subject;
        a->start = c.start;
        a->end = c.end;
        service.update_event(a, record("会議"));
        EXPECT_EQ(seen, c.expected);
    }
}

// Both failures print a line tagged with the method name to stdout and rethrow the original error;
// create_event fails at GetItems, before Add.
TEST_F(ServiceTest, CreateAndUpdateFailuresLeaveADiagnosticAndPassTheErrorOn) {
    auto a = appt(managed("id-1"));
    a->refuse_save = "保存できません";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(error_of([&] { service.update_event(a, record("会議")); }), "保存できません");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[OutlookService.update_event]"), std::string::npos) << out;

    ns->calendar->refuse_items = "予定表を開けません";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(error_of([&] { service.create_event(ns->calendar, record("会議")); }),
              "予定表を開けません");
    const std::string out2 = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out2.find("[OutlookService.create_event]"), std::string::npos) << out2;
}

// A refused Delete is still attempted and logged before false is returned, while a null
// appointment returns false without any call, leaving two entries.
TEST_F(ServiceTest, DeleteReportsSuccessAndNeverThrows) {
    auto ok = appt(managed("a")), refusing = appt(managed("b"));
    refusing->refuse_delete = "もうありません";
    EXPECT_TRUE(service.delete_event(ok));
    EXPECT_FALSE(service.delete_event(refusing));
    EXPECT_FALSE(service.delete_event(nullptr));
    EXPECT_EQ(log, (Log{"Delete", "Delete"}));
}

// 2024-01-01 05:30:15 becomes 2023-12-31 20:30:15, keeping seconds across the year; 10:00 at
// -04:00 is 14:00 UTC, shown as 23:00; 20:45 at +05:30 is 15:15 UTC, shown as 00:15 the next day.
TEST(ToCalendarTime, ZoneLessValuesLoseNineHoursZonedOnesBecomeLocalWallClock) {
    // ctest pins TZ=Asia/Tokyo.
    struct Case {
        DateTime in;
        DateTime out;
    } cases[] = {
        {at(2024, 4, 1, 19, 0), at(2024, 4, 1, 10, 0)},
        {at(2024, 1, 1, 5, 30, 15), at(2023, 12, 31, 20, 30, 15)},
        {zoned(at(2024, 4, 1, 10, 0), 9 * 60), at(2024, 4, 1, 10, 0)},
        {zoned(at(2024, 4, 1, 1, 0), 0), at(2024, 4, 1, 10, 0)},
        {zoned(at(2024, 7, 1, 10, 0), -4 * 60), at(2024, 7, 1, 23, 0)},
        {zoned(at(2024, 12, 31, 20, 45), 5 * 60 + 30), at(2025, 1, 1, 0, 15)},
    };
    for (const auto& c : cases) {
        const DateTime got = to_calendar_time(c.in);
        EXPECT_EQ(got, c.out) << core::format_datetime(c.in, "%Y-%m-%d %H:%M:%S") << " -> "
                              << core::format_datetime(got, "%Y-%m-%d %H:%M:%S");
        // Each result drops its zone, so it compares equal to a plain at() value.
        EXPECT_FALSE(got.has_zone());
    }
}

// A service built without a factory uses the replacement; setting an empty function afterwards
// still leaves default_application_factory non-empty.
TEST(DefaultFactory, ServicesWithoutAFactoryUseTheReplacement) {
    auto app = std::make_shared<FakeApplication>();
    app->ns = std::make_shared<FakeNamespace>();
    set_default_application_factory([app] { return std::static_pointer_cast<Application>(app); });
    OutlookService service;
    EXPECT_EQ(service.get_calendars().at(0).name, "予定表");
    EXPECT_EQ(app->asked, "MAPI");
    set_default_application_factory({});
    EXPECT_TRUE(static_cast<bool>(default_application_factory()));
}

// Thousands of IDs through several growths of the index: each is found, a second put
// replaces the appointment in its place, and an absent ID (or a near one) is not found.
TEST(ManagedEventsIndex, FindsEveryIdAfterGrowingAndKeepsTheOrder) {
    Log log;
    ManagedEvents events;
    EXPECT_EQ(events.find("none"), nullptr);
    std::vector<std::shared_ptr<Appointment>> made;
    // Keys run "id-0" to "id-2999", so "id-3000" is one past the last.
    const auto id = [](int k) { return "id-" + std::to_string(k); };
    for (int k = 0; k < 3000; ++k) {
        made.push_back(std::make_shared<FakeAppointment>(&log));
        events.put(id(k), made.back());
    }
    auto replacement = std::make_shared<FakeAppointment>(&log);
    // Putting an existing ID replaces its appointment in place, so the size stays 3000 until the
    // empty ID makes 3001.
    events.put(id(1234), replacement);
    events.put("", made[0]);  // an empty ID is an ID like any other
    ASSERT_EQ(events.size(), 3001u);
    for (int k = 0; k < 3000; ++k) {
        EXPECT_EQ(events.find(id(k)), k == 1234 ? replacement : made[static_cast<std::size_t>(k)]) << k;
        EXPECT_EQ(events.entries()[static_cast<std::size_t>(k)].first, id(k));
    }
    EXPECT_EQ(events.find(""), made[0]);
    EXPECT_EQ(events.find("id-3000"), nullptr);
    // A trailing space makes a different key, so a near match is not found.
    EXPECT_EQ(events.find("id-12 "), nullptr);
    EXPECT_TRUE(events.contains("id-2999"));
    // A copy answers lookups like the original.
    const ManagedEvents copy = events;
    EXPECT_EQ(copy.find(id(7)), made[7]);
}

}  // namespace
}  // namespace mirukare::calendar
