// The test build's control socket: a unix socket that speaks JSON lines. It sets
// the folder picker's next answer, makes channels fail and drives the link
// opener, whose URLs it reports instead of launching a browser.
#pragma once

#include <expected>
#include <string>

#include "platform/gtk/gtk_engine.hpp"

namespace orvela::platform::gtk {

// Installs the seams on the engine and listens on path (removed first when it
// exists). The lines in are the control lines of platform/test_seams.hpp, each
// answered on the socket. Lines out besides the answers: {"pid":N} on connect,
// {"picker":TITLE} when a picker is asked for and {"opened":URL} for every URL
// handed to the opener.
std::expected<void, std::string> start_control_socket(GtkEngine& engine, const std::string& path);

}  // namespace orvela::platform::gtk
