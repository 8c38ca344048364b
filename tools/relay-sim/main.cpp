#include "quic/cli.hpp"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string_view(argv[1]) == "quic")
        return relay_sim::run_quic_mode(argc - 1, argv + 1);
    std::fputs("usage: relay-sim <mode> [options]\n  modes: quic\n", stderr);
    return 2;
}
