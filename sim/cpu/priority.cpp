#include "sim/cpu/priority.h"

#include <algorithm>

namespace nimbo::priority {

int group(int value, unsigned prigroup) {
    if (value < 0) {
        return value;
    }
    const int sub = (2 << (prigroup & 7u)) - 1;  // bits n:0
    return value & ~sub;
}

int execution(int most_urgent_active, const Masks& masks, unsigned prigroup) {
    const int running = group(most_urgent_active, prigroup);
    int boost = kNone;
    const int basepri = masks.basepri & kImplemented;
    if (basepri != 0) {
        boost = group(basepri, prigroup);
    }
    if (masks.primask) {
        boost = 0;
    }
    if (masks.faultmask) {
        boost = -1;
    }
    return std::min(running, boost);
}

std::optional<unsigned> highest(const ExceptionSet& candidates,
                                const std::vector<int>& priority_of) {
    std::optional<unsigned> best;
    for (auto n = static_cast<unsigned>(candidates._Find_first()); n < candidates.size();
         n = static_cast<unsigned>(candidates._Find_next(n))) {
        if (!best || priority_of[n] < priority_of[*best]) {
            best = n;
        }
    }
    return best;
}

bool preempts(int value, int execution_priority, unsigned prigroup) {
    return group(value, prigroup) < execution_priority;
}

}  // namespace nimbo::priority
