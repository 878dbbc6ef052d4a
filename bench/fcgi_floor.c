#define _GNU_SOURCE /* for F_OFD_SETLKW */
/* The FastCGI floor: the same I/O per request as wickerbell-fcgi with nothing else. Threads
 * accept requests on descriptor 0 (spawn-fcgi), and each request opens and locks the data file,
 * reads and rewrites its first 64-byte record, closes it and answers with a fragment of the same
 * size as the counter's. */
#include <fcgiapp.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char answer[] =
    "Content-Type: text/html\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n\r\n"
    "\n<META name=\"description\" content=\"Wickerbell by Hollowmere\">"
    "\n<META name=\"description\" content=\"https://wickerbell.example.org/\">\n"
    "<IMG SRC=\"/digits/spacea.gif\"><IMG SRC=\"/digits/1a.gif\"><IMG SRC=\"/digits/2a.gif\">"
    "<IMG SRC=\"/digits/3a.gif\"><IMG SRC=\"/digits/4a.gif\"><IMG SRC=\"/digits/spacea.gif\">";
static const char* path;

static int Hit(void) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    char record[64];
    int ok = fcntl(fd, F_OFD_SETLKW, &lock) == 0 &&
             pread(fd, record, sizeof record, 0) == (ssize_t)sizeof record;
    if (ok) {
        unsigned hits;
        memcpy(&hits, record + 50, 4);
        ++hits;
        memcpy(record + 50, &hits, 4);
        ok = pwrite(fd, record, sizeof record, 0) == (ssize_t)sizeof record;
    }
    close(fd);
    return ok ? 0 : -1;
}

static void* Serve(void* unused) {
    (void)unused;
    FCGX_Request request;
    FCGX_InitRequest(&request, 0, 0);
    while (FCGX_Accept_r(&request) >= 0) {
        if (Hit() == 0) FCGX_PutStr(answer, sizeof answer - 1, request.out);
        FCGX_Finish_r(&request);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    path = argv[1];
    int threads = atoi(argv[2]);
    FCGX_Init();
    signal(SIGTERM, SIG_DFL); /* libfcgi takes SIGTERM over; the bench stops the floor with it */
    pthread_t ids[64];
    if (threads < 1 || threads > 64) return 2;
    for (int i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, Serve, NULL);
    for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
    return 0;
}
