/*
 * Installs a presenter that stores what it is asked to show, then checks that one error dialog
 * reaches it with the fixed title and the unchanged message.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dialog/dialog.hpp"
#include "fennick/dialogs/dialogs.hpp"

namespace {

class RecordingPresenter : public dialog::Presenter {
public:
    void show(std::string_view title, std::string_view message) override {
        // Views do not own their text, so copies are kept for the checks made after the call.
        shown.push_back({std::string(title), std::string(message)});
    }
    std::vector<std::pair<std::string, std::string>> shown;
};

TEST(DialogsTest, ErrorDialogHasTheBootstrapperTitle) {
    auto presenter = std::make_shared<RecordingPresenter>();
    dialog::setPresenter(presenter);
    fennick::dialogs::ShowErrorDialog("Couldn't start launcher!");
    // The presenter lives outside the test, so it is reset before the ASSERT, which may return
    // early.
    dialog::setPresenter(nullptr);
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].first, "Bootstrapper Error");
    EXPECT_EQ(presenter->shown[0].second, "Couldn't start launcher!");
}

}  // namespace
