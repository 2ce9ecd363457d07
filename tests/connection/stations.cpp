// Other stations on the hotspot, in a process of their own so that their sockets cost the PC's
// process nothing: for each port given, count live silent connections from the given number of
// loopback addresses, each reconnecting at once when the PC closes it. Prints "connected" once
// every one has connected at least once, and runs until its standard input is closed.
//   connection_stations COUNT ADDRESSES PORT...
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "conntest.h"

using namespace conntest;

int main(int argc, char* argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s COUNT ADDRESSES PORT...\n", argv[0]);
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const int addresses = std::atoi(argv[2]);
    // Thousands of sockets: as many as this user may open.
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || (limit.rlim_cur = limit.rlim_max, setrlimit(RLIMIT_NOFILE, &limit)) != 0 ||
        limit.rlim_max < static_cast<rlim_t>(count * (argc - 3) + 64)) {
        std::fprintf(stderr, "cannot open %d sockets\n", count * (argc - 3));
        return 3;
    }
    // Addresses no other helper uses: 127.3.0.1 on.
    std::vector<std::string> from;
    for (int i = 0; i < addresses; ++i) {
        from.push_back("127.3." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    }
    std::vector<std::unique_ptr<Squatters>> flood;
    for (int i = 3; i < argc; ++i) {
        flood.push_back(std::make_unique<Squatters>(std::atoi(argv[i]), from, count, Speech::SILENT, true, true));
    }
    bool told = false;
    while (!told) {
        told = true;
        for (const auto& f : flood) {
            told = told && f->AllConnected();
        }
        if (!told) {
            usleep(10000);
        }
    }
    std::printf("connected\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
