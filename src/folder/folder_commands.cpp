#include "folder/folder_commands.hpp"

#include <string>

namespace orvela::folder {
namespace {
void not_yet(platform::Invocation& call) {
    call.reply.error("polecenie " + call.command + " nie jest jeszcze dostępne");
}
}  // namespace

void folder_pick(core::App&, platform::Invocation call) { not_yet(call); }
void folder_root(core::App&, platform::Invocation call) { not_yet(call); }
void folder_list(core::App&, platform::Invocation call) { not_yet(call); }
void folder_stat(core::App&, platform::Invocation call) { not_yet(call); }
void folder_read(core::App&, platform::Invocation call) { not_yet(call); }
void folder_write(core::App&, platform::Invocation call) { not_yet(call); }
void folder_create_file(core::App&, platform::Invocation call) { not_yet(call); }
void folder_mkdir(core::App&, platform::Invocation call) { not_yet(call); }
void folder_remove(core::App&, platform::Invocation call) { not_yet(call); }

}  // namespace orvela::folder
