// Hits per second in one process: the data file against Redis, in alternating rounds of the
// same length so both meet the same machine load. The per-run program start and the
// responder are left to bench/run.sh; this measures the store alone.
//
//   store_bench DATA_FILE STORE_URL [ROUNDS] [MILLISECONDS_PER_ROUND]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/data_file_store.h"
#include "store/redis_store.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string FixedToday() {
    return "12-13-2026";
}

// Hits on one counter for `milliseconds`; returns hits per second, or -1 on a failure.
double Measure(wickerbell::CounterStore& store, int milliseconds) {
    const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    const auto start = Clock::now();
    long long hits = 0;
    while (Clock::now() < end) {
        for (int i = 0; i < 100; ++i, ++hits) {
            const wickerbell::CounterUpdate update =
                store.Hit({.name = "BENCH", .today = FixedToday});
            if (!update.ok) {
                std::fprintf(stderr, "store_bench: %s\n", update.failure.c_str());
                return -1;
            }
        }
    }
    return static_cast<double>(hits) / std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: store_bench DATA_FILE STORE_URL [ROUNDS] [MS_PER_ROUND]\n");
        return 2;
    }
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const int milliseconds = argc > 4 ? std::atoi(argv[4]) : 1000;
    wickerbell::StoreAddress address;
    std::string error;
    if (!wickerbell::ParseStoreUrl(argv[2], address, error) ||
        address.kind == wickerbell::StoreAddress::Kind::DataFile) {
        std::fprintf(stderr, "store_bench: %s\n",
                     error.empty() ? "not a Redis URL" : error.c_str());
        return 2;
    }
    wickerbell::DataFileStore file(argv[1]);
    wickerbell::RedisStore redis(address, "wickerbell-bench:", 1000);
    std::vector<double> fileRates, redisRates;
    for (int round = 0; round < rounds; ++round) {
        fileRates.push_back(Measure(file, milliseconds));
        redisRates.push_back(Measure(redis, milliseconds));
        if (fileRates.back() < 0 || redisRates.back() < 0) return 1;
    }
    const double fileRate = Median(fileRates), redisRate = Median(redisRates);
    std::printf("store        hits/s (median of %d rounds of %d ms, one client)\n", rounds,
                milliseconds);
    std::printf("data file    %.0f\n", fileRate);
    std::printf("redis        %.0f\n", redisRate);
    std::printf("redis/file   %.2f\n", redisRate / fileRate);
    return 0;
}
