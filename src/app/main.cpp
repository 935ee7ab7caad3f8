// The program. It reads no options and no environment variables of its own.
#include "app/run_app.hpp"

int main() { orvela::app::run_app({}); }
