# The two runs on a 5,000-row workbook against the iCalendar store (bench/run_processes.sh).
if(TARGET mirukare_processes)
  add_executable(processes_bench ${CMAKE_CURRENT_LIST_DIR}/processes_bench.cpp)
  target_link_libraries(processes_bench PRIVATE mirukare_processes)
endif()

# The sync information's cost per matched ID, apart from the runs (bench/run_sync.sh).
if(TARGET mirukare_processes)
  add_executable(sync_bench ${CMAKE_CURRENT_LIST_DIR}/sync_bench.cpp)
  target_link_libraries(sync_bench PRIVATE mirukare_processes)
endif()
