// The built programs on either store: one table of runs, played in order on a site whose
// settings name the data file and on one whose settings name Redis (and no DataPath), must give
// the same output, byte for byte. Then what a store that fails looks like from outside, and the
// move of a site from the data file to Redis and back with wickerbell-admin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "redis_support.h"
#include "test_support.h"
#include "visitor_traces.h"

namespace wickerbell {
namespace {

using testing::kRunDay;
using testing::ReadFileBytes;
using testing::Record;
using testing::RedisServer;
using testing::RunDays;
using testing::RunResult;
using testing::RunSetup;
using testing::TestSite;
using testing::WriteFileBytes;

// The FastCGI client used to reach a running responder; without it the Responder cases are
// skipped, and CgiFcgiInstalled marks the test as failed.
constexpr const char* kCgiFcgi = "/usr/bin/cgi-fcgi";

// Every counter answer starts with these two META lines, including /S answers that show no count,
// so an expected output is kTags followed by whatever the case shows.
const std::string kTags =
    "\n<META name=\"description\" content=\"Wickerbell by Hollowmere\">"
    "\n<META name=\"description\" content=\"" WICKERBELL_HOMEPAGE_URL "\">\n";
// The blank line (the second CRLF) ends the CGI header block, so the body follows directly; error
// answers put a Status line in front of these headers.
const std::string kCgiHeaders =
    "Content-Type: text/html\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n\r\n";

// Counter is the command-line program, also run by an SSI exec; Cgi is the CGI entry; Responder is
// the resident FastCGI program reached through cgi-fcgi; Admin is the admin tool.
enum class Program { Counter, Cgi, Responder, Admin };

struct ProgramCase {
    const char* what;
    Program program;
    // May hold the placeholder "@CSV@", which the test replaces with the path of the CSV file it
    // writes.
    std::vector<std::string> arguments;    // the counter's and the admin tool's words
    std::vector<std::string> environment;  // CGI variables, or FastCGI parameters
    // The exit status expected from the program; for Responder cases this is cgi-fcgi's status.
    int status;
    std::string out;  // kRunDay stands for the day of the run
};

// Ten bytes over the 50-byte cut, so only its first 50 bytes name the counter.
const std::string kLongName(60, 'l');
// Exactly the cut length, in capitals. The cases expect kLongKey plus "xyz" to hit the same
// counter as kLongName, because names are cut to 50 bytes and compared without regard to case.
const std::string kLongKey(50, 'L');

// A line of the list's table: the name padded to 50 characters, the hits right-aligned in 10.
std::string Row(const std::string& name, std::size_t characters, const std::string& hits,
                const std::string& since) {
    // Gap width is 50 minus the name's length, plus 2, plus 10 minus the width of hits. For
    // example, "HOME" with 4 characters and "7" gives 50-4+2+10-1 = 57 spaces, which ends the hits
    // column at 62. characters is passed separately because a UTF-8 name has more bytes than
    // characters.
    return name + std::string(50 - characters + 2 + 10 - hits.size(), ' ') + hits + "  " + since +
           "\n";
}

// Played in order: each case sees the counts the ones before it left.
const std::vector<ProgramCase> kCases = {
    {"a first view creates the counter, with its date",
     Program::Counter,
     {"/d", "home"},
     {},
     0,
     kTags +
         "<IMG SRC=\"/digits/spacea.gif\"><IMG SRC=\"/digits/1a.gif\">"
         "<IMG SRC=\"/digits/spacea.gif\"> since " +
         kRunDay},
    {"plain digits", Program::Counter, {"/t", "Home"}, {}, 0, kTags + "2"},
    {"/I shows without counting", Program::Counter, {"/I", "/T", "HOME"}, {}, 0, kTags + "2"},
    {"/S counts and shows nothing", Program::Counter, {"/s", "home"}, {}, 0, kTags},
    {"the name is trimmed", Program::Counter, {"/t", "  home  "}, {}, 0, kTags + "4"},
    {"blanks inside the name count",
     Program::Counter,
     {"/t", "home", "", "page"},
     {},
     0,
     kTags + "1"},
    {"a reset restarts at 0, then counts",
     Program::Counter,
     {"/r", "/t", "/d", "home"},
     {},
     0,
     kTags + "1 since " + kRunDay},
    {"/C under /I resets without counting",
     Program::Counter,
     {"/c", "/i", "/t", "home"},
     {},
     0,
     kTags + "0"},
    {"a name is cut to 50 bytes", Program::Counter, {"/t", kLongName}, {}, 0, kTags + "1"},
    {"the cut name is the same counter",
     Program::Counter,
     {"/t", kLongKey + "xyz"},
     {},
     0,
     kTags + "2"},
    {"UTF-8 names survive",
     Program::Counter,
     {"/t",
      "gr\xC3\xBC\xC3\x9F"
      "e"},
     {},
     0,
     kTags + "1"},
    {"no name", Program::Counter, {"/t", "/d"}, {}, 3, ""},
    {"the CGI entry counts",
     Program::Cgi,
     {},
     {"QUERY_STRING=%2Ft+home"},
     0,
     kCgiHeaders + kTags + "1"},
    {"the CGI entry with Apache's arguments",
     Program::Cgi,
     {"/t", "home"},
     {"QUERY_STRING=x"},
     0,
     kCgiHeaders + kTags + "2"},
    {"HEAD shows without counting",
     Program::Cgi,
     {},
     {"REQUEST_METHOD=HEAD", "QUERY_STRING=%2Ft+home"},
     0,
     kCgiHeaders},
    {"the web creates no counter",
     Program::Cgi,
     {},
     {"QUERY_STRING=%2Ft+nosuch"},
     4,
     "Status: 404 Not Found\r\n" + kCgiHeaders + "No such Wickerbell counter!"},
    {"the web resets nothing",
     Program::Cgi,
     {},
     {"QUERY_STRING=%2Fr+home"},
     4,
     "Status: 403 Forbidden\r\n" + kCgiHeaders + "Counters are not reset from the web!"},
    {"the responder counts in the same store",
     Program::Responder,
     {},
     {"REQUEST_METHOD=GET", "QUERY_STRING=%2Ft+home"},
     0,
     kCgiHeaders + kTags + "3"},
    {"the responder creates no counter",
     Program::Responder,
     {},
     {"REQUEST_METHOD=GET", "QUERY_STRING=%2Ft+nosuch"},
     0,
     "Status: 404 Not Found\r\n" + kCgiHeaders + "No such Wickerbell counter!"},
    {"admin: import sets a count and adds a counter at the end",
     Program::Admin,
     {"import", "@CSV@"},
     {},
     0,
     "imported 2 rows: 1 counter added, 1 changed\n"},
    {"the count stops at 2,147,483,647",
     Program::Counter,
     {"/t", "top"},
     {},
     0,
     kTags + "2147483647"},
    {"admin: show",
     Program::Admin,
     {"show", "home", "--json"},
     {},
     0,
     "[\n  {\"name\": \"HOME\", \"hits\": 7, \"since\": \"" + kRunDay + "\"}\n]\n"},
    {"admin: no such counter", Program::Admin, {"show", "nosuch"}, {}, 3, ""},
    {"admin: list, in creation order",
     Program::Admin,
     {"list"},
     {},
     0,
     Row("NAME", 4, "HITS", "SINCE") + Row("HOME", 4, "7", kRunDay) +
         Row("HOME  PAGE", 10, "1", kRunDay) + Row(kLongKey, 50, "2", kRunDay) +
         Row("GR\xC3\xBC\xC3\x9F"
             "E",
             5, "1", kRunDay) +
         Row("TOP", 3, "2147483647", "01-02-2003")},
    {"admin: export",
     Program::Admin,
     {"export"},
     {},
     0,
     "name,hits,since\nHOME,7," + kRunDay + "\nHOME  PAGE,1," + kRunDay + "\n" + kLongKey + ",2," +
         kRunDay +
         "\nGR\xC3\xBC\xC3\x9F"
         "E,1," +
         kRunDay + "\nTOP,2147483647,01-02-2003\n"},
};

#ifdef WICKERBELL_FCGI_BINARY
// Where libfcgi is found, wickerbell-fcgi is built and answers in every table below.
constexpr bool kResponderBuilt = true;
// Path of the built responder, set by the build only where libfcgi was found.
constexpr const char* kFcgiBinary = WICKERBELL_FCGI_BINARY;
#else
constexpr bool kResponderBuilt = false;
// Empty because no responder exists; ResponderAvailable is false here, so no Responder is ever
// constructed from this path.
constexpr const char* kFcgiBinary = "";
#endif

// wickerbell-fcgi on a unix socket in the site's folder; killed by its pid at the end.
class Responder {
public:
    // The socket lives in the site's folder, so each site gets its own socket and sites cannot
    // collide.
    explicit Responder(const TestSite& site) : socket_(site.dir.File("fcgi.sock")) {
        const std::string listen = "unix:" + socket_;
        // The child's whole environment is this one variable, so the responder finds its settings
        // only through WICKERBELL_INI.
        const std::string ini = "WICKERBELL_INI=" + site.ini;
        // The responder's standard error goes to this file, which later tests read to check the
        // notes it logged.
        const std::string log = site.dir.File("fcgi.log");
        const char* const argv[] = {kFcgiBinary, "--listen", listen.c_str(), nullptr};
        const char* const envp[] = {ini.c_str(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            // O_APPEND keeps earlier lines if the file already exists; if the open or the dup2
            // fails, the child exits with 127 without running the program.
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
            ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
            ::_exit(127);
        }
        // Polls for the socket file for up to 200 tries of 20 ms (4 seconds). After that the
        // constructor returns either way, and the first Ask shows whether the responder is
        // listening.
        for (int i = 0; i < 200 && ::access(socket_.c_str(), F_OK) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // SIGKILL followed by waitpid stops and reaps the child, so no responder outlives its site
    // folder or leaves a zombie.
    ~Responder() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Copying is deleted because two copies would kill and wait on the same pid twice.
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    RunResult Ask(const std::vector<std::string>& parameters) const {
        RunSetup setup;
        setup.environment = parameters;
        // -bind -connect makes cgi-fcgi connect to the already listening socket rather than start
        // a program. The parameters travel as cgi-fcgi's environment, and the answer comes back as
        // its standard output.
        return testing::RunProgram(kCgiFcgi, {"-bind", "-connect", socket_}, setup);
    }

private:
    std::string socket_;
    pid_t pid_ = -1;
};

// cgi-fcgi asks the responder; the test command installs it, so a test fails without it.
bool CgiFcgiInstalled() {
    // EXPECT_TRUE rather than ASSERT_TRUE: a missing cgi-fcgi marks the test as failed but lets it
    // go on, with the Responder steps skipped.
    const bool installed = ::access(kCgiFcgi, X_OK) == 0;
    EXPECT_TRUE(installed)
        << "cgi-fcgi is not installed: apt-get install libfcgi-bin (scripts/test.sh does)";
    return installed;
}

// True where wickerbell-fcgi is built and can be asked.
bool ResponderAvailable() {
    // kResponderBuilt is checked first, so where no responder is built cgi-fcgi is never looked
    // for and nothing fails.
    return kResponderBuilt && CgiFcgiInstalled();
}

enum class Kind { DataFile, Redis };

// A site on the store of the kind: the data file in its folder, or a redis-server of its own
// (settings with no DataPath at all).
struct StoreSite {
    // Declared before site, so members are destroyed in reverse order: the site goes first and the
    // Redis server outlives it.
    std::unique_ptr<RedisServer> redis;
    std::unique_ptr<TestSite> site;

    explicit StoreSite(Kind kind) {
        if (kind == Kind::DataFile) {
            // The default TestSite settings use the data file in the site's folder.
            site = std::make_unique<TestSite>();
            return;
        }
        redis = std::make_unique<RedisServer>();
        // Settings with Store and no DataPath. KeyPrefix=site: makes this store use its own key
        // prefix, while GIFPath keeps the image paths the same as the data-file site's, so both
        // kinds give byte-identical output.
        site = std::make_unique<TestSite>("[Wickerbell]\nStore=" + redis->Url() +
                                          "\nKeyPrefix=site:\nGIFPath=/digits\n");
    }
};

std::string CaseName(const ::testing::TestParamInfo<Kind>& info) {
    // Gives the two instantiations readable suffixes in test names, such as /DataFile and /Redis.
    return info.param == Kind::DataFile ? "DataFile" : "Redis";
}

class OnEitherStore : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::Redis && !testing::RedisServerInstalled()) {
            // FAIL in SetUp keeps the test body from running and reports the test as failed, not
            // skipped, when redis-server is missing.
            FAIL() << testing::kNoRedisServer;
        }
    }
};

// Counts in the table: the views of home go 1, 2 (case is ignored), 2 (/I does not count), 3 (/S
// counts silently), and 4 (the name is trimmed). A reset with a view gives 1; /C with /I gives 0.
// The web entries add 1 and 2, with HEAD and the refused requests adding nothing, and the
// responder adds 3.
TEST_P(OnEitherStore, EveryProgramGivesTheSameAnswers) {
    const StoreSite store(GetParam());
    const TestSite& site = *store.site;
    const std::string csv = site.dir.File("import.csv");
    // "home,7" has no since field, so only the count changes; "top" is new and brings its own
    // date. TOP starts at 2147483646, so the next /t case shows 2147483647.
    WriteFileBytes(csv, "name,hits,since\nhome,7\ntop,2147483646,01-02-2003\n");
    std::optional<Responder> responder;
    // Started once before the loop, so the responder holds the same store across every case.
    if (ResponderAvailable()) responder.emplace(site);
    for (const ProgramCase& c : kCases) {
        SCOPED_TRACE(c.what);
        // Skipping a Responder case leaves home one lower, but the import sets home to 7 outright,
        // so every later expected output stays the same.
        if (c.program == Program::Responder && !responder) continue;
        RunDays days;
        RunResult result;
        std::vector<std::string> arguments = c.arguments;
        for (std::string& word : arguments) {
            // The CSV path differs per run and per site, so the table holds a placeholder rather
            // than the path.
            if (word == "@CSV@") word = csv;
        }
        switch (c.program) {
            case Program::Counter:
                result = site.Run(WICKERBELL_BINARY, arguments);
                break;
            case Program::Cgi: {
                RunSetup setup;
                setup.environment = c.environment;
                result = site.Run(WICKERBELL_CGI_BINARY, arguments, setup);
                break;
            }
            case Program::Responder:
                // The responder gets only the FastCGI parameters; the case's arguments are not
                // used.
                result = responder->Ask(c.environment);
                break;
            case Program::Admin:
                result = site.Run(WICKERBELL_ADMIN_BINARY, arguments);
                break;
        }
        // Ended is called right after the program finishes and before Expected. Expected builds
        // the expected text from c.out, which may hold kRunDay, together with what the program
        // actually wrote.
        days.Ended();
        // result.err is printed only when the status check fails, to show the program's own
        // complaint.
        EXPECT_EQ(result.status, c.status) << result.err;
        const std::string expected = days.Expected(c.out, result.out);
        EXPECT_EQ(result.out, expected);
    }
}

// Runs the whole table once on a data-file site and once on a Redis site; both must pass the same
// expectations byte for byte.
INSTANTIATE_TEST_SUITE_P(Stores, OnEitherStore, ::testing::Values(Kind::DataFile, Kind::Redis),
                         CaseName);

class OnRedis : public ::testing::Test {
protected:
    void SetUp() override {
        // The same fail-not-skip rule as OnEitherStore, for tests that need Redis alone.
        if (!testing::RedisServerInstalled()) FAIL() << testing::kNoRedisServer;
    }
};

// A Redis that is down or refuses the password: status 1 and the short line (a 503 from the web
// entries), the cause on standard error without the password, and no counter changed.
TEST_F(OnRedis, AStoreThatFailsIsAShortLineAndChangesNothing) {
    // A server that demands a password; the wrong-password case connects to it with a different
    // one.
    const RedisServer redis({"--requirepass", "right-pass"}, "right-pass");
    // Put into both store URLs so the checks below can confirm no output or log reveals it.
    const std::string secret = "wr0ng-s3cret";
    const struct {
        const char* what;
        std::string url;
        std::string cause;  // in the log line
    } stores[] = {
        {"a server that is down",
         "redis://:" + secret + "@127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()),
         "Connection refused"},
        {"a wrong password", "redis://:" + secret + "@127.0.0.1:" + std::to_string(redis.port()),
         "WRONGPASS"},
    };
    // Each store gets a fresh site whose settings name only Store, so nothing else can make a run
    // fail.
    for (const auto& store : stores) {
        SCOPED_TRACE(store.what);
        const TestSite site("[Wickerbell]\nStore=" + store.url + "\n");
        const RunResult counter = site.Run(WICKERBELL_BINARY, {"/t", "home"});
        EXPECT_EQ(counter.status, 1);
        // Just the short line, with no newline and no META tags; the cause goes only to standard
        // error.
        EXPECT_EQ(counter.out, "No usable counter store!");
        RunSetup setup;
        setup.environment = {"QUERY_STRING=home"};
        const RunResult cgi = site.Run(WICKERBELL_CGI_BINARY, {}, setup);
        EXPECT_EQ(cgi.status, 1);
        EXPECT_EQ(cgi.out,
                  "Status: 503 Service Unavailable\r\n" + kCgiHeaders + "No usable counter store!");
        const RunResult admin = site.Run(WICKERBELL_ADMIN_BINARY, {"export"});
        // The admin tool reports a failing store with status 4 and an empty export, unlike the
        // status 1 of the counter programs.
        EXPECT_EQ(admin.status, 4);
        EXPECT_EQ(admin.out, "");
        // For all three programs, standard error names the cause but not the secret, and standard
        // output does not reveal the server address.
        for (const RunResult* run : {&counter, &cgi, &admin}) {
            EXPECT_NE(run->err.find(store.cause), std::string::npos) << run->err;
            EXPECT_EQ(run->err.find(secret), std::string::npos) << run->err;
            EXPECT_EQ(run->out.find("127.0.0.1"), std::string::npos) << run->out;
        }
    }
    // The guarded server is still empty after every attempt, so a refused login left no counter
    // behind.
    EXPECT_EQ(redis.Command({"DBSIZE"}), "0");
}

// The documented move: export from the data file, import into Redis with --store, count there,
// and back: the data file comes back byte for byte, with the counts Redis added.
TEST_F(OnRedis, MovesASiteToRedisAndBackByteForByte) {
    const RedisServer redis;
    const TestSite fileSite;
    // Covers a name with a comma and quotes, a multi-byte UTF-8 name, the 2147483647 maximum, a
    // 50-byte name and a name starting with '#'. The export and import must carry each of these
    // through the CSV unchanged.
    const std::string original =
        Record("HOME", 41, "07-04-1998") + Record("A,B \"QUOTED\"", 0, "01-01-2000") +
        Record(
            "GR\xC3\xBC\xC3\x9F"
            "E",
            2147483647, "12-31-1999") +
        Record(kLongKey, 7, "02-29-2024") + Record("#HASH", 3, "03-03-2003");
    WriteFileBytes(fileSite.data, original);
    const RunResult exported = fileSite.Run(WICKERBELL_ADMIN_BINARY, {"export"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    const std::string csv = fileSite.dir.File("c.csv");
    WriteFileBytes(csv, exported.out);

    // The /2 path selects Redis database 2 rather than the default database.
    const std::string url = redis.Url() + "/2";
    const RunResult imported =
        fileSite.Run(WICKERBELL_ADMIN_BINARY, {"--store", url, "import", csv});
    ASSERT_EQ(imported.status, 0) << imported.err;
    // All five records are new in Redis, so none count as changed.
    EXPECT_EQ(imported.out, "imported 5 rows: 5 counters added, 0 changed\n");
    EXPECT_EQ(ReadFileBytes(fileSite.data), original);  // --store leaves the data file alone

    // The site now counts in Redis, its settings naming no DataPath.
    const TestSite redisSite("[Wickerbell]\nStore=" + url + "\n");
    // HOME was 41 in the data file, so this view in Redis shows 42, proving the imported count is
    // the one in use.
    EXPECT_EQ(redisSite.Run(WICKERBELL_BINARY, {"/t", "home"}).out, kTags + "42");
    const RunResult back = redisSite.Run(WICKERBELL_ADMIN_BINARY, {"export"});
    ASSERT_EQ(back.status, 0) << back.err;
    const std::string backCsv = redisSite.dir.File("back.csv");
    WriteFileBytes(backCsv, back.out);

    const TestSite emptySite;
    // Imports the Redis export into a site with a fresh data file, which the import fills.
    const RunResult restored = emptySite.Run(WICKERBELL_ADMIN_BINARY, {"import", backCsv});
    ASSERT_EQ(restored.status, 0) << restored.err;
    std::string expected = original;
    // The leading 64 bytes are replaced by a HOME record with 42 hits and the original date. The
    // other four records must come back exactly as written.
    expected.replace(0, 64, Record("HOME", 42, "07-04-1998"));
    EXPECT_EQ(ReadFileBytes(emptySite.data), expected);
}

#ifdef WICKERBELL_FCGI_BINARY
// The responder's threads each borrow a connection of their own: hits from parallel clients all
// count, exactly.
TEST_F(OnRedis, TheResponderCountsEveryHitFromParallelClients) {
    // Asserted here because, unlike in the table test, no hit can be sent without cgi-fcgi.
    ASSERT_TRUE(CgiFcgiInstalled());
    const RedisServer redis;
    const TestSite site("[Wickerbell]\nStore=" + redis.Url() + "\n");
    // /S creates home with a count of 1 before the responder starts, so every hit below lands on
    // an existing counter; the web entries create none.
    ASSERT_EQ(site.Run(WICKERBELL_BINARY, {"/s", "home"}).status, 0);
    const Responder responder(site);
    constexpr int kClients = 4;
    constexpr int kHitsEach = 25;
    std::vector<std::thread> clients;
    std::vector<int> answered(kClients, 0);
    for (int c = 0; c < kClients; ++c) {
        // c is captured by value and each thread writes only its own element of answered, so the
        // threads share no counter.
        clients.emplace_back([&, c] {
            for (int i = 0; i < kHitsEach; ++i) {
                const RunResult result =
                    responder.Ask({"REQUEST_METHOD=GET", "QUERY_STRING=%2Fs+home"});
                // The bool adds 1 only for an exact answer: headers plus tags, nothing shown for
                // /S.
                answered[static_cast<std::size_t>(c)] += result.out == kCgiHeaders + kTags;
            }
        });
    }
    for (std::thread& client : clients) client.join();
    for (int count : answered) EXPECT_EQ(count, kHitsEach);
    const RunResult shown = site.Run(WICKERBELL_ADMIN_BINARY, {"show", "home", "--csv"});
    // 1 from the creating view plus 4 clients × 25 hits = 101, giving "HOME,101,".
    const std::string expected = "HOME," + std::to_string(1 + kClients * kHitsEach) + ",";
    // Skips the CSV header line and compares only the name and hits, so the since field does not
    // matter.
    EXPECT_EQ(shown.out.substr(shown.out.find('\n') + 1, expected.size()), expected);
}
#endif

// --- the recent-visitor table in Redis ---

constexpr const char* kChrome =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 "
    "Safari/537.36";
constexpr const char* kFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Firefox/121.0";

struct Visitor {
    const char* address;
    const char* userAgent;
};

// One view of HOME, shown as plain digits, by the program and visitor given; the answer as the
// program wrote it (CGI headers included for the web entries).
RunResult View(const TestSite& site, Program program, const Visitor& visitor,
               const Responder* responder = nullptr) {
    // The same variables serve the counter as its process environment (as an SSI exec would supply
    // them), the CGI entry as CGI variables, and the responder as FastCGI parameters.
    const std::vector<std::string> variables = {std::string("REMOTE_ADDR=") + visitor.address,
                                                std::string("HTTP_USER_AGENT=") + visitor.userAgent,
                                                "REQUEST_METHOD=GET", "QUERY_STRING=%2Ft+home"};
    RunSetup setup;
    setup.environment = variables;
    switch (program) {
        case Program::Counter:
            return site.Run(WICKERBELL_BINARY, {"/t", "home"}, setup);
        case Program::Cgi:
            return site.Run(WICKERBELL_CGI_BINARY, {}, setup);
        case Program::Responder:
            // Needs a responder; callers pass one whenever program is Responder.
            return responder->Ask(variables);
        case Program::Admin:
            break;
    }
    // Admin views nothing, so an empty RunResult is returned.
    return {};
}

std::string Shown(Program program, const std::string& count) {
    // Only the web entries write CGI headers; the counter's output starts directly with the tags.
    return (program == Program::Counter ? "" : kCgiHeaders) + kTags + count;
}

// Everything the server holds, for a search: each key's name, its serialized value (DUMP) and,
// for a string, the value itself.
std::string EverythingIn(const RedisServer& redis) {
    std::string everything;
    for (const std::string& key : testing::AllKeys(redis)) {
        // DUMP shows each value's serialized form whatever its type; GET adds the plain text of
        // string values, so a search covers both.
        everything += key + "\n" + redis.Command({"DUMP", key}) + "\n";
        if (redis.Command({"TYPE", key}) == "string") everything += redis.Command({"GET", key});
    }
    return everything;
}

std::size_t KeysLike(const RedisServer& redis, const std::string& pattern) {
    // KEYS with a glob pattern, which the helper returns as one key per line.
    const std::string keys = redis.Command({"KEYS", pattern});
    // An empty reply means no keys; otherwise there is one more key than newlines, so "a\nb"
    // counts as 2.
    return keys.empty() ? 0
                        : static_cast<std::size_t>(std::count(keys.begin(), keys.end(), '\n')) + 1;
}

// Two web servers on one Redis: two settings files naming the same store, each with a table
// folder of its own, answering with every program (the counter run by an SSI exec, the CGI
// entry, and a resident responder on each). A visitor counted by one is a repeat on all.
// Afterwards nothing in Redis holds an address or a User-Agent.
TEST_F(OnRedis, OneVisitorIsOneVisitorOnEveryServer) {
    const RedisServer redis;
    // Created with empty settings and then given their own settings file below, so each site's
    // settings can name a table folder inside its own folder.
    const TestSite one("");
    const TestSite two("");
    for (const TestSite* site : {&one, &two}) {
        // Created so each server has a table folder; it must stay empty because the table is kept
        // in Redis.
        std::filesystem::create_directory(site->dir.File("table"));
        WriteFileBytes(site->ini, "[Wickerbell]\nStore=" + redis.Url() +
                                      "\nGIFPath=/digits\nRepeatMinutes=30\nIgnoreBots=yes\n"
                                      "VisitorTableFolder=" +
                                      site->dir.File("table") + "\n");
    }
    std::optional<Responder> responderOne;
    std::optional<Responder> responderTwo;
    if (ResponderAvailable()) {
        responderOne.emplace(one);
        responderTwo.emplace(two);
    }
    // v and vFirefox share an address but differ in User-Agent, so they count as two visitors; w
    // has an IPv6 address.
    const Visitor v{"203.0.113.7", kChrome};
    const Visitor vFirefox{"203.0.113.7", kFirefox};
    const Visitor w{"2001:db8::7", kChrome};
    const Visitor x{"198.51.100.5", kChrome};
    // A bot User-Agent under IgnoreBots=yes, so its view is never counted and the count stays at
    // 4.
    const Visitor crawler{"192.0.2.9", "Googlebot/2.1"};
    const struct {
        const char* what;
        const TestSite* site;
        Program program;
        Visitor visitor;
        const char* shown;
    } views[] = {
        {"a first view, by the counter on server one", &one, Program::Counter, v, "1"},
        {"the same visitor on server two", &two, Program::Counter, v, "1"},
        {"through the CGI entry on server two", &two, Program::Cgi, v, "1"},
        {"through the responder on server one", &one, Program::Responder, v, "1"},
        {"another browser on server two", &two, Program::Cgi, vFirefox, "2"},
        {"that browser on server one", &one, Program::Counter, vFirefox, "2"},
        {"an IPv6 visitor through the responder on server one", &one, Program::Responder, w, "3"},
        {"on server two", &two, Program::Counter, w, "3"},
        {"through the responder on server two", &two, Program::Responder, w, "3"},
        {"a visitor first seen by the responder on server two", &two, Program::Responder, x, "4"},
        {"and then by the responder on server one", &one, Program::Responder, x, "4"},
        {"and by the CGI entry on server one", &one, Program::Cgi, x, "4"},
        {"a crawler", &one, Program::Cgi, crawler, "4"},
    };
    for (const auto& view : views) {
        SCOPED_TRACE(view.what);
        // Without a built responder, every responder view is skipped; the counts still match
        // because each skipped view is a repeat or comes before a repeat that counts it.
        if (view.program == Program::Responder && !responderOne) continue;
        // Picks the responder of the server the view names; the nullptr branch is used only for
        // non-responder views.
        const Responder* responder = view.site == &one ? &*responderOne : nullptr;
        if (view.site == &two && responderTwo) responder = &*responderTwo;
        const RunResult result = View(*view.site, view.program, view.visitor, responder);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, Shown(view.program, view.shown));
        // A view kept in the Redis table must leave no note on standard error.
        EXPECT_EQ(result.err, "");
    }
    for (const TestSite* site : {&one, &two}) {
        EXPECT_TRUE(std::filesystem::is_empty(site->dir.File("table")));
        if (responderOne) {
            // Each responder's log must stay empty as well; it is checked only where responders
            // were started.
            EXPECT_EQ(ReadFileBytes(site->dir.File("fcgi.log")), "");
        }
    }
    // One vkey key for the whole store, shared by both servers. No KeyPrefix is set, so keys carry
    // the wickerbell: prefix.
    EXPECT_EQ(KeysLike(redis, "wickerbell:vkey:*"), 1u);
    // Four recorded visitors: the same address under two User-Agents, the IPv6 one and the third;
    // the crawler was never recorded.
    EXPECT_EQ(KeysLike(redis, "wickerbell:v:*"), 4u);  // v twice, w, x
    const std::string everything = EverythingIn(redis);
    for (const Visitor& visitor : {v, vFirefox, w, x, crawler}) {
        for (const std::string& trace :
             testing::VisitorTraces(visitor.address, visitor.userAgent, "HOME", true)) {
            EXPECT_EQ(everything.find(trace), std::string::npos)
                << "a trace of " << visitor.address;
        }
    }
}

// The table's own Redis is down or refuses the password while the counts' Redis works: every
// view is counted, and each gives one line in the error log naming the cause, with no password,
// address or User-Agent in it.
TEST_F(OnRedis, AVisitorTableThatFailsCountsTheViewWithOneNote) {
    const RedisServer counts;
    // The server that rejects the password in the second case; it must end up empty.
    const RedisServer guarded({"--requirepass", "right-pass"}, "right-pass");
    const std::string secret = "wr0ng-s3cret";
    const struct {
        const char* what;
        std::string url;
        std::string cause;
    } tables[] = {
        {"a table store that is down",
         "redis://:" + secret + "@127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()),
         "connect: Connection refused"},
        {"a wrong password", "redis://:" + secret + "@127.0.0.1:" + std::to_string(guarded.port()),
         "AUTH: WRONGPASS"},
        {"a bad VisitorStore=", "redis://:" + secret + "@127.0.0.1:0",
         "VisitorStore: the port is not a number"},
    };
    // Each table gets its own KeyPrefix (site1:, site2:, site3:), so every table starts counting
    // HOME from zero in the shared counts store.
    int site = 0;
    for (const auto& table : tables) {
        SCOPED_TRACE(table.what);
        const TestSite one("[Wickerbell]\nStore=" + counts.Url() + "\nKeyPrefix=site" +
                           std::to_string(++site) +
                           ":\nRepeatMinutes=30\nVisitorStore=" + table.url + "\n");
        std::optional<Responder> responder;
        if (ResponderAvailable()) responder.emplace(one);
        const Visitor v{"203.0.113.7", kChrome};
        int shown = 0;
        std::vector<std::string> logs;
        for (const Program program :
             {Program::Counter, Program::Counter, Program::Cgi, Program::Responder}) {
            if (program == Program::Responder && !responder) continue;
            const RunResult result = View(one, program, v, responder ? &*responder : nullptr);
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, Shown(program, std::to_string(++shown)));
            // Each counter and CGI run writes its note to its own standard error; the responder's
            // note goes to fcgi.log, which is collected after the loop.
            if (program != Program::Responder) logs.push_back(result.err);
        }
        if (responder) logs.push_back(ReadFileBytes(one.dir.File("fcgi.log")));
        for (const std::string& log : logs) {
            // Exactly one newline, meaning one note per run, or one in the responder's log for its
            // single view.
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
            EXPECT_NE(log.find("recent visitors: "), std::string::npos) << log;
            EXPECT_NE(log.find(table.cause), std::string::npos) << log;
            // The note says the view was still counted despite the failed table.
            EXPECT_NE(log.find("; view counted"), std::string::npos) << log;
            EXPECT_EQ(log.find(secret), std::string::npos) << log;
            for (const std::string& trace :
                 testing::VisitorTraces(v.address, v.userAgent, "HOME", true)) {
                EXPECT_EQ(log.find(trace), std::string::npos) << log;
            }
        }
    }
    EXPECT_EQ(guarded.Command({"DBSIZE"}), "0");
    // No visitor keys in the counts store under any prefix: a failing table does not move into the
    // counts' Redis.
    EXPECT_EQ(KeysLike(counts, "*v:*"), 0u);
    EXPECT_EQ(KeysLike(counts, "*vkey:*"), 0u);
}

// VisitorStore= keeps the table in a second Redis (one that writes nothing to disk), the counts
// staying in the first; VisitorStore=local keeps it on this machine as before.
TEST_F(OnRedis, VisitorStorePutsTheTableWhereItSays) {
    const RedisServer counts;
    const RedisServer visitors;
    const Visitor v{"203.0.113.7", kChrome};
    // The table goes to a second Redis, while counts stay in the first under the default prefix.
    const TestSite apart("[Wickerbell]\nStore=" + counts.Url() + "\nRepeatMinutes=30\n" +
                         "VisitorStore=" + visitors.Url() + "\n");
    for (const Program program : {Program::Counter, Program::Counter, Program::Cgi}) {
        const RunResult result = View(apart, program, v);
        // The second counter view and the CGI view are repeats found in the second Redis, so all
        // three show 1.
        EXPECT_EQ(result.out, Shown(program, "1"));
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(KeysLike(counts, "wickerbell:c:*"), 1u);
    // The counts store holds no keys with a v in their prefix, so the table left no trace there.
    EXPECT_EQ(KeysLike(counts, "*v*:*"), 0u);
    EXPECT_EQ(KeysLike(visitors, "wickerbell:v:*"), 1u);
    EXPECT_EQ(KeysLike(visitors, "wickerbell:vkey:*"), 1u);
    EXPECT_EQ(KeysLike(visitors, "wickerbell:c:*"), 0u);

    // mkdtemp replaces the XXXXXX in place, giving a fresh folder in /dev/shm for the local table.
    std::string shm = "/dev/shm/wickerbell-store-program-test-XXXXXX";
    ASSERT_NE(::mkdtemp(shm.data()), nullptr);
    // KeyPrefix=local: keeps this site's counter apart from the first site's wickerbell:c: key in
    // the same counts store.
    const TestSite local("[Wickerbell]\nStore=" + counts.Url() +
                         "\nKeyPrefix=local:\nRepeatMinutes=30\nVisitorStore=local\n"
                         "VisitorTableFolder=" +
                         shm + "\n");
    for (const Program program : {Program::Counter, Program::Cgi}) {
        const RunResult result = View(local, program, v);
        EXPECT_EQ(result.out, Shown(program, "1"));
        EXPECT_EQ(result.err, "");
    }
    // The local table wrote into the folder; it is checked before the folder is removed.
    EXPECT_FALSE(std::filesystem::is_empty(shm));
    std::filesystem::remove_all(shm);
    // With VisitorStore=local, no visitor keys reach Redis, while the counter itself does.
    EXPECT_EQ(KeysLike(counts, "local:v*"), 0u);
    EXPECT_EQ(KeysLike(counts, "local:c:*"), 1u);
}

}  // namespace
}  // namespace wickerbell
