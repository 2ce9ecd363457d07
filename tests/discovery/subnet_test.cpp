// The pick of the hotspot's network 192.168.N.0/24 against tables of a machine's addresses and
// routes, as "ip -4 -o addr show" and "ip -4 route show table all" list them.
#include <gtest/gtest.h>

#include <string>

#include "discovery/hotspotsubnet.h"

using Nevra::HotspotSubnet;

namespace {

const char* const kLoopback = "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n";
const char* const kLoopbackRoutes =
    "local 127.0.0.0/8 dev lo table local proto kernel scope host src 127.0.0.1\n"
    "local 127.0.0.1 dev lo table local proto kernel scope host src 127.0.0.1\n"
    "broadcast 127.255.255.255 dev lo table local proto kernel scope link src 127.0.0.1\n";

struct PickCase {
    const char* name;
    std::string addresses;
    std::string routes;
    unsigned int random;
    int picked;
};

TEST(HotspotSubnet, PicksAFreeNetwork)
{
    const std::string lo = kLoopback;
    const std::string loRoutes = kLoopbackRoutes;
    const PickCase cases[] = {
        // Nothing in 192.168.0.0/16: N is the drawn number modulo 256, as a plain draw gives.
        {"nothing of 192.168", lo, loRoutes, 7, 7},
        {"nothing of 192.168, large draw", lo, loRoutes, 300, 44},
        // A home LAN on 192.168.1.0/24 with its gateway: N = 1 is never picked, the others
        // shift by one past it.
        {"home LAN below the draw", lo + "2: wlan0    inet 192.168.1.23/24 brd 192.168.1.255 scope global wlan0\n",
         loRoutes + "default via 192.168.1.1 dev wlan0 proto dhcp metric 600\n"
                    "192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.23 metric 600\n",
         1, 2},
        {"home LAN, first free", lo + "2: wlan0    inet 192.168.1.23/24 scope global wlan0\n",
         loRoutes + "192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.23\n", 0, 0},
        {"home LAN, last free", lo + "2: wlan0    inet 192.168.1.23/24 scope global wlan0\n",
         loRoutes + "192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.23\n", 254, 255},
        // A routed network behind a gateway counts as well as a link's own.
        {"half of 192.168 routed elsewhere", lo, loRoutes + "192.168.0.0/17 via 10.0.0.1 dev eth0\n", 0, 128},
        {"a /23", lo, loRoutes + "192.168.10.0/23 dev eth0 scope link\n", 10, 12},
        {"a /25 inside one /24", lo, loRoutes + "192.168.12.128/25 dev eth0 scope link\n", 12, 13},
        {"all of 192.168 routed elsewhere", lo, loRoutes + "192.168.0.0/16 dev eth0 scope link\n", 5, -1},
        // An address alone, without a route of its own (a point-to-point peer form, an address
        // whose prefix route was not made), is taken too.
        {"point-to-point address", lo + "4: tun0    inet 192.168.9.9 peer 192.168.9.10/32 scope global tun0\n",
         loRoutes, 9, 10},
        {"address without its route", lo + "3: eth0    inet 192.168.5.7/24 scope global noprefixroute eth0\n",
         loRoutes, 5, 6},
        {"local route of an address", lo, loRoutes + "local 192.168.6.7 dev eth0 table local proto kernel scope host\n",
         6, 7},
        // Routes without an interface: a multipath route, an unreachable one.
        {"multipath route", lo,
         loRoutes + "192.168.3.0/24 proto static\n\tnexthop via 10.0.0.1 dev eth0 weight 1\n"
                    "\tnexthop via 10.0.0.2 dev eth1 weight 1\n",
         3, 4},
        {"unreachable route", lo, loRoutes + "unreachable 192.168.4.0/24 proto static\n", 4, 5},
        {"another table's route", lo, loRoutes + "192.168.8.0/24 dev wg0 table 51820 scope link\n", 8, 9},
        // Catch-alls name no network: the default route, a VPN's two halves, a /8.
        {"default route and a VPN's halves", lo,
         loRoutes + "default via 10.0.0.1 dev eth0\n0.0.0.0/1 via 10.8.0.1 dev tun0\n128.0.0.0/1 via 10.8.0.1 dev tun0\n"
                    "192.0.0.0/8 dev tun0 scope link\n",
         5, 5},
        // The hotspot's own interface, left by an earlier run, is no network of the machine's.
        {"the hotspot's own interface", lo + "5: pivora0    inet 192.168.7.1/24 scope global pivora0\n",
         loRoutes + "192.168.7.0/24 dev pivora0 proto kernel scope link src 192.168.7.1\n", 7, 7},
        // Lines that are no address or route change nothing.
        {"lines of something else", lo + "Error: any.\n2: eth0    inet6 fe80::1/64 scope link\n",
         loRoutes + "192.168.300.0/24 dev eth0\n192.168.2.0/33 dev eth0\nnonsense\n\n", 2, 2},
    };
    for (const PickCase& c : cases) {
        EXPECT_EQ(c.picked, HotspotSubnet::Pick(HotspotSubnet::ParseTaken(c.addresses, c.routes, "pivora0"), c.random))
            << c.name;
    }
}

// Every free N comes out for some draw, and nothing else does.
TEST(HotspotSubnet, EveryFreeNetworkCanBePicked)
{
    const std::string routes = std::string(kLoopbackRoutes) + "192.168.0.0/17 dev eth0 scope link\n" +
                               "192.168.200.0/24 dev eth1 scope link\n";
    const auto taken = HotspotSubnet::ParseTaken(kLoopback, routes, "pivora0");
    std::vector<int> seen(256, 0);
    for (unsigned int r = 0; r < 1000; ++r) {
        int n = HotspotSubnet::Pick(taken, r);
        ASSERT_GE(n, 0);
        seen[static_cast<size_t>(n)] = 1;
    }
    for (int n = 0; n < 256; ++n) {
        EXPECT_EQ(n >= 128 && n != 200, seen[static_cast<size_t>(n)] == 1) << n;
    }
}

}  // namespace
