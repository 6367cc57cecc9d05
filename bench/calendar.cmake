# The calendar service over the iCalendar store (bench/run_calendar.sh).
if(TARGET mirukare_calendar AND NOT WIN32)
  add_executable(calendar_bench ${CMAKE_CURRENT_LIST_DIR}/calendar_bench.cpp)
  target_link_libraries(calendar_bench PRIVATE mirukare_calendar)
endif()
