#include "gateway/aws_fetch.hpp"

namespace orvela::gateway {

void aws_fetch(core::App&, platform::Invocation call) {
    call.reply.error("polecenie aws_fetch nie jest jeszcze dostępne");
}

}  // namespace orvela::gateway
