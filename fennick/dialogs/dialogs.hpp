#pragma once
// The bootstrapper's error box.

#include <string_view>

namespace fennick::dialogs {

// Shows `message` in a modal error box titled "Bootstrapper Error" and waits until it is closed.
void ShowErrorDialog(std::string_view message);

}  // namespace fennick::dialogs
