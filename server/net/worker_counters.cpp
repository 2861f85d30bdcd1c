/*
 * Sums one set of worker counters into another and resets a set, field by field with relaxed
 * atomics.
 */
#include "net/worker_counters.h"

namespace quoril::server {
namespace {

template <typename T>
void addInto(std::atomic<T>& to, const std::atomic<T>& from) {
    to.fetch_add(from.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace

// The source is left as it was, so adding it twice counts it twice.
void WorkerCounters::addCounts(const WorkerCounters& other) {
    for (std::size_t i = 0; i < responses.size(); ++i) addInto(responses[i], other.responses[i]);
    for (std::size_t i = 0; i < durations.size(); ++i) addInto(durations[i], other.durations[i]);
    addInto(durationMicros, other.durationMicros);
    addInto(queueRefusals, other.queueRefusals);
    addInto(bytesIn, other.bytesIn);
    addInto(bytesOut, other.bytesOut);
}

// Also zeroes the gauges: an InFlight still alive on these counters would later take inFlight to
// -1.
void WorkerCounters::clear() {
    for (auto& a : responses) a.store(0, std::memory_order_relaxed);
    for (auto& a : durations) a.store(0, std::memory_order_relaxed);
    for (auto* a : {&durationMicros, &queueRefusals, &bytesIn, &bytesOut})
        a->store(0, std::memory_order_relaxed);
    inFlight.store(0, std::memory_order_relaxed);
    queued.store(0, std::memory_order_relaxed);
}

}  // namespace quoril::server
