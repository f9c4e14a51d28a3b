// The prefetch's descriptor budget: how many workers the soft limit on descriptors leaves room for.
#pragma once

// The workers, at most most, that fit beside the descriptors open now (one poll tells which are)
// and kept more that others may open meanwhile, each worker taking per_worker: none under a low limit.
unsigned workers_within_descriptors(long kept, long per_worker, unsigned most);
