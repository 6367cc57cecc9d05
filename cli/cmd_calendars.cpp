// mirukare-cli calendars / create-calendar: list the calendars, add a sub-calendar.
#include <iostream>

#include "cli/commands.hpp"
#include "core/column_match.hpp"
#include "calendar/ical_store.hpp"
#include "calendar/outlook_service.hpp"

namespace mirukare::cli {

namespace {

// The thread's apartment, released after every handle of the command is gone.
class Apartment {
  public:
    // The result of co_initialize is kept so that the destructor undoes only an apartment this
    // object actually entered.
    Apartment() : ok_(calendar::co_initialize()) {}
    ~Apartment() {
        if (ok_) calendar::co_uninitialize();
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

  private:
    bool ok_;
};

// Must run before the OutlookService below is built, so that the backend it builds uses the chosen
// store folder; when no store was given, nothing is changed.
void use_store(const GlobalOptions& global) {
#ifndef _WIN32
    if (global.store) calendar::set_store_dir(*global.store);
#else
    (void)global;  // Windows has Outlook's calendar, no store folder
#endif
}

// Declared ahead of their bodies because the Command objects below take their addresses.
int run_calendars(const GlobalOptions& global, const std::vector<std::string>& args);
int run_create_calendar(const GlobalOptions& global, const std::vector<std::string>& args);

const Command CALENDARS_COMMAND{"calendars", "",
                                "カレンダーの表示名を一行に一つずつ表示する（既定の予定表が先頭）",
                                20, &run_calendars};
const Command CREATE_CALENDAR_COMMAND{
    "create-calendar", "NAME", "既定の予定表の下にカレンダーを作成する", 30, &run_create_calendar};

int run_calendars(const GlobalOptions& global, const std::vector<std::string>& args) {
    if (!args.empty()) return usage_error(CALENDARS_COMMAND, "余分な引数があります: " + args[0]);
    use_store(global);
    // Declared before the service so that it is destroyed after it: the apartment is released only
    // once the service and every handle it holds are gone.
    Apartment apartment;
    calendar::OutlookService service;
    // One name per line, in the order get_calendars returns them.
    for (const auto& entry : service.get_calendars()) std::cout << entry.name << "\n";
    return EXIT_DONE;
}

int run_create_calendar(const GlobalOptions& global, const std::vector<std::string>& args) {
    if (args.empty()) return usage_error(CREATE_CALENDAR_COMMAND, "カレンダー名を指定してください");
    if (args.size() > 1)
        return usage_error(CREATE_CALENDAR_COMMAND, "余分な引数があります: " + args[1]);
    // Surrounding whitespace is dropped first, so " 会議 " asks for "会議", and an all-blank name
    // stops with EXIT_STOPPED before any store is opened.
    const std::string name = core::trim_ws(args[0]);
    if (name.empty()) {
        std::cerr << "名称が空です\n";
        return EXIT_STOPPED;
    }
    use_store(global);
    Apartment apartment;
    calendar::OutlookService service;
    const calendar::CreateCalendarResult result = service.create_calendar(name);
    (result.folder ? std::cout : std::cerr) << result.message << "\n";
    return result.folder ? EXIT_DONE : EXIT_ERROR;
}

const CommandRegistrar calendars_registrar(CALENDARS_COMMAND);
const CommandRegistrar create_calendar_registrar(CREATE_CALENDAR_COMMAND);

}  // namespace

}  // namespace mirukare::cli
