/*
 * Finds the address to serve on by reading the kernel's IPv4 routing table from /proc/net/route,
 * choosing the interface that carries the default route, and returning that interface's first IPv4
 * address as listed by getifaddrs. DefaultRouteInterface parses table text that is handed to it,
 * and DefaultBindAddress gives it the file's contents.
 */
#include "local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/route.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace chime::send {
namespace {

// Lets unique_ptr free the getifaddrs list on every return path.
struct IfAddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

std::optional<std::string> DefaultRouteInterface(std::string_view routeTable) {
    std::istringstream lines{std::string(routeTable)};
    std::string line;
    std::getline(lines, line);  // the heading
    std::optional<std::string> best;
    long bestMetric = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, mask;
        unsigned flags = 0;
        long references = 0, use = 0, metric = 0;
        // The flags field is hexadecimal while the counters are decimal; a line that does not
        // parse is skipped.
        if (!(fields >> name >> destination >> gateway >> std::hex >> flags >> std::dec >>
              references >> use >> metric >> mask))
            continue;
        // A default route has both destination and mask written as 00000000 and must be up;
        // because the metric comparison is strict, the first one listed wins a tie.
        if (destination != "00000000" || mask != "00000000" || (flags & RTF_UP) == 0) continue;
        if (!best || metric < bestMetric) {
            best = name;
            bestMetric = metric;
        }
    }
    return best;
}

Expected<std::string> DefaultBindAddress() {
    std::ifstream file("/proc/net/route");
    std::stringstream table;
    // A file that cannot be read gives empty text, and DefaultRouteInterface reports that as no
    // route.
    table << file.rdbuf();
    const std::optional<std::string> name = DefaultRouteInterface(table.str());
    if (!name) {
        return Failure{
            "no network: this computer has no route to a local network (is Wi-Fi or the "
            "cable connected?); name the address to serve on with --bind ADDRESS"};
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return Failure{std::string("cannot list this computer's network addresses: ") +
                       std::strerror(errno)};
    }
    const std::unique_ptr<ifaddrs, IfAddrsFree> owned(list);
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        // Only IPv4 entries of the named interface count, and the first one that converts is
        // returned.
        if (*name != entry->ifa_name) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) return std::string(text);
    }
    return Failure{"no network: the interface of the default route, " + *name +
                   ", has no IPv4 address; name the address to serve on with --bind ADDRESS"};
}

}  // namespace chime::send
