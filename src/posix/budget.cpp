// The prefetch's descriptor budget, counted once when its workers start.
#include "posix/budget.h"

#include <algorithm>
#include <cstdlib>
#include <poll.h>
#include <sys/resource.h>

namespace {

constexpr long COUNTED_DESCRIPTORS = 4096; // those above are not counted: room enough below them

} // namespace

unsigned workers_within_descriptors(long kept, long per_worker, unsigned most) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    long counted = static_cast<long>(std::min(limit.rlim_cur, static_cast<rlim_t>(COUNTED_DESCRIPTORS)));
    auto *probes = static_cast<pollfd *>(std::calloc(static_cast<std::size_t>(counted), sizeof(pollfd)));
    long room = 0;
    for (long descriptor = 0; probes != nullptr && descriptor < counted; ++descriptor)
        probes[descriptor].fd = static_cast<int>(descriptor);
    // poll gives 0 only when every descriptor counted is open, and the room is none then either way.
    if (probes != nullptr && poll(probes, static_cast<nfds_t>(counted), 0) >= 0) {
        room = counted - kept;
        for (long descriptor = 0; descriptor < counted; ++descriptor)
            room -= (probes[descriptor].revents & POLLNVAL) == 0 ? 1 : 0;
    }
    std::free(probes);
    return static_cast<unsigned>(std::clamp(room / per_worker, 0L, static_cast<long>(most)));
}
