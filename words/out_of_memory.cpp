#include "out_of_memory.h"

#include <new>
#include <system_error>

namespace chime {

bool IsOutOfMemory(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return true;
    // std::thread reports a stack that could not be mapped as EAGAIN.
    const auto* system = dynamic_cast<const std::system_error*>(&e);
    return system != nullptr && (system->code() == std::errc::not_enough_memory ||
                                 system->code() == std::errc::resource_unavailable_try_again);
}

}  // namespace chime
