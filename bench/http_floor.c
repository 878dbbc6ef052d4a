#define _GNU_SOURCE /* for F_OFD_SETLKW */
/* The floor for wickerbell-http: libmicrohttpd set up as wickerbell-http sets it up, and per
 * request only the durable work of a counted hit, then the same answer as wickerbell-http's with
 * the new count in it. bench/http.py captures that answer and passes it in pieces.
 *
 *   http_floor PORT THREADS file COUNTER_DAT                     ANSWER_OPTIONS
 *   http_floor PORT THREADS redis HOST REDIS_PORT SCRIPT.lua     ANSWER_OPTIONS -- EVAL_ARGS...
 *   ANSWER_OPTIONS: [--header NAME VALUE]... --before TEXT --after TEXT
 *
 * file: each request opens counter.dat, takes the whole-file lock a hit takes (an open file
 * description's write lock, F_OFD_SETLKW), reads the first 64-byte record, adds one to its count,
 * writes the record back, unlocks and closes. A hit syncs nothing (it syncs only a file it
 * created), so neither does this.
 * redis: each request runs SCRIPT.lua by EVALSHA with EVAL_ARGS (the number of keys, the keys,
 * the arguments of a hit, as bench/http.py saw wickerbell-http send them), one connection a
 * thread, and takes the count from the script's answer {status, hits, since, views}.
 * The body is TEXT before, the count in decimal, TEXT after. */
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kRecordSize = 64, kHitsAt = 50, kMaxHeaders = 16 };

static const char* dataPath;
static const char* redisHost;
static int redisPort;
static char scriptSha[41];
static int evalCount;
static const char** evalArgs; /* "EVALSHA", the SHA, then the script's own arguments */
static const char* headers[kMaxHeaders][2];
static int headerCount;
static const char* before;
static const char* after;

static int SetLock(int fd, short type) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &lock);
}

/* The new count, or -1 when the file could not be counted in. */
static long long FileHit(void) {
    int fd = open(dataPath, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    long long count = -1;
    unsigned char record[kRecordSize];
    if (SetLock(fd, F_WRLCK) == 0 && pread(fd, record, sizeof record, 0) == kRecordSize) {
        int hits;
        memcpy(&hits, record + kHitsAt, sizeof hits);
        if (hits < 0x7fffffff) ++hits;
        memcpy(record + kHitsAt, &hits, sizeof hits);
        if (pwrite(fd, record, sizeof record, 0) == kRecordSize && SetLock(fd, F_UNLCK) == 0) {
            count = hits;
        }
    }
    return close(fd) == 0 ? count : -1;
}

static long long RedisHit(void) {
    static __thread redisContext* connection;
    if (connection == NULL) {
        connection = redisConnect(redisHost, redisPort);
        if (connection == NULL || connection->err) {
            redisFree(connection);
            connection = NULL;
            return -1;
        }
    }
    redisReply* reply = redisCommandArgv(connection, evalCount, evalArgs, NULL);
    long long count = -1;
    if (reply != NULL && reply->type == REDIS_REPLY_ARRAY && reply->elements == 4 &&
        reply->element[0]->type == REDIS_REPLY_INTEGER && reply->element[0]->integer == 1 &&
        reply->element[1]->type == REDIS_REPLY_INTEGER) {
        count = reply->element[1]->integer;
    }
    if (reply == NULL) { /* the connection is broken: the next request connects again */
        redisFree(connection);
        connection = NULL;
    }
    freeReplyObject(reply);
    return count;
}

static enum MHD_Result Answer(void* unused, struct MHD_Connection* connection, const char* url,
                              const char* method, const char* version, const char* upload,
                              size_t* uploadSize, void** state) {
    (void)unused, (void)url, (void)method, (void)version, (void)upload, (void)uploadSize;
    /* The first call brings the headers alone; an answer queued then would close the connection,
     * as the request's body is not known to be read. wickerbell-http answers at the second. */
    static int seen;
    if (*state == NULL) {
        *state = &seen;
        return MHD_YES;
    }
    const long long count = dataPath != NULL ? FileHit() : RedisHit();
    if (count < 0) return MHD_NO;
    char body[4096];
    const int length = snprintf(body, sizeof body, "%s%lld%s", before, count, after);
    if (length < 0 || (size_t)length >= sizeof body) return MHD_NO;
    struct MHD_Response* response =
        MHD_create_response_from_buffer((size_t)length, body, MHD_RESPMEM_MUST_COPY);
    if (response == NULL) return MHD_NO;
    enum MHD_Result queued = MHD_YES;
    for (int i = 0; i < headerCount && queued == MHD_YES; ++i) {
        queued = MHD_add_response_header(response, headers[i][0], headers[i][1]);
    }
    if (queued == MHD_YES) queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

/* Loads the script into Redis and keeps its SHA-1 for EVALSHA, as wickerbell does. */
static int LoadScript(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) return -1;
    static char text[1 << 16];
    const size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    redisContext* connection = redisConnect(redisHost, redisPort);
    if (connection == NULL || connection->err) return -1;
    redisReply* reply = redisCommand(connection, "SCRIPT LOAD %b", text, length);
    const int ok = reply != NULL && reply->type == REDIS_REPLY_STRING && reply->len == 40;
    if (ok) memcpy(scriptSha, reply->str, 40);
    freeReplyObject(reply);
    redisFree(connection);
    return ok ? 0 : -1;
}

static int Usage(void) {
    fputs(
        "usage: http_floor PORT THREADS (file COUNTER_DAT | redis HOST PORT SCRIPT) "
        "[--header NAME VALUE]... --before TEXT --after TEXT [-- EVAL_ARGS...]\n",
        stderr);
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 5) return Usage();
    const int port = atoi(argv[1]);
    const int threads = atoi(argv[2]);
    int i = 3;
    const char* script = NULL;
    if (strcmp(argv[i], "file") == 0) {
        dataPath = argv[i + 1];
        i += 2;
    } else if (strcmp(argv[i], "redis") == 0 && argc > i + 3) {
        redisHost = argv[i + 1];
        redisPort = atoi(argv[i + 2]);
        script = argv[i + 3];
        i += 4;
    } else {
        return Usage();
    }
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "--header") == 0 && i + 2 < argc && headerCount < kMaxHeaders) {
            headers[headerCount][0] = argv[i + 1];
            headers[headerCount++][1] = argv[i + 2];
            i += 2;
        } else if (strcmp(argv[i], "--before") == 0 && i + 1 < argc) {
            before = argv[++i];
        } else if (strcmp(argv[i], "--after") == 0 && i + 1 < argc) {
            after = argv[++i];
        } else {
            return Usage();
        }
    }
    if (before == NULL || after == NULL || port <= 0 || threads < 1) return Usage();
    if (script != NULL) {
        if (i == argc || LoadScript(script) != 0) return Usage();
        evalCount = argc - i + 1; /* "EVALSHA", the SHA, the arguments after "--" */
        evalArgs = calloc((size_t)evalCount, sizeof *evalArgs);
        if (evalArgs == NULL) return 1;
        evalArgs[0] = "EVALSHA";
        evalArgs[1] = scriptSha;
        for (int k = 2; k < evalCount; ++k) evalArgs[k] = argv[i + k - 1];
    }
    /* The flags and options wickerbell-http starts its daemon with (web/http_front.cpp). */
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC |
                     MHD_USE_ERROR_LOG | MHD_USE_TURBO;
    struct sockaddr_in loopback;
    memset(&loopback, 0, sizeof loopback);
    loopback.sin_family = AF_INET;
    loopback.sin_port = htons((uint16_t)port);
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct MHD_Daemon* daemon = MHD_start_daemon(
        flags, 0, NULL, NULL, &Answer, NULL, MHD_OPTION_SOCK_ADDR, &loopback,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, (size_t)(24 * 1024), MHD_OPTION_THREAD_POOL_SIZE,
        (unsigned)(threads > 1 ? threads : 0), MHD_OPTION_END);
    if (daemon == NULL) return 1;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, NULL);
    int signal;
    sigwait(&stop, &signal);
    MHD_stop_daemon(daemon);
    return 0;
}
