// libFuzzer entry point: each input is the scaling file beside a trained
// network, which plexa info, test, run and train --net then read. A file
// that mentions "class_column" goes beside a network of iris classes, any
// other beside one of numeric targets.
#include "tool_session.h"

#include "commands.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

using namespace plexa_cli;
using plexa_fuzz::attempt;
using plexa_fuzz::scratch_path;

namespace {

struct Fixture {
    std::string data, net;
};

// Trains a network on a data set of fuzz/fixtures, as the seeds' scaling
// files were made; long enough that it tells every class apart, so that run
// names each of them.
Fixture trained(const char *name, std::vector<std::string> targets) {
    TrainCommand train;
    train.data = std::string(PLEXA_FUZZ_FIXTURES) + "/" + name + ".csv";
    train.out = scratch_path(std::string(name) + ".net");
    train.targets = std::move(targets);
    train.settings.epochs = 200;
    train.settings.quiet = true;
    plexa_fuzz::require("the fixture's training", [&] { return run_train(train); });
    return {train.data, train.out};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    static const Fixture classes = trained("classes", {}), targets = trained("targets", {"y"});
    const std::string_view text(reinterpret_cast<const char *>(bytes), size);
    const Fixture &fixture = text.find("class_column") != std::string_view::npos ? classes : targets;
    const std::string &net = fixture.net;
    plexa_fuzz::write_scratch(net.substr(net.rfind('/') + 1) + ".scale.json", bytes, size);
    attempt("info", [&] { return run_info({net, false}); });
    attempt("test", [&] { return run_test({net, fixture.data, false}); });
    attempt("run", [&] { return run_run({net, fixture.data}); });
    TrainCommand more;
    more.data = fixture.data;
    more.net = net;
    more.out = scratch_path("m.net");
    more.settings.epochs = 2;
    more.settings.validation_split = 0.3;
    more.settings.quiet = true;
    attempt("train --net", [&] { return run_train(more); });
    plexa_fuzz::release_networks();
    return 0;
}
