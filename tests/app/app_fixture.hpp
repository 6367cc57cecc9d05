#pragma once
// A main window against a scripted calendar (or a store in a temporary directory),
// with its own settings file and the resources of the source tree.
#include <atomic>
#include <filesystem>
#include <memory>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/main_window.hpp"
#include "core/config.hpp"
#include "calendar/ical_store.hpp"
#include "calendar/outlook_service.hpp"
#include "tests/support/memory_calendar.hpp"
#include "tests/ui/qt_test_util.hpp"
#include "ui/resources.hpp"

namespace mirukare::testing {

class AppTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    MemoryCalendar cal;

    void SetUp() override {
        core::set_config_file(path("config.json"));
        ui::set_resource_dir(MIRUKARE_RESOURCES_DIR);
        calendar::set_default_application_factory(cal.factory());
    }
    void TearDown() override {
        EXPECT_TRUE(settle_workers());
        calendar::set_default_application_factory({});
        calendar::set_store_dir({});
        core::set_config_file({});
        ui::set_resource_dir({});
    }
    std::filesystem::path path(const char* name) const {
        return std::filesystem::path(dir.path().toStdString()) / name;
    }
    // A window as create_ui makes it, its first listing done.
    std::unique_ptr<app::MainWindow> loaded_window() {
        std::unique_ptr<app::MainWindow> w(app::create_ui());
        EXPECT_TRUE(w);
        w->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        EXPECT_TRUE(settle_workers());
        return w;
    }
};

}  // namespace mirukare::testing
