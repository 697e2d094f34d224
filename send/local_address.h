#pragma once
// The machine's address on its local network: that of the interface that carries the default
// route, which is the network a phone on the same Wi-Fi can reach. Free-threaded.

#include <optional>
#include <string>
#include <string_view>

#include "expected.h"

namespace chime::send {

// The interface of the default route in a routing table as /proc/net/route gives it (the one
// of lowest metric where there are several); nullopt when there is none.
std::optional<std::string> DefaultRouteInterface(std::string_view routeTable);

// The IPv4 address of the default route's interface, as text ("192.168.1.20"); a failure that
// says there is no network when the machine has no default route.
Expected<std::string> DefaultBindAddress();

}  // namespace chime::send
