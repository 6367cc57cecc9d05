# The two runs on a 5,000-row workbook against the iCalendar store (bench/run_processes.sh).
if(TARGET mirukare_processes)
  add_executable(processes_bench ${CMAKE_CURRENT_LIST_DIR}/processes_bench.cpp)
  target_link_libraries(processes_bench PRIVATE mirukare_processes)
endif()
