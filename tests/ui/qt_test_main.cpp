// The main of the Qt tests: one application on the offscreen platform with a single
// 1920 × 1080 screen, so that placements can be checked against known numbers.
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("offscreen.json"));
    {
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly)) return 2;
        f.write(R"({"synchronousWindowSystemEvents": false, "windowFrameMargins": false,
                   "screens": [{"name": "test", "x": 0, "y": 0, "width": 1920, "height": 1080,
                                "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    }
    std::string platform = "offscreen:configfile=" + config.toStdString();
    std::vector<char*> args(argv, argv + argc);
    std::string flag = "-platform";
    args.push_back(flag.data());
    args.push_back(platform.data());
    int qt_argc = static_cast<int>(args.size());
    QApplication app(qt_argc, args.data());
    QApplication::setQuitOnLastWindowClosed(false);

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
