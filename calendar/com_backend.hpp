#pragma once
// Outlook through COM automation: IDispatch late binding, no type library. Windows only.
#include <memory>

#include "calendar/object_model.hpp"

namespace mirukare::calendar {

// Attaches to the running "Outlook.Application", or starts one and gives it 2 seconds.
// Throws OutlookError with the system's text on failure.
std::shared_ptr<Application> com_attach_or_start();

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
