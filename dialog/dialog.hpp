#pragma once
// The modal error message box. Error() returns once the user has closed the box and never
// reports a failure: where no box can be shown, the text goes to standard error instead.

#include <memory>
#include <string_view>

namespace dialog {

// Shows one message to the user and returns when it has been dismissed.
class Presenter {
public:
    virtual ~Presenter() = default;
    virtual void show(std::string_view title, std::string_view message) = 0;
};

// Shows `message` under `title` with an error icon and an OK button, owned by no window.
void Error(std::string_view title, std::string_view message);

// Replaces the presenter that Error() uses; nullptr restores the platform's own. Tests put a
// recording presenter here.
void setPresenter(std::shared_ptr<Presenter> presenter);

// The platform's presenter: the system message box on Windows; on Linux a zenity window when a
// display is available, otherwise the text on standard error.
std::shared_ptr<Presenter> platformPresenter();

// The fallback presenter that writes "<title>: <message>" and a line feed to standard error.
std::shared_ptr<Presenter> standardErrorPresenter();

}  // namespace dialog
