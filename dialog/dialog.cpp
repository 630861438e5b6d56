/*
 * Sends error messages to one presenter shared by the whole process and guarded by a mutex.
 * Error() installs the platform's presenter when none is set, and setPresenter can swap it between
 * or during calls.
 */
#include "dialog/dialog.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace dialog {
namespace {

class StandardErrorPresenter : public Presenter {
public:
    void show(std::string_view title, std::string_view message) override {
        std::string text(title);
        text += ": ";
        text += message;
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
};

struct State {
    std::mutex mutex;
    std::shared_ptr<Presenter> presenter;
};

State& state() {
    // Built on first use, so it is ready even for callers that run during static initialisation.
    static State s;
    return s;
}

}  // namespace

std::shared_ptr<Presenter> standardErrorPresenter() {
    return std::make_shared<StandardErrorPresenter>();
}

void setPresenter(std::shared_ptr<Presenter> presenter) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.presenter = std::move(presenter);
}

void Error(std::string_view title, std::string_view message) {
    std::shared_ptr<Presenter> presenter;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (!s.presenter) s.presenter = platformPresenter();
        presenter = s.presenter;
    }
    // Runs outside the lock, since show may block until the user closes the box. The local
    // shared_ptr keeps the presenter alive if setPresenter replaces it meanwhile.
    presenter->show(title, message);
}

}  // namespace dialog
