/*
 * Passes the bootstrapper's error messages to the shared dialog under one fixed title.
 */
#include "fennick/dialogs/dialogs.hpp"

#include "dialog/dialog.hpp"
#include "fennick/cfg/cfg.hpp"

namespace fennick::dialogs {

void ShowErrorDialog(std::string_view message) {
    dialog::Error(cfg::ErrorDialogTitle, message);
}

}  // namespace fennick::dialogs
