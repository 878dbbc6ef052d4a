// Failover, measured: a primary, one replica and three Sentinels on loopback ports; clients hit
// one counter through redis-sentinel:// while the primary is killed. Prints hits acknowledged,
// lost, counted without an acknowledgement, and the time without service (docs/reliability.md has
// the figures).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "redis_support.h"
#include "store/redis_store.h"

namespace wickerbell {
namespace {

using Clock = std::chrono::steady_clock;
using testing::RedisCommand;
using testing::RedisServer;

// The Sentinels monitor this name and Url ends with it, so the clients reach the same group the
// Sentinels promote within.
constexpr const char* kMaster = "wickerbell-e2e";

std::string FixedToday() {
    return "11-25-2061";
}

// Polls `ready` every 50 ms for up to `seconds`.
template <typename Ready>
bool WaitFor(Ready ready, int seconds) {
    // The deadline uses the steady clock, and ready is checked before each sleep, so a condition
    // already true returns at once.
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class Sentinels {
public:
    Sentinels(const std::string& folder, int primaryPort, int replicas,
              const std::vector<std::string>& extra)
        : replicas_(replicas) {
        // Three Sentinels with a quorum of 2 in the monitor line, each with its own port, config
        // file and log.
        for (int i = 0; i < 3; ++i) {
            const int port = testing::FreeLoopbackPort();
            const std::string conf = folder + "/sentinel-" + std::to_string(i) + ".conf";
            std::string text = "port " + std::to_string(port) + "\nbind 127.0.0.1\ndir " + folder +
                               "\nsentinel monitor " + kMaster + " 127.0.0.1 " +
                               std::to_string(primaryPort) + " 2\n";
            // Extra lines, such as the down-after and failover timeouts, are appended verbatim to
            // every config.
            for (const std::string& line : extra) text += line + "\n";
            testing::WriteFileBytes(conf, text);
            pids_.push_back(
                testing::StartProcess({"redis-server", conf, "--sentinel"},
                                      folder + "/sentinel-" + std::to_string(i) + ".log"));
            ports_.push_back(port);
        }
    }
    ~Sentinels() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGTERM);
            int status = 0;
            // waitpid is retried on EINTR so each Sentinel is reaped before the next is signalled.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    std::string Url() const {
        std::string url = "redis-sentinel://";
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            url += (i == 0 ? "" : ",") + std::string("127.0.0.1:") + std::to_string(ports_[i]);
        }
        return url + "/" + kMaster;
    }
    // Every Sentinel sees the replica and the two other Sentinels.
    bool Ready() const {
        for (const int port : ports_) {
            const std::string info = RedisCommand(port, {"SENTINEL", "MASTER", kMaster});
            // The newlines around each count keep, for example, a replica count of 1 from matching
            // 12.
            if (info.find("num-slaves\n" + std::to_string(replicas_) + "\n") == std::string::npos ||
                info.find("num-other-sentinels\n2\n") == std::string::npos) {
                return false;
            }
        }
        return true;
    }

private:
    int replicas_;
    std::vector<pid_t> pids_;
    std::vector<int> ports_;
};

// Each client thread writes only its own log, so no locking is needed, and the logs are read only
// after every thread is joined.
struct ClientLog {
    long long acknowledged = 0;
    long long failed = 0;
    long long backwards = 0;  // an acknowledged count below one this client saw before
    std::int32_t highest = 0;
    std::vector<Clock::time_point> successes;
    std::string lastFailure;
};

struct Figures {
    long long acknowledged = 0, failed = 0, backwards = 0, stored = 0;
    double outageSeconds = 0;
};

// Runs the clients, kills the primary after two seconds, and goes on for six more.
Figures RunFailover(const std::vector<std::string>& primaryOptions, int waitReplicas,
                    int replicaCount = 1) {
    // Each replica is started against the primary's port, and the run waits up to 20 s for its
    // link to come up before the Sentinels start.
    RedisServer primary(primaryOptions);
    std::vector<std::unique_ptr<RedisServer>> replicas;
    for (int i = 0; i < replicaCount; ++i) {
        replicas.push_back(std::make_unique<RedisServer>(
            std::vector<std::string>{"--replicaof", "127.0.0.1", std::to_string(primary.port())}));
        const RedisServer& replica = *replicas.back();
        EXPECT_TRUE(WaitFor(
            [&] {
                return replica.Command({"INFO", "replication"}).find("master_link_status:up") !=
                       std::string::npos;
            },
            20));
    }
    // The primary is judged down after 1000 ms without replies, which bounds how soon a failover
    // can begin.
    Sentinels sentinels(primary.folder(), primary.port(), replicaCount,
                        {"sentinel down-after-milliseconds " + std::string(kMaster) + " 1000",
                         "sentinel failover-timeout " + std::string(kMaster) + " 10000"});
    EXPECT_TRUE(WaitFor([&] { return sentinels.Ready(); }, 30)) << "the Sentinels never met";

    StoreAddress address;
    std::string error;
    EXPECT_TRUE(ParseStoreUrl(sentinels.Url(), address, error)) << error;
    constexpr int kClients = 8;
    std::atomic<bool> stop{false};
    std::vector<ClientLog> logs(kClients);
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            // Each thread owns its own store, so the clients share no connection.
            RedisStore store(address, "wickerbell:", 250, waitReplicas);
            ClientLog& log = logs[static_cast<std::size_t>(client)];
            while (!stop) {
                const CounterUpdate update = store.Hit({.name = "FAILOVER", .today = FixedToday});
                if (!update.ok) {
                    ++log.failed;
                    log.lastFailure = update.failure;
                    // Failing clients back off for 10 ms instead of spinning while no primary is
                    // available.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                ++log.acknowledged;
                log.successes.push_back(Clock::now());
                // Compares against the highest count this client was shown before, not against its
                // previous hit.
                if (update.record.Hits < log.highest) ++log.backwards;
                log.highest = std::max(log.highest, update.record.Hits);
            }
        });
    }
    // Two seconds of normal counting, the kill, then six seconds for the Sentinels to promote the
    // replica and the clients to resume.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Clock::time_point killed = Clock::now();
    primary.Kill();
    std::this_thread::sleep_for(std::chrono::seconds(6));
    stop = true;
    for (std::thread& client : clients) client.join();
    const Clock::time_point stopped = Clock::now();

    Figures figures;
    std::vector<Clock::time_point> successes;
    // Only client 0's last failure is printed, as a sample of the error text seen during the
    // outage.
    std::printf("the last failure a client saw: %s\n", logs[0].lastFailure.c_str());
    for (const ClientLog& log : logs) {
        figures.acknowledged += log.acknowledged;
        figures.failed += log.failed;
        figures.backwards += log.backwards;
        successes.insert(successes.end(), log.successes.begin(), log.successes.end());
    }
    std::sort(successes.begin(), successes.end());
    // The longest time in which no client had a hit acknowledged, from the kill on.
    const auto after = std::upper_bound(successes.begin(), successes.end(), killed);
    EXPECT_NE(after, successes.end()) << "no hit succeeded after the primary was killed";
    Clock::time_point previous = killed;
    for (auto at = after; at != successes.end(); ++at) {
        figures.outageSeconds =
            std::max(figures.outageSeconds, std::chrono::duration<double>(*at - previous).count());
        previous = *at;
    }
    figures.outageSeconds =
        std::max(figures.outageSeconds, std::chrono::duration<double>(stopped - previous).count());
    RedisStore reader(address, "wickerbell:", 2000);
    std::vector<CounterRecord> all;
    const StoreResult read = reader.ReadAll(all);
    EXPECT_TRUE(read.ok) << read.failure;
    // All clients hit the single counter FAILOVER, so exactly one record should be stored.
    EXPECT_EQ(all.size(), 1u);
    if (!all.empty()) figures.stored = all[0].Hits;
    return figures;
}

void Report(const char* setup, const Figures& f) {
    // Only one of these can be positive: with 1000 acknowledged and 990 stored, 10 hits are lost;
    // with 1005 stored, 5 were counted without an acknowledgement.
    const long long lost = std::max(0LL, f.acknowledged - f.stored);
    const long long unacknowledged = std::max(0LL, f.stored - f.acknowledged);
    std::printf(
        "%s: %lld hits acknowledged, %lld stored after the failover, %lld lost, "
        "%lld counted but not acknowledged, %lld failed attempts, %.2f s without service, "
        "%lld counts that went backwards\n",
        setup, f.acknowledged, f.stored, lost, unacknowledged, f.failed, f.outageSeconds,
        f.backwards);
}

class Failover : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing redis-server fails the test rather than skipping it, so the figures are never
        // silently absent.
        if (!testing::RedisServerInstalled()) FAIL() << testing::kNoRedisServer;
    }
};

// Asynchronous replication: the primary acknowledges before its replica has the hit, so the
// last hits before the kill may be lost. Measured, not promised.
TEST_F(Failover, KeepsCountingWhenThePrimaryDies) {
    // Default server options, and no wait for replicas on each hit.
    const Figures figures = RunFailover({}, 0);
    Report("no persistence, asynchronous replication", figures);
    EXPECT_GT(figures.acknowledged, 0);
    EXPECT_LT(figures.outageSeconds, 10.0);
}

TEST_F(Failover, KeepsCountingWithADurablePrimaryAndABoundedReplicaLag) {
    // The primary syncs its append-only file every second and refuses writes unless a replica lags
    // by at most one second.
    const Figures figures =
        RunFailover({"--appendonly", "yes", "--appendfsync", "everysec", "--min-replicas-to-write",
                     "1", "--min-replicas-max-lag", "1"},
                    0);
    Report("appendonly everysec, min-replicas-to-write 1", figures);
    EXPECT_GT(figures.acknowledged, 0);
    EXPECT_LT(figures.outageSeconds, 10.0);
}

// StoreWaitReplicas=1: a hit is shown only once a replica holds it, so no shown count is lost
// and no client ever sees its counts go backwards. The promoted replica needs a replica of its
// own to go on counting, hence two.
TEST_F(Failover, LosesNoShownHitWhenEachHitWaitsForAReplica) {
    const Figures figures = RunFailover({}, 1, 2);
    Report("StoreWaitReplicas=1", figures);
    EXPECT_GT(figures.acknowledged, 0);
    EXPECT_LT(figures.outageSeconds, 10.0);
    EXPECT_EQ(figures.backwards, 0);
    // Every acknowledged hit must be in the stored count; extra stored hits are ones counted but
    // not acknowledged.
    EXPECT_GE(figures.stored, figures.acknowledged);
}

}  // namespace
}  // namespace wickerbell
