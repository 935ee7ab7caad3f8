// Grouping a backend's response head by name: 20,000 distinct field names
// against 2,000. A linear grouping gives a time ratio near 10; comparing every
// field with every later one gives near 100.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "gateway/response_head.hpp"

namespace {

double group_ms(int fields) {
    orvela::gateway::ResponseHead head;
    head.add_line("HTTP/1.1 200 OK");
    for (int i = 0; i < fields; ++i) head.add_line("x-field-" + std::to_string(i) + ": v");
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        auto start = std::chrono::steady_clock::now();
        auto grouped = head.page_headers();
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (grouped.size() != std::size_t(fields)) std::printf("WRONG FIELD COUNT\n");
        best = std::min(best, ms);
    }
    return best;
}

}  // namespace

int main() {
    const double small = group_ms(2000);
    const double large = group_ms(20000);
    std::printf("response head of 20,000 / 2,000 distinct fields: grouping time ratio %.1f (linear: about 10)\n",
                large / small);
    return 0;
}
