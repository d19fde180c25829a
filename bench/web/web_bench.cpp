// webpanel in headless chromium beside switchctl on the sample card (in a
// network namespace of its own), measured by tests/web/bench_page.js:
// - a take on 2500 to the grid cell changing in the browser, median and 99th
//   percentile, against the same takes' updates at a plain Zelnor client;
// - the time to render a level switch with all 64 x 64 x 16 crosspoints set.
// One iteration is a full figure, so the CI smoke run measures too.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/web/web_card.h"

namespace {

void BM_TakeToGridAndLevelSwitch(benchmark::State& state)
{
    if (access(SC_NODE_MODULES "/puppeteer-core", R_OK) != 0) {
        state.SkipWithError("puppeteer-core is not installed (make test installs it)");
        return;
    }
    for (auto _ : state) {
        web_test::WebCard w;
        if (!w.accountOk || !w.StartCard() || !w.StartWeb() || !w.StartNode("bench_page.js", {})) {
            state.SkipWithError("the card or webpanel did not start");
            return;
        }
        if (!w.node.WaitFor("PASSED\n", 150000)) {
            fprintf(stderr, "%s\n", w.node.Output().c_str());
            state.SkipWithError("the page benchmark failed");
            return;
        }
        std::map<std::string, double> r;
        std::istringstream in(w.node.Output());
        std::string word, name;
        double v;
        while (in >> word)
            if (word == "RESULT" && in >> name >> v)
                r[name] = v;
        for (const auto& kv : r)
            state.counters[kv.first] = kv.second;
        if (r["take_to_zelnor_median_ms"] > 0)
            state.counters["grid_over_zelnor_median"] = r["take_to_grid_median_ms"] / r["take_to_zelnor_median_ms"];
    }
}
BENCHMARK(BM_TakeToGridAndLevelSwitch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
