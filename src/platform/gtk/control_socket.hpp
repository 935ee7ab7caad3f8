// The test build's control socket: a unix socket that speaks JSON lines. It sets
// the folder picker's next answer, makes channels fail and drives the link
// opener, whose URLs it reports instead of launching a browser.
#pragma once

#include <expected>
#include <string>

#include "platform/gtk/gtk_engine.hpp"

namespace orvela::platform::gtk {

// Installs the seams on the engine and listens on path (removed first when it
// exists). Lines in:
//   {"id":N,"ctl":"pick","path":P} | {"id":N,"ctl":"pick","cancel":true} |
//   {"id":N,"ctl":"pick","abort":true} | {"id":N,"ctl":"fail_channel","channel":C} |
//   {"id":N,"ctl":"opener","fail":TEXT|null}
// Lines out: {"pid":N} on connect, {"id":N,"ok":true} or {"id":N,"ok":false,"error":T}
// for each control line, {"picker":TITLE} when a picker is asked for and
// {"opened":URL} for every URL handed to the opener.
std::expected<void, std::string> start_control_socket(GtkEngine& engine, const std::string& path);

}  // namespace orvela::platform::gtk
