#include "app/setup.hpp"

namespace orvela::app {

std::expected<void, std::string> setup_app(core::App&, const SetupOptions&) {
    return {};  // placeholder: nothing to set up yet
}

}  // namespace orvela::app
