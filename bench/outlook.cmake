# The calendar service over the iCalendar store (bench/run_outlook.sh).
if(TARGET mirukare_outlook AND NOT WIN32)
  add_executable(outlook_bench ${CMAKE_CURRENT_LIST_DIR}/outlook_bench.cpp)
  target_link_libraries(outlook_bench PRIVATE mirukare_outlook)
endif()
