# The workbook layer on a generated 100,000 x 10 sheet (bench/run_workbook.sh).
if(TARGET mirukare_workbook)
  find_package(ZLIB REQUIRED)
  add_executable(workbook_bench ${CMAKE_CURRENT_LIST_DIR}/workbook_bench.cpp)
  target_link_libraries(workbook_bench PRIVATE mirukare_workbook PkgConfig::LIBZIP ZLIB::ZLIB)
endif()
