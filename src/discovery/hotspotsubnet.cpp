/*
 * Chooses the third byte N of 192.168.N.0/24 so that the hotspot's network collides with nothing
 * the machine already reaches. PickOnMachine runs two "ip" listings, ParseTaken turns their text
 * into a list of networks, and Pick tests all 256 candidates against that list. The caller
 * supplies the random number, so the same listings and number give the same N. No state is kept
 * between calls.
 */
#include "hotspotsubnet.h"

#include <sstream>

#include "utils.h"

#define LOG_TAG "PIVORA_DISCOVERY"
#include "logger.h"

namespace Nevra {

namespace {

const char* const LIST_ADDRESSES = "ip -4 -o addr show";
const char* const LIST_ROUTES = "ip -4 route show table all";
// Routes wider than this are catch-alls, not a network the PC has.
constexpr int NARROWEST_CATCH_ALL = 15;
constexpr uint32_t HOTSPOT_BASE = (192u << 24) | (168u << 16);
constexpr int HOTSPOT_PREFIX = 24;
constexpr int SUBNET_COUNT = 256;
// Route types that "ip route" writes before the destination.
const char* const ROUTE_TYPES[] = {"unicast", "local", "broadcast", "multicast", "blackhole", "unreachable",
                                   "prohibit", "throw", "nat", "anycast"};

uint32_t Mask(int prefix)
{
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 is answered apart. Prefix 24 shifts
    // by 8 and gives 0xFFFFFF00.
    return prefix <= 0 ? 0 : ~uint32_t{0} << (32 - prefix);
}

std::vector<std::string> Words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

}  // namespace

bool HotspotSubnet::ParseNet(const std::string& text, Net& net)
{
    std::string address = text;
    int prefix = 32;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        address = text.substr(0, slash);
        const std::string length = text.substr(slash + 1);
        // At most two characters keep std::stoi within range; the check after it then refuses 33
        // to 99.
        if (length.empty() || length.size() > 2 || !Utils::IsNumberOnly(length)) {
            return false;
        }
        prefix = std::stoi(length);
        if (prefix > 32) {
            return false;
        }
    }
    std::vector<std::string> parts = Utils::Split(address, ".");
    if (parts.size() != 4) {
        return false;
    }
    uint32_t value = 0;
    for (const std::string& part : parts) {
        if (part.empty() || part.size() > 3 || !Utils::IsNumberOnly(part) || std::stoi(part) > 255) {
            return false;
        }
        value = (value << 8) | static_cast<uint32_t>(std::stoi(part));
    }
    net.address = value & Mask(prefix);
    net.prefix = prefix;
    return true;
}

bool HotspotSubnet::Overlaps(const Net& a, const Net& b)
{
    // Two networks overlap exactly when one holds the other: compare under the wider one's mask.
    const uint32_t mask = Mask(a.prefix < b.prefix ? a.prefix : b.prefix);
    return (a.address & mask) == (b.address & mask);
}

std::vector<HotspotSubnet::Net> HotspotSubnet::ParseTaken(const std::string& addresses, const std::string& routes,
                                                          const std::string& ownIfname)
{
    std::vector<Net> taken;
    auto keep = [&](const std::string& dest, const std::string& ifname) {
        Net net;
        if (ifname != ownIfname && ParseNet(dest, net) && net.prefix > NARROWEST_CATCH_ALL) {
            taken.push_back(net);
        }
    };
    // "3: eth0    inet 10.0.0.7/24 brd ... scope global eth0\ ..."
    std::istringstream addressLines(addresses);
    for (std::string line; std::getline(addressLines, line);) {
        std::vector<std::string> words = Words(line);
        if (words.size() >= 4 && words[2] == "inet") {
            keep(words[3], words[1]);
        }
    }
    // "[type] dest [via gw] dev ifname ...", a multipath route's next hops on indented lines.
    std::istringstream routeLines(routes);
    for (std::string line; std::getline(routeLines, line);) {
        // Skipping the next hops loses no network: the destination stands on the unindented line
        // before them.
        if (line.empty() || line[0] == ' ' || line[0] == '\t') {
            continue;
        }
        std::vector<std::string> words = Words(line);
        size_t at = 0;
        for (const char* type : ROUTE_TYPES) {
            if (!words.empty() && words[0] == type) {
                at = 1;
            }
        }
        if (at >= words.size()) {
            continue;
        }
        // Stays empty when the line names no device, as for a blackhole route; such a network
        // still counts as taken unless ownIfname is empty too.
        std::string ifname;
        for (size_t i = at + 1; i + 1 < words.size(); ++i) {
            if (words[i] == "dev") {
                ifname = words[i + 1];
                break;
            }
        }
        keep(words[at], ifname);
    }
    return taken;
}

int HotspotSubnet::Pick(const std::vector<Net>& taken, unsigned int random)
{
    std::vector<int> free;
    for (int n = 0; n < SUBNET_COUNT; ++n) {
        const Net hotspot{HOTSPOT_BASE | (static_cast<uint32_t>(n) << 8), HOTSPOT_PREFIX};
        bool clear = true;
        for (const Net& net : taken) {
            clear = clear && !Overlaps(hotspot, net);
        }
        if (clear) {
            free.push_back(n);
        }
    }
    if (free.empty()) {
        return -1;
    }
    // With free = {3, 7, 9} and random = 10, index 10 % 3 = 1 picks 7. The empty case has returned
    // by now, so the modulo never divides by zero.
    return free[random % free.size()];
}

unsigned int HotspotSubnet::PickOnMachine(const std::string& ownIfname, unsigned int random)
{
    const std::string addresses = Utils::ExecutePopenAndReturn(LIST_ADDRESSES);
    const std::string routes = Utils::ExecutePopenAndReturn(LIST_ROUTES);
    // One empty listing is enough to give up, since half the picture could present a used network
    // as free.
    if (addresses.empty() || routes.empty()) {
        LOG_WARN("the machine's addresses and routes cannot be listed: the hotspot's network is drawn blind");
        return random % SUBNET_COUNT;
    }
    int n = Pick(ParseTaken(addresses, routes, ownIfname), random);
    if (n < 0) {
        LOG_ERROR("every 192.168.N.0/24 overlaps a network of the machine");
        return random % SUBNET_COUNT;
    }
    return static_cast<unsigned int>(n);
}

}  // namespace Nevra
