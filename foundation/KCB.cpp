/*
 * Works out how many items pass between display updates and keeps the answer until Begin clears
 * it.
 */
#include "foundation/KCB.h"

std::int32_t KCB::Interval(std::int64_t total) {
    if (interval_) return interval_;
    std::int64_t t = total ? total : total_;
    std::int64_t i;
    if (t == 0) {
        i = 1;
    } else {
        i = t / 5;
        if (i > 50) i = 50;
        // Total 5000 gives 100.
        if (t / 50 >= 2 && i < t / 50) i = t / 50;
        if (i == 0) i = 1;
        if (i > 2000) i = 2000;
    }
    interval_ = static_cast<std::int32_t>(i);
    return interval_;
}
