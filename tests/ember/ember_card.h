// The sample card with switchctl on it and emberd beside it, for the
// end-to-end tests and the benchmark.
#pragma once

#include <string>
#include <vector>

#include "tests/ember/consumer.h"
#include "tests/support/harness.h"
#include "tests/web/web_card.h"

namespace ember_test {

struct SEmberCard : web_test::WebCard {
    sc_test::Child emberd;

    bool StartEmberd(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"--card", "127.0.0.1:3739", "--name", "Test card"};
        args.insert(args.end(), extra.begin(), extra.end());
        return emberd.Start(sc_test::BinPath("emberd"), args) && emberd.WaitFor("emberd: listening", kWaitMs);
    }
};

}  // namespace ember_test
