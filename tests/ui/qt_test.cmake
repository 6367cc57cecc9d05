# Qt tests run on the offscreen platform with a main that creates the application.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

function(mirukare_add_qt_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  mirukare_add_test(${name}
    SOURCES ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/ui/qt_test_main.cpp
    LIBS ${T_LIBS} Qt6::Test)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    MIRUKARE_RESOURCES_DIR="${PROJECT_SOURCE_DIR}/resources")
  # Fontconfig and the platform plugins keep caches for the life of the process.
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
    "QT_QPA_PLATFORM=offscreen"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
endfunction()
