#include <cstdio>

int main()
{
    std::fputs("usage: relay-sim <mode> [options]\n", stderr);
    return 2;
}
