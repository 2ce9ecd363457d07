#ifndef NEVRA_HOTSPOTSUBNET_H
#define NEVRA_HOTSPOTSUBNET_H

#include <cstdint>
#include <string>
#include <vector>

namespace Nevra {

// Picks N of the hotspot's network 192.168.N.0/24. That network becomes the route of the
// hotspot's interface, and a route wins over any wider one: it must overlap no network that the
// PC already has (an address or a route of another interface), or the PC would lose that network
// while it casts.
class HotspotSubnet {
public:
    // An IPv4 network: its address in host order and its prefix length.
    struct Net {
        uint32_t address = 0;
        int prefix = 32;
    };

    // The networks of every address and every route (of every table) of the listings "ip -4 -o
    // addr show" and "ip -4 route show table all" that belong to another interface than
    // ownIfname. Catch-all routes wider than a /16 (the default route, the two halves that a VPN
    // uses in its place) name no network of their own and are left out.
    static std::vector<Net> ParseTaken(const std::string& addresses, const std::string& routes,
                                       const std::string& ownIfname);
    // The free N (192.168.N.0/24 overlaps none of taken) at random modulo their count, counting
    // from 0; -1 when none is free.
    static int Pick(const std::vector<Net>& taken, unsigned int random);
    // Pick on this machine's listings, leaving out the hotspot's interface ownIfname. When none
    // is free or the listings cannot be had, random modulo 256: the network script refuses an
    // address that overlaps, so the hotspot's start fails instead.
    static unsigned int PickOnMachine(const std::string& ownIfname, unsigned int random);

private:
    // a.b.c.d[/len] into net; false when it is not one.
    static bool ParseNet(const std::string& text, Net& net);
    static bool Overlaps(const Net& a, const Net& b);
};

}  // namespace Nevra

#endif  // NEVRA_HOTSPOTSUBNET_H
