#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialog/dialog.hpp"
#include "tests/support/environment.hpp"

namespace {

class RecordingPresenter : public dialog::Presenter {
public:
    void show(std::string_view title, std::string_view message) override {
        shown.emplace_back(std::string(title) + "|" + std::string(message));
    }
    std::vector<std::string> shown;
};

TEST(DialogTest, ErrorGoesToTheInstalledPresenter) {
    auto presenter = std::make_shared<RecordingPresenter>();
    dialog::setPresenter(presenter);
    dialog::Error("Title", "Message\nwith <b>markup</b> & more");
    dialog::setPresenter(nullptr);
    EXPECT_EQ(presenter->shown,
              std::vector<std::string>{"Title|Message\nwith <b>markup</b> & more"});
}

#ifdef _WIN32
// Windows offers no switch for the desktop inside a process, so this needs a session without
// one: Wine without a display, as the tests' Wine runner starts them. On a real desktop the box
// would wait for a click, so the check is skipped there.
TEST(DialogTest, PlatformBoxFallsBackToStandardErrorWithoutADesktop) {
    if (!testing_support::windowsWithoutDesktop()) GTEST_SKIP() << "a desktop is available";
    dialog::setPresenter(nullptr);
    testing::internal::CaptureStderr();
    dialog::Error("Bootstrapper Error", "Couldn't start launcher!\n\nnon-ASCII: \u00e9\u4e2d");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Bootstrapper Error: Couldn't start launcher!\n\nnon-ASCII: \u00e9\u4e2d\n");
}
#else
// Without a reachable display the text goes to standard error in full.
TEST(DialogTest, PlatformBoxFallsBackToStandardErrorWithoutADisplay) {
    struct Case {
        const char* name;
        std::optional<std::string> display;
    };
    const Case cases[] = {
        {"no display set", std::nullopt},
        {"display that cannot be reached", ":54321"},
    };
    for (const Case& c : cases) {
        testing_support::ScopedEnvironment env;
        env.set("DISPLAY", c.display);
        env.set("WAYLAND_DISPLAY", std::nullopt);
        dialog::setPresenter(nullptr);
        testing::internal::CaptureStderr();
        dialog::Error("Bootstrapper Error", "Couldn't start launcher!");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Bootstrapper Error: Couldn't start launcher!\n")
            << c.name;
    }
}

#endif

}  // namespace
