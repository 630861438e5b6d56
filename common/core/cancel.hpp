#pragma once
// A cancellation context: the token that work below watches, together with the means to fire it.
// Work that was given no context uses a default std::stop_token, which never stops.

#include <stop_token>

namespace core {

class CancelContext {
public:
    std::stop_token token() const { return source_.get_token(); }
    void cancel() { source_.request_stop(); }
    bool cancelled() const { return source_.stop_requested(); }

private:
    std::stop_source source_;
};

}  // namespace core
