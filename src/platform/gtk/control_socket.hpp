// The test build's control socket: a unix socket that speaks JSON lines. It sets
// the folder picker's next answer, makes channels fail and drives the link
// opener, whose URLs it reports instead of launching a browser.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/gtk/gtk_engine.hpp"

namespace orvela::platform::gtk {

// Installs the seams on the engine and listens on path (removed first when it
// exists). The lines in are the control lines of platform/test_seams.hpp, each
// answered on the socket. Lines out besides the answers: {"pid":N} on connect,
// {"picker":TITLE} when a picker is asked for and {"opened":URL} for every URL
// handed to the opener. Two more control lines are the test app's own:
// {"id":N,"ctl":"terminate_web_process"} ends the page's web process, and
// {"id":N,"ctl":"load","url":URL} opens URL in the window. The value
// writes an unsolicited line of the caller's to every client, from any thread.
using ControlReport = std::function<void(nlohmann::json line)>;
std::expected<ControlReport, std::string> start_control_socket(GtkEngine& engine, const std::string& path);

}  // namespace orvela::platform::gtk
