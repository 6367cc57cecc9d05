#pragma once
// Outlook through COM automation: IDispatch late binding, no type library. Windows only.
#include <chrono>
#include <memory>
#include <string>

#include "calendar/object_model.hpp"

namespace mirukare::calendar {

// Attaches to the running "Outlook.Application", or starts one and waits, for a bounded
// time, until it answers. Throws OutlookError with the system's text on failure.
std::shared_ptr<Application> com_attach_or_start();

// How long calls turned away by a busy program are tried again (30 s), and how long a
// started program is waited for (60 s). For tests.
void set_com_time_limits(std::chrono::milliseconds busy_retry, std::chrono::milliseconds start_wait);

// The locale whose short date and time formats the date restriction is written in
// (e.g. L"ja-JP"); empty, the default, for the user's own. For tests.
void set_com_filter_locale(const std::wstring& locale_name);

// A single-threaded apartment for the guard's lifetime (released only if this guard got it).
class ComApartment {
  public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    bool ok() const { return initialized_; }

  private:
    bool initialized_ = false;
};

}  // namespace mirukare::calendar
