#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialog/dialog.hpp"

namespace {

class RecordingPresenter : public dialog::Presenter {
public:
    void show(std::string_view title, std::string_view message) override {
        shown.emplace_back(std::string(title) + "|" + std::string(message));
    }
    std::vector<std::string> shown;
};

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnvironment {
public:
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        apply(name, value);
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }

private:
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(DialogTest, ErrorGoesToTheInstalledPresenter) {
    auto presenter = std::make_shared<RecordingPresenter>();
    dialog::setPresenter(presenter);
    dialog::Error("Title", "Message\nwith <b>markup</b> & more");
    dialog::setPresenter(nullptr);
    EXPECT_EQ(presenter->shown,
              std::vector<std::string>{"Title|Message\nwith <b>markup</b> & more"});
}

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
        ScopedEnvironment env;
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

}  // namespace
