// The shared main(); in a file of its own, so that a benchmark defining its
// own main() (to pass steps to sc_bench::Main) does not link this one.
#include "bench/support/bench_main.h"

int main(int argc, char** argv)
{
    return sc_bench::Main(argc, argv);
}
