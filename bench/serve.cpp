// Serving a page against decoding its stream alone, for every page of the
// program's bundle. Prints ratios (serve time / decode time); no absolute times
// are judged.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/asset_bundle.hpp"
#include "app/page_serving.hpp"
#include "deployment.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds per call in the fastest of the batches. Averaging over reps calls hides the clock's
// granularity, and the minimum drops batches slowed by other load: 200 calls in 10 ms count as
// 0.05 ms each. reps must not be zero.
template <class F>
double best_of(int rounds, int reps, F&& f) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < reps; ++i) f();
        std::chrono::duration<double> took = Clock::now() - start;
        best = std::min(best, took.count() / reps);
    }
    return best;
}

}  // namespace

int main() {
    using namespace orvela;
    auto bundle = app::make_asset_bundle();
    std::vector<double> ratios;
    std::printf("%-60s %10s %8s\n", "page", "bytes", "ratio");
    for (const auto& entry : bundle.entries()) {
        if (!entry.path.ends_with(".html")) continue;
        std::string url = std::string(deployment::APP_ORIGIN) + std::string(entry.path);
        std::size_t size = bundle.get(entry.path)->size();
        // Volatile, so the compiler has to keep the sizes and cannot drop the measured calls as
        // unused.
        volatile std::size_t sink = 0;
        double decode = best_of(5, 200, [&] { sink = sink + bundle.get(entry.path)->size(); });
        // Uses the same batch counts as the decode measurement; a ratio of 1.00 means that serving
        // adds no measurable time to decoding.
        double serve = best_of(5, 200, [&] {
            sink = sink + app::serve_page(bundle, deployment::SECURITY_POLICY, url).body.size();
        });
        ratios.push_back(serve / decode);
        std::printf("%-60.*s %10zu %8.2f\n", static_cast<int>(entry.path.size()), entry.path.data(), size,
                    ratios.back());
    }
    // Without this return, the median and front() below would read from an empty vector.
    if (ratios.empty()) {
        std::printf("no pages in the bundle\n");
        return 0;
    }
    std::sort(ratios.begin(), ratios.end());
    // With an even count the median is the upper of the two middle values: of four pages, the
    // third smallest.
    std::printf("pages %zu: serve / decode ratio median %.2f, min %.2f, max %.2f\n", ratios.size(),
                ratios[ratios.size() / 2], ratios.front(), ratios.back());
    return 0;
}
